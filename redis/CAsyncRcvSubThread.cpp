// CAsyncRcvSubThread: connection attempts and event-loop slices of the
// subscription listener. See CAsyncRcvSubThread.h for the contract.
#include "redis/CAsyncRcvSubThread.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <hiredis/adapters/libevent.h>

#include <mutex>

#include "common/WebSrvConst.h"
#include "metrics/QvMetrics.h"
#include "platform/PlatformLog.h"
#include "redis/CRedisCmdLine.h"
#include "redis/CRedisConMng.h"
#include "redis/CSigpipeBlock.h"
#include "redis/RedisCallback.h"
#include "redis/WriterHealth.h"

namespace vyx_service {
namespace {

// Length of one loop slice, and the least time between the starts of two
// connection attempts.
constexpr std::chrono::milliseconds kSliceLength(1000);
constexpr std::chrono::milliseconds kRetryInterval(1000);
constexpr std::chrono::milliseconds kRoleCheckInterval(2000);

// Private data handed to the command callbacks (logged by subCallback).
char kAuthTag[] = "verfiyPasswd";
char kSubTag[] = "sub";

// libevent must use pthread locks before the first loop is created, or a
// wake-up from another thread (quit) would never reach a running loop.
void enableLoopThreads() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (evthread_use_pthreads() != 0) LOG_ERROR("libevent 线程支持初始化失败");
    });
}

// Slice timer: ends the slice it belongs to.
void onSliceEnd(evutil_socket_t /*fd*/, short /*what*/, void* base) {
    event_base_loopbreak(static_cast<event_base*>(base));
}

timeval toTimeval(std::chrono::milliseconds ms) {
    timeval tv;
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

}  // namespace

void CAsyncRcvSubThread::CEventBaseFree::operator()(event_base* base) const {
    event_base_free(base);
}

void CAsyncRcvSubThread::CEventFree::operator()(event* ev) const {
    event_free(ev);
}

CAsyncRcvSubThread::CAsyncRcvSubThread(const std::vector<redisSrvInfo>& servers)
    : vyx_platform::CTimerThreadBase("AsyncRcvSubThread", 0, 180000, true),
      m_vecRedisSrv(servers) {}

CAsyncRcvSubThread::~CAsyncRcvSubThread() {
    // No execute() may run while the connection and the loop are released.
    quit();
    LOG_INFO("异步接收订阅线程开始析构");
    releaseContext();
    m_bConnected = false;
    m_ptrSliceTimer.reset();  // events before their loop
    m_ptrEventBase.reset();
    LOG_INFO("异步接收订阅线程退出");
}

int CAsyncRcvSubThread::initialize() {
    if (m_ptrEventBase) return 0;
    enableLoopThreads();
    std::unique_ptr<event_base, CEventBaseFree> base(event_base_new());
    if (!base) {
        LOG_ERROR("创建异步接收订阅的事件循环失败");
        return 1;
    }
    std::unique_ptr<event, CEventFree> timer(evtimer_new(base.get(), onSliceEnd, base.get()));
    if (!timer) {
        LOG_ERROR("创建异步接收订阅的事件循环定时器失败");
        return 1;
    }
    m_ptrEventBase = std::move(base);
    m_ptrSliceTimer = std::move(timer);
    m_vecChannel.push_back(NOTICE_COLLECTION_TOPIC);
    return 0;
}

void CAsyncRcvSubThread::execute() {
    if (stopRequested()) return;
    if (m_bConnected) {
        runSlice();
        if (m_bConnected && !stopRequested() &&
            Clock::now() - m_tpLastRoleCheck >= kRoleCheckInterval) {
            m_tpLastRoleCheck = Clock::now();
            if (!subscribedServerIsMaster()) {
                LOG_WARN("异步连接的 redis ip %s port : %d 已不是主节点, 重新查找主节点",
                         m_stMaster.ip.c_str(), m_stMaster.port);
                releaseContext();
                m_bConnected = false;
                metrics::redisConnected("listener", false);
                writerhealth::lost("listener");
            }
        }
        return;
    }
    // Pace the attempts: a server that takes the probe but not the
    // asynchronous connection must not keep this thread spinning.
    if (waitForStop(m_tpLastAttempt + kRetryInterval)) return;
    writerhealth::enterRun("listener");
    LOG_INFO("---------+++++++++++异步连接+++++++++++-----------------");
    m_tpLastAttempt = Clock::now();
    asyncConnect();
}

void CAsyncRcvSubThread::runSlice() {
    // A write to a connection the server has dropped fails with EPIPE
    // instead of ending the process.
    CSigpipeBlock noSigpipe;
    const timeval slice = toTimeval(kSliceLength);
    event_add(m_ptrSliceTimer.get(), &slice);
    if (event_base_dispatch(m_ptrEventBase.get()) < 0) {
        LOG_ERROR("异步接收订阅的事件循环运行出错");
        waitForStop(Clock::now() + kSliceLength);
    }
}

bool CAsyncRcvSubThread::subscribedServerIsMaster() const {
    const timeval timeout{0, 500 * 1000};
    redisContext* c = redisConnectWithTimeout(m_stMaster.ip.c_str(), m_stMaster.port, timeout);
    if (c == nullptr) return true;
    bool master = true;
    if (c->err == 0 && redisSetTimeout(c, timeout) == REDIS_OK) {
        if (m_stMaster.needPasswd) {
            const std::vector<std::string> command = authCommand(m_stMaster);
            CRedisCmdLine args(command);
            auto* auth = static_cast<redisReply*>(
                redisCommandArgv(c, args.argc(), args.argv(), args.argvlen()));
            if (auth != nullptr) freeReplyObject(auth);
        }
        auto* role = static_cast<redisReply*>(redisCommand(c, "ROLE"));
        if (role != nullptr && role->type == REDIS_REPLY_ARRAY && role->elements > 0 &&
            role->element[0]->type == REDIS_REPLY_STRING) {
            const std::string name(role->element[0]->str, role->element[0]->len);
            master = name != "slave";
        }
        if (role != nullptr) freeReplyObject(role);
    }
    redisFree(c);
    return master;
}

