#include "alarm/CRealAlarmThread.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "common/RedisLayout.h"
#include "common/WebSrvConst.h"
#include "mirror/MirrorRedis.h"
#include "platform/PlatformLog.h"

namespace vyx_service {
namespace {

// Members per index command of a full rewrite.
constexpr size_t kIndexBatch = 1000;

const char* const kDashes = "--------------------------------------";

// Log texts of the index batches of a full rewrite, in index order.
const char* const kIndexFailTexts[kAlmIndexCount] = {
    "添加Priority索引失败",  "添加RegionId索引失败", "添加LocationId索引失败",
    "添加AlarmType索引失败", "添加DevType索引失败",  "添加Time索引失败",
    "添加Status索引失败"};
const char* const kIndexOkTexts[kAlmIndexCount] = {
    "添加Priority索引成功",  "添加RegionId索引成功", "添加LocationId索引成功",
    "添加AlarmType索引成功", "添加DevType索引成功",  "添加Time索引成功",
    "添加Status索引成功"};

// Reads the replies of the index batch in flight, if any (of index
// `index`), and logs its outcome. A failed batch's owner check queued
// behind it (`probeSent`) is read and cleared, so that the connection
// stays in step. False when the batch failed.
bool readIndexBatch(CMirrorCore& core, std::optional<CRedisTxn>& sent, size_t index,
                    bool probeSent) {
    if (!sent) {
        return true;
    }
    const int result = txnOutcome(sent->finish());
    sent.reset();
    if (result != 0) {
        LOG_ERROR("%s", kIndexFailTexts[index]);
        if (probeSent) {
            core.dropProbe();
        }
        return false;
    }
    LOG_INFO("%s", kIndexOkTexts[index]);
    return true;
}

const mirrorTexts kTexts = {
    "创建redis连接指针失败",
    "【报警线程】收到所有的报警，redis尚未连接，连接后写入",
    "更新redis信息 存在失败",
    "从redis获取所有的报警ID失败",
    "redis中已有报警ID至%llu，本地报警重新编号",
    "【报警线程】核对redis与本地报警不一致，全同步修复: %s",
    {
        "实时报警线程redis重连接成功",
        "实时报警线程redis重接失败",
        "实时报警线程redis连接已失效，重新连接",
        "【外部线程】对报警进行全同步",
        "【外部线程】 全同步所有的报警至 redis 全部成功",
        "【外部线程】报警信息全同步失败",
    },
};

mirrorLayout alarmLayout() {
    return {"alarm",
            ALM_RECORD_PREFIX,
            almIndexKeys(),
            noticeCmd(ALARM_CHANGE_CHANNEL, ALARM_UPDATE_MESSAGE),
            noticeCmd(ALARM_CHANGE_CHANNEL, ALARM_CHANGE_MESSAGE),
            &verifiedTimes::alarms,
            "alarms",
            ALARM_VERSION_KEY,
            ALARM_REWRITING_KEY};
}

// Scores of one record in index order (priority, regionid, locationid,
// alarmtype, devtype, time, status); alarm scores are signed.
std::array<indexScore, kAlmIndexCount> almScores(const CPackedAlm& alarm) {
    const std::array<int64_t, kAlmIndexCount> values = alarm.indexScores();
    std::array<indexScore, kAlmIndexCount> scores;
    for (size_t i = 0; i < kAlmIndexCount; ++i) {
        scores[i] = {values[i], false};
    }
    return scores;
}

const redisCommand& rewriteNotice() {
    static const redisCommand cmd = noticeCmd(ALARM_CHANGE_CHANNEL, ALARM_CHANGE_MESSAGE);
    return cmd;
}

}  // namespace

// Log texts of the delete and the release handler (one algorithm).
struct CRealAlarmThread::removeTexts {
    const char* received;  // INFO
    const char* before;    // DEBUG, followed by the map size
    const char* count;     // DEBUG, followed by the number of uuids in the message
    const char* after;     // DEBUG, followed by the map size
    const char* starting;  // INFO
    const char* failed;    // ERROR
    const char* done;      // INFO
};

CRealAlarmThread::CRealAlarmThread(const std::vector<redisSrvInfo>& servers)
    : CAlmApiForAlmClt(false), CMirrorWriter(servers, alarmLayout(), kTexts) {}

CRealAlarmThread::~CRealAlarmThread() {
    // No handler may run once the members start to go.
    suspendThread(true);
    releaseConnection();
    LOG_INFO("实时报警线程退出");
}

// ---------------------------------------------------------------------------
// Full list and full rewrite.

void CRealAlarmThread::handleAllAlmMsg(int /*reason*/, vyx_idlfile::SAlmCltAddAlm& msg) {
    CMutexLock lock(m_mutex);
    m_mapAlm.clear();
    LOG_DEBUG("CRealAlarmThread::handleAllAlmMsg()添加前:%d", static_cast<int>(m_mapAlm.size()));
    for (int i = 0; i < msg.alm_info_size(); ++i) {
        const vyx_idlfile::SAlmInfoToAlmClt& info = msg.alm_info(i);
        if (isHiddenLogicState(info.logic_state())) {
            continue;
        }
        fillAlmItem(info, m_objCore.drawId(), m_stScratch);
        // A repeated uuid keeps the first record; its id stays consumed.
        m_mapAlm.try_emplace(info.uuid_base64(), m_stScratch);
    }
    LOG_DEBUG("CRealAlarmThread::handleAllAlmMsg()添加后:%d", static_cast<int>(m_mapAlm.size()));
    static const mirrorResultTexts texts = {
        vyx_platform::LOG_LEVEL_ERROR, "【报警线程】向redis写入所有的报警存在失败",
        vyx_platform::LOG_LEVEL_INFO, "【报警线程】向redis写入所有报警成功"};
    m_objCore.writeFullList(*this, "【报警线程】收到所有的报警，报警线程开始向redis写入所有的报警",
                            texts);
}

// ---------------------------------------------------------------------------
// The records as the core sees them.

void CRealAlarmThread::forEachRecord(const recordVisitor& visit) const {
    std::string json;
    for (const auto& entry : m_mapAlm) {
        const CPackedAlm& alarm = entry.second;
        alarm.json(json);
        const auto scores = almScores(alarm);
        visit(alarm.id(), json, scores.data());
    }
}

size_t CRealAlarmThread::recordCount() const {
    return m_mapAlm.size();
}

void CRealAlarmThread::collectIds(std::vector<uint64_t>& ids) const {
    for (const auto& entry : m_mapAlm) {
        ids.push_back(entry.second.id());
    }
}

uint64_t CRealAlarmThread::lowestId() const {
    uint64_t lowest = UINT64_MAX;
    for (const auto& entry : m_mapAlm) {
        lowest = std::min(lowest, entry.second.id());
    }
    return lowest;
}

void CRealAlarmThread::renumber(CMirrorCore& core) {
    for (auto& entry : m_mapAlm) {
        entry.second.setId(core.drawId());
    }
}

writeResult CRealAlarmThread::writeAll() {
    std::vector<uint64_t> ids;
    const writeResult prepared = m_objCore.prepareRewrite(*this, ids);
    if (prepared != writeResult::done) {
        return prepared;
    }
    CRedisConMng& con = m_objCore.con();

    // 1. Delete every alarm record Redis holds that the map does not write
    // again, and the seven indexes.
    uint64_t generation = 0;
    LOG_DEBUG("%s", kDashes);
    {
        const writeResult gate = m_objCore.rewriteGate(true, generation);
        if (gate != writeResult::done) {
            return gate;
        }
        CRedisTxn txn(con);
        txn.add(fullDeleteCmd(almIndexKeys(), ALM_RECORD_PREFIX, ids));
        m_objCore.stamp(txn, txnPart::rewriteFirst);
        LOG_DEBUG("%s", kDashes);
        if (commitWithNotice(txn, rewriteNotice()) != 0) {
            LOG_ERROR("删除redis告警失败");
            return writeResult::failed;
        }
        LOG_INFO("删除redis告警成功");
    }
    ids = std::vector<uint64_t>();

    // 2. All records in one transaction. Each record's text is built as it
    // is queued, and the transaction sends what it has queued as it grows,
    // so no second copy of the whole list is held at any time. The same pass
    // keeps each record's id and scores in a compact array (64 bytes a
    // record) for the index batches: read in order, it is much faster than
    // walking the map once per index.
    const size_t total = m_mapAlm.size();
    struct indexRow {
        uint64_t id;
        std::array<int64_t, kAlmIndexCount> score;
    };
    std::vector<indexRow> rows;
    rows.reserve(total);
    {
        const writeResult gate = m_objCore.rewriteGate(false, generation);
        if (gate != writeResult::done) {
            return gate;
        }
        CRedisTxn txn(con);
        std::string key = ALM_RECORD_PREFIX;
        std::string json;
        for (const auto& entry : m_mapAlm) {
            const CPackedAlm& alarm = entry.second;
            key.resize(ALM_RECORD_PREFIX.size());
            appendDecimal(key, alarm.id());
            alarm.json(json);
            txn.set(key, json);
            rows.push_back({alarm.id(), alarm.indexScores()});
        }
        m_objCore.stamp(txn, total == 0 ? txnPart::rewriteLast : txnPart::rewriteMiddle);
        LOG_DEBUG("%s", kDashes);
        if (commitWithNotice(txn, rewriteNotice()) != 0) {
            LOG_ERROR("添加redis告警失败");
            return writeResult::failed;
        }
        LOG_INFO("添加redis告警成功");
    }
    if (total == 0) {
        m_objCore.rewriteDone(generation);
        return writeResult::done;
    }

    // 3. Index by index, one transaction per batch of at most kIndexBatch
    // members in map order. A batch costs one round trip: it is sent with
    // the fence's probe for the next one behind its EXEC, and the next batch
    // is built while the server executes it; its replies are read, and the
    // probe's by the next gate, only then.
    std::optional<CRedisTxn> sent;  // the batch on the wire, replies unread
    size_t sentIndex = 0;
    bool probeSent = false;
    for (size_t index = 0; index < kAlmIndexCount; ++index) {
        CIndexCmds adds("ZADD", {almIndexKeys()[index]}, total < kIndexBatch ? total : kIndexBatch);
        size_t count = 0;
        for (const indexRow& row : rows) {
            const indexScore score = {row.score[index], false};  // alarm scores are signed
            adds.addScored(&score, idText(row.id));
            ++count;
            if (count % kIndexBatch != 0 && count != total) {
                continue;
            }
            if (!readIndexBatch(m_objCore, sent, sentIndex, probeSent)) {
                return writeResult::failed;
            }
            const writeResult gate = m_objCore.rewriteGate(false, generation, probeSent);
            probeSent = false;
            if (gate != writeResult::done) {
                return gate;
            }
            CRedisTxn& txn = sent.emplace(con);
            txn.add(adds.cmds().front());
            const bool lastBatch = index + 1 == kAlmIndexCount && count == total;
            m_objCore.stamp(txn, lastBatch ? txnPart::rewriteLast : txnPart::rewriteMiddle);
            LOG_DEBUG("%s", kDashes);
            txn.add(rewriteNotice());
            txn.close();
            sentIndex = index;
            probeSent = !lastBatch && m_objCore.queueProbe();
            con.sendQueuedOver(0);  // a failure surfaces when the replies are read
            adds.reopen();
        }
    }
    if (!readIndexBatch(m_objCore, sent, sentIndex, probeSent)) {
        return writeResult::failed;
    }
    m_objCore.rewriteDone(generation);
    return writeResult::done;
}

// ---------------------------------------------------------------------------
// Changes.

void CRealAlarmThread::writeChange(const std::vector<uint64_t>& removed,
                                   const std::vector<CPackedAlm>& written,
                                   const mirrorResultTexts& texts) {
    CMirrorChange change(almIndexKeys(), ALM_RECORD_PREFIX, removed.size(), written.size());
    for (uint64_t id : removed) {
        change.removeId(id);
    }
    std::string json;
    for (const CPackedAlm& alarm : written) {
        alarm.json(json);
        const auto scores = almScores(alarm);
        change.writeRecord(alarm.id(), std::move(json), scores.data());
    }
    m_objCore.settle(m_objCore.writeChange(change, *this, true), texts);
}

void CRealAlarmThread::handleAddAlmMsg(vyx_idlfile::SAlmCltAddAlm& msg) {
    CMutexLock lock(m_mutex);
    LOG_INFO("【报警线程】 收到报警【增加】");
    LOG_DEBUG("CRealAlarmThread::handleAddAlmMsg()添加前:%d", static_cast<int>(m_mapAlm.size()));
    LOG_DEBUG("CRealAlarmThread::handleAddAlmMsg()添加数量:%d", msg.alm_info_size());
    std::vector<uint64_t> removed;
    std::vector<CPackedAlm> written;
    written.reserve(static_cast<size_t>(msg.alm_info_size()));
    // Position in `written` of each uuid added by this message.
    std::unordered_map<std::string, size_t> writtenAt;
    for (int i = 0; i < msg.alm_info_size(); ++i) {
        const vyx_idlfile::SAlmInfoToAlmClt& info = msg.alm_info(i);
        if (isHiddenLogicState(info.logic_state())) {
            continue;
        }
        const std::string& uuid = info.uuid_base64();
        fillAlmItem(info, m_objCore.drawId(), m_stScratch);
        CPackedAlm alarm(m_stScratch);
        auto it = m_mapAlm.find(uuid);
        if (it == m_mapAlm.end()) {
            writtenAt[uuid] = written.size();
            written.push_back(alarm);
            m_mapAlm.emplace(uuid, std::move(alarm));
            continue;
        }
        // The alarm is mirrored already: the new version replaces it, and
        // its earlier id leaves Redis in the same transaction (unless that
        // earlier version came in this very message and was never written).
        LOG_INFO("报警[%s]已存在(ID:%llu)，以新增的报警替换(ID:%llu)", uuid.c_str(),
                 static_cast<unsigned long long>(it->second.id()),
                 static_cast<unsigned long long>(alarm.id()));
        auto pending = writtenAt.find(uuid);
        if (pending != writtenAt.end()) {
            written[pending->second] = alarm;
        } else {
            removed.push_back(it->second.id());
            writtenAt[uuid] = written.size();
            written.push_back(alarm);
        }
        it->second = std::move(alarm);
    }
    LOG_DEBUG("CRealAlarmThread::handleAddAlmMsg()添加后:%d", static_cast<int>(m_mapAlm.size()));
    LOG_INFO("收到报警增加，开始增加报警信息");
    static const mirrorResultTexts texts = {vyx_platform::LOG_LEVEL_ERROR, "报警添加存在失败",
                                            vyx_platform::LOG_LEVEL_INFO, "报警增加信息全部成功"};
    writeChange(removed, written, texts);
}

void CRealAlarmThread::handleCfmAlmMsg(vyx_idlfile::SAlmCltCfmAlm& msg) {
    CMutexLock lock(m_mutex);
    LOG_INFO("【报警线程】 收到报警【确认】");
    LOG_DEBUG("CRealAlarmThread::handleCfmAlmMsg()确认前:%d", static_cast<int>(m_mapAlm.size()));
    LOG_DEBUG("CRealAlarmThread::handleCfmAlmMsg()确认数量:%d", msg.uuid_base64_size());
    std::vector<uint64_t> removed;
    std::vector<CPackedAlm> written;
    for (int i = 0; i < msg.uuid_base64_size(); ++i) {
        // The three lists run in parallel; a short list gives empty values
        // rather than a read past its end.
        const long long stamp = i < msg.time_stamp_size() ? msg.time_stamp(i) : 0;
        const std::string& keyTag = i < msg.key_id_tag_size() ? msg.key_id_tag(i) : std::string();
        const std::string& uuid = msg.uuid_base64(i);
        auto it = m_mapAlm.find(uuid);
        if (it == m_mapAlm.end()) {
            continue;
        }
        uint64_t oldId = 0;
        if (it->second.confirm(m_objCore.drawId(), oldId)) {
            removed.push_back(oldId);
            written.push_back(it->second);
        } else {
            m_objCore.returnId();  // a refused confirmation consumes no id
            LOG_WARN(
                "已经被确认的流水报警报收到报警确认状态,key_id_tag : %s 时标：%lld uuid_base64: %s",
                keyTag.c_str(), stamp, uuid.c_str());
        }
    }
    LOG_DEBUG("CRealAlarmThread::handleCfmAlmMsg()确认后:%d", static_cast<int>(m_mapAlm.size()));
    LOG_INFO("开始更新报警的确认");
    static const mirrorResultTexts texts = {vyx_platform::LOG_LEVEL_ERROR, "报警确认更新存在失败",
                                            vyx_platform::LOG_LEVEL_INFO, "报警确认更新全部成功"};
    writeChange(removed, written, texts);
}

void CRealAlarmThread::removeAlarms(const google::protobuf::RepeatedPtrField<std::string>& uuids,
                                    const removeTexts& texts) {
    LOG_INFO("%s", texts.received);
    LOG_DEBUG("%s%d", texts.before, static_cast<int>(m_mapAlm.size()));
    LOG_DEBUG("%s%d", texts.count, uuids.size());
    std::vector<uint64_t> removed;
    std::vector<CPackedAlm> written;
    for (const std::string& uuid : uuids) {
        auto it = m_mapAlm.find(uuid);
        if (it == m_mapAlm.end()) {
            continue;
        }
        removed.push_back(it->second.id());
        m_mapAlm.erase(it);
    }
    LOG_DEBUG("%s%d", texts.after, static_cast<int>(m_mapAlm.size()));
    LOG_INFO("%s", texts.starting);
    writeChange(
        removed, written,
        {vyx_platform::LOG_LEVEL_ERROR, texts.failed, vyx_platform::LOG_LEVEL_INFO, texts.done});
}

void CRealAlarmThread::handleDelAlmMsg(vyx_idlfile::SAlmCltDelAlm& msg) {
    static const removeTexts texts = {
        "【报警线程】 收到报警【删除】",
        "CRealAlarmThread::handleDelAlmMsg()删除前:",
        "CRealAlarmThread::handleDelAlmMsg()删除数量:",
        "CRealAlarmThread::handleDelAlmMsg()删除后:",
        "收到报警删除，开始删除redis的报警",
        "删除报警过程中存在失败",
        "删除报警全部成功",
    };
    CMutexLock lock(m_mutex);
    removeAlarms(msg.uuid_base64(), texts);
}

void CRealAlarmThread::handleReleaseAlmMsg(vyx_idlfile::SAlmCltReleaseAlm& msg) {
    static const removeTexts texts = {
        "【报警线程】 收到报警【释放】",
        "CRealAlarmThread::handleReleaseAlmMsg()释放前:",
        "CRealAlarmThread::handleReleaseAlmMsg()释放数量:",
        "CRealAlarmThread::handleReleaseAlmMsg()释放后:",
        "收到报警释放，开始释放redis的报警",
        "释放报警过程中存在失败",
        "释放报警全部成功",
    };
    CMutexLock lock(m_mutex);
    removeAlarms(msg.uuid_base64(), texts);
}

// ---------------------------------------------------------------------------
// Supervisor entries.

int CRealAlarmThread::realAlmRedisReconnect() {
    return superviseConnection();
}

int CRealAlarmThread::webSrvToRedisAllSync() {
    return superviseRewrite();
}

size_t CRealAlarmThread::almCount() const {
    CMutexLock lock(m_mutex);
    return m_mapAlm.size();
}

uint64_t CRealAlarmThread::lastAlmId() const {
    return lastId();
}

}  // namespace vyx_service
