#include "manager/CWebServerMng.h"

#include "common/WebSrvConst.h"
#include "manager/RedisConfig.h"
#include "platform/CFileUtil.h"
#include "platform/PlatformLog.h"

namespace vyx_service {

CWebServerMng::CWebServerMng(std::shared_ptr<vyx_platform::CProcMngInterface> procMng)
    : m_ptrProcMng(std::move(procMng)) {}

CWebServerMng::~CWebServerMng() {
    LOG_INFO("----------------------CWebServerMng 开始析构-------------------------");
    allThreadRedundantSwitch(false, false);
    LOG_INFO("web服务管理类线程退出");
}

int CWebServerMng::readConfigForGenerate() {
    const std::string path = vyx_platform::CFileUtil::getPathOfCfgFile("qorvane.xml", "platform");
    std::string badSection;
    const int rc = readRedisServers(path, m_vecRedisInfo, badSection);
    if (rc == 1) {
        LOG_ERROR("加载redis通用配置文件失败");
        return 1;
    }
    if (rc != 0) {
        LOG_ERROR("获取ip、端口号、超时时间、密码等信息失败");
        return 1;
    }
    LOG_INFO("m_vecRedisInfo.size() = %d", static_cast<int>(m_vecRedisInfo.size()));
    return 0;
}

int CWebServerMng::readConfig() {
    if (readConfigForGenerate() == 0)
        return 0;
    LOG_ERROR("获取redis的通用配置(端口号、超时时间、密码等)失败");
    return 1;
}

int CWebServerMng::initialize() {
    if (readConfig() != 0) {
        LOG_ERROR("读取配置文件失败");
        return 1;
    }
    return 0;
}

int CWebServerMng::redundantSwitch(bool master, bool slave) {
    LOG_INFO("接收到冗余切换指令.Master=[%d],Slave=[%d]", master ? 1 : 0, slave ? 1 : 0);
    allThreadRedundantSwitch(master, slave);
    std::lock_guard<std::mutex> lock(m_mtxReport);
    m_bMaster = master;
    m_bSlave = slave;
    if (m_ptrProcMng)
        m_ptrProcMng->updateProcessInfo(true, master, slave);
    return 0;
}

int CWebServerMng::reportRunning() {
    std::lock_guard<std::mutex> lock(m_mtxReport);
    if (!m_ptrProcMng)
        return 1;
    return m_ptrProcMng->updateProcessInfo(true, m_bMaster, m_bSlave);
}

void CWebServerMng::allThreadRedundantSwitch(bool master, bool slave) {
    (void)master;
    (void)slave;
}

}  // namespace vyx_service
