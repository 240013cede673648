// CTimerThreadBase: a periodic worker thread.
//
// A derived class overrides execute(), which runs on the worker's own thread
// once per period while the worker is resumed. Runs are at a fixed rate
// without catch-up: the next run starts at max(last start + period, now);
// period 0 runs execute() back to back.
//
//   class CPoller : public CTimerThreadBase {
//   public:
//       CPoller() : CTimerThreadBase("poller", 100, 180000, true) {}
//       ~CPoller() override { quit(); }   // stop before members go
//       void execute() override { ... }
//   };
//   CPoller p; p.resume(); ... p.suspend(); ... p.quit();
//
// The thread is created by the first resume(), never in the constructor, so
// execute() can never run on a half-built object; a worker constructed with
// suspended == false is resumed by that same first call.
// suspend() and quit() wait for a running execute() to finish (unless called
// from execute() itself), so after they return the derived object is not in
// use by the worker thread. quit() joins; it is harmless twice. A derived
// destructor must call quit() (or its owner must) before its members go.
#ifndef QORVANE_PLATFORM_CTIMERTHREADBASE_H
#define QORVANE_PLATFORM_CTIMERTHREADBASE_H

#include <condition_variable>
#include <string>
#include <thread>

#include "common/ThreadAnnotations.h"

namespace vyx_platform {

class CTimerThreadBase {
  public:
    // name: thread name for logs; periodMs: period of execute();
    // secondTimeMs: watchdog time, logged when one execute() takes longer;
    // suspended: created suspended (the service always passes true).
    CTimerThreadBase(const std::string& name, int periodMs, int secondTimeMs, bool suspended);
    virtual ~CTimerThreadBase();
    CTimerThreadBase(const CTimerThreadBase&) = delete;
    CTimerThreadBase& operator=(const CTimerThreadBase&) = delete;

    // Called once on the worker thread before the first execute(); a non-zero
    // result ends the thread.
    virtual int beforeExecute();
    virtual void execute() = 0;
    // Called on the calling thread after a suspend/resume/notify took effect.
    virtual void afterSuspend();
    virtual void afterResume();
    virtual void afterNotify();
    // Called on the calling thread of quit(), before the thread is joined.
    virtual void beforeQuit();

    int suspend();  // 0; no execute() until resume()
    int resume();   // 0; starts the thread on first use
    int quit();     // 0; ends and joins the thread
    int notify();   // 0; starts the next run now instead of at the period
    bool isSuspended() const;
    const std::string& threadName() const { return m_strName; }

  private:
    void run() EXCLUDES(m_mutex);
    bool onWorkerThread() const REQUIRES(m_mutex);

    const std::string m_strName;
    const int m_nPeriodMs;
    const int m_nSecondTimeMs;
    mutable vyx_service::CMutex m_mutex;
    std::condition_variable_any m_cv;
    std::thread m_thread GUARDED_BY(m_mutex);  // created by the first resume()
    bool m_bSuspended GUARDED_BY(m_mutex);
    bool m_bQuit GUARDED_BY(m_mutex) = false;
    bool m_bRunning GUARDED_BY(m_mutex) = false;  // an execute() is in progress
    bool m_bNotified GUARDED_BY(m_mutex) = false;
    std::thread::id m_workerId GUARDED_BY(m_mutex);
};

}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_CTIMERTHREADBASE_H
