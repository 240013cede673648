// CAsyncRcvSubThread: listens for the subscription requests of web clients.
//
// Keeps one asynchronous Redis connection to the current master subscribed to
// "notice:collection:topic" and hands every message received there to the
// real-time relay thread (through CRelativeCallback, on this worker's own
// thread).
//
//   auto listener = std::make_shared<CAsyncRcvSubThread>(servers);
//   if (listener->initialize() != 0) { ... }
//   CRelativeCallback::get_mutable_instance().registerThreads(listener, relay);
//   listener->resume();   // connects, then serves in slices of at most one second
//   ...
//   CRelativeCallback::get_mutable_instance().releaseThreads();  // quits it
//
// Each execute() does one of two things:
//  - not connected: one connection attempt (asyncConnect): find the master
//    with a throw-away synchronous CRedisConMng, open the asynchronous
//    connection on this listener's event loop and queue AUTH (only when the
//    master's entry needs a password) and SUBSCRIBE.
//    Attempts start at least one second apart, so a server that accepts the
//    probe but drops or refuses the asynchronous connection costs one attempt
//    per second, not a busy core;
//  - connected: runs the event loop for one slice, ended by the listener's
//    own one-second timer (no helper thread), by a lost connection, or at
//    once by quit(). All client callbacks run inside the slice.
//
// The client library reports "connection up" and "connection gone" through
// the free callbacks of RedisCallback.h, which reach this object through
// CRelativeCallback by the mark each context carries (ac->data = the
// listener). Requests received go to the relay thread registered there.
// The library frees a context itself after a lost connection and after a
// failed connect (the latter without a disconnect notification: the failure
// callback reports it through doDisconnect too).
//
// Ownership: the listener owns its event loop and slice timer (created by
// initialize(), freed by the destructor: one loop serves every connection)
// and the asynchronous context it is connecting or connected with, which the
// destructor frees when the library has not already done so.
//
// Threads: execute(), asyncConnect(), doConnect(), doDisconnect() and every
// client callback run on the worker thread; the destructor runs after
// quit(), when no execute() runs any more. quit() (via beforeQuit) only sets
// m_bStopping under m_mutex and activates the slice timer, which the loop
// takes thread-safely (evthread_use_pthreads).
#ifndef QORVANE_REDIS_CASYNCRCVSUBTHREAD_H
#define QORVANE_REDIS_CASYNCRCVSUBTHREAD_H

#include <hiredis/async.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <vector>

#include "common/RedisSrvInfo.h"
#include "common/ThreadAnnotations.h"
#include "platform/CTimerThreadBase.h"

struct event;
struct event_base;

namespace vyx_service {

class CAsyncRcvSubThread : public vyx_platform::CTimerThreadBase {
  public:
    explicit CAsyncRcvSubThread(const std::vector<redisSrvInfo>& servers);
    // Quits the worker thread first, then frees the connection (if any), the
    // slice timer and the event loop.
    ~CAsyncRcvSubThread() override;

    // Subscribes NOTICE_COLLECTION_TOPIC and creates the event loop. 0 on
    // success, 1 (logged) when the loop cannot be created. Harmless twice.
    int initialize();
    // One connection attempt or one loop slice (see above).
    void execute() override;
    // Probes for the master and opens the asynchronous connection; 0 when
    // AUTH and SUBSCRIBE are queued (the listener is then connected), 1 on
    // failure (logged; still not connected).
    int asyncConnect();
    // Called (through CRelativeCallback) when the client library reports the
    // connection up: logs it.
    void doConnect();
    // Called (through CRelativeCallback) when the client library reports the
    // connection gone or the connect failed: ends the slice, forgets the
    // context (the library frees it) and marks the listener not connected,
    // so the next execute() connects again from a fresh master probe.
    void doDisconnect();

    // Quit hook: ends a running slice or retry pause at once.
    void beforeQuit() override;

  private:
    struct CEventBaseFree {
        void operator()(event_base* base) const;
    };
    struct CEventFree {
        void operator()(event* ev) const;
    };

    using Clock = std::chrono::steady_clock;

    // Runs the event loop until the slice timer, a lost connection or quit.
    void runSlice();
    // False when the server subscribed to answers that it is no longer a
    // master (demoted with REPLICAOF, its clients kept): a replica does not
    // pass on what is published on the new master. True otherwise, also
    // when it cannot be asked (a lost connection shows by itself).
    bool subscribedServerIsMaster() const;
    // Waits until `deadline` or a quit request; true when quit was requested.
    bool waitForStop(Clock::time_point deadline) EXCLUDES(m_mutex);
    bool stopRequested() EXCLUDES(m_mutex);
    // Frees a context the library still holds (destruction only).
    void releaseContext();

    std::vector<redisSrvInfo> m_vecRedisSrv;  // configured servers, given to each probe
    redisSrvInfo m_stMaster;                  // master found by the last successful probe
    std::vector<std::string> m_vecChannel;    // channels to subscribe (initialize)
    bool m_bConnected = false;  // AUTH and SUBSCRIBE queued, until doDisconnect; worker thread
    redisAsyncContext* m_ptrAsyncContext = nullptr;  // current context or null; worker thread
    std::unique_ptr<event_base, CEventBaseFree> m_ptrEventBase;  // set by initialize()
    std::unique_ptr<event, CEventFree> m_ptrSliceTimer;  // ends a slice; set by initialize()
    Clock::time_point m_tpLastAttempt;     // start of the last connection attempt; worker thread
    Clock::time_point m_tpLastRoleCheck;   // last subscribedServerIsMaster(); worker thread
    CMutex m_mutex;                        // guards m_bStopping
    std::condition_variable_any m_cvStop;  // signalled when m_bStopping becomes true
    bool m_bStopping GUARDED_BY(m_mutex) = false;  // quit was requested
};

}  // namespace vyx_service

#endif  // QORVANE_REDIS_CASYNCRCVSUBTHREAD_H
