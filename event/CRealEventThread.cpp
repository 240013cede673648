#include "event/CRealEventThread.h"

#include <algorithm>
#include <array>

#include "common/WebSrvConst.h"
#include "message/EvtJsonMsg.h"
#include "mirror/MirrorRedis.h"
#include "platform/PlatformLog.h"

namespace vyx_service {
namespace {

const mirrorSupervisorTexts kSupervisorTexts = {
    "实时事件线程redis连接成功",
    "实时事件线程redis连接失败",
    "实时事件线程redis连接已失效，重新连接",
    "外部线程开始对 [实时事件] 进行全同步",
    "外部线程对 [实时事件] 全同步至redis成功",
    "外部线程对 [实时事件] 全同步至redis失败",
};

// Scores of one record in index order (priority, regionid, locationid,
// alarmtype, devtype, time); the time index takes the time stamp's 64 bits
// as an unsigned number.
std::array<indexScore, kEvtIndexCount> evtScores(const evtItem& item) {
    return {{{item.priority, false},
             {item.region_id, false},
             {item.location_id, false},
             {item.alm_type, false},
             {item.dev_type, false},
             {item.time_stamp, true}}};
}

const std::string& updateNotice() {
    static const std::string cmd = noticeCmd(EVENT_CHANGE_CHANNEL, "evt");
    return cmd;
}

const std::string& rewriteNotice() {
    static const std::string cmd = noticeCmd(EVENT_CHANGE_CHANNEL, EVENT_CHANGE_MESSAGE);
    return cmd;
}

// First message index to keep of n events: only the last kMaxEvents count.
int firstKept(int n) {
    const int max = static_cast<int>(CRealEventThread::kMaxEvents);
    return n > max ? n - max : 0;
}

}  // namespace

CRealEventThread::CRealEventThread(const std::vector<redisSrvInfo>& servers)
    : CAlmApiForEvtClt(false), m_vecRedisSrv(servers) {}

CRealEventThread::~CRealEventThread() {
    // No handler may run once the members start to go.
    suspendThread(true);
    CMutexLock lock(m_mutex);
    releaseMirrorConnection(m_ptrRedisConMng);
    LOG_INFO("实时事件线程退出");
}

int CRealEventThread::initialize() {
    CMutexLock lock(m_mutex);
    const int rc = createMirrorConnection(m_vecRedisSrv, m_ptrRedisConMng,
                                          "实时事件线程 创建redis连接指针失败");
    if (rc == 0) m_ptrRedisConMng->setMetricsWriter("event");
    return rc;
}

void CRealEventThread::setWriteFence(std::shared_ptr<CWriteFence> fence) {
    CMutexLock lock(m_mutex);
    m_stSync.fence = std::move(fence);
}

void CRealEventThread::expectFullList() {
    CMutexLock lock(m_mutex);
    m_stSync.haveFullList = false;
}

void CRealEventThread::handleAllEvtMsg(int /*reason*/, vyx_idlfile::SEvtCltAddEvt& msg) {
    CMutexLock lock(m_mutex);
    m_mapEvt.clear();
    const int n = msg.evt_info_size();
    for (int i = firstKept(n); i < n; ++i) {
        evtItem item;
        fillEvtItem(msg.evt_info(i), ++m_ullEvtId, item);
        m_mapEvt.emplace_hint(m_mapEvt.end(), m_ullEvtId, std::move(item));
    }
    if (mirrorTakeFullList(m_ptrRedisConMng, m_stSync, m_bNeedAllSync,
                           "收到所有的事件，redis尚未连接，连接后写入")) {
        return;
    }
    LOG_INFO("收到所有的事件，开始向redis写入所有的事件");
    const int result = syncAllEvtLocalToRedis();
    if (result == kWriteFenced) {
        m_bNeedAllSync = true;
    } else if (result != kWriteDone) {
        m_bNeedAllSync = true;
        LOG_ERROR("向redis写入所有的事件存在失败");
    } else {
        LOG_INFO("向redis写入所有事件完成");
    }
}

void CRealEventThread::handleAddEvtMsg(vyx_idlfile::SEvtCltAddEvt& msg) {
    CMutexLock lock(m_mutex);
    const int n = msg.evt_info_size();
    // Push out the oldest so that the map keeps at most kMaxEvents.
    const long long over =
        static_cast<long long>(m_mapEvt.size()) + n - static_cast<long long>(kMaxEvents);
    const size_t pushOut = over <= 0 ? 0 : std::min(static_cast<size_t>(over), m_mapEvt.size());
    std::vector<uint64_t> removed;
    removed.reserve(pushOut);
    for (size_t k = 0; k < pushOut; ++k) {
        auto oldest = m_mapEvt.begin();
        removed.push_back(oldest->first);
        m_mapEvt.erase(oldest);
    }
    std::vector<evtItem> added;
    added.reserve(static_cast<size_t>(n - firstKept(n)));
    for (int i = firstKept(n); i < n; ++i) {
        evtItem item;
        fillEvtItem(msg.evt_info(i), ++m_ullEvtId, item);
        added.push_back(item);
        m_mapEvt.emplace_hint(m_mapEvt.end(), m_ullEvtId, std::move(item));
    }
    const int result = updateEvtLocalToRedis(removed, added);
    if (result == kWriteFenced) {
        m_bNeedAllSync = true;
    } else if (result != kWriteDone) {
        m_bNeedAllSync = true;
        LOG_WARN("实时事件增加，更新至redis存在失败");
    } else {
        LOG_WARN("实时事件增加，更新至redis全部成功");
    }
}

int CRealEventThread::getAllEvtIdFromRedis(std::vector<uint64_t>& ids) {
    ids.clear();
    if (!m_ptrRedisConMng) {
        return 1;
    }
    return scanRecordIds(*m_ptrRedisConMng, EVT_RECORD_PREFIX, ids);
}

void CRealEventThread::settleIds(const std::vector<uint64_t>& present) {
    const uint64_t highest = present.empty() ? 0 : present.back();
    if (highest > m_ullEvtId) {
        m_ullEvtId = highest;
    }
    if (!m_stSync.idsUnverified) {
        return;
    }
    m_stSync.idsUnverified = false;
    if (present.empty() || m_mapEvt.empty() || m_mapEvt.begin()->first > highest) {
        return;
    }
    // Redis holds events (of an earlier run or another node) whose ids the
    // map reuses: every event takes a fresh id above all of them, in the
    // same order, so an id never names two different events.
    std::map<uint64_t, evtItem> renumbered;
    for (auto& entry : m_mapEvt) {
        evtItem item = std::move(entry.second);
        item.id = ++m_ullEvtId;
        renumbered.emplace_hint(renumbered.end(), item.id, std::move(item));
    }
    m_mapEvt.swap(renumbered);
    LOG_INFO("redis中已有事件ID至%llu，本地事件重新编号", static_cast<unsigned long long>(highest));
}

int CRealEventThread::syncAllEvtLocalToRedis() {
    if (!mirrorConnected(m_ptrRedisConMng)) {
        return kWriteFailed;
    }
    std::vector<uint64_t> ids;
    if (getAllEvtIdFromRedis(ids) != 0) {
        LOG_WARN("从redis获取所有的报警ID失败");
        return kWriteFailed;
    }
    settleIds(ids);
    // Every event record Redis holds that the map does not write again goes,
    // indexed or not.
    ids.erase(
        std::remove_if(ids.begin(), ids.end(),
                       [this](uint64_t id) REQUIRES(m_mutex) { return m_mapEvt.count(id) != 0; }),
        ids.end());
    // One transaction: delete what Redis lists, write every record, then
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
    const int gate = fenceGate(*m_ptrRedisConMng, m_stSync.fence.get(), generation);
    if (gate != kWriteDone) {
        return gate;
    }
    CRedisTxn txn(*m_ptrRedisConMng);
    txn.cmd(fullDeleteCmd(evtIndexKeys(), EVT_RECORD_PREFIX, ids));
    for (const almKV& kv : records) {
        txn.set(kv.key, kv.value);
    }
    if (!m_mapEvt.empty()) {
        for (const std::string& cmd : adds.cmds()) {
            txn.cmd(cmd);
        }
    }
    if (txn.commit(rewriteNotice()) != 0) {
        LOG_ERROR("本地事件信息同步到redis存在失败");
        return kWriteFailed;
    }
    LOG_INFO("本地事件信息同步到redis全部成功");
    m_stSync.writtenGen = generation;
    return kWriteDone;
}

int CRealEventThread::updateEvtLocalToRedis(std::vector<uint64_t>& removed,
                                            std::vector<evtItem>& added) {
    if (!mirrorConnected(m_ptrRedisConMng)) {
        return kWriteFailed;
    }
    uint64_t generation = 0;
    const int gate = fenceGate(*m_ptrRedisConMng, m_stSync.fence.get(), generation);
    if (gate != kWriteDone) {
        return gate;
    }
    if (generation != m_stSync.writtenGen) {
        // The writes were taken back from another node: the change alone
        // would not make Redis equal the map.
        return syncAllEvtLocalToRedis();
    }
    CMirrorChange change(evtIndexKeys(), EVT_RECORD_PREFIX, removed.size(), added.size());
    for (uint64_t id : removed) {
        change.removeId(id);
    }
    std::string json;
    for (const evtItem& item : added) {
        evtItemToJson(item, json);
        const auto scores = evtScores(item);
        change.writeRecord(item.id, std::move(json), scores.data());
    }
    const int result = change.commit(*m_ptrRedisConMng, updateNotice(), false);
    if (result != 0) {
        LOG_ERROR("实时事件更新存在失败");
    }
    return result;
}

int CRealEventThread::realEvtRedisReconnect() {
    CMutexLock lock(m_mutex);
    return mirrorReconnect(m_ptrRedisConMng.get(), m_bNeedAllSync, m_stSync, kSupervisorTexts);
}

int CRealEventThread::webSrvToRedisAllSync() {
    CMutexLock lock(m_mutex);
    // The rewrite runs at once, in this locked scope.
    return mirrorResync(m_ptrRedisConMng.get(), m_bNeedAllSync, m_stSync, kSupervisorTexts,
                        [this]() REQUIRES(m_mutex) { return syncAllEvtLocalToRedis(); });
}

size_t CRealEventThread::evtCount() const {
    CMutexLock lock(m_mutex);
    return m_mapEvt.size();
}

uint64_t CRealEventThread::lastEvtId() const {
    CMutexLock lock(m_mutex);
    return m_ullEvtId;
}

bool CRealEventThread::needAllSync() const {
    CMutexLock lock(m_mutex);
    return m_bNeedAllSync;
}

}  // namespace vyx_service
