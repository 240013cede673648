// CSigpipeBlock: keeps SIGPIPE from ending the process during a blocking
// Redis exchange of the calling thread.
//
//   {
//       CSigpipeBlock noSigpipe;
//       redisGetReply(ctx, &reply);  // a write to a dropped connection fails with EPIPE
//   }
//
// hiredis writes with write(2), so writing to a connection the server has
// dropped raises SIGPIPE, whose default action ends the process. The first
// guard of a thread blocks SIGPIPE in that thread for the rest of its life,
// so that the write simply fails and hiredis reports an I/O error; later
// guards cost nothing. A thread that talks to Redis does so several times a
// transaction, and changing the mask around every exchange took four system
// calls each time. A SIGPIPE raised while blocked stays pending in the
// thread and is never delivered: only a write of this thread raises it, and
// SIGPIPE is never unblocked again. Threads it starts afterwards inherit
// the mask, as threads do. A SIGPIPE that is already pending when
// the first guard is made is someone else's: the guard leaves the mask
// alone then, and the next guard looks again. errno is preserved.
#ifndef QORVANE_REDIS_CSIGPIPEBLOCK_H
#define QORVANE_REDIS_CSIGPIPEBLOCK_H

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace vyx_service {

class CSigpipeBlock {
  public:
    CSigpipeBlock() {
        thread_local bool t_blocked = false;
        if (t_blocked) return;
        const int savedErrno = errno;
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 0)
            t_blocked = pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
        errno = savedErrno;
    }
    CSigpipeBlock(const CSigpipeBlock&) = delete;
    CSigpipeBlock& operator=(const CSigpipeBlock&) = delete;
};

}  // namespace vyx_service

#endif  // QORVANE_REDIS_CSIGPIPEBLOCK_H
