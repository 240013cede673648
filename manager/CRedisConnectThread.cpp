/*
 * Drives both mirrors from one timer: each run takes the alarm mirror, then the event mirror,
 * through a reconnect and a full sync. No result is checked here, so the next run simply calls
 * them again.
 */
#include "manager/CRedisConnectThread.h"

#include "alarm/CRealAlarmThread.h"
#include "event/CRealEventThread.h"
#include "platform/PlatformLog.h"

namespace vyx_service {

CRedisConnectThread::CRedisConnectThread(std::shared_ptr<CRealAlarmThread> alarm,
                                         std::shared_ptr<CRealEventThread> event)
    : CTimerThreadBase("redisConnectThread", 2000, 600000, true),
      m_ptrRealAlarmThread(std::move(alarm)),
      m_ptrRealEventThread(std::move(event)) {}

CRedisConnectThread::~CRedisConnectThread() {
    // No run may use the mirrors while their references go.
    quit();
    if (m_ptrRealAlarmThread) m_ptrRealAlarmThread.reset();
    if (m_ptrRealEventThread) m_ptrRealEventThread.reset();
    LOG_INFO("redis 连接线程退出");
}

void CRedisConnectThread::execute() {
    if (m_ptrRealAlarmThread) {
        // Reconnecting first lets a rewrite that is due go out in this run instead of 2 s later.
        m_ptrRealAlarmThread->realAlmRedisReconnect();
        m_ptrRealAlarmThread->webSrvToRedisAllSync();
    }
    if (m_ptrRealEventThread) {
        m_ptrRealEventThread->realEvtRedisReconnect();
        m_ptrRealEventThread->webSrvToRedisAllSync();
    }
}

}  // namespace vyx_service
