#include "manager/CWebServerMng.h"

#include <new>

#include "alarm/CRealAlarmThread.h"
#include "common/RedisLayout.h"
#include "common/WebSrvConst.h"
#include "event/CRealEventThread.h"
#include "manager/CHeartbeatThread.h"
#include "manager/CRedisConnectThread.h"
#include "manager/RedisConfig.h"
#include "manager/ServiceMetrics.h"
#include "metrics/QvMetrics.h"
#include "platform/CFileUtil.h"
#include "platform/PlatformLog.h"
#include "realtime/CRcvRDWrtRdsThread.h"
#include "redis/CAsyncRcvSubThread.h"
#include "redis/CRelativeCallback.h"
#include "redis/CWriteFence.h"

namespace vyx_service {

CWebServerMng::CWebServerMng(std::shared_ptr<vyx_platform::CProcMngInterface> procMng)
    : m_ptrProcMng(std::move(procMng)) {}

CWebServerMng::~CWebServerMng() {
    LOG_INFO("----------------------CWebServerMng 开始析构-------------------------");
    // Every wait below ends within the stop's grace: the listener's loop
    // slice and retry pause (up to a second each) end only at its quit, so
    // it goes first; the relay thread is held before it could retry a lost
    // connection while the rest stops; writes blocked on a hung server are
    // cut by the stop.
    if (m_ptrAsyncRcvSubThread) m_ptrAsyncRcvSubThread->quit();
    if (m_ptrRcvRDWrtRdsThread) m_ptrRcvRDWrtRdsThread->suspend();
    if (m_ptrHeartbeat) {
        // A clean stop: web clients see the node gone at once, and the
        // writes are handed over. First, while the connections still stand
        // (the stop path cuts the ones left after a while).
        m_ptrHeartbeat->quit();
        m_ptrHeartbeat->farewell();
    }
    allThreadRedundantSwitch(false, false);
    CRelativeCallback::get_mutable_instance().releaseThreads();

    LOG_INFO("web服务管理类线程退出");
    // The members go in reverse order: supervisor, event mirror, alarm
    // mirror, relay thread, listener.
}

int CWebServerMng::readConfigForGenerate() {
    const std::string path = vyx_platform::CFileUtil::getPathOfCfgFile("qorvane.xml", "platform");
    std::vector<std::string> problems;
    const int rc = readRedisServers(path, m_vecRedisInfo, problems);
    if (rc != 0) {
        LOG_ERROR(rc == 1 ? "加载redis通用配置文件失败"
                          : "获取ip、端口号、超时时间、密码等信息失败");
        for (const std::string& problem : problems)
            LOG_ERROR("配置错误 %s", problem.c_str());
        return 1;
    }
    LOG_INFO("m_vecRedisInfo.size() = %d", static_cast<int>(m_vecRedisInfo.size()));
    problems.clear();
    if (readAuditPeriod(path, m_iAuditPeriodS, problems) != 0) {
        for (const std::string& problem : problems)
            LOG_ERROR("配置错误 %s", problem.c_str());
        return 1;
    }
    return 0;
}

int CWebServerMng::readConfig() {
    if (readConfigForGenerate() == 0) return 0;
    LOG_ERROR("获取redis的通用配置(端口号、超时时间、密码等)失败");
    return 1;
}

namespace {

// Creates one worker from the server list and runs its initialize(); logs
// the given error when either step fails. 0 on success.
template <typename Worker>
int createWorker(std::shared_ptr<Worker>& worker, const std::vector<redisSrvInfo>& servers,
                 const char* createError, const char* initError) {
    worker.reset(new (std::nothrow) Worker(servers));
    if (!worker) {
        LOG_ERROR("%s", createError);
        return 1;
    }
    if (worker->initialize() != 0) {
        LOG_ERROR("%s", initError);
        return 1;
    }
    return 0;
}

}  // namespace

void CWebServerMng::setIdentity(const std::string& app, const std::string& node) {
    m_strApp = app;
    m_strNode = node;
}

int CWebServerMng::initialize() {
    if (readConfig() != 0) {
        LOG_ERROR("读取配置文件失败");
        return 1;
    }
    serviceIdentity identity;
    if (!m_strApp.empty()) {
        identity = makeServiceIdentity(m_strApp, m_strNode);
        m_ptrFence = std::make_shared<CWriteFence>(
            ownerKey(m_strApp), ownerToken(m_strNode, identity.run), aliveKeyPrefixOf(m_strApp));
        m_ptrState = std::make_shared<const serviceState>(
            serviceState::make(m_strApp, m_strNode, identity.run));
        m_ptrFence->setServiceState(m_ptrState);
        LOG_INFO("本进程运行标识:%s, 节点:%s", identity.run.c_str(), m_strNode.c_str());
    }
    if (createWorker(m_ptrAsyncRcvSubThread, m_vecRedisInfo,
                     "创建redis 异步接收实时数据订阅线程失败",
                     "redis 异步接收实时数据订阅线程 初始化失败") != 0) {
        return 1;
    }
    if (createWorker(m_ptrRcvRDWrtRdsThread, m_vecRedisInfo,
                     "创建redis 接收实时数据并写入redis线程失败",
                     "redis 异步接收线程初始化失败") != 0) {
        return 1;
    }
    if (m_ptrFence) {
        m_ptrRcvRDWrtRdsThread->setWriteFence(m_ptrFence);
        m_ptrRcvRDWrtRdsThread->setServiceState(m_ptrState);
        m_ptrRcvRDWrtRdsThread->setRequestKey(requestKeyOf(m_strApp));
    }
    if (CRelativeCallback::get_mutable_instance().registerThreads(m_ptrAsyncRcvSubThread,
                                                                  m_ptrRcvRDWrtRdsThread) != 0) {
        LOG_ERROR("关联redis 回调函数的单例线程初始化失败");
        return 1;
    }
    if (createWorker(m_ptrCRealAlarmThread, m_vecRedisInfo, "创建实时报警线程失败",
                     "初始化报警线程失败") != 0) {
        return 1;
    }
    if (createWorker(m_ptrCRealEventThread, m_vecRedisInfo, "创建实时事件线程失败",
                     "初始化实时线程失败") != 0) {
        return 1;
    }
    // Every writer audits Redis against the platform and records when it
    // last found them equal, for the heartbeat and the metrics.
    const auto verified = std::make_shared<verifiedTimes>();
    const std::chrono::milliseconds auditPeriod(int64_t{m_iAuditPeriodS} * 1000);
    m_ptrCRealAlarmThread->setAudit(auditPeriod, verified);
    m_ptrCRealEventThread->setAudit(auditPeriod, verified);
    m_ptrRcvRDWrtRdsThread->setAudit(auditPeriod, verified);
    for (const char* writer : {"relay", "alarm", "event"})
        metrics::declareAudit(writer);
    if (m_ptrFence) {
        m_ptrCRealAlarmThread->setWriteFence(m_ptrFence);
        m_ptrCRealEventThread->setWriteFence(m_ptrFence);
        m_ptrCRealAlarmThread->setServiceState(m_ptrState);
        m_ptrCRealEventThread->setServiceState(m_ptrState);
        m_ptrHeartbeat.reset(new (std::nothrow)
                                 CHeartbeatThread(m_vecRedisInfo, m_ptrFence, identity));
        if (!m_ptrHeartbeat || m_ptrHeartbeat->initialize() != 0) {
            LOG_ERROR("创建心跳线程失败");
            return 1;
        }
        m_ptrHeartbeat->setVerifiedTimes(verified);
        m_ptrHeartbeat->setServiceState(m_ptrState);
        m_ptrHeartbeat->resume();
    }
    m_ptrRedisConnectThread.reset(
        new (std::nothrow) CRedisConnectThread(m_ptrCRealAlarmThread, m_ptrCRealEventThread));
    if (!m_ptrRedisConnectThread) {
        LOG_ERROR("创建redis重联连接线程失败");
        return 1;
    }
    registerWorkerMetrics(m_ptrCRealAlarmThread, m_ptrCRealEventThread, m_ptrRcvRDWrtRdsThread);
    return 0;
}

int CWebServerMng::redundantSwitch(bool master, bool slave) {
    LOG_INFO("接收到冗余切换指令.Master=[%d],Slave=[%d]", master ? 1 : 0, slave ? 1 : 0);
    allThreadRedundantSwitch(master, slave);
    metrics::setRole(master, slave);
    CMutexLock lock(m_mtxReport);
    m_bMaster = master;
    m_bSlave = slave;
    if (m_ptrProcMng) m_ptrProcMng->updateProcessInfo(true, master, slave);
    return 0;
}

int CWebServerMng::reportRunning() {
    CMutexLock lock(m_mtxReport);
    if (!m_ptrProcMng) return 1;
    return m_ptrProcMng->updateProcessInfo(true, m_bMaster, m_bSlave);
}

void CWebServerMng::allThreadRedundantSwitch(bool master, bool slave) {
    const int m = master ? 1 : 0;
    const int s = slave ? 1 : 0;
    // A master told "master" again keeps its deliveries running: its
    // mirrors hold the platform's full list already, and none comes again.
    const bool becomesMaster = master && !slave && !m_bAppliedMaster;
    m_bAppliedMaster = master && !slave;
    // The fence changes first: a demoted node refuses every write from now
    // on, a promoted one claims the writes at its next write.
    if (m_ptrFence) {
        if (master && !slave) {
            m_ptrFence->promote();
        } else {
            m_ptrFence->demote();
        }
    }
    if (m_ptrHeartbeat) {
        m_ptrHeartbeat->setRole(master == slave ? "none" : master ? "master" : "slave");
    }
    if (master == slave) {
        // Both or neither: everything suspended, silently.
        if (m_ptrAsyncRcvSubThread) m_ptrAsyncRcvSubThread->suspend();
        if (m_ptrRcvRDWrtRdsThread) {
            m_ptrRcvRDWrtRdsThread->beforeSlave();
            m_ptrRcvRDWrtRdsThread->suspend();
        }
        if (m_ptrRedisConnectThread) m_ptrRedisConnectThread->suspend();
        if (m_ptrCRealAlarmThread) m_ptrCRealAlarmThread->suspendThread(true);
        if (m_ptrCRealEventThread) m_ptrCRealEventThread->suspendThread(true);
        return;
    }

    // The listener runs on master and slave alike: a slave keeps booking
    // the requested points so that it can take over at once.
    if (m_ptrAsyncRcvSubThread) {
        LOG_INFO("m_ptrAsyncRcvSubThread线程进行主备切换Master=[%d],Slave=[%d]", m, s);
        m_ptrAsyncRcvSubThread->resume();
        LOG_INFO("m_ptrAsyncRcvSubThread线程进行主备切换成功Master=[%d],Slave=[%d]", m, s);
    }
    if (m_ptrRcvRDWrtRdsThread) {
        LOG_INFO("m_ptrRcvRDWrtRdsThread 线程进行主备切换Master=[%d],Slave=[%d]", m, s);
        if (master) {
            m_ptrRcvRDWrtRdsThread->beforeMaster();
            m_ptrRcvRDWrtRdsThread->resume();
        } else {
            m_ptrRcvRDWrtRdsThread->beforeSlave();
            m_ptrRcvRDWrtRdsThread->suspend();
        }
        LOG_INFO("m_ptrRcvRDWrtRdsThread 线程进行主备切换成功Master=[%d],Slave=[%d]", m, s);
    }
    if (master) {
        if (m_ptrCRealAlarmThread) {
            LOG_INFO("m_ptrCRealAlarmThread 线程进行主备切换Master=[%d],Slave=[%d]", m, s);
            if (becomesMaster) m_ptrCRealAlarmThread->expectFullList();
            m_ptrCRealAlarmThread->resumeThread();
        }
        if (m_ptrCRealEventThread) {
            LOG_INFO("m_ptrCRealEventThread 线程进行主备切换Master=[%d],Slave=[%d]", m, s);
            if (becomesMaster) m_ptrCRealEventThread->expectFullList();
            m_ptrCRealEventThread->resumeThread();
        }
        if (m_ptrRedisConnectThread) {
            LOG_INFO("m_ptrRedisConnectThread 线程进行主备切换Master=[%d],Slave=[%d]", m, s);
            m_ptrRedisConnectThread->resume();
        }
        return;
    }
    // Slave: the supervisor stops before the mirrors it calls.
    if (m_ptrRedisConnectThread) {
        LOG_INFO("m_ptrRedisConnectThread 线程进行主备切换Master=[%d],Slave=[%d]", m, s);
        m_ptrRedisConnectThread->suspend();
    }
    if (m_ptrCRealAlarmThread) {
        LOG_INFO("m_ptrCRealAlarmThread 线程进行主备切换Master=[%d],Slave=[%d]", m, s);
        m_ptrCRealAlarmThread->suspendThread(true);
    }
    if (m_ptrCRealEventThread) {
        LOG_INFO("m_ptrCRealEventThread 线程进行主备切换Master=[%d],Slave=[%d]", m, s);
        m_ptrCRealEventThread->suspendThread(true);
    }
}

}  // namespace vyx_service
