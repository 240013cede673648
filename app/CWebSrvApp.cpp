/*
 * Brings the service up in a fixed series of steps and takes it down again. start() returns false
 * at the first step that fails and undoes nothing itself; stop(), which the destructor also calls,
 * does the cleanup and tests the manager pointers first, so it copes with steps that were not
 * reached. The bridge manager ties the parts together: it is built around the process manager,
 * becomes the redundancy manager's callback and finally reports the running state. The process
 * manager pointer is shared with the quit thread, so callers copy it under the mutex and call
 * through the copy.
 */
#include "app/CWebSrvApp.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <unistd.h>

#include <iostream>
#include <new>
#include <vector>

#include "app/MetricsListenSupport.h"
#include "app/ServiceOptions.h"
#include "app/SparkplugMetrics.h"
#include "common/WebSrvConst.h"
#include "manager/CWebServerMng.h"
#include "manager/RedisConfig.h"
#include "metrics/QvMetrics.h"
#include "platform/CDpcdaForApp.h"
#include "platform/CFileUtil.h"
#include "platform/CSingleProcInstance.h"
#include "platform/MsgBus.h"
#include "platform/PlatformLog.h"
#include "platform/ServiceStatus.h"
#include "redis/WriterHealth.h"

namespace vyx_service {

CWebSrvApp::CWebSrvApp() = default;

CWebSrvApp::~CWebSrvApp() {
    // Covers a start() that failed midway: the steps that did complete are undone here.
    stop();
}

void CWebSrvApp::printUsage() {
    printServiceUsage(std::cout);
}

bool CWebSrvApp::parseCommandLine(int argc, char** argv) {
    // Cleared first so that a second parse does not append to the old text. The words are joined
    // as typed with single spaces and without the program name: "-a plant1" stays "-a plant1". The
    // result feeds both the instance name and the process manager key.
    m_strProcParam.clear();
    for (int i = 1; i < argc; ++i) {
        if (i > 1) m_strProcParam += " ";
        m_strProcParam += argv[i];
    }
    serviceCommandLine cmd;
    if (parseServiceCommandLine(argc, argv, cmd) != 0) {
        std::cerr << cmd.error << std::endl;
        printUsage();
        return false;
    }
    // A request for help also ends in false, so start() treats it like a refused command line and
    // goes no further.
    if (cmd.help || !cmd.hasApp) {
        printUsage();
        return false;
    }
    m_strAppName = cmd.appName;
    return true;
}

bool CWebSrvApp::initLog() {
    // The application name goes to the log system, so parsing has to come first.
    vyx_platform::StartLogSystem(m_strAppName, PROCESS_NAME);
    return true;
}

void CWebSrvApp::logStartLine() const {
    // One line says what runs and from which files (a file that is absent is
    // named with "(absent)": its defaults apply).
    std::string files;
    for (const char* name : {"qorvane.xml", "platform.xml", "log4cplus.properties"}) {
        const std::string path = vyx_platform::CFileUtil::getPathOfCfgFile(name, "platform");
        if (!files.empty()) files += ", ";
        files += path;
        // F_OK tests for existence only; a file that exists but cannot be read is listed without
        // the mark.
        if (::access(path.c_str(), F_OK) != 0) files += " (absent)";
    }
    LOG_INFO("qorvane %s 启动: 应用 %s, 节点 %s, 配置文件 %s", QORVANE_VERSION,
             m_strAppName.c_str(), m_stAppInfo.nodeName.c_str(), files.c_str());
}

bool CWebSrvApp::isAlreadyRunning() {
    // Name and parameters are joined without a separator. The member is set here and initialize()
    // later hands it to the message bus, so this check must run before initialize().
    m_strInstanceName = PROCESS_NAME + m_strProcParam;
    if (vyx_platform::CSingleProcInstance::hasInstanceRunning(m_strInstanceName, false)) {
        LOG_ERROR("进程已存在，不允许再次启动");
        return true;
    }
    return false;
}

bool CWebSrvApp::getSystemInfo() {
    if (!vyx_platform::createSysInfoInstance(m_ptrSysInfo)) {
        LOG_ERROR("创建系统信息访问库失败");
        return false;
    }
    // Fills m_stAppInfo, whose ids and node name the start line, the process manager key, the
    // redundancy manager and the bridge manager's identity all take from here.
    if (m_ptrSysInfo->getAppInfo(m_strAppName, m_stAppInfo) != 0) {
        LOG_ERROR("获取系统信息失败");
        return false;
    }
    return true;
}

bool CWebSrvApp::registToProcMng() {
    vyx_platform::SProcessInfoKey key;
    key.domainId = m_stAppInfo.domainId;
    key.appId = m_stAppInfo.appId;
    key.nodeName = m_stAppInfo.nodeName;
    key.procName = PROCESS_NAME;
    key.procParam = m_strProcParam;
    std::shared_ptr<vyx_platform::CProcMngInterface> procMng =
        vyx_platform::getProcMngInstance(key);
    {
        // Stored before the callback is set, so a quit request that arrives at once already finds
        // the pointer. It also stays stored when setCallback fails, which lets stop() still
        // unregister the process.
        CMutexLock lock(m_mtxProcMng);
        m_ptrProcMng = procMng;
    }
    if (!procMng) {
        LOG_ERROR("创建进程管理访问库失败");
        return false;
    }
    if (procMng->setCallback(this) != 0) {
        LOG_ERROR("向进程管理设置回调函数失败");
        return false;
    }
    return true;
}

bool CWebSrvApp::initialize() {
    // The order is bus, global thread, bridge manager; clean() releases them in the opposite
    // order.
    if (!vyx_net::initMsgBus(PROCESS_NAME, m_strInstanceName, true)) {
        LOG_ERROR("初始化消息总线失败");
        return false;
    }
    if (!CDpcdaForApp::initGlobalThread(false)) {
        LOG_ERROR("初始化全局处理线程失败");
        return false;
    }
    std::shared_ptr<vyx_platform::CProcMngInterface> procMng;
    {
        CMutexLock lock(m_mtxProcMng);
        procMng = m_ptrProcMng;
    }
    // With nothrow, a failed allocation of the object yields null, which the test below turns into
    // a logged failure instead of an exception.
    m_ptrWebServerMng.reset(new (std::nothrow) CWebServerMng(procMng));
    if (!m_ptrWebServerMng) {
        LOG_ERROR("创建web管理智能指针失败");
        return false;
    }
    m_ptrWebServerMng->setIdentity(m_strAppName, m_stAppInfo.nodeName);
    if (m_ptrWebServerMng->initialize() != 0) {
        LOG_ERROR("web管理类初始化失败");
        return false;
    }
    return startMetrics();
}

bool CWebSrvApp::startMetrics() {
    const std::string path = vyx_platform::CFileUtil::getPathOfCfgFile("qorvane.xml", "platform");
    std::string listen;
    std::vector<std::string> problems;
    std::string why;
    int rc = readMetricsListen(path, listen, problems);
    // Runs only on an address the reader accepted. Its refusal is added to the same list and sets
    // rc, so both kinds of error are logged by one loop.
    if (rc == 0 && checkMetricsListenSupport(listen, why) != 0) {
        problems.push_back(path + ": metrics/listen: " + why);
        rc = 1;
    }
    if (rc != 0) {
        for (const std::string& problem : problems)
            LOG_ERROR("配置错误 %s", problem.c_str());
        return false;
    }
    // The lambda reads the bus's own count whenever it is called, so nothing here has to keep a
    // second counter in step.
    metrics::addSampled("qorvane_bus_dropped_total",
                        "Messages the message bus dropped because a queue was full",
                        metrics::sampledKind::counter,
                        [] { return static_cast<double>(vyx_net::droppedMessages()); });
    // The platform's Sparkplug B host, when one runs (it started with the
    // global thread in initialize and stops after the exposer).
    registerSparkplugMetrics();
    // Every writer's series exist from the start, at 0.
    metrics::declareBuild(QORVANE_VERSION);
    metrics::declareWriters(writerhealth::knownWriters());
    // The control socket's status shows each writer's Redis connection, its
    // state and whether one has been without Redis for the alert time; the
    // health request answers the latter alone.
    vyx_platform::setServiceStatus("redis", [] { return metrics::connectionStatesJson(); });
    vyx_platform::setServiceStatus("writers", [] { return writerhealth::statesJson(); });
    vyx_platform::setServiceStatus("health", [] {
        std::string summary;
        // Must run before the writing below, because the call fills summary as well as returning
        // the verdict. The result has the form {"healthy":true,"summary":"..."}.
        const bool healthy = writerhealth::healthy(summary);
        rapidjson::StringBuffer buf;
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        w.StartObject();
        w.Key("healthy");
        w.Bool(healthy);
        w.Key("summary");
        // The explicit length keeps the whole text even if it contains a zero byte.
        w.String(summary.c_str(), static_cast<rapidjson::SizeType>(summary.size()));
        w.EndObject();
        return std::string(buf.GetString(), buf.GetSize());
    });
    vyx_platform::setServiceHealth(
        [](std::string& summary) { return writerhealth::healthy(summary); });
    // An empty address means metrics are off. The status and health handlers are already
    // registered at this point, so they work without the exposer.
    if (listen.empty()) return true;
    std::string error;
    if (metrics::startExposer(listen, error) != 0) {
        LOG_ERROR("指标服务启动失败 %s: metrics/listen %s: %s", path.c_str(), listen.c_str(),
                  error.c_str());
        return false;
    }
    LOG_INFO("指标服务已启动 http://%s/metrics", listen.c_str());
    return true;
}

// The outcome is reported through the return value alone; the third parameter is left untouched.
bool CWebSrvApp::start(int argc, char** argv, int& /*ret*/) {
    if (!parseCommandLine(argc, argv)) {
        std::cerr << "解析启动参数失败" << std::endl;
        return false;
    }
    initLog();
    if (isAlreadyRunning()) return false;
    if (!getSystemInfo()) return false;
    logStartLine();
    if (!registToProcMng()) return false;
    m_ptrRedundantMng = vyx_platform::getRedundantMngInstance(
        m_stAppInfo.domainId, m_stAppInfo.appId, m_stAppInfo.nodeName);
    if (!m_ptrRedundantMng) {
        LOG_ERROR("创建冗余管理失败");
        return false;
    }
    if (!initialize()) {
        LOG_ERROR("业务进程初始化失败");
        return false;
    }
    // Possible only after initialize(), which creates the bridge manager. From here on a role
    // switch can reach it, even before the running report below.
    if (m_ptrRedundantMng->setCallback(m_ptrWebServerMng) != 0) {
        LOG_ERROR("设置冗余回调接口失败");
        return false;
    }
    // Running, with the role of a switch that may already have arrived.
    if (m_ptrWebServerMng->reportRunning() != 0) {
        LOG_ERROR("更新本进程的进程信息失败");
        return false;
    }
    return true;
}

bool CWebSrvApp::clean() {
    LOG_INFO("------------------------CWebSrvApp Clean-------------------------");
    // No scrape may read (or be the last to hold) a worker while they go.
    metrics::stopExposer();
    metrics::clearSampled();
    vyx_platform::clearServiceStatus();
    m_ptrWebServerMng.reset();
    // A failure here is logged but does not end the cleanup, so the bus is still released. The
    // return value reflects the bus alone.
    if (!CDpcdaForApp::releaseGlobalThread()) {
        LOG_ERROR("销毁全局处理线程失败");
    }
    if (vyx_net::releaseMsgBus()) {
        LOG_INFO("释放业务资源");
        return true;
    }
    LOG_ERROR("销毁消息总线资源失败");
    return false;
}

bool CWebSrvApp::stop() {
    LOG_INFO("stop");
    std::shared_ptr<vyx_platform::CProcMngInterface> procMng;
    {
        CMutexLock lock(m_mtxProcMng);
        // The local copy keeps the process manager alive through the whole teardown, whatever
        // happens to the member. It is null when registration was never reached or failed to
        // obtain one.
        procMng = m_ptrProcMng;
    }
    if (procMng) {
        procMng->updateProcessInfo(false, false, false);
        LOG_INFO("更新当前进程冗余状态");
    }
    if (m_ptrRedundantMng) {
        LOG_INFO("----------------开始取消冗余回调通知----------------");
        // Cancelled before clean() lets go of the bridge manager, which is the registered
        // callback.
        m_ptrRedundantMng->cancelCallback();
        LOG_INFO("~~~~~~~~~~~~~~~~取消冗余回调通知成功~~~~~~~~~~~~~~~~~");
    }
    clean();
    m_ptrRedundantMng.reset();
    if (procMng) {
        procMng->unregisterProcess();
        // The lock lasts to the end of this block and covers only the member. The local copy still
        // holds the object, so the reset cannot destroy it while the mutex is held.
        CMutexLock lock(m_mtxProcMng);
        m_ptrProcMng.reset();
    }
    procMng.reset();
    // Comes last because the steps above still write to the log.
    vyx_platform::StopLogSystem();
    return true;
}

int CWebSrvApp::toQuit() {
    LOG_INFO("to Quit");
    std::shared_ptr<vyx_platform::CProcMngInterface> procMng;
    {
        CMutexLock lock(m_mtxProcMng);
        procMng = m_ptrProcMng;
    }
    // Called through the copy with the mutex already released, so a slow call does not hold up
    // stop(), which needs the same mutex. The teardown itself is not done here, only requested
    // through shutdown().
    if (procMng) procMng->unregisterProcess();
    shutdown();
    return 0;
}

}  // namespace vyx_service