int CAsyncRcvSubThread::asyncConnect() {
    if (!m_ptrEventBase) {
        LOG_ERROR("异步接收订阅线程未初始化，不能连接redis");
        return 1;
    }

    CRedisConMng probe(m_vecRedisSrv);
    // The probe's attempts are the listener's in the writer health; the
    // listener reports its own connection to the metrics.
    probe.setHealthWriter("listener");
    const Clock::time_point t0 = Clock::now();
    const int rc = probe.connectMaster();
    const int elapsedMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    if (rc != 0) {
        LOG_INFO("同步连接失败");
        LOG_INFO("超时连接的时间%d 单为ms", elapsedMs);
        return 1;
    }
    LOG_INFO("超时连接的时间%d 单为ms", elapsedMs);
    probe.getMasterInfo(m_stMaster);
    if (m_stMaster.ip.empty() || m_stMaster.port <= 0) {
        LOG_INFO("获取的主IP：%s 端口号:%d有误", m_stMaster.ip.c_str(), m_stMaster.port);
        return 1;
    }

    redisAsyncContext* ac = redisAsyncConnect(m_stMaster.ip.c_str(), m_stMaster.port);
    LOG_INFO("-----------------------%s--------------------------------", m_stMaster.ip.c_str());
    if (ac == nullptr) {
        LOG_WARN("Async Error: %s", "cannot allocate the asynchronous context");
        return 1;
    }
    if (ac->err != 0) {
        LOG_WARN("Async Error: %s", ac->c.errstr);
        redisAsyncFree(ac);  // never attached: freed at once, no callback
        return 1;
    }
    // Lets a silently vanished master (no FIN, no RST) end the connection.
    if (redisEnableKeepAlive(&ac->c) != REDIS_OK) {
        LOG_WARN("Async Error: %s", ac->c.errstr);
        redisAsyncFree(ac);
        return 1;
    }
    if (redisLibeventAttach(ac, m_ptrEventBase.get()) != REDIS_OK) {
        LOG_ERROR("异步连接挂接事件循环失败");
        redisAsyncFree(ac);
        return 1;
    }
    ac->data = this;  // the callbacks reach this listener only through this mark
    redisAsyncSetConnectCallback(ac, connectCallback);
    redisAsyncSetDisconnectCallback(ac, disconnectCallback);
    m_ptrAsyncContext = ac;

    // AUTH only for a server configured with a password: sent to one without,
    // it would only be refused and logged as an error at every connection.
    if (m_stMaster.needPasswd) {
        const std::vector<std::string> command = authCommand(m_stMaster);
        CRedisCmdLine args(command);
        redisAsyncCommandArgv(ac, authPasswdCallBack, kAuthTag, args.argc(), args.argv(),
                              args.argvlen());
    }
    // SUBSCRIBE followed by every channel, each one argument.
    std::vector<const char*> argv;
    std::vector<size_t> argvLen;
    argv.push_back("SUBSCRIBE");
    argvLen.push_back(9);
    for (const std::string& channel : m_vecChannel) {
        argv.push_back(channel.c_str());
        argvLen.push_back(channel.size());
    }
    redisAsyncCommandArgv(ac, subCallback, kSubTag, static_cast<int>(argv.size()), argv.data(),
                          argvLen.data());
    m_bConnected = true;
    return 0;
}

void CAsyncRcvSubThread::doConnect() {
    LOG_INFO("异步连接redis ip %s port : %d成功", m_stMaster.ip.c_str(), m_stMaster.port);
    metrics::redisConnected("listener", true);
    metrics::redisConnect("listener");
}

void CAsyncRcvSubThread::doDisconnect() {
    LOG_WARN("异步连接redis ip %s port : %d已经断开", m_stMaster.ip.c_str(), m_stMaster.port);
    if (m_ptrEventBase)
        event_base_loopbreak(m_ptrEventBase.get());  // reconnect on the next execute()
    m_ptrAsyncContext = nullptr;                     // the library frees it after this call
    m_bConnected = false;
    metrics::redisConnected("listener", false);
    writerhealth::lost("listener");
}

void CAsyncRcvSubThread::beforeQuit() {
    {
        CMutexLock lock(m_mutex);
        m_bStopping = true;
    }
    m_cvStop.notify_all();
    // Ends a running slice now, or the next one as soon as it starts.
    if (m_ptrSliceTimer) event_active(m_ptrSliceTimer.get(), EV_TIMEOUT, 1);
}

bool CAsyncRcvSubThread::waitForStop(Clock::time_point deadline) {
    CMutexUniqueLock lock(m_mutex);
    while (!m_bStopping) {
        if (m_cvStop.wait_until(lock, deadline) == std::cv_status::timeout) return m_bStopping;
    }
    return true;
}

bool CAsyncRcvSubThread::stopRequested() {
    CMutexLock lock(m_mutex);
    return m_bStopping;
}

void CAsyncRcvSubThread::releaseContext() {
    if (m_ptrAsyncContext == nullptr) return;
    redisAsyncContext* ac = m_ptrAsyncContext;
    m_ptrAsyncContext = nullptr;
    // Unmarked, its notifications reach no listener: they only log. Pending
    // callbacks get a null reply, which they ignore.
    ac->data = nullptr;
    redisAsyncFree(ac);
}

}  // namespace vyx_service
