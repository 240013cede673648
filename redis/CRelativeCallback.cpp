// CRelativeCallback: the process-wide relay between the Redis callbacks and
// the listener and relay threads. See CRelativeCallback.h for the contract.
#include "redis/CRelativeCallback.h"

#include "platform/PlatformLog.h"
#include "redis/CAsyncRcvSubThread.h"

namespace vyx_service {

CRelativeCallback::~CRelativeCallback() = default;

int CRelativeCallback::registerThreads(std::shared_ptr<CAsyncRcvSubThread> listener,
                                       std::shared_ptr<CSubRequestSink> relay) {
    if (!listener || !relay) return 1;
    {
        CMutexLock lock(m_mutex);
        // The previous references leave with the arguments, after the lock:
        // a worker destroyed here quits its thread and may call back.
        m_ptrAsyncRcvSubThread.swap(listener);
        m_ptrRcvRDWrtRdsThread.swap(relay);
    }
    return 0;
}

namespace {

// The listener that owns the context, from the mark it left in ac->data.
CAsyncRcvSubThread* ownerOf(const redisAsyncContext* ac) {
    return ac == nullptr ? nullptr : static_cast<CAsyncRcvSubThread*>(ac->data);
}

}  // namespace

void CRelativeCallback::doConnect(const redisAsyncContext* ac) {
    CAsyncRcvSubThread* listener = ownerOf(ac);
    if (listener == nullptr) return;
    listener->doConnect();
    LOG_INFO("异步接口连接redis成功");
}

void CRelativeCallback::doDisconnect(const redisAsyncContext* ac) {
    CAsyncRcvSubThread* listener = ownerOf(ac);
    if (listener != nullptr) listener->doDisconnect();
}

void CRelativeCallback::dealSubscribeMsg(const std::string& msg) {
    std::shared_ptr<CSubRequestSink> relay;
    {
        CMutexLock lock(m_mutex);
        relay = m_ptrRcvRDWrtRdsThread;
    }
    if (relay) relay->dealJsonAddSub(msg);
}

void CRelativeCallback::releaseThreads() {
    std::shared_ptr<CAsyncRcvSubThread> listener;
    {
        CMutexLock lock(m_mutex);
        listener = m_ptrAsyncRcvSubThread;
    }
    if (listener) {
        // Still registered while it quits, so its last slice is served fully.
        listener->quit();
        CMutexLock lock(m_mutex);
        if (m_ptrAsyncRcvSubThread == listener) m_ptrAsyncRcvSubThread.reset();
    }
    std::shared_ptr<CSubRequestSink> relay;
    {
        CMutexLock lock(m_mutex);
        relay.swap(m_ptrRcvRDWrtRdsThread);
    }
    if (relay) relay->quitSink();
    // The local references go last, outside the lock.
}

}  // namespace vyx_service
