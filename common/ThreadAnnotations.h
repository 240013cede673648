// Lock annotations checked by clang's -Wthread-safety (the CI's
// thread-safety build; other compilers ignore them), and a mutex and a
// scoped lock that carry them:
//
//   CMutex m_mutex;
//   std::vector<int> m_items GUARDED_BY(m_mutex);
//   void addLocked(int v) REQUIRES(m_mutex);
//   { CMutexLock lock(m_mutex); m_items.push_back(1); }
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

}  // namespace vyx_service

#endif  // QORVANE_COMMON_THREADANNOTATIONS_H
