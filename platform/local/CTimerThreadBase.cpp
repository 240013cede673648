/*
 * Runs a virtual execute() periodically on one worker thread, which the first resume() starts.
 * Callers set flags under m_mutex and signal m_cv; run() reads those flags between executions and
 * then waits, runs or ends. Hooks and execute() are called with the mutex released. Once quit()
 * has set m_bQuit, resume() does nothing, so the object cannot be restarted.
 */
#include "platform/CTimerThreadBase.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "platform/PlatformLog.h"

namespace vyx_platform {

// No thread starts here, even with suspended false. A negative period becomes 0, which makes runs
// follow each other without a pause.
CTimerThreadBase::CTimerThreadBase(const std::string& name, int periodMs, int secondTimeMs,
                                   bool suspended)
    : m_strName(name),
      m_nPeriodMs(periodMs < 0 ? 0 : periodMs),
      m_nSecondTimeMs(secondTimeMs),
      m_bSuspended(suspended) {}

CTimerThreadBase::~CTimerThreadBase() {
    quit();
}

int CTimerThreadBase::beforeExecute() {
    return 0;
}
void CTimerThreadBase::afterSuspend() {}
void CTimerThreadBase::afterResume() {}
void CTimerThreadBase::afterNotify() {}
void CTimerThreadBase::beforeQuit() {}

bool CTimerThreadBase::onWorkerThread() const {
    return std::this_thread::get_id() == m_workerId;
}

// From another thread this returns only after a current execute() has ended; the worker itself
// must not wait, since it would wait for its own run to finish.
int CTimerThreadBase::suspend() {
    {
        vyx_service::CMutexUniqueLock lock(m_mutex);
        m_bSuspended = true;
        if (!onWorkerThread()) {
            while (m_bRunning)
                m_cv.wait(lock);
        }
    }
    afterSuspend();
    return 0;
}

int CTimerThreadBase::resume() {
    {
        vyx_service::CMutexLock lock(m_mutex);
        if (m_bQuit) return 0;
        m_bSuspended = false;
        if (!m_thread.joinable()) {
            // Started under the mutex, so run() cannot reach execute() before m_workerId is set.
            m_thread = std::thread([this] { run(); });
            m_workerId = m_thread.get_id();
        }
    }
    m_cv.notify_all();
    afterResume();
    return 0;
}

int CTimerThreadBase::notify() {
    {
        vyx_service::CMutexLock lock(m_mutex);
        // The flag stays set while suspended, so the run comes after resume(); several calls
        // before a run merge into one.
        m_bNotified = true;
    }
    m_cv.notify_all();
    afterNotify();
    return 0;
}

int CTimerThreadBase::quit() {
    std::thread worker;
    {
        vyx_service::CMutexLock lock(m_mutex);
        if (m_bQuit && !m_thread.joinable()) return 0;
        m_bQuit = true;
        if (onWorkerThread()) {
            // Asked from execute() itself: the loop ends after this run; the
            // thread is joined by a later quit() or the destructor.
            return 0;
        }
        // Moving the thread out under the lock leaves just one caller to join it. The join happens
        // unlocked because run() needs the mutex to finish.
        worker = std::move(m_thread);
    }
    m_cv.notify_all();
    beforeQuit();
    if (worker.joinable()) worker.join();
    return 0;
}

bool CTimerThreadBase::isSuspended() const {
    vyx_service::CMutexLock lock(m_mutex);
    return m_bSuspended;
}

void CTimerThreadBase::run() {
    using Clock = std::chrono::steady_clock;
    // The thread carries the worker's name (cut to the system's 15 bytes):
    // logs, top and gdb show it.
    ::pthread_setname_np(::pthread_self(), m_strName.substr(0, 15).c_str());
    // A nonzero result ends the thread before any execute().
    if (beforeExecute() != 0) {
        LOG_WARN("线程[%s] beforeExecute 失败, 线程结束", m_strName.c_str());
        return;
    }
    const auto period = std::chrono::milliseconds(m_nPeriodMs);
    Clock::time_point nextStart = Clock::now();
    vyx_service::CMutexUniqueLock lock(m_mutex);
    while (true) {
        // Wait for the next start, a resume or quit.
        while (!m_bQuit && !m_bNotified) {
            if (m_cv.wait_until(lock, nextStart) == std::cv_status::timeout) break;
        }
        if (m_bQuit) break;
        while (!m_bQuit && m_bSuspended)
            m_cv.wait(lock);
        if (m_bQuit) break;
        m_bNotified = false;
        // Set under the same lock as the suspend check, so suspend() either prevents this run or
        // sees it and waits.
        m_bRunning = true;
        lock.unlock();
        const Clock::time_point start = Clock::now();
        execute();
        const Clock::time_point end = Clock::now();
        lock.lock();
        m_bRunning = false;
        m_cv.notify_all();
        if (m_nSecondTimeMs > 0 && end - start > std::chrono::milliseconds(m_nSecondTimeMs)) {
            LOG_WARN("线程[%s] 单次执行超过 %d ms", m_strName.c_str(), m_nSecondTimeMs);
        }
        // Fixed rate without catch-up.
        nextStart = std::max(start + period, Clock::now());
    }
}

}  // namespace vyx_platform
