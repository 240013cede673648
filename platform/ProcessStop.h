// The process's stop, as long waits see it.
//
// Once the service base has been asked to shut down, waits that only pace
// retries (for example the one-second pause after a failed Redis connection)
// end at once, so that a stop is never held up by them:
//
//   if (vyx_platform::sleepUnlessStopping(deadline)) return;  // stopping
#ifndef QORVANE_PLATFORM_PROCESSSTOP_H
#define QORVANE_PLATFORM_PROCESSSTOP_H

#include <chrono>
#include <functional>

namespace vyx_platform {

// Marks the process as stopping and wakes every sleepUnlessStopping.
// Called by CBaseService::shutdown; harmless twice.
void requestProcessStop();
bool processStopRequested();
// Sleeps until `deadline` or until the stop is requested; true when the
// stop ended the sleep (or had been requested before).
bool sleepUnlessStopping(std::chrono::steady_clock::time_point deadline);
// Registers a function that the first requestProcessStop calls, on its own
// thread and without any lock held; it must return at once (start a thread
// of its own for anything that waits). A hook added after the stop was
// requested is called at once.
void addProcessStopHook(std::function<void()> hook);

}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_PROCESSSTOP_H
