// CBaseService: the platform's service base. A service derives from it,
// overrides start and stop, and hands control to main():
//
//   int main(int argc, char** argv) {
//       MyService svc;
//       return svc.main(argc, argv);
//   }
//
// main() calls start(); if it returns true, waits until shutdown() is
// called (from any thread), then calls stop(). SIGINT and SIGTERM never
// interrupt the process directly: they are turned into a quit request of the
// process manager (see ProcMng.h); with no process manager registered they
// call handleInterrupt, which calls shutdown().
#ifndef QORVANE_PLATFORM_CBASESERVICE_H
#define QORVANE_PLATFORM_CBASESERVICE_H

#include <condition_variable>

#include "common/ThreadAnnotations.h"

namespace vyx_platform {

class CBaseService {
  public:
    CBaseService();
    virtual ~CBaseService();
    CBaseService(const CBaseService&) = delete;
    CBaseService& operator=(const CBaseService&) = delete;

    // Ends waitForShutdown. Safe from any thread, harmless twice.
    virtual bool shutdown();
    // Reaction to SIGINT/SIGTERM when no process manager takes it: shutdown().
    virtual int handleInterrupt(int signal);
    virtual bool start(int argc, char** argv, int& ret) = 0;
    virtual bool stop() = 0;
    // Blocks until shutdown() has been called.
    virtual void waitForShutdown();
    // Installs the signal handling described above (main() does it).
    virtual void enableInterrupt();
    // Same as a received SIGINT.
    virtual void interrupt();

    // 0 after a normal stop, 1 when start() failed.
    int main(int& argc, char** argv);

  private:
    vyx_service::CMutex m_mutex;
    std::condition_variable_any m_cv;
    bool m_bShutdown GUARDED_BY(m_mutex) = false;
};

}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_CBASESERVICE_H
