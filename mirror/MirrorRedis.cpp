/*
 * Turns changes of a mirror's list into Redis commands and reads back which records Redis holds.
 * Ids become decimal text that serves both as index member and as the tail of the record key, so
 * the two must be formatted alike. CMirrorChange collects removals and writes in memory; nothing
 * reaches Redis before commit() queues them in one transaction that ends with the notice. For a
 * full rewrite, scanRecordIds finds the stored ids and fullDeleteCmd builds the delete from a list
 * of ids.
 */
#include "mirror/MirrorRedis.h"

#include <algorithm>
#include <charconv>
#include <new>

#include "metrics/QvMetrics.h"
#include "platform/PlatformLog.h"
#include "redis/RedisReplyGuard.h"

namespace vyx_service {
// The longest int64_t text, -9223372036854775808, has 20 characters, so the buffer always suffices
// and the error code needs no check. to_chars writes no terminator; res.ptr marks the end.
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
    : m_strVerb(verb), m_vecKey(keys), m_nArgsHint(2 + 2 * membersHint) {
    // The hint counts verb, key and two arguments per member, as ZADD needs: 3 members reserve 8
    // places, of which ZREM fills 5.
    open();
}

// Replaces every open command, so references obtained from cmds() must not be used across a
// reopen().
void CIndexCmds::open() {
    m_vecCmd.assign(m_vecKey.size(), redisCommand());
    for (size_t i = 0; i < m_vecKey.size(); ++i) {
        redisCommand& cmd = m_vecCmd[i];
        cmd.reserve(m_nArgsHint);
        cmd.push_back(m_strVerb);
        cmd.push_back(m_vecKey[i]);
    }
}

void CIndexCmds::addScored(const indexScore* scores, const std::string& member) {
    for (size_t i = 0; i < m_vecCmd.size(); ++i) {
        redisCommand& cmd = m_vecCmd[i];
        std::string score;
        // The same 64 bits give different text: a value of -1 is written as 18446744073709551615
        // when asUnsigned is set.
        if (scores[i].asUnsigned) {
            appendDecimal(score, static_cast<uint64_t>(scores[i].value));
        } else {
            appendDecimal(score, scores[i].value);
        }
        cmd.push_back(std::move(score));
        cmd.push_back(member);
    }
}

void CIndexCmds::addMember(const std::string& member) {
    for (redisCommand& cmd : m_vecCmd) {
        cmd.push_back(member);
    }
}

// ---------------------------------------------------------------------------

redisCommand noticeCmd(const std::string& channel, const std::string& message) {
    return {"PUBLISH", channel, message};
}

int commitWithNotice(CRedisTxn& txn, const redisCommand& notice) {
    txn.add(notice);
    return txnOutcome(txn.commit());
}

// Every result but done counts as failure; only the fenced case is logged here.
int txnOutcome(writeResult result) {
    if (result == writeResult::fenced) {
        LOG_WARN("redis写入权已变化，事务被服务器放弃");
    }
    return result == writeResult::done ? 0 : 1;
}

// ---------------------------------------------------------------------------

CMirrorChange::CMirrorChange(const std::vector<std::string>& indexKeys,
                             const std::string& recordPrefix, size_t removedHint,
                             size_t writtenHint)
    : m_strPrefix(recordPrefix),
      m_removes("ZREM", indexKeys, removedHint),
      m_adds("ZADD", indexKeys, writtenHint) {
    m_del.reserve(1 + removedHint);
    m_del.emplace_back("DEL");
    m_vecRecord.reserve(writtenHint);
}

// Index member and record key are queued together, so the ZREMs and the DEL cover the same ids.
void CMirrorChange::removeId(uint64_t id) {
    const std::string member = idText(id);
    m_removes.addMember(member);
    m_del.push_back(m_strPrefix + member);
    m_bRemoved = true;
}

// Scores are turned into text at once, so the caller's array is needed only during the call.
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

int CMirrorChange::commit(CRedisConMng& con, const redisCommand& notice, bool trace,
                          const std::function<void(CRedisTxn&)>& stamp) const {
    if (trace) {
        LOG_DEBUG("%s", "MULTI");
    }
    CRedisTxn txn(con);
    // Removals are queued before writes, so an id that is both removed and written ends up
    // present. Without removals the commands hold no member or record key, and Redis would reject
    // them for missing arguments.
    if (m_bRemoved) {
        for (const redisCommand& cmd : m_removes.cmds()) {
            txn.add(cmd);
        }
        txn.add(m_del);
    }
    for (const almKV& kv : m_vecRecord) {
        txn.set(kv.key, kv.value);
    }
    // With no records each ZADD would end after its key, which Redis refuses.
    if (!m_vecRecord.empty()) {
        for (const redisCommand& cmd : m_adds.cmds()) {
            txn.add(cmd);
        }
    }
    if (stamp) {
        stamp(txn);
    }
    if (trace) {
        LOG_DEBUG("%s", commandText(notice).c_str());
    }
    return commitWithNotice(txn, notice);
}

// ---------------------------------------------------------------------------

redisCommand fullDeleteCmd(const std::vector<std::string>& indexKeys,
                           const std::string& recordPrefix, const std::vector<uint64_t>& ids) {
    // One argument each for DEL, the index keys and the records: 2 indexes and 3 ids make 6. Redis
    // skips keys that do not exist, so an id without a record does no harm.
    redisCommand cmd;
    cmd.reserve(1 + indexKeys.size() + ids.size());
    cmd.emplace_back("DEL");
    cmd.insert(cmd.end(), indexKeys.begin(), indexKeys.end());
    for (uint64_t id : ids) {
        std::string key = recordPrefix;
        appendDecimal(key, id);
        cmd.push_back(std::move(key));
    }
    return cmd;
}

namespace {

// The id of a record key "<prefix><digits>" (no sign, no leading zero
// unless "0", at most 20 digits, within 64 bits); false for any other key.
bool recordIdOfKey(const char* key, size_t len, const std::string& prefix, uint64_t& id) {
    // The length test comes first: it keeps the comparison inside the key and guarantees at least
    // one character after the prefix for the checks below.
    if (len <= prefix.size() || prefix.compare(0, prefix.size(), key, prefix.size()) != 0) {
        return false;
    }
    const char* first = key + prefix.size();
    const char* last = key + len;
    // "007" would parse as 7 and so stand for the different key "<prefix>7".
    if (*first == '0' && last - first > 1) return false;
    // Parsing must use up the whole tail: "12:x" stops at the colon and is refused, as is a number
    // too large for 64 bits. The id may have been set even when the result is false.
    const auto res = std::from_chars(first, last, id);
    return res.ec == std::errc() && res.ptr == last;
}

}  // namespace

// On failure ids may hold part of the result, unsorted and with duplicates, so use it only after a
// return of 0.
int scanRecordIds(CRedisConMng& con, const std::string& recordPrefix, std::vector<uint64_t>& ids) {
    ids.clear();
    // The pattern only demands a digit after the prefix and lets anything follow; recordIdOfKey
    // makes the exact check.
    const std::string match = recordPrefix + "[0-9]*";
    std::string cursor = "0";
    // Cursor "0" both starts the scan and marks its end, so the test has to follow the first
    // request. A page without keys does not end the loop.
    do {
        redisReply* reply = nullptr;
        RedisReplyGuard guard(reply);
        const redisCommand cmd = {"SCAN", cursor, "MATCH", match, "COUNT", "1000"};
        if (con.runArgs(reply, cmd) != 0) {
            LOG_WARN("执行命令[%s]失败", commandText(cmd).c_str());
            return 1;
        }
        // An error reply is not an array and ends here too, with its text logged.
        if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
            reply->element[0]->type != REDIS_REPLY_STRING ||
            reply->element[1]->type != REDIS_REPLY_ARRAY) {
            LOG_WARN("执行命令[%s]应答类型错误,错误原因:[%s]", commandText(cmd).c_str(),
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
    // unique drops only neighbouring duplicates and so depends on the sort: 5, 3, 5 becomes 3, 5,
    // 5 and then 3, 5.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return 0;
}

}  // namespace vyx_service
