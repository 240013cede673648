#include "platform/ProcessStop.h"

#include <condition_variable>
#include <mutex>

namespace vyx_platform {
namespace {

struct StopState {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;  // guarded by mutex
};

StopState& state() {
    static StopState* s = new StopState();  // used from any thread until exit
    return *s;
}

}  // namespace

void requestProcessStop() {
    StopState& st = state();
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.stopping = true;
    }
    st.cv.notify_all();
}

bool processStopRequested() {
    StopState& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.stopping;
}

bool sleepUnlessStopping(std::chrono::steady_clock::time_point deadline) {
    StopState& st = state();
    std::unique_lock<std::mutex> lock(st.mutex);
    return st.cv.wait_until(lock, deadline, [&st] { return st.stopping; });
}

}  // namespace vyx_platform
