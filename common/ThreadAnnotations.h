// Lock annotations checked by clang's -Wthread-safety (the CI's
// thread-safety build; other compilers ignore them), and a mutex and a
// scoped lock that carry them:
//
//   CMutex m_mutex;
//   std::vector<int> m_items GUARDED_BY(m_mutex);
//   void addLocked(int v) REQUIRES(m_mutex);
//   { CMutexLock lock(m_mutex); m_items.push_back(1); }
//
// A condition wait needs a lock it can release and take again:
//
//   std::condition_variable_any m_cv;
//   CMutexUniqueLock lock(m_mutex);
//   while (m_items.empty()) m_cv.wait(lock);
//
// The wait's predicate is written as a loop in the locked scope: a lambda is
// a function of its own to the analysis, which would not know the lock held.
//
// std::mutex itself is not annotated in libstdc++, so members guarded by one
// cannot be checked; code that wants the check uses CMutex.
#ifndef QORVANE_COMMON_THREADANNOTATIONS_H
#define QORVANE_COMMON_THREADANNOTATIONS_H

#include <mutex>

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vyx_service {

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") CMutex {
  public:
    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }

  private:
    std::mutex m_mutex;
};

// Holds a CMutex for its scope.
class SCOPED_CAPABILITY CMutexLock {
  public:
    explicit CMutexLock(CMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~CMutexLock() RELEASE() { m_mutex.unlock(); }
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

  private:
    CMutex& m_mutex;
};

// Holds a CMutex for its scope, and may release it and take it again inside
// that scope: unlock()/lock() by hand, or a std::condition_variable_any
// waiting on it. Each unlock() must be followed by a lock(); the destructor
// releases the mutex only when it is held.
class SCOPED_CAPABILITY CMutexUniqueLock {
  public:
    explicit CMutexUniqueLock(CMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~CMutexUniqueLock() RELEASE() {
        if (m_bHeld) m_mutex.unlock();
    }
    CMutexUniqueLock(const CMutexUniqueLock&) = delete;
    CMutexUniqueLock& operator=(const CMutexUniqueLock&) = delete;

    void lock() ACQUIRE() {
        m_mutex.lock();
        m_bHeld = true;
    }
    void unlock() RELEASE() {
        m_bHeld = false;
        m_mutex.unlock();
    }

  private:
    CMutex& m_mutex;
    bool m_bHeld = true;  // the mutex is held by this scope now
};

}  // namespace vyx_service

#endif  // QORVANE_COMMON_THREADANNOTATIONS_H
