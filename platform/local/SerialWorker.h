// SerialWorker: one thread that runs queued tasks in order. The process
// manager and the redundancy manager deliver their callbacks on one each.
//
//   SerialWorker worker("proc-mng");
//   worker.post([] { ... });   // runs on the worker's thread
//   // the destructor runs what is queued, then joins
#ifndef QORVANE_PLATFORM_LOCAL_SERIALWORKER_H
#define QORVANE_PLATFORM_LOCAL_SERIALWORKER_H

#include "platform/local/StandInOnly.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/ThreadAnnotations.h"

namespace vyx_platform {
namespace local {

class SerialWorker {
  public:
    explicit SerialWorker(std::string name);
    // Finishes the queued tasks and joins; if called on the worker thread
    // itself the thread is detached instead (it ends after the current task).
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(std::function<void()> task);
    bool onWorkerThread() const { return std::this_thread::get_id() == m_threadId; }

  private:
    // Shared with the thread, so that a worker destroyed from its own task
    // can detach safely: the thread keeps the state alive until it ends.
    struct State {
        vyx_service::CMutex mutex;
        std::condition_variable_any cv;
        std::deque<std::function<void()>> queue GUARDED_BY(mutex);
        bool stop GUARDED_BY(mutex) = false;
    };
    static void run(const std::shared_ptr<State>& state);

    const std::string m_strName;
    std::shared_ptr<State> m_ptrState;
    std::thread m_thread;
    std::thread::id m_threadId;
};

}  // namespace local
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_LOCAL_SERIALWORKER_H
