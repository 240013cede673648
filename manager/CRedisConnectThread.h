// CRedisConnectThread: the reconnect supervisor. Every 2000 ms while resumed
// it lets the alarm and event mirrors reconnect to Redis (and notice a dead
// connection) and rewrite their whole Redis list when a rewrite is due.
//
// Threads: execute runs on the supervisor's own thread and enters the
// mirrors there; each mirror serialises that with its delivery thread.
#ifndef QORVANE_MANAGER_CREDISCONNECTTHREAD_H
#define QORVANE_MANAGER_CREDISCONNECTTHREAD_H

#include <memory>

#include "platform/CTimerThreadBase.h"

namespace vyx_service {

class CRealAlarmThread;
class CRealEventThread;

class CRedisConnectThread : public vyx_platform::CTimerThreadBase {
  public:
    // Either mirror may be null; its calls are then skipped.
    CRedisConnectThread(std::shared_ptr<CRealAlarmThread> alarm,
                        std::shared_ptr<CRealEventThread> event);
    ~CRedisConnectThread() override;

    void execute() override;

  private:
    std::shared_ptr<CRealAlarmThread> m_ptrRealAlarmThread;
    std::shared_ptr<CRealEventThread> m_ptrRealEventThread;
};

}  // namespace vyx_service

#endif  // QORVANE_MANAGER_CREDISCONNECTTHREAD_H
