#include "mirror/MirrorRedis.h"

#include <algorithm>
#include <charconv>
#include <new>

#include "metrics/QvMetrics.h"
#include "platform/PlatformLog.h"
#include "redis/RedisReplyGuard.h"

namespace vyx_service {
namespace {

// Longest text of one scored member: " " + 20 digits of a score (with sign)
// + " " + 20 digits of an id.
constexpr size_t kScoredMemberBytes = 42;

// An id text read from Redis that can be put into a one-text command line
// without changing its arguments.
bool safeCommandWord(const std::string& word) {
    if (word.empty()) {
        return false;
    }
    for (unsigned char c : word) {
        if (c <= ' ' || c == '%' || c == 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace

void appendDecimal(std::string& out, int64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof(buf), value);
    out.append(buf, res.ptr);
}

void appendDecimal(std::string& out, uint64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof(buf), value);
    out.append(buf, res.ptr);
}

std::string idText(uint64_t id) {
    std::string text;
    appendDecimal(text, id);
    return text;
}

// ---------------------------------------------------------------------------

CIndexCmds::CIndexCmds(const std::string& verb, const std::vector<std::string>& keys,
                       size_t membersHint)
    : m_strVerb(verb), m_vecKey(keys), m_nMemberBytes(membersHint * kScoredMemberBytes) {
    open();
}

void CIndexCmds::open() {
    m_vecCmd.assign(m_vecKey.size(), std::string());
    for (size_t i = 0; i < m_vecKey.size(); ++i) {
        std::string& cmd = m_vecCmd[i];
        cmd.reserve(m_strVerb.size() + 1 + m_vecKey[i].size() + m_nMemberBytes);
        cmd += m_strVerb;
        cmd += ' ';
        cmd += m_vecKey[i];
    }
}

void CIndexCmds::addScored(const indexScore* scores, const std::string& member) {
    for (size_t i = 0; i < m_vecCmd.size(); ++i) {
        std::string& cmd = m_vecCmd[i];
        cmd += ' ';
        if (scores[i].asUnsigned) {
            appendDecimal(cmd, static_cast<uint64_t>(scores[i].value));
        } else {
            appendDecimal(cmd, scores[i].value);
        }
        cmd += ' ';
        cmd += member;
    }
}

void CIndexCmds::addMember(const std::string& member) {
    for (std::string& cmd : m_vecCmd) {
        cmd += ' ';
        cmd += member;
    }
}

// ---------------------------------------------------------------------------

std::string noticeCmd(const std::string& channel, const std::string& message) {
    std::string cmd;
    cmd.reserve(9 + channel.size() + message.size());
    cmd += "PUBLISH ";
    cmd += channel;
    cmd += ' ';
    cmd += message;
    return cmd;
}

CRedisTxn::CRedisTxn(CRedisConMng& con) : m_con(con) {
    account(m_con.redisAppendCmd("MULTI"));
}

void CRedisTxn::account(int status) {
    if (status == 0) {
        ++m_ullAppended;
    } else {
        m_bAppendFailed = true;  // logged by the manager
    }
}

void CRedisTxn::cmd(const std::string& line) {
    account(m_con.redisAppendCmd(line));
    m_con.sendQueuedOver(kTxnSendBytes);  // a failure surfaces in commit()
}

void CRedisTxn::set(const std::string& key, const std::string& value) {
    account(m_con.redisAppendCmd("SET", key, value));
    m_con.sendQueuedOver(kTxnSendBytes);  // a failure surfaces in commit()
}

int CRedisTxn::commit(const std::string& notice) {
    account(m_con.redisAppendCmd(notice));
    account(m_con.redisAppendCmd("EXEC"));
    // Only a complete transaction ends with its EXEC; after a refused
    // append the last reply is not the EXEC's.
    const int result = m_ullAppended == 0 ? 1
                       : m_bAppendFailed  ? m_con.redisGetReplyAll(m_ullAppended)
                                          : m_con.redisGetReplyAll(m_ullAppended, &m_bAborted);
    if (m_bAborted) {
        LOG_WARN("redis写入权已变化，事务被服务器放弃");
    }
    return (result != 0 || m_bAppendFailed) ? 1 : 0;
}

// ---------------------------------------------------------------------------

CMirrorChange::CMirrorChange(const std::vector<std::string>& indexKeys,
                             const std::string& recordPrefix, size_t removedHint,
                             size_t writtenHint)
    : m_strPrefix(recordPrefix),
      m_removes("ZREM", indexKeys, removedHint),
      m_adds("ZADD", indexKeys, writtenHint) {
    m_strDel.reserve(3 + removedHint * (recordPrefix.size() + 21));
    m_strDel = "DEL";
    m_vecRecord.reserve(writtenHint);
}

void CMirrorChange::removeId(uint64_t id) {
    const std::string member = idText(id);
    m_removes.addMember(member);
    m_strDel += ' ';
    m_strDel += m_strPrefix;
    m_strDel += member;
    m_bRemoved = true;
}

void CMirrorChange::writeRecord(uint64_t id, std::string json, const indexScore* scores) {
    const std::string member = idText(id);
    almKV kv;
    kv.key.reserve(m_strPrefix.size() + member.size());
    kv.key = m_strPrefix;
    kv.key += member;
    kv.value = std::move(json);
    m_vecRecord.push_back(std::move(kv));
    m_adds.addScored(scores, member);
}

uint64_t CMirrorChange::replyCount() const {
    uint64_t count = 3 + m_vecRecord.size();  // MULTI, notice, EXEC, one SET each
    if (m_bRemoved) {
        count += m_removes.keyCount() + 1;
    }
    if (!m_vecRecord.empty()) {
        count += m_adds.keyCount();
    }
    return count;
}

int CMirrorChange::commit(CRedisConMng& con, const std::string& notice, bool trace) const {
    if (trace) {
        LOG_DEBUG("%s", "MULTI");
    }
    CRedisTxn txn(con);
    if (m_bRemoved) {
        for (const std::string& cmd : m_removes.cmds()) {
            txn.cmd(cmd);
        }
        txn.cmd(m_strDel);
    }
    for (const almKV& kv : m_vecRecord) {
        txn.set(kv.key, kv.value);
    }
    if (!m_vecRecord.empty()) {
        for (const std::string& cmd : m_adds.cmds()) {
            txn.cmd(cmd);
        }
    }
    if (trace) {
        LOG_DEBUG("%s", notice.c_str());
    }
    return txn.commit(notice);
}

// ---------------------------------------------------------------------------

std::string fullDeleteCmd(const std::vector<std::string>& indexKeys,
                          const std::string& recordPrefix, const std::vector<std::string>& ids) {
    size_t size = 3;
    for (const std::string& key : indexKeys) {
        size += 1 + key.size();
    }
    for (const std::string& id : ids) {
        size += 1 + recordPrefix.size() + id.size();
    }
    std::string cmd;
    cmd.reserve(size);
    cmd = "DEL";
    for (const std::string& key : indexKeys) {
        cmd += ' ';
        cmd += key;
    }
    for (const std::string& id : ids) {
        if (!safeCommandWord(id)) {
            LOG_WARN("索引[%s]中的成员[%s]不是本服务写入的ID，不删除其记录",
                     indexKeys.empty() ? "" : indexKeys.front().c_str(), id.c_str());
            continue;
        }
        cmd += ' ';
        cmd += recordPrefix;
        cmd += id;
    }
    return cmd;
}

std::string fullDeleteCmd(const std::vector<std::string>& indexKeys,
                          const std::string& recordPrefix, const std::vector<uint64_t>& ids) {
    std::string cmd;
    cmd.reserve(3 + indexKeys.size() * 20 + ids.size() * (recordPrefix.size() + 21));
    cmd = "DEL";
    for (const std::string& key : indexKeys) {
        cmd += ' ';
        cmd += key;
    }
    for (uint64_t id : ids) {
        cmd += ' ';
        cmd += recordPrefix;
        appendDecimal(cmd, id);
    }
    return cmd;
}

namespace {

// The id of a record key "<prefix><digits>" (no sign, no leading zero
// unless "0", at most 20 digits, within 64 bits); false for any other key.
bool recordIdOfKey(const char* key, size_t len, const std::string& prefix, uint64_t& id) {
    if (len <= prefix.size() || prefix.compare(0, prefix.size(), key, prefix.size()) != 0) {
        return false;
    }
    const char* first = key + prefix.size();
    const char* last = key + len;
    if (*first == '0' && last - first > 1) return false;
    const auto res = std::from_chars(first, last, id);
    return res.ec == std::errc() && res.ptr == last;
}

}  // namespace

int scanRecordIds(CRedisConMng& con, const std::string& recordPrefix, std::vector<uint64_t>& ids) {
    ids.clear();
    const std::string match = recordPrefix + "[0-9]*";
    std::string cursor = "0";
    do {
        redisReply* reply = nullptr;
        RedisReplyGuard guard(reply);
        const std::string cmd = "SCAN " + cursor + " MATCH " + match + " COUNT 1000";
        if (con.exeRedisCmd(reply, cmd) != 0) {
            LOG_WARN("执行命令[%s]失败", cmd.c_str());
            return 1;
        }
        if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
            reply->element[0]->type != REDIS_REPLY_STRING ||
            reply->element[1]->type != REDIS_REPLY_ARRAY) {
            LOG_WARN("执行命令[%s]应答类型错误,错误原因:[%s]", cmd.c_str(),
                     reply != nullptr && reply->str != nullptr ? reply->str : "");
            return 1;
        }
        cursor.assign(reply->element[0]->str, reply->element[0]->len);
        const redisReply* keys = reply->element[1];
        for (size_t i = 0; i < keys->elements; ++i) {
            const redisReply* key = keys->element[i];
            uint64_t id = 0;
            if (key != nullptr && key->type == REDIS_REPLY_STRING &&
                recordIdOfKey(key->str, key->len, recordPrefix, id)) {
                ids.push_back(id);
            }
        }
    } while (cursor != "0");
    // SCAN may return a key more than once.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return 0;
}

int readIndexMembers(CRedisConMng& con, const std::string& indexKey,
                     std::vector<std::string>& ids) {
    ids.clear();
    const std::string cmd = "ZRANGE " + indexKey + " 0 -1";
    redisReply* reply = nullptr;
    RedisReplyGuard guard(reply);
    if (con.exeRedisCmd(reply, cmd) != 0) {
        LOG_WARN("执行命令[%s]失败", cmd.c_str());
        return 1;
    }
    if (reply == nullptr) {
        LOG_WARN("执行命令[%s]应答指针为NULL", cmd.c_str());
        return 1;
    }
    if (reply->type != REDIS_REPLY_ARRAY) {
        LOG_WARN("执行命令[%s]应答类型错误,错误原因:[%s]", cmd.c_str(),
                 reply->str != nullptr ? reply->str : "");
        return 1;
    }
    ids.reserve(reply->elements);
    for (size_t i = 0; i < reply->elements; ++i) {
        const redisReply* element = reply->element[i];
        if (element != nullptr && element->str != nullptr) {
            ids.emplace_back(element->str, element->len);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------

namespace {

// True when a PING on the connection is answered; otherwise `reason` says why.
bool pingAnswered(CRedisConMng& con, std::string& reason) {
    redisReply* reply = nullptr;
    RedisReplyGuard guard(reply);
    if (con.exeRedisCmd(reply, "PING") != 0) {
        reason = "PING执行失败";
        return false;
    }
    if (reply == nullptr) {
        reason = "PING应答指针为NULL";
        return false;
    }
    if (reply->type != REDIS_REPLY_STATUS) {
        reason = std::string("PING应答错误:") + (reply->str != nullptr ? reply->str : "");
        return false;
    }
    return true;
}

}  // namespace

int createMirrorConnection(const std::vector<redisSrvInfo>& servers,
                           std::unique_ptr<CRedisConMng>& con, const char* errorText) {
    if (con) {
        return 0;
    }
    try {
        con = std::make_unique<CRedisConMng>(servers);
    } catch (const std::bad_alloc&) {
        con.reset();
    }
    if (!con) {
        LOG_ERROR("%s", errorText);
        return 1;
    }
    return 0;
}

void releaseMirrorConnection(std::unique_ptr<CRedisConMng>& con) {
    if (con) {
        con->freeRedisCon();
        con.reset();
    }
}

namespace {
int mirrorReconnectOnce(CRedisConMng* con, bool& needAllSync, const mirrorSupervisorTexts& texts);
}  // namespace

bool mirrorTakeFullList(const std::unique_ptr<CRedisConMng>& con, mirrorSyncState& sync,
                        bool& needAllSync, const char* deferredText) {
    sync.haveFullList = true;
    sync.idsUnverified = true;
    if (sync.connectedOnce || mirrorConnected(con)) {
        return false;
    }
    needAllSync = true;
    LOG_INFO("%s", deferredText);
    return true;
}

int mirrorReconnect(CRedisConMng* con, bool& needAllSync, mirrorSyncState& sync,
                    const mirrorSupervisorTexts& texts) {
    const int result = mirrorReconnectOnce(con, needAllSync, texts);
    if (result == 0) {
        sync.connectedOnce = true;
    }
    return result;
}

namespace {

// Ownership check before a resync: see mirrorResync.
int checkOwnershipChange(CRedisConMng* con, CWriteFence* fence, uint64_t writtenGen,
                         bool& needAllSync) {
    if (fence == nullptr || con == nullptr || !con->isRedisConnected()) return kWriteDone;
    uint64_t generation = 0;
    const int gate = fenceGate(*con, fence, generation);
    if (gate != kWriteDone) return gate;
    fenceRelease(*con, fence);
    if (generation != writtenGen) needAllSync = true;
    return kWriteDone;
}

}  // namespace

namespace {

int mirrorReconnectOnce(CRedisConMng* con, bool& needAllSync, const mirrorSupervisorTexts& texts) {
    if (con == nullptr) {
        LOG_WARN("%s", texts.reconnectFailed);
        return 1;
    }
    if (con->isRedisConnected()) {
        // While writes are failing (a rewrite is due) the server must still
        // accept writes: a master turned replica answers PING but refuses
        // every write, and only a new probe finds the new master.
        std::string reason;
        const bool alive = needAllSync ? con->writeToMaster() == 0 : pingAnswered(*con, reason);
        if (alive) {
            return 0;
        }
        if (needAllSync) {
            reason = "服务器不接受写入";
        }
        LOG_WARN("%s:%s", texts.connectionLost, reason.c_str());
        if (con->isRedisConnected()) {
            con->setRedisDisConnected();
        }
    }
    if (con->connectMaster() != 0) {
        LOG_WARN("%s", texts.reconnectFailed);
        return 1;
    }
    // The server may have restarted empty or be another one after a
    // failover: what it holds is unknown, so the whole list is rewritten.
    needAllSync = true;
    LOG_INFO("%s", texts.reconnected);
    return 0;
}

}  // namespace

int mirrorResync(CRedisConMng* con, bool& needAllSync, mirrorSyncState& sync,
                 const mirrorSupervisorTexts& texts, const std::function<int()>& fullRewrite) {
    if (sync.haveFullList &&
        checkOwnershipChange(con, sync.fence.get(), sync.writtenGen, needAllSync) != kWriteDone) {
        return 1;
    }
    if (!needAllSync) {
        return 0;
    }
    if (!sync.haveFullList) {
        // Nothing true to write yet; the full list, when it comes, is
        // written whole by its handler.
        needAllSync = false;
        return 0;
    }
    if (con == nullptr || !con->isRedisConnected()) {
        return 1;
    }
    LOG_INFO("%s", texts.resyncStarted);
    const int result = fullRewrite();
    if (result == kWriteFenced) {
        return 1;
    }
    if (result != kWriteDone) {
        LOG_ERROR("%s", texts.resyncFailed);
        return 1;
    }
    needAllSync = false;
    metrics::fullRewrite(con->metricsWriter());
    LOG_INFO("%s", texts.resyncDone);
    return 0;
}

}  // namespace vyx_service
