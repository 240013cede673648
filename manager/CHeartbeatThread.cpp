/*
 * Each beat reads the owner key, stores the alive record with an expiry, announces a changed role
 * and lets the fence give up ownership, in that order and over one Redis connection. setRole()
 * touches no Redis: it stores the role under the mutex and wakes the timer thread. A failed read
 * or write ends the beat and leaves the rest to the next one. farewell() uses the same connection
 * without a lock, so quit() must come first.
 */
#include "manager/CHeartbeatThread.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <random>

#include "common/RedisLayout.h"
#include "common/WallClock.h"
#include "platform/PlatformLog.h"
#include "redis/RedisReplyGuard.h"

namespace vyx_service {

serviceIdentity makeServiceIdentity(const std::string& app, const std::string& node) {
    serviceIdentity id;
    id.app = app;
    id.node = node;
    std::random_device rd;
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
    const uint64_t bits = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    // 16 zero-padded digits and the terminator: 0x2a becomes 000000000000002a.
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(bits));
    id.run = text;
    id.started = wallClockMs();
    return id;
}

std::string aliveKey(const serviceIdentity& id) {
    return aliveKeyOf(id.app, id.node);
}

// The key is built from m_stIdentity, not from the parameter, which has been moved from by then;
// this relies on m_stIdentity being declared before m_strKey.
CHeartbeatThread::CHeartbeatThread(const std::vector<redisSrvInfo>& servers,
                                   std::shared_ptr<CWriteFence> fence, serviceIdentity identity)
    : vyx_platform::CTimerThreadBase("CHeartbeatThread", kPeriodMs, 180000, true),
      m_vecRedisSrv(servers),
      m_ptrFence(std::move(fence)),
      m_stIdentity(std::move(identity)),
      m_strKey(aliveKey(m_stIdentity)) {}

CHeartbeatThread::~CHeartbeatThread() {
    // A beat may be using the connection, so the timer thread ends before it is freed.
    quit();
    if (m_ptrRedisConMng) {
        m_ptrRedisConMng->freeRedisCon();
        m_ptrRedisConMng.reset();
    }
}

int CHeartbeatThread::initialize() {
    m_ptrRedisConMng.reset(new (std::nothrow) CRedisConMng(m_vecRedisSrv));
    if (!m_ptrRedisConMng) {
        LOG_ERROR("心跳线程创建redis连接指针失败");
        return 1;
    }
    m_ptrRedisConMng->setMetricsWriter("heartbeat");
    return 0;
}

void CHeartbeatThread::setRole(const std::string& role) {
    {
        CMutexLock lock(m_mutex);
        m_strRole = role;
    }
    notify();
}

std::string CHeartbeatThread::record(bool writing) const {
    std::string role;
    {
        CMutexLock lock(m_mutex);
        role = m_strRole;
    }
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    auto str = [&w](const std::string& s) {
        w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    };
    w.StartObject();
    w.Key("app");
    str(m_stIdentity.app);
    w.Key("node");
    str(m_stIdentity.node);
    w.Key("run");
    str(m_stIdentity.run);
    w.Key("role");
    str(role);
    w.Key("started");
    w.Int64(m_stIdentity.started);
    w.Key("time");
    w.Int64(wallClockMs());
    w.Key("writing");
    w.Bool(writing);
    w.Key("verified");
    w.StartObject();
    w.Key("values");
    w.Int64(m_ptrVerified ? m_ptrVerified->values.load() : 0);
    w.Key("alarms");
    w.Int64(m_ptrVerified ? m_ptrVerified->alarms.load() : 0);
    w.Key("events");
    w.Int64(m_ptrVerified ? m_ptrVerified->events.load() : 0);
    w.EndObject();
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

void CHeartbeatThread::execute() {
    if (!m_ptrRedisConMng) return;
    CRedisConMng& con = *m_ptrRedisConMng;
    if (!con.isRedisConnected() && con.connectMaster() != 0) {
        // One warning per outage: ten failed beats in a row log once, and the first good one logs
        // the recovery.
        if (!m_bWarned) {
            LOG_WARN("心跳线程连接redis失败");
            m_bWarned = true;
        }
        return;
    }
    // `writing` as of this beat: whether the owner key names this process.
    bool writing = false;
    int rc = 0;
    if (m_ptrFence) {
        redisReply* owner = nullptr;
        RedisReplyGuard guard(owner);
        rc = con.runArgs(owner, {"GET", m_ptrFence->key()});
        // A missing key gives a nil reply, so `writing` stays false. The comparison covers both
        // full lengths: a token that is only a prefix of the owner does not match.
        writing = rc == 0 && owner != nullptr && owner->type == REDIS_REPLY_STRING &&
                  m_ptrFence->token().compare(0, std::string::npos, owner->str, owner->len) == 0;
    }
    // record() takes its own copy later. If setRole() comes in between, the record has the newer
    // role and this beat announces the older; the next beat sees the difference and announces
    // again.
    std::string role;
    {
        CMutexLock lock(m_mutex);
        role = m_strRole;
    }
    // After a failed GET nothing is written, as `writing` would be a guess. The old record lasts
    // meanwhile: set at 0 s, it outlives missed beats at 2, 4, 6 and 8 s.
    if (rc == 0) {
        const int queued = con.redisAppendArgs(
            {"SET", m_strKey, record(writing), "EX", std::to_string(kExpirySeconds)});
        rc = queued == 0 ? con.redisGetReplyAll(1) : 1;
    }
    if (rc != 0) {
        if (!m_bWarned) {
            LOG_WARN("心跳写入redis失败: %s", m_strKey.c_str());
            m_bWarned = true;
        }
        // A server that refuses the write (a replica now) is left for the
        // master: the next beat probes again.
        if (con.isRedisConnected()) con.setRedisDisConnected();
        return;
    }
    if (m_bWarned) {
        LOG_INFO("心跳写入redis恢复: %s", m_strKey.c_str());
        m_bWarned = false;
    }
    // Announced after the record is stored, so a listener that reads the key finds it updated. The
    // announced role starts empty, so even "none" is published once; a failed publish is tried
    // again next beat.
    if (m_ptrState && role != m_strAnnouncedRole) {
        redisReply* reply = nullptr;
        RedisReplyGuard guard(reply);
        if (con.runArgs(reply, {"PUBLISH", m_ptrState->channel,
                                m_ptrState->notice("role", {{"role", role}})}) == 0) {
            m_strAnnouncedRole = role;
        }
    }
    if (m_ptrFence) m_ptrFence->releaseIfNotMaster(con);
}

void CHeartbeatThread::farewell() {
    if (!m_ptrRedisConMng) return;
    CRedisConMng& con = *m_ptrRedisConMng;
    // A connection the server closed while the heartbeat waited for its next
    // beat (a killed client, a restarted server) would fail the farewell:
    // it is replaced first, so that web clients and the partner node learn
    // of the stop at once rather than when the key expires. Only a lost
    // connection is replaced: a node that never reached Redis makes no
    // attempt now.
    if (con.dropIfClosed() && con.connectMasterWhileStopping() != 0) return;
    if (!con.isRedisConnected()) return;
    if (m_ptrFence) {
        // A stopping master still counts as master, so it is demoted first for the release to
        // apply.
        m_ptrFence->demote();
        m_ptrFence->releaseIfNotMaster(con);
    }
    if (con.redisAppendArgs({"DEL", m_strKey}) == 0) con.redisGetReplyAll(1);
}

}  // namespace vyx_service
