/*
 * Keeps one stop flag for the process, with the hooks to run when it is set. The first request
 * takes the hooks out under the mutex, sets the flag, wakes the sleepers and runs the hooks with
 * the mutex free, so a hook may call these functions itself. A hook added later runs at once on
 * its caller's thread.
 */
#include "platform/ProcessStop.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace vyx_platform {
namespace {

struct StopState {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;                     // guarded by mutex
    std::vector<std::function<void()>> hooks;  // guarded by mutex
};

StopState& state() {
    static StopState* s = new StopState();  // used from any thread until exit
    return *s;
}

}  // namespace

void requestProcessStop() {
    StopState& st = state();
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (!st.stopping) hooks.swap(st.hooks);
        st.stopping = true;
    }
    st.cv.notify_all();
    for (auto& hook : hooks)
        hook();
}

void addProcessStopHook(std::function<void()> hook) {
    StopState& st = state();
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (!st.stopping) {
            st.hooks.push_back(std::move(hook));
            return;
        }
    }
    hook();
}

bool processStopRequested() {
    StopState& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.stopping;
}

bool sleepUnlessStopping(std::chrono::steady_clock::time_point deadline) {
    StopState& st = state();
    std::unique_lock<std::mutex> lock(st.mutex);
    // True as soon as a stop is requested, false once the deadline has passed without one.
    return st.cv.wait_until(lock, deadline, [&st] { return st.stopping; });
}

}  // namespace vyx_platform
