// CWebSrvApp: the qorvane service process.
//
// start() reads the command line (-a <app>, -h), starts logging, refuses a
// second instance with the same arguments, fetches the application's
// identity, registers with the process manager, obtains the redundancy
// manager, brings up the message bus, the data-change service and the
// bridge manager, hands the bridge manager to the redundancy manager and
// reports the process running. stop() undoes this in reverse; the
// destructor runs stop() once more, which is harmless.
//
// Threads: start, stop and the destructor run on the main thread; toQuit
// runs on the process manager's thread and touches only m_ptrProcMng
// (guarded by m_mtxProcMng) and shutdown().
#ifndef QORVANE_APP_CWEBSRVAPP_H
#define QORVANE_APP_CWEBSRVAPP_H

#include <memory>
#include <string>

#include "common/ThreadAnnotations.h"
#include "platform/CBaseService.h"
#include "platform/ProcMng.h"
#include "platform/RedundantMng.h"
#include "platform/SysInfo.h"

namespace vyx_service {

class CWebServerMng;

class CWebSrvApp : public vyx_platform::CBaseService, public vyx_platform::CProcessQuitInterface {
  public:
    CWebSrvApp();
    ~CWebSrvApp() override;

    bool start(int argc, char** argv, int& ret) override;
    bool stop() override;
    int toQuit() override;

    bool parseCommandLine(int argc, char** argv);
    bool initLog();
    bool isAlreadyRunning();
    bool getSystemInfo();
    // INFO line with the version, the application, the node and the
    // configuration files read.
    void logStartLine() const;
    bool registToProcMng();
    bool initialize();
    bool clean();
    // Serves the metrics when qorvane.xml metrics/listen is set; false
    // (logged with the path and key) when the value or the address is
    // unusable.
    bool startMetrics();
    void printUsage();

    const std::string& instanceName() const { return m_strInstanceName; }
    const std::string& appName() const { return m_strAppName; }
    const std::string& procParam() const { return m_strProcParam; }

  private:
    CMutex m_mtxProcMng;  // guards the process manager reference (toQuit comes from its thread)
    std::string m_strInstanceName;
    std::string m_strAppName;
    vyx_platform::SAppInfo m_stAppInfo;
    std::string m_strProcParam;
    std::shared_ptr<vyx_platform::CSysInfoInterface> m_ptrSysInfo;
    std::shared_ptr<vyx_platform::CProcMngInterface> m_ptrProcMng GUARDED_BY(m_mtxProcMng);
    std::shared_ptr<vyx_platform::CRedundantMngInterface> m_ptrRedundantMng;
    std::shared_ptr<CWebServerMng> m_ptrWebServerMng;
};

}  // namespace vyx_service

#endif  // QORVANE_APP_CWEBSRVAPP_H
