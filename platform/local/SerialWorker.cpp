/*
 * Runs posted tasks one at a time on a single thread. The loop takes them from the front of the
 * queue and calls them with the mutex free, so a task may post more. After a stop it ends only
 * once the queue is empty.
 */
#include "platform/local/SerialWorker.h"

namespace vyx_platform {
namespace local {

SerialWorker::SerialWorker(std::string name)
    : m_strName(std::move(name)), m_ptrState(std::make_shared<State>()) {
    m_thread = std::thread([state = m_ptrState] { run(state); });
    m_threadId = m_thread.get_id();
}

SerialWorker::~SerialWorker() {
    {
        vyx_service::CMutexLock lock(m_ptrState->mutex);
        m_ptrState->stop = true;
    }
    m_ptrState->cv.notify_all();
    if (onWorkerThread()) {
        m_thread.detach();
    } else if (m_thread.joinable()) {
        m_thread.join();
    }
}

void SerialWorker::post(std::function<void()> task) {
    {
        vyx_service::CMutexLock lock(m_ptrState->mutex);
        m_ptrState->queue.push_back(std::move(task));
    }
    m_ptrState->cv.notify_all();
}

void SerialWorker::run(const std::shared_ptr<State>& state) {
    vyx_service::CMutexUniqueLock lock(state->mutex);
    while (true) {
        while (!state->stop && state->queue.empty())
            state->cv.wait(lock);
        if (state->queue.empty()) return;  // stopped and drained
        std::function<void()> task = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        task();
        // Destroys the task's captures while the mutex is free, since their destructors could post
        // to this worker.
        task = nullptr;
        lock.lock();
    }
}

}  // namespace local
}  // namespace vyx_platform
