// CHeartbeatThread: tells web clients that this node's service is alive,
// which role it has and whether it writes.
//
// Every 2000 ms, on master and slave alike, it writes
//   SET qorvane:alive:<application>:<node name> <JSON> EX 10
// with {"app","node","run","role","started","time","writing","verified"}:
// `run` is
// random per process start, `role` "master", "slave" or "none", times are
// milliseconds since 1970 UTC, `writing` whether this node holds the write
// ownership as read from the owner key for that beat, `verified` {"values","alarms","events"} when
// each writer's audit last found Redis equal to the platform (ms, 0: not yet). A client that no
// longer finds the key knows the node is gone (within 10 s); a new `run` tells it the service
// restarted.
//
// While the node is not master it also releases the write ownership if the
// owner key still names it (a demotion), so that the new master takes the
// writes over without waiting.
//
//   auto beat = std::make_shared<CHeartbeatThread>(servers, fence, identity);
//   beat->initialize(); beat->resume();
//   beat->setRole("master");     // from the switch; writes at once
//   ...
//   beat->quit(); beat->farewell();   // removes the key at a clean stop
//
// Threads: execute() runs on the timer thread; setRole() on the switch
// thread; farewell() after quit(). m_mutex guards the role only; the Redis
// connection belongs to the timer thread (and to farewell once it is
// joined).
#ifndef QORVANE_MANAGER_CHEARTBEATTHREAD_H
#define QORVANE_MANAGER_CHEARTBEATTHREAD_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/RedisSrvInfo.h"
#include "common/ThreadAnnotations.h"
#include "common/VerifiedTimes.h"
#include "platform/CTimerThreadBase.h"
#include "redis/CRedisConMng.h"
#include "redis/CWriteFence.h"
#include "redis/ServiceState.h"

namespace vyx_service {

// Who this process is, as the heartbeat and the owner key tell it.
struct serviceIdentity {
    std::string app;      // the -a argument
    std::string node;     // node name of the platform
    std::string run;      // random per process start
    int64_t started = 0;  // start time, ms since 1970 UTC
};

// A fresh identity: `run` random (16 hex digits), `started` now.
serviceIdentity makeServiceIdentity(const std::string& app, const std::string& node);
// "qorvane:alive:<application>:<node>".
std::string aliveKey(const serviceIdentity& id);

class CHeartbeatThread : public vyx_platform::CTimerThreadBase {
  public:
    static constexpr int kPeriodMs = 2000;
    static constexpr int kExpirySeconds = 10;

    CHeartbeatThread(const std::vector<redisSrvInfo>& servers, std::shared_ptr<CWriteFence> fence,
                     serviceIdentity identity);
    ~CHeartbeatThread() override;

    // Creates the (unconnected) connection manager; 0 on success.
    int initialize();
    // Where the writers record their passed audits; call before resume().
    void setVerifiedTimes(std::shared_ptr<const verifiedTimes> times) {
        m_ptrVerified = std::move(times);
    }
    // "master", "slave" or "none"; the next beat goes at once.
    void setRole(const std::string& role);
    void execute() override;
    // After quit(): removes the alive key and releases the ownership when it
    // is still this node's. A connection the server has closed meanwhile is
    // replaced once (unless the stop has cut the connections); nothing when
    // not connected.
    void farewell();
    // The record a beat writes (JSON), `writing` as read from the owner key.
    std::string record(bool writing) const;
    // Where role changes are announced; call before resume().
    void setServiceState(std::shared_ptr<const serviceState> state) {
        m_ptrState = std::move(state);
    }

  private:
    std::vector<redisSrvInfo> m_vecRedisSrv;
    std::shared_ptr<CWriteFence> m_ptrFence;             // may be null
    std::shared_ptr<const verifiedTimes> m_ptrVerified;  // may be null (all 0)
    const serviceIdentity m_stIdentity;
    const std::string m_strKey;                      // alive key
    std::unique_ptr<CRedisConMng> m_ptrRedisConMng;  // timer thread
    mutable CMutex m_mutex;
    std::string m_strRole GUARDED_BY(m_mutex) = "none";
    bool m_bWarned = false;                          // a failed beat was logged; timer thread
    std::shared_ptr<const serviceState> m_ptrState;  // may be null
    std::string m_strAnnouncedRole;                  // last role announced; timer thread
};

}  // namespace vyx_service

#endif  // QORVANE_MANAGER_CHEARTBEATTHREAD_H
