// CRelativeCallback: the process-wide relay between the asynchronous Redis
// client's free callbacks (RedisCallback.h) and the two workers they serve:
// the subscription listener and the request sink (the real-time relay
// thread).
//
//   auto& relay = CRelativeCallback::get_mutable_instance();
//   if (relay.registerThreads(listener, relayThread) != 0) { ... }   // before resume
//   ...
//   relay.releaseThreads();   // quits both workers and drops them
//
// Exactly one instance exists per process (Boost.Serialization singleton,
// built before main()). It holds shared references to both workers from
// registerThreads until releaseThreads.
//
// Connection notifications go to the listener that owns the context (the
// mark it leaves in ac->data): a context's callbacks run only inside its
// owner's event loop, or while the owner's destructor frees it after
// clearing the mark, so a marked owner is always alive and on its own
// thread.
//
// Threads: registerThreads and releaseThreads run on the bridge manager's
// thread; doConnect, doDisconnect and dealSubscribeMsg run on the listener's
// thread (inside its event loop). m_mutex guards the two references only:
// every call copies the reference it needs under the lock and calls the
// worker outside it, so a worker call never runs under the lock, and a
// worker released while in use stays alive until that use ends.
#ifndef QORVANE_REDIS_CRELATIVECALLBACK_H
#define QORVANE_REDIS_CRELATIVECALLBACK_H

#include <hiredis/async.h>

#include <boost/serialization/singleton.hpp>
#include <memory>
#include <string>

#include "common/ThreadAnnotations.h"
#include "redis/CSubRequestSink.h"

namespace vyx_service {

class CAsyncRcvSubThread;

class CRelativeCallback : public boost::serialization::singleton<CRelativeCallback> {
  public:
    virtual ~CRelativeCallback();

    // Stores both references when both are set: 0; otherwise 1 and nothing
    // is stored (any earlier registration stays).
    int registerThreads(std::shared_ptr<CAsyncRcvSubThread> listener,
                        std::shared_ptr<CSubRequestSink> relay);
    // The connection of `ac` is up: its owning listener logs it. Nothing
    // when `ac` has no owner.
    void doConnect(const redisAsyncContext* ac);
    // The connection of `ac` is gone or could not be made: its owning
    // listener marks itself not connected. Nothing when `ac` has no owner.
    void doDisconnect(const redisAsyncContext* ac);
    // Hands one request to the registered relay thread's dealJsonAddSub, on
    // the caller's thread; dropped when no relay thread is registered.
    void dealSubscribeMsg(const std::string& msg);
    // Quits the listener (it may still deliver during its last slice), drops
    // it, then quits and drops the relay thread. Harmless twice.
    void releaseThreads();

  protected:
    CRelativeCallback() = default;

  private:
    CMutex m_mutex;
    std::shared_ptr<CAsyncRcvSubThread> m_ptrAsyncRcvSubThread GUARDED_BY(m_mutex);
    std::shared_ptr<CSubRequestSink> m_ptrRcvRDWrtRdsThread GUARDED_BY(m_mutex);
};

}  // namespace vyx_service

#endif  // QORVANE_REDIS_CRELATIVECALLBACK_H
