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

void CRedisTxn::args(const std::vector<std::string>& args) {
    account(m_con.redisAppendArgs(args));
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

int CMirrorChange::commit(CRedisConMng& con, const std::string& notice, bool trace,
                          const std::function<void(CRedisTxn&)>& stamp) const {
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
    if (stamp) {
        stamp(txn);
    }
    if (trace) {
        LOG_DEBUG("%s", notice.c_str());
    }
    return txn.commit(notice);
}

// ---------------------------------------------------------------------------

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

}  // namespace vyx_service
