/*
 * Keeps a map of recent events and its Redis copy in step, leaving the connection and transaction
 * handling to the shared mirror core. A full list replaces the map and goes out through
 * writeFullList; a batch becomes one CMirrorChange that carries both the pushed-out ids and the
 * new records. The core reads the map back through the record methods, and writeAll() rebuilds
 * Redis from it. Handlers take m_mutex, which the record methods expect to be held already.
 */
#include "event/CRealEventThread.h"

#include <algorithm>
#include <array>

#include "common/RedisLayout.h"
#include "common/WebSrvConst.h"
#include "message/EvtJsonMsg.h"
#include "mirror/MirrorRedis.h"
#include "platform/PlatformLog.h"

namespace vyx_service {
namespace {

const mirrorTexts kTexts = {
    "实时事件线程 创建redis连接指针失败",
    "收到所有的事件，redis尚未连接，连接后写入",
    "实时事件更新存在失败",
    "从redis获取所有的报警ID失败",  // the event mirror's text names alarms, as operators know it
    "redis中已有事件ID至%llu，本地事件重新编号",
    "核对redis与本地事件不一致，全同步修复: %s",
    {
        "实时事件线程redis连接成功",
        "实时事件线程redis连接失败",
        "实时事件线程redis连接已失效，重新连接",
        "外部线程开始对 [实时事件] 进行全同步",
        "外部线程对 [实时事件] 全同步至redis成功",
        "外部线程对 [实时事件] 全同步至redis失败",
    },
};

mirrorLayout eventLayout() {
    return {"event",
            EVT_RECORD_PREFIX,
            evtIndexKeys(),
            noticeCmd(EVENT_CHANGE_CHANNEL, EVENT_UPDATE_MESSAGE),
            noticeCmd(EVENT_CHANGE_CHANNEL, EVENT_CHANGE_MESSAGE),
            &verifiedTimes::events,
            "events",
            EVENT_VERSION_KEY,
            ""};
}

// Scores of one record in index order (priority, regionid, locationid,
// alarmtype, devtype, time); the time index takes the time stamp's 64 bits
// as an unsigned number.
std::array<indexScore, kEvtIndexCount> evtScores(const evtItem& item) {
    // Callers pass on only scores.data(), without key names, so the order here must match
    // evtIndexKeys(); swapping two entries would file scores under the wrong index.
    return {{{item.priority, false},
             {item.region_id, false},
             {item.location_id, false},
             {item.alm_type, false},
             {item.dev_type, false},
             {item.time_stamp, true}}};
}

const redisCommand& rewriteNotice() {
    static const redisCommand cmd = noticeCmd(EVENT_CHANGE_CHANNEL, EVENT_CHANGE_MESSAGE);
    return cmd;
}

// First message index to keep of n events: only the last kMaxEvents count.
int firstKept(int n) {
    // With the limit of 1000, n = 1200 gives 200, so messages 200 to 1199 are kept; n = 1000 or
    // less gives 0.
    const int max = static_cast<int>(CRealEventThread::kMaxEvents);
    return n > max ? n - max : 0;
}

}  // namespace

CRealEventThread::CRealEventThread(const std::vector<redisSrvInfo>& servers)
    : CAlmApiForEvtClt(false), CMirrorWriter(servers, eventLayout(), kTexts) {}

CRealEventThread::~CRealEventThread() {
    // No handler may run once the members start to go.
    suspendThread(true);
    releaseConnection();
    LOG_INFO("实时事件线程退出");
}

void CRealEventThread::handleAllEvtMsg(int /*reason*/, vyx_idlfile::SEvtCltAddEvt& msg) {
    CMutexLock lock(m_mutex);
    m_mapEvt.clear();
    const int n = msg.evt_info_size();
    for (int i = firstKept(n); i < n; ++i) {
        evtItem item;
        const uint64_t id = m_objCore.drawId();
        // The id is held twice, as map key and in item.id. writeAll() builds Redis keys from
        // item.id while forEachRecord() reports the map key, so the two must agree.
        fillEvtItem(msg.evt_info(i), id, item);
        m_mapEvt.emplace_hint(m_mapEvt.end(), id, std::move(item));
    }
    static const mirrorResultTexts texts = {
        vyx_platform::LOG_LEVEL_ERROR, "向redis写入所有的事件存在失败",
        vyx_platform::LOG_LEVEL_INFO, "向redis写入所有事件完成"};
    m_objCore.writeFullList(*this, "收到所有的事件，开始向redis写入所有的事件", texts);
}

void CRealEventThread::handleAddEvtMsg(vyx_idlfile::SEvtCltAddEvt& msg) {
    CMutexLock lock(m_mutex);
    const int n = msg.evt_info_size();
    // Push out the oldest so that the map keeps at most kMaxEvents; they
    // leave Redis in the same transaction that adds the new ones.
    const long long over =
        static_cast<long long>(m_mapEvt.size()) + n - static_cast<long long>(kMaxEvents);
    // With 990 events held and 30 arriving, over is 20 and the 20 oldest go. With 1000 held and
    // 1500 arriving, over is 1500 but pushOut stops at the 1000 held, and first = 500 skips the
    // oldest of the batch itself. The signed type lets over go negative instead of wrapping.
    const size_t pushOut = over <= 0 ? 0 : std::min(static_cast<size_t>(over), m_mapEvt.size());
    const int first = firstKept(n);
    CMirrorChange change(evtIndexKeys(), EVT_RECORD_PREFIX, pushOut,
                         static_cast<size_t>(n - first));
    for (size_t k = 0; k < pushOut; ++k) {
        auto oldest = m_mapEvt.begin();
        change.removeId(oldest->first);
        m_mapEvt.erase(oldest);
    }
    std::string json;
    for (int i = first; i < n; ++i) {
        evtItem item;
        const uint64_t id = m_objCore.drawId();
        fillEvtItem(msg.evt_info(i), id, item);
        evtItemToJson(item, json);
        const auto scores = evtScores(item);
        // The move leaves json with unspecified content, so the next round relies on evtItemToJson
        // replacing the whole text.
        change.writeRecord(id, std::move(json), scores.data());
        m_mapEvt.emplace_hint(m_mapEvt.end(), id, std::move(item));
    }
    static const mirrorResultTexts texts = {
        vyx_platform::LOG_LEVEL_WARN, "实时事件增加，更新至redis存在失败",
        vyx_platform::LOG_LEVEL_WARN, "实时事件增加，更新至redis全部成功"};
    m_objCore.settle(m_objCore.writeChange(change, *this, false), texts);
}

// ---------------------------------------------------------------------------
// The records as the core sees them.

void CRealEventThread::forEachRecord(const recordVisitor& visit) const {
    // One buffer serves every record, so the text and scores handed to visit hold only during that
    // call; a visitor that keeps them must copy.
    std::string json;
    for (const auto& entry : m_mapEvt) {
        evtItemToJson(entry.second, json);
        const auto scores = evtScores(entry.second);
        visit(entry.first, json, scores.data());
    }
}

// Takes no lock, unlike evtCount(): the caller already holds m_mutex, which is not recursive.
size_t CRealEventThread::recordCount() const {
    return m_mapEvt.size();
}

void CRealEventThread::collectIds(std::vector<uint64_t>& ids) const {
    for (const auto& entry : m_mapEvt) {
        ids.push_back(entry.first);
    }
}

uint64_t CRealEventThread::lowestId() const {
    return m_mapEvt.empty() ? UINT64_MAX : m_mapEvt.begin()->first;
}

void CRealEventThread::renumber(CMirrorCore& core) {
    std::map<uint64_t, evtItem> renumbered;
    // Walking in ascending order and drawing a fresh id for each entry preserves arrival order. A
    // second map is needed because the keys of a std::map are const.
    for (auto& entry : m_mapEvt) {
        evtItem item = std::move(entry.second);
        item.id = core.drawId();
        renumbered.emplace_hint(renumbered.end(), item.id, std::move(item));
    }
    m_mapEvt.swap(renumbered);
}

writeResult CRealEventThread::writeAll() {
    std::vector<uint64_t> ids;
    // Has to run before the records are built: it receives this object, whose renumber() can
    // replace the ids that go into keys and index members.
    const writeResult prepared = m_objCore.prepareRewrite(*this, ids);
    if (prepared != writeResult::done) {
        return prepared;
    }
    // One transaction: delete what Redis holds, write every record, then
    // the six indexes (each one command: the map holds at most 1000).
    std::vector<almKV> records;
    records.reserve(m_mapEvt.size());
    CIndexCmds adds("ZADD", evtIndexKeys(), m_mapEvt.size());
    for (const auto& entry : m_mapEvt) {
        const evtItem& item = entry.second;
        const std::string member = idText(item.id);
        almKV kv;
        kv.key = EVT_RECORD_PREFIX + member;
        evtItemToJson(item, kv.value);
        records.push_back(std::move(kv));
        const auto scores = evtScores(item);
        adds.addScored(scores.data(), member);
    }
    uint64_t generation = 0;
    const writeResult gate = m_objCore.rewriteGate(true, generation);
    if (gate != writeResult::done) {
        return gate;
    }
    CRedisTxn txn(m_objCore.con());
    // Redis runs queued commands in order, so the deletion comes first; placed later it would
    // remove the indexes just written.
    txn.add(fullDeleteCmd(evtIndexKeys(), EVT_RECORD_PREFIX, ids));
    for (const almKV& kv : records) {
        txn.set(kv.key, kv.value);
    }
    // ZADD without a member is an error in Redis, so an empty map adds no index commands and the
    // deletion still empties the mirror.
    if (!m_mapEvt.empty()) {
        for (const redisCommand& cmd : adds.cmds()) {
            txn.add(cmd);
        }
    }
    m_objCore.stamp(txn, txnPart::rewriteWhole);
    if (commitWithNotice(txn, rewriteNotice()) != 0) {
        LOG_ERROR("本地事件信息同步到redis存在失败");
        return writeResult::failed;
    }
    LOG_INFO("本地事件信息同步到redis全部成功");
    // Reached only after a successful commit, with the generation that rewriteGate() supplied
    // before the transaction was built.
    m_objCore.rewriteDone(generation);
    return writeResult::done;
}

int CRealEventThread::realEvtRedisReconnect() {
    return superviseConnection();
}

int CRealEventThread::webSrvToRedisAllSync() {
    return superviseRewrite();
}

size_t CRealEventThread::evtCount() const {
    CMutexLock lock(m_mutex);
    return m_mapEvt.size();
}

uint64_t CRealEventThread::lastEvtId() const {
    return lastId();
}

}  // namespace vyx_service
