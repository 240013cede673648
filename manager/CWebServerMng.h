// CWebServerMng: owns the workers that move data between the platform and
// Redis, creates them in a fixed order, and switches them when the
// redundancy manager reports a new master/slave state.
//
// Lifecycle: construct with the process manager handle -> initialize() (reads
// qorvane.xml, creates and initialises the workers; none runs yet) ->
// redundantSwitch() any number of times -> destructor (every worker
// suspended, listener and relay thread quit, workers released in reverse
// order of creation). A worker pointer that is null is skipped everywhere.
//
// Threads: initialize and the destructor run on the main thread,
// redundantSwitch on the redundancy manager's thread. The manager holds no
// lock for the workers: the redundancy manager never calls it after
// cancelCallback returned. m_mtxReport only orders the state reports.
#ifndef QORVANE_MANAGER_CWEBSERVERMNG_H
#define QORVANE_MANAGER_CWEBSERVERMNG_H

#include <memory>
#include <string>
#include <vector>

#include "common/RedisSrvInfo.h"
#include "common/ThreadAnnotations.h"
#include "platform/ProcMng.h"
#include "platform/RedundantMng.h"

namespace vyx_service {

class CAsyncRcvSubThread;
class CRcvRDWrtRdsThread;
class CRealAlarmThread;
class CRealEventThread;
class CRedisConnectThread;
class CHeartbeatThread;
class CWriteFence;
struct serviceState;

class CWebServerMng : public vyx_platform::CRedundantSwitchInterface {
  public:
    explicit CWebServerMng(std::shared_ptr<vyx_platform::CProcMngInterface> procMng);
    ~CWebServerMng() override;
    CWebServerMng(const CWebServerMng&) = delete;
    CWebServerMng& operator=(const CWebServerMng&) = delete;

    // Who this process is (application = the -a argument, node name of the
    // platform). With it, initialize() also creates the write fence shared
    // by every writer, the heartbeat, and the kept request of the relay.
    // Call before initialize().
    void setIdentity(const std::string& app, const std::string& node);

    // Reads the configuration and creates the workers; 0 on success, 1 on
    // the first failure (workers created before it stay, not started).
    int initialize();
    // qorvane.xml -> m_vecRedisInfo; 0 on success. No partial record is kept.
    int readConfig();
    int readConfigForGenerate();

    // The redundancy callback; always 0.
    int redundantSwitch(bool master, bool slave) override;
    // Reports the process running to the process manager with the state of
    // the last switch (master and slave false before the first one). A switch
    // may be delivered while the service is still starting; reporting through
    // here keeps the process manager from ending with a stale state.
    int reportRunning();
    void allThreadRedundantSwitch(bool master, bool slave);

    const std::vector<redisSrvInfo>& redisServers() const { return m_vecRedisInfo; }

  private:
    std::shared_ptr<vyx_platform::CProcMngInterface> m_ptrProcMng;
    std::vector<redisSrvInfo> m_vecRedisInfo;
    std::shared_ptr<CAsyncRcvSubThread> m_ptrAsyncRcvSubThread;
    std::shared_ptr<CRcvRDWrtRdsThread> m_ptrRcvRDWrtRdsThread;
    std::shared_ptr<CRealAlarmThread> m_ptrCRealAlarmThread;
    std::shared_ptr<CRealEventThread> m_ptrCRealEventThread;
    std::shared_ptr<CRedisConnectThread> m_ptrRedisConnectThread;
    std::string m_strApp;  // empty: no fence, no heartbeat
    std::string m_strNode;
    std::shared_ptr<CWriteFence> m_ptrFence;         // shared by the writers
    std::shared_ptr<const serviceState> m_ptrState;  // state notices; with the fence
    std::shared_ptr<CHeartbeatThread> m_ptrHeartbeat;
    int m_iAuditPeriodS = 10;  // qorvane.xml audit/period_s
    // The workers run as master since the last switch (switch thread, then
    // the destructor once no switch can come).
    bool m_bAppliedMaster = false;
    CMutex m_mtxReport;                              // orders the reports to the process manager
    bool m_bMaster GUARDED_BY(m_mtxReport) = false;  // state of the last switch
    bool m_bSlave GUARDED_BY(m_mtxReport) = false;
};

}  // namespace vyx_service

#endif  // QORVANE_MANAGER_CWEBSERVERMNG_H
