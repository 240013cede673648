// The platform logger as the service calls it.
//
// Every record carries its level, a printf-style text, the source file, the
// line and the function signature. Use the LOG_* macros:
//
//   LOG_INFO("m_vecRedisInfo.size() = %d", static_cast<int>(list.size()));
//
// Texts are UTF-8 and pass through unchanged. Before StartLogSystem records
// go to whatever appenders are attached to the root logger (tests attach a
// capturing one); after StopLogSystem they are dropped.
#ifndef QORVANE_PLATFORM_PLATFORMLOG_H
#define QORVANE_PLATFORM_PLATFORMLOG_H

#include <log4cplus/logger.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace vyx_platform {

enum : int {
    LOG_LEVEL_DEBUG = 10000,
    LOG_LEVEL_INFO = 20000,
    LOG_LEVEL_WARN = 30000,
    LOG_LEVEL_ERROR = 40000,
};

// Configures logging for one process: log4cplus.properties from the
// configuration directory when present, else standard error plus a rolling
// file "<process>-<app>.log" in $QORVANE_LOG_DIR (default: the working
// directory; /var/log/qorvane for the installed service). Files are appended
// to. Calling it again reconfigures. Never fails.
void StartLogSystem(const std::string& appName, const std::string& processName);

// Opens the log files again under their configured names (after logrotate
// moved them) and logs one INFO line naming the file; false (nothing done)
// before StartLogSystem or after StopLogSystem. Safe from any thread.
bool ReopenLogFiles();

// Flushes and detaches all appenders; records are dropped afterwards.
// Harmless when called twice.
void StopLogSystem();

// The logger the service writes to; ok is false once the log system has
// been stopped.
log4cplus::Logger getLogger(bool& ok);

// Path of the rolling log file chosen by StartLogSystem ("" when the
// properties file decides).
std::string currentLogFile();

// Forgets the rate-limit state: every call site starts a fresh window and
// pending summaries are dropped. For tests, which must not depend on what
// an earlier test in the same process logged.
void resetLogRateLimit();

// A run of repeating failures of one worker (a writer that cannot reach
// Redis retries every second and would log the same lines each time). While
// a run is current on a thread, a record of that thread at INFO or above
// from a call site that has already written during the run is withheld and
// counted instead of written: the first occurrence of every text stays in
// the log, the owner of the run reports the count in its own summary lines.
// DEBUG is never withheld. The object must outlive every thread that makes
// it current (owners keep it for the life of the process).
class CLogRepeatRun {
  public:
    CLogRepeatRun() = default;
    CLogRepeatRun(const CLogRepeatRun&) = delete;
    CLogRepeatRun& operator=(const CLogRepeatRun&) = delete;

    // Starts withholding (a no-op while already begun).
    void begin();
    // Stops withholding, forgets the sites seen and returns the records
    // withheld since begin.
    unsigned long long end();
    // Records withheld since begin.
    unsigned long long withheld() const;
    // While begun: true when the site has written before in this run (the
    // record is then counted as withheld), false the first time (the site
    // is remembered). Always false when not begun.
    bool repeatAt(const char* file, int line);

  private:
    mutable std::mutex m_mutex;
    bool m_bActive = false;                            // guarded by m_mutex
    std::set<std::pair<const char*, int>> m_setSites;  // guarded by m_mutex
    unsigned long long m_ullWithheld = 0;              // guarded by m_mutex
};

// Makes `run` the current run of the calling thread (null: none).
void setThreadRepeatRun(CLogRepeatRun* run);
// Ends the calling thread's run if it is `run`.
void clearThreadRepeatRun(const CLogRepeatRun* run);

// Formats and writes one record if the level is enabled. One call site
// (file and line) writes at most 10 records per second at INFO and above;
// the rest are dropped and summarised once per second by one record
// "<last text> … repeated N times ...". DEBUG is never limited.
void writeLog(int level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace vyx_platform

#define QV_LOG(level, ...) \
    ::vyx_platform::writeLog(level, __FILE__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)
#define LOG_DEBUG(...) QV_LOG(::vyx_platform::LOG_LEVEL_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) QV_LOG(::vyx_platform::LOG_LEVEL_INFO, __VA_ARGS__)
#define LOG_WARN(...) QV_LOG(::vyx_platform::LOG_LEVEL_WARN, __VA_ARGS__)
#define LOG_ERROR(...) QV_LOG(::vyx_platform::LOG_LEVEL_ERROR, __VA_ARGS__)

#endif  // QORVANE_PLATFORM_PLATFORMLOG_H
