// Process manager: registration of this process, its reported state, and
// the quit request it sends.
//
// SIGINT and SIGTERM are turned into a quit request; quit requests (from a
// signal or the control socket "quit") are delivered to the registered
// CProcessQuitInterface::toQuit on the process manager's own thread.
#ifndef QORVANE_PLATFORM_PROCMNG_H
#define QORVANE_PLATFORM_PROCMNG_H

#include <memory>
#include <string>

namespace vyx_platform {

struct SProcessInfoKey {
    int domainId = 0;
    int appId = 0;
    std::string nodeName;
    std::string procName;
    std::string procParam;
};

class CProcessQuitInterface {
  public:
    virtual ~CProcessQuitInterface() = default;
    // The process manager asks the process to end; 0 when accepted.
    virtual int toQuit() = 0;
};

class CProcMngInterface {
  public:
    virtual ~CProcMngInterface() = default;
    // The quit callback; it must outlive the registration (unregisterProcess
    // or the release of the last handle). 0 on success.
    virtual int setCallback(CProcessQuitInterface* callback) = 0;
    // Ends the registration; no quit request is delivered afterwards and a
    // running one has finished when it returns (unless called from it).
    // Harmless twice.
    virtual int unregisterProcess() = 0;
    virtual int updateProcessInfo(bool running, bool master, bool slave) = 0;
};

// Registers this process; null on failure.
std::shared_ptr<CProcMngInterface> getProcMngInstance(const SProcessInfoKey& key);

}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_PROCMNG_H
