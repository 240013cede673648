// CSigpipeBlock: keeps SIGPIPE from ending the process during a blocking
// Redis exchange of the calling thread.
//
//   {
//       CSigpipeBlock noSigpipe;
//       redisGetReply(ctx, &reply);  // a write to a dropped connection fails with EPIPE
//   }
//
// hiredis writes with write(2), so writing to a connection the server has
// dropped raises SIGPIPE, whose default action ends the process. For the
// guard's lifetime SIGPIPE is blocked in this thread; a SIGPIPE raised
// meanwhile is consumed before the previous signal mask is restored, so the
// write simply fails and hiredis reports an I/O error. A SIGPIPE that was
// already pending before the guard is left alone. errno is preserved.
#ifndef QORVANE_REDIS_CSIGPIPEBLOCK_H
#define QORVANE_REDIS_CSIGPIPEBLOCK_H

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace vyx_service {

class CSigpipeBlock {
  public:
    CSigpipeBlock() {
        sigemptyset(&m_setPipe);
        sigaddset(&m_setPipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) == 1)
            return;  // someone else's SIGPIPE is waiting: do not touch it
        sigset_t old;
        sigemptyset(&old);
        m_bActive = pthread_sigmask(SIG_BLOCK, &m_setPipe, &old) == 0;
        m_bWasBlocked = sigismember(&old, SIGPIPE) == 1;
    }
    ~CSigpipeBlock() {
        if (!m_bActive) return;
        const int savedErrno = errno;
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec zero{0, 0};
            while (sigtimedwait(&m_setPipe, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        if (!m_bWasBlocked) pthread_sigmask(SIG_UNBLOCK, &m_setPipe, nullptr);
        errno = savedErrno;
    }
    CSigpipeBlock(const CSigpipeBlock&) = delete;
    CSigpipeBlock& operator=(const CSigpipeBlock&) = delete;

  private:
    sigset_t m_setPipe;          // {SIGPIPE}
    bool m_bActive = false;      // the mask was changed by this guard
    bool m_bWasBlocked = false;  // SIGPIPE was already blocked before the guard
};

}  // namespace vyx_service

#endif  // QORVANE_REDIS_CSIGPIPEBLOCK_H
