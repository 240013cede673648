/*
 * Carries a service from start to stop. main() sets up signal handling, starts the service, sleeps
 * until the shutdown flag is set, then stops it. Signals arrive on a watcher thread, which posts a
 * quit request or, if that is not accepted, calls handleInterrupt(), whose default sets the flag
 * through shutdown().
 */
#include "platform/CBaseService.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

#include "platform/PlatformLog.h"
#include "platform/ProcessStop.h"
#include "platform/local/LocalPlatform.h"

namespace vyx_platform {
namespace {

// Watches SIGINT/SIGTERM/SIGHUP through a signalfd (the signals are blocked
// in every thread). SIGINT and SIGTERM become quit requests; SIGHUP reopens
// the log files (logrotate's postrotate) and the service keeps running.
class SignalWatcher {
  public:
    explicit SignalWatcher(CBaseService& service) : m_service(service) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        // Threads inherit the mask of their creator, so this must run before the service starts
        // any; an unblocked thread could take the signal and its default action would end the
        // process.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        m_sigFd = ::signalfd(-1, &set, SFD_CLOEXEC);
        m_stopFd = ::eventfd(0, EFD_CLOEXEC);
        if (m_sigFd >= 0 && m_stopFd >= 0) m_thread = std::thread([this] { run(); });
    }
    ~SignalWatcher() {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            // Makes the eventfd readable, which wakes the endless poll(); the descriptors are
            // closed only after the join, when nothing polls them.
            if (::write(m_stopFd, &one, sizeof(one)) < 0) {
                // eventfd writes of 1 cannot fail here.
            }
            m_thread.join();
        }
        if (m_sigFd >= 0) ::close(m_sigFd);
        if (m_stopFd >= 0) ::close(m_stopFd);
    }
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

  private:
    void run() {
        while (true) {
            pollfd fds[2] = {{m_sigFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            // Checked before the signal descriptor, so a signal arriving together with the stop is
            // no longer acted on.
            if (fds[1].revents != 0) return;
            signalfd_siginfo info{};
            if (::read(m_sigFd, &info, sizeof(info)) != sizeof(info)) continue;
            const int sig = static_cast<int>(info.ssi_signo);
            LOG_INFO("收到信号 %d", sig);
            if (sig == SIGHUP) {
                ReopenLogFiles();
                continue;
            }
            if (!local::postQuitRequest(sig == SIGINT ? "SIGINT" : "SIGTERM")) {
                m_service.handleInterrupt(sig);
            }
        }
    }

    CBaseService& m_service;
    int m_sigFd = -1;
    int m_stopFd = -1;
    std::thread m_thread;
};

}  // namespace

CBaseService::CBaseService() = default;
CBaseService::~CBaseService() = default;

bool CBaseService::shutdown() {
    requestProcessStop();
    {
        // Setting the flag under the mutex keeps the notification from falling between the
        // waiter's check and its sleep.
        vyx_service::CMutexLock lock(m_mutex);
        m_bShutdown = true;
    }
    m_cv.notify_all();
    return true;
}

int CBaseService::handleInterrupt(int /*signal*/) {
    return shutdown() ? 0 : 1;
}

void CBaseService::waitForShutdown() {
    vyx_service::CMutexUniqueLock lock(m_mutex);
    // Returns at once if shutdown() was already called, for instance during start().
    while (!m_bShutdown)
        m_cv.wait(lock);
}

void CBaseService::enableInterrupt() {}

void CBaseService::interrupt() {
    if (!local::postQuitRequest("interrupt")) handleInterrupt(SIGINT);
}

int CBaseService::main(int& argc, char** argv) {
    // Lives until main() returns, so signals are still taken while stop() runs.
    SignalWatcher watcher(*this);
    enableInterrupt();
    int ret = 0;
    if (!start(argc, argv, ret)) return 1;
    waitForShutdown();
    stop();
    return 0;
}

}  // namespace vyx_platform
