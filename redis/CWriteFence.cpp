#include "redis/CWriteFence.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/RedisLayout.h"
#include "platform/PlatformLog.h"
#include "redis/CRedisTxn.h"
#include "redis/RedisReplyGuard.h"

namespace vyx_service {

std::string ownerKey(const std::string& application) {
    return ownerKeyOf(application);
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

namespace {

// The members `node` and `run` of an owner token; false when the text is
// not a token.
bool parseToken(const std::string& text, std::string& node, std::string& run) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) return false;
    const auto n = doc.FindMember("node");
    const auto r = doc.FindMember("run");
    if (n == doc.MemberEnd() || r == doc.MemberEnd() || !n->value.IsString() ||
        !r->value.IsString())
        return false;
    node.assign(n->value.GetString(), n->value.GetStringLength());
    run.assign(r->value.GetString(), r->value.GetStringLength());
    return true;
}

}  // namespace

CWriteFence::CWriteFence(std::string key, std::string token, std::string alivePrefix)
    : m_strKey(std::move(key)),
      m_strToken(std::move(token)),
      m_strAlivePrefix(std::move(alivePrefix)) {}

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
    if (con.redisAppendArgs({"WATCH", m_strKey}) != 0 ||
        con.redisAppendArgs({"GET", m_strKey}) != 0) {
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

int CWriteFence::watchAndRead(CRedisConMng& con, std::string& value, bool& present, bool sent,
                              bool inTxn) {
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
        if (!inTxn) unwatch(con);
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
    return con.runArgs(reply, {"UNWATCH"});
}

int CWriteFence::claim(CRedisConMng& con, bool onlyIfAbsent, bool& taken) {
    taken = false;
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
    taken = reply != nullptr && reply->type != REDIS_REPLY_NIL;
    return 0;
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
    bool claimed = false;   // this call wrote this node's claim
    bool tookOver = false;  // ... from a holder found dead
    std::string previous;   // the key's value before the claim
    // Two rounds at most: read; claim when due, then read again.
    for (int round = 0; round < 2; ++round) {
        std::string value;
        bool present = false;
        if (watchAndRead(con, value, present, round == 0 && probeSent) != 0) {
            return fenceResult::error;
        }
        if (round == 0) previous = value;

        bool claimDue = false;
        bool holderCheckDue = false;
        bool owned = false;
        {
            CMutexLock lock(m_mutex);
            owned = takeIfOurs(value, present, generation);
            if (!owned && m_bMaster && round == 0) {
                claimDue = m_ullClaimedTerm != m_ullTerm || !present;
                const auto now = std::chrono::steady_clock::now();
                if (!claimDue && !m_strAlivePrefix.empty() &&
                    now - m_tpHolderChecked >= kHolderCheckPeriod) {
                    holderCheckDue = true;
                    m_tpHolderChecked = now;
                }
            }
            if (!owned && m_bMaster && !claimDue && (m_bWriting || !m_bLossLogged)) {
                LOG_WARN("redis写入权已被其他节点取得，本节点停止写入：%s",
                         present ? value.c_str() : "(无)");
                m_bLossLogged = true;
            }
            if (!owned && !claimDue) m_bWriting = false;
        }
        if (owned) {
            // The key stays watched: the announcement writes no key.
            if (claimed) announceClaim(con, previous, tookOver);
            return con.isRedisConnected() ? fenceResult::owned : fenceResult::error;
        }
        if (holderCheckDue) {
            // The key is still watched: a takeover is discarded by the
            // server when the key changed since it was read.
            const takeover outcome = takeOverIfHolderDead(con, value);
            if (outcome == takeover::failed) return fenceResult::error;
            if (outcome == takeover::done) {
                claimed = true;
                tookOver = true;
                continue;
            }
            return fenceResult::notOwner;  // alive, or the key changed; unwatched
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
        bool taken = false;
        if (claim(con, onlyIfAbsent, taken) != 0) {
            CMutexLock lock(m_mutex);
            if (!onlyIfAbsent) m_ullClaimedTerm = m_ullTerm - 1;  // try again next time
            return fenceResult::error;
        }
        // Every claim starts a new generation, whoever held the key before
        // (another node, nobody after a flush, this node in an earlier
        // term), at once: a writer of this process that finds the key ours
        // before this call reads it back shares the generation. A refused
        // NX claims nothing: the key was set meanwhile, by another node or
        // by a writer of this process whose claim started the generation
        // this one then shares (a second one would make every writer
        // rewrite again, and cut a rewrite in progress short).
        claimed = taken;
        if (taken) {
            CMutexLock lock(m_mutex);
            if (m_bMaster) startGeneration();
        }
    }
    CMutexLock lock(m_mutex);
    m_bWriting = false;
    return fenceResult::notOwner;
}

void CWriteFence::startGeneration() {
    ++m_ullGeneration;
    m_bWriting = true;
    m_bLossLogged = false;
    LOG_INFO("本节点取得redis写入权[%s]", m_strKey.c_str());
}

bool CWriteFence::takeIfOurs(const std::string& value, bool present, uint64_t& generation) {
    if (!m_bMaster || !present || value != m_strToken) return false;
    // Ours. A claim started its generation when it was made; finding the
    // key ours while not writing (another node's claim seen earlier, a
    // first look) starts one too. What Redis holds is unknown then, so
    // every writer rewrites what it owns.
    m_ullClaimedTerm = m_ullTerm;
    if (!m_bWriting) startGeneration();
    m_bLossLogged = false;
    generation = m_ullGeneration;
    return true;
}

fenceResult CWriteFence::readProbe(CRedisConMng& con, uint64_t& generation) {
    std::string value;
    bool present = false;
    if (watchAndRead(con, value, present, true, true) != 0) return fenceResult::error;
    CMutexLock lock(m_mutex);
    return takeIfOurs(value, present, generation) ? fenceResult::owned : fenceResult::notOwner;
}

void CWriteFence::announceClaim(CRedisConMng& con, const std::string& previous, bool tookOver) {
    if (!m_ptrState) return;
    redisReply* reply = nullptr;
    RedisReplyGuard guard(reply);
    con.runArgs(reply,
                {"PUBLISH", m_ptrState->channel,
                 m_ptrState->notice("owner", {{"action", tookOver ? "taken-over" : "claimed"}})});
    // The predecessor's heartbeat says it writes until its next beat (or,
    // dead, until it expires): clients see at once that it does not.
    std::string node;
    std::string run;
    if (m_strAlivePrefix.empty() || !parseToken(previous, node, run) || previous == m_strToken) {
        return;
    }
    const std::string aliveKey = m_strAlivePrefix + node;
    redisReply* beat = nullptr;
    RedisReplyGuard beatGuard(beat);
    if (con.runArgs(beat, {"GET", aliveKey}) != 0 || beat == nullptr ||
        beat->type != REDIS_REPLY_STRING) {
        return;
    }
    rapidjson::Document doc;
    doc.Parse(beat->str, beat->len);
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("run") || !doc["run"].IsString() ||
        run != doc["run"].GetString() || !doc.HasMember("writing") || !doc["writing"].IsBool() ||
        !doc["writing"].GetBool()) {
        return;
    }
    doc["writing"].SetBool(false);
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    doc.Accept(w);
    redisReply* set = nullptr;
    RedisReplyGuard setGuard(set);
    con.runArgs(set,
                {"SET", aliveKey, std::string(buf.GetString(), buf.GetSize()), "XX", "KEEPTTL"});
}

CWriteFence::takeover CWriteFence::takeOverIfHolderDead(CRedisConMng& con,
                                                        const std::string& holder) {
    std::string node;
    std::string run;
    bool alive = false;
    if (parseToken(holder, node, run)) {
        redisReply* reply = nullptr;
        RedisReplyGuard guard(reply);
        if (con.redisAppendArgs({"GET", m_strAlivePrefix + node}) != 0 ||
            con.redisGetOneReply(reply) != 0) {
            return takeover::failed;
        }
        if (reply != nullptr && reply->type == REDIS_REPLY_STRING) {
            // The heartbeat of the same process: the holder is alive.
            rapidjson::Document doc;
            doc.Parse(reply->str, reply->len);
            alive = !doc.HasParseError() && doc.IsObject() && doc.HasMember("run") &&
                    doc["run"].IsString() && run == doc["run"].GetString();
        }
    }
    if (alive) {
        return unwatch(con) == 0 ? takeover::holderAlive : takeover::failed;
    }
    // No process holds the key: its heartbeat expired (a crash, a node cut
    // off), or the key holds no token at all. The watched transaction
    // takes it unless another node changed it since it was read.
    CMutexLock claimLock(m_mtxClaim);
    {
        CMutexLock lock(m_mutex);
        if (!m_bMaster) {
            return unwatch(con) == 0 ? takeover::holderAlive : takeover::failed;
        }
    }
    CRedisTxn txn(con);
    txn.add({"SET", m_strKey, m_strToken});
    const writeResult claimed = txn.commit();
    if (claimed != writeResult::done) {
        return claimed == writeResult::fenced ? takeover::holderAlive : takeover::failed;
    }
    LOG_WARN("redis写入权持有者已无心跳，本节点接管写入：%s", holder.c_str());
    CMutexLock lock(m_mutex);
    m_ullClaimedTerm = m_ullTerm;
    if (m_bMaster) startGeneration();
    return takeover::done;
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
    CRedisTxn txn(con);
    txn.add({"DEL", m_strKey});
    const writeResult released = txn.commit();
    if (released != writeResult::done) {
        // fenced: another node claimed the key meanwhile; nothing to release.
        return released == writeResult::fenced ? 0 : 1;
    }
    LOG_INFO("本节点已不是主节点，释放redis写入权[%s]", m_strKey.c_str());
    if (m_ptrState) {
        redisReply* reply = nullptr;
        RedisReplyGuard guard(reply);
        con.runArgs(reply, {"PUBLISH", m_ptrState->channel,
                            m_ptrState->notice("owner", {{"action", "released"}})});
    }
    return 0;
}

writeResult fenceGate(CRedisConMng& con, CWriteFence* fence, uint64_t& generation, bool probeSent) {
    generation = 0;
    if (fence == nullptr) return writeResult::done;
    switch (fence->acquire(con, generation, probeSent)) {
        case fenceResult::owned:
            return writeResult::done;
        case fenceResult::notOwner:
            return writeResult::fenced;
        case fenceResult::error:
            break;
    }
    return writeResult::failed;
}

void fenceRelease(CRedisConMng& con, CWriteFence* fence) {
    if (fence == nullptr || !con.isRedisConnected()) return;
    redisReply* reply = nullptr;
    RedisReplyGuard guard(reply);
    con.runArgs(reply, {"UNWATCH"});
}

}  // namespace vyx_service
