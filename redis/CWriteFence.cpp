#include "redis/CWriteFence.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/PlatformLog.h"
#include "redis/RedisReplyGuard.h"

namespace vyx_service {

std::string ownerKey(const std::string& application) {
    return "qorvane:owner:" + application;
}

std::string ownerToken(const std::string& node, const std::string& run) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("node");
    w.String(node.data(), static_cast<rapidjson::SizeType>(node.size()));
    w.Key("run");
    w.String(run.data(), static_cast<rapidjson::SizeType>(run.size()));
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

CWriteFence::CWriteFence(std::string key, std::string token)
    : m_strKey(std::move(key)), m_strToken(std::move(token)) {}

void CWriteFence::promote() {
    CMutexLock lock(m_mutex);
    m_bMaster = true;
    ++m_ullTerm;
    m_bLossLogged = false;
}

void CWriteFence::demote() {
    CMutexLock lock(m_mutex);
    m_bMaster = false;
    m_bWriting = false;
}

bool CWriteFence::isMaster() const {
    CMutexLock lock(m_mutex);
    return m_bMaster;
}

bool CWriteFence::writing() const {
    CMutexLock lock(m_mutex);
    return m_bWriting;
}

int CWriteFence::sendProbe(CRedisConMng& con) {
    if (!con.isRedisConnected()) return 1;
    if (con.redisAppendCmd("WATCH", m_strKey) != 0 || con.redisAppendCmd("GET", m_strKey) != 0) {
        // One of the two may be queued: its reply would shift every later one.
        con.setRedisDisConnected();
        return 1;
    }
    return 0;
}

int CWriteFence::dropProbe(CRedisConMng& con) {
    std::string value;
    bool present = false;
    if (watchAndRead(con, value, present, true) != 0) return 1;
    return unwatch(con);
}

int CWriteFence::watchAndRead(CRedisConMng& con, std::string& value, bool& present, bool sent) {
    value.clear();
    present = false;
    if (!con.isRedisConnected()) return 1;
    if (!sent && sendProbe(con) != 0) return 1;
    redisReply* watched = nullptr;
    RedisReplyGuard watchedGuard(watched);
    if (con.redisGetOneReply(watched) != 0) return 1;
    redisReply* read = nullptr;
    RedisReplyGuard readGuard(read);
    if (con.redisGetOneReply(read) != 0) return 1;
    if (watched == nullptr || watched->type == REDIS_REPLY_ERROR || read == nullptr ||
        read->type == REDIS_REPLY_ERROR) {
        LOG_WARN("读取写入权[%s]失败:%s", m_strKey.c_str(),
                 watched != nullptr && watched->type == REDIS_REPLY_ERROR ? watched->str
                 : read != nullptr && read->str != nullptr                ? read->str
                                                                          : "");
        unwatch(con);
        return 1;
    }
    if (read->type == REDIS_REPLY_STRING) {
        value.assign(read->str, read->len);
        present = true;
    }
    return 0;
}

int CWriteFence::unwatch(CRedisConMng& con) {
    redisReply* reply = nullptr;
    RedisReplyGuard guard(reply);
    return con.exeRedisCmd(reply, "UNWATCH");
}

int CWriteFence::claim(CRedisConMng& con, bool onlyIfAbsent) {
    std::vector<std::string> args = {"SET", m_strKey, m_strToken};
    if (onlyIfAbsent) args.emplace_back("NX");
    if (con.redisAppendArgs(args) != 0) return 1;
    redisReply* reply = nullptr;
    RedisReplyGuard guard(reply);
    if (con.redisGetOneReply(reply) != 0) return 1;
    if (reply != nullptr && reply->type == REDIS_REPLY_ERROR) {
        LOG_WARN("写入权[%s]声明失败:%s", m_strKey.c_str(), reply->str);
        return 1;
    }
    return 0;  // a refused NX (nil) shows in the read that follows
}

fenceResult CWriteFence::acquire(CRedisConMng& con, uint64_t& generation, bool probeSent) {
    bool master = false;
    {
        CMutexLock lock(m_mutex);
        master = m_bMaster;
        if (!master) m_bWriting = false;
    }
    if (!master) {
        // A probe sent earlier is read all the same: its replies are owed.
        if (probeSent && dropProbe(con) != 0) return fenceResult::error;
        return fenceResult::notOwner;
    }
    // Two rounds at most: read; claim when due, then read again.
    for (int round = 0; round < 2; ++round) {
        std::string value;
        bool present = false;
        if (watchAndRead(con, value, present, round == 0 && probeSent) != 0) {
            return fenceResult::error;
        }

        bool claimDue = false;
        {
            CMutexLock lock(m_mutex);
            if (m_bMaster && present && value == m_strToken) {
                // Ours. Held since an earlier term, no other node wrote since.
                m_ullClaimedTerm = m_ullTerm;
                if (!m_bWriting) {
                    ++m_ullGeneration;
                    LOG_INFO("本节点取得redis写入权[%s]", m_strKey.c_str());
                }
                m_bWriting = true;
                m_bLossLogged = false;
                generation = m_ullGeneration;
                return fenceResult::owned;
            }
            if (m_bMaster && round == 0) {
                claimDue = m_ullClaimedTerm != m_ullTerm || !present;
            }
            if (m_bMaster && !claimDue && (m_bWriting || !m_bLossLogged)) {
                LOG_WARN("redis写入权已被其他节点取得，本节点停止写入：%s",
                         present ? value.c_str() : "(无)");
                m_bLossLogged = true;
            }
            if (!claimDue) m_bWriting = false;
        }
        if (unwatch(con) != 0) return fenceResult::error;
        if (!claimDue) return fenceResult::notOwner;

        // Claims of this process go one at a time and are decided again
        // under the claim lock: the key is SET once per term, and a gone key
        // is taken with NX so that a racing node keeps its claim.
        CMutexLock claimLock(m_mtxClaim);
        bool onlyIfAbsent = false;
        {
            CMutexLock lock(m_mutex);
            if (!m_bMaster) return fenceResult::notOwner;
            onlyIfAbsent = m_ullClaimedTerm == m_ullTerm;
            m_ullClaimedTerm = m_ullTerm;
        }
        if (claim(con, onlyIfAbsent) != 0) {
            CMutexLock lock(m_mutex);
            if (!onlyIfAbsent) m_ullClaimedTerm = m_ullTerm - 1;  // try again next time
            return fenceResult::error;
        }
    }
    CMutexLock lock(m_mutex);
    m_bWriting = false;
    return fenceResult::notOwner;
}

int CWriteFence::releaseIfNotMaster(CRedisConMng& con) {
    if (isMaster() || !con.isRedisConnected()) return 0;
    std::string value;
    bool present = false;
    if (watchAndRead(con, value, present) != 0) return 1;
    if (!present || value != m_strToken || isMaster()) {
        return unwatch(con);
    }
    // Still ours: delete it unless it changed since the read.
    uint64_t queued = 0;
    queued += con.redisAppendCmd("MULTI") == 0 ? 1 : 0;
    queued += con.redisAppendCmd("DEL", m_strKey) == 0 ? 1 : 0;
    queued += con.redisAppendCmd("EXEC") == 0 ? 1 : 0;
    bool aborted = false;
    if (queued != 3) {
        con.redisGetReplyAll(queued);
        return 1;
    }
    if (con.redisGetReplyAll(3, &aborted) != 0) {
        return aborted ? 0 : 1;  // aborted: another node claimed the key meanwhile
    }
    LOG_INFO("本节点已不是主节点，释放redis写入权[%s]", m_strKey.c_str());
    return 0;
}

int fenceGate(CRedisConMng& con, CWriteFence* fence, uint64_t& generation, bool probeSent) {
    generation = 0;
    if (fence == nullptr) return kWriteDone;
    switch (fence->acquire(con, generation, probeSent)) {
        case fenceResult::owned:
            return kWriteDone;
        case fenceResult::notOwner:
            return kWriteFenced;
        case fenceResult::error:
            break;
    }
    return kWriteFailed;
}

void fenceRelease(CRedisConMng& con, CWriteFence* fence) {
    if (fence == nullptr || !con.isRedisConnected()) return;
    redisReply* reply = nullptr;
    RedisReplyGuard guard(reply);
    con.exeRedisCmd(reply, "UNWATCH");
}

}  // namespace vyx_service
