#include "platform/PlatformLog.h"

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/nullappender.h>
#include <log4cplus/spi/factory.h>
#include <log4cplus/spi/loggingevent.h>
#include <pthread.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <ctime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/CFileUtil.h"
#include "platform/local/LocalPaths.h"
#include "platform/local/LocalPlatform.h"

namespace vyx_platform {

// One JSON object per record and line, for log collectors:
//   {"time":"2024-05-01T12:00:00.123+0200","level":"ERROR","thread":"CRcvRDWrtRdsTh",
//    "message":"...","file":"CRedisConMng.cpp","line":212,"function":"..."}
namespace {

// `text` with every byte that does not belong to a well-formed UTF-8
// sequence replaced by U+FFFD: a JSON line must be valid UTF-8, and texts
// from clients (or cut to a length) may not be.
std::string validUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t len = c < 0x80           ? 1
                           : (c >> 5) == 0x6  ? 2
                           : (c >> 4) == 0xE  ? 3
                           : (c >> 3) == 0x1E ? 4
                                              : 0;
        bool ok = len != 0 && i + len <= text.size() && c != 0xC0 && c != 0xC1 && c <= 0xF4;
        for (size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (ok && len > 2) {
            // No overlong form, no surrogate, nothing above U+10FFFF.
            const unsigned char d = static_cast<unsigned char>(text[i + 1]);
            ok = !((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) ||
                   (c == 0xF4 && d >= 0x90));
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

// Texts are escaped as JSON strings (UTF-8 passes through, any other byte
// becomes U+FFFD); the thread is
// the writing thread's name (the worker's name, cut to 15 bytes by the
// system). Usable in log4cplus.properties as "qorvane::JsonLayout";
// platform.xml log/format "json" selects it for the built-in appenders.
class CJsonLayout : public log4cplus::Layout {
  public:
    CJsonLayout() = default;
    explicit CJsonLayout(const log4cplus::helpers::Properties& properties)
        : log4cplus::Layout(properties) {}
    void formatAndAppend(log4cplus::tostream& output,
                         const log4cplus::spi::InternalLoggingEvent& event) override {
        const log4cplus::helpers::Time& time = event.getTimestamp();
        const time_t seconds = log4cplus::helpers::to_time_t(time);
        tm local{};
        ::localtime_r(&seconds, &local);
        char stamp[64];
        const size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &local);
        char zone[16];
        std::strftime(zone, sizeof(zone), "%z", &local);
        std::snprintf(stamp + n, sizeof(stamp) - n, ".%03ld%s",
                      static_cast<long>(log4cplus::helpers::microseconds_part(time) / 1000), zone);
        char thread[32] = "";
        if (::pthread_getname_np(::pthread_self(), thread, sizeof(thread)) != 0) thread[0] = 0;
        const std::string& file = event.getFile();
        const size_t slash = file.rfind('/');
        const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);

        rapidjson::StringBuffer buf;
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        auto text = [&w](const std::string& value) {
            w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
        };
        w.StartObject();
        w.Key("time");
        w.String(stamp);
        w.Key("level");
        text(log4cplus::getLogLevelManager().toString(event.getLogLevel()));
        w.Key("thread");
        w.String(thread);
        w.Key("message");
        text(validUtf8(event.getMessage()));
        w.Key("file");
        text(base);
        w.Key("line");
        w.Int(event.getLine());
        w.Key("function");
        text(event.getFunction());
        w.EndObject();
        output.write(buf.GetString(), static_cast<std::streamsize>(buf.GetSize()));
        output << '\n';
    }
};

namespace {

// One initializer for the life of the process (log4cplus requires it).
// Until StartLogSystem configures real appenders, records go to a null
// appender, so that log4cplus does not complain on standard error. The
// project's layout is registered for log4cplus.properties.
log4cplus::Initializer& initializer() {
    static log4cplus::Initializer init;
    static const bool nullAttached = [] {
        log4cplus::Logger::getRoot().addAppender(
            log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
        log4cplus::spi::getLayoutFactoryRegistry().put(
            std::unique_ptr<log4cplus::spi::LayoutFactory>(
                new log4cplus::spi::FactoryTempl<CJsonLayout, log4cplus::spi::LayoutFactory>(
                    "qorvane::JsonLayout")));
        return true;
    }();
    (void)nullAttached;
    return init;
}

// A line break inside a record's text (hiredis error texts carry them) and
// the blanks around it become one space: every record is one line.
void foldLines(std::string& text) {
    // Two scans for one byte each: find_first_of would look every byte up
    // in the set, and every record passes here.
    if (std::memchr(text.data(), '\n', text.size()) == nullptr &&
        std::memchr(text.data(), '\r', text.size()) == nullptr) {
        return;
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\n' && c != '\r') {
            out += c;
            continue;
        }
        while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
            out.pop_back();
        while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t' ||
                                       text[i + 1] == '\n' || text[i + 1] == '\r'))
            ++i;
        out += ' ';
    }
    text.swap(out);
}

// The layout of the built-in appenders: platform.xml log/format.
std::unique_ptr<log4cplus::Layout> builtInLayout(const char* pattern) {
    if (local::platformString("log", "format", "text") == "json")
        return std::make_unique<CJsonLayout>();
    return std::make_unique<log4cplus::PatternLayout>(pattern);
}

std::atomic<bool> g_stopped{false};
std::mutex g_configMutex;
std::string g_logFile;     // guarded by g_configMutex
std::string g_strApp;      // names of the last StartLogSystem; guarded by g_configMutex
std::string g_strProcess;  // guarded by g_configMutex
bool g_bStarted = false;   // StartLogSystem ran; guarded by g_configMutex

// Rate limit: a call site (file and line) writes at most kSiteLimit records
// per window; the rest are counted and summarised once the window is over,
// so that a failure repeating thousands of times a second cannot rotate the
// whole log history away. DEBUG records are not limited (off in production;
// traces must stay complete when switched on).
constexpr int kSiteLimit = 10;
constexpr int64_t kWindowMs = 1000;
constexpr size_t kSummaryTextMax = 512;

struct siteKey {
    const char* file;
    int line;
    bool operator==(const siteKey& o) const { return file == o.file && line == o.line; }
};
struct siteKeyHash {
    size_t operator()(const siteKey& k) const {
        return std::hash<const void*>()(k.file) ^
               (static_cast<size_t>(k.line) * 0x9e3779b97f4a7c15ULL);
    }
};
struct siteState {
    int64_t windowStartMs = 0;  // start of the current window
    int written = 0;            // records written in the window
    uint64_t suppressed = 0;    // records dropped in the window
    int level = 0;              // of the last dropped record
    std::string lastText;       // the last dropped record's text (cut)
    const char* function = "";  // of the last dropped record
};
struct pendingSummary {
    siteKey key;
    int level;
    uint64_t suppressed;
    std::string text;
    const char* function;
};

std::mutex g_rateMutex;
std::unordered_map<siteKey, siteState, siteKeyHash> g_sites;  // guarded by g_rateMutex
// When the earliest window holding dropped records ends: the first record
// after it, of any site and any level, writes the summaries that are due.
constexpr int64_t kNoSummaryDue = INT64_MAX;
std::atomic<int64_t> g_nextSummaryMs{kNoSummaryDue};

int64_t nowMs() {
    // The coarse clock: the windows are a second long, and every record,
    // the suppressed ones too, asks for the time. The precise clock costs
    // most of a microsecond a call on some virtual machines, which a
    // request of 100 000 points, logged per point, would pay 100 000 times.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Takes the summary of a window that has ended (g_rateMutex held).
void takeSummary(const siteKey& key, siteState& st, std::vector<pendingSummary>& out) {
    if (st.suppressed != 0) {
        out.push_back({key, st.level, st.suppressed, std::move(st.lastText), st.function});
    }
    st.suppressed = 0;
    st.lastText.clear();
    st.written = 0;
}

// Summaries of every site whose window has ended (all when `all`).
void sweepLocked(int64_t now, bool all, std::vector<pendingSummary>& out) {
    int64_t next = kNoSummaryDue;
    for (auto& site : g_sites) {
        if (all || now - site.second.windowStartMs >= kWindowMs) {
            takeSummary(site.first, site.second, out);
        } else if (site.second.suppressed != 0) {
            next = std::min(next, site.second.windowStartMs + kWindowMs);
        }
    }
    g_nextSummaryMs.store(next);
}

void writeSummaries(log4cplus::Logger& logger, const std::vector<pendingSummary>& summaries) {
    for (const pendingSummary& s : summaries) {
        const std::string text = s.text + " … repeated " + std::to_string(s.suppressed) +
                                 " times (suppressed, at most " + std::to_string(kSiteLimit) +
                                 " per second)";
        logger.forcedLog(s.level, text, s.key.file, s.key.line, s.function);
    }
}

// Decides whether a record of the site may be written now; collects the
// summaries that are due meanwhile.
bool admit(int level, const char* file, int line, const char* function, const std::string& text,
           std::vector<pendingSummary>& due) {
    const int64_t now = nowMs();
    std::lock_guard<std::mutex> lock(g_rateMutex);
    if (now >= g_nextSummaryMs.load()) sweepLocked(now, false, due);
    const siteKey key{file, line};
    siteState& st = g_sites[key];
    if (now - st.windowStartMs >= kWindowMs) {
        takeSummary(key, st, due);
        st.windowStartMs = now;
    }
    if (st.written < kSiteLimit) {
        ++st.written;
        return true;
    }
    ++st.suppressed;
    if (st.windowStartMs + kWindowMs < g_nextSummaryMs.load()) {
        g_nextSummaryMs.store(st.windowStartMs + kWindowMs);
    }
    st.level = level;
    st.function = function;
    st.lastText = text.size() > kSummaryTextMax ? text.substr(0, kSummaryTextMax) + "..." : text;
    return false;
}

// Writes the summaries of the windows that have ended.
void flushDueSummaries(log4cplus::Logger& logger) {
    std::vector<pendingSummary> due;
    {
        std::lock_guard<std::mutex> lock(g_rateMutex);
        sweepLocked(nowMs(), false, due);
    }
    writeSummaries(logger, due);
}

// Writes the summaries still pending (at reconfiguration and stop).
void flushSummaries() {
    std::vector<pendingSummary> due;
    {
        std::lock_guard<std::mutex> lock(g_rateMutex);
        sweepLocked(nowMs(), true, due);
    }
    if (due.empty()) return;
    log4cplus::Logger logger = log4cplus::Logger::getInstance("qorvane");
    writeSummaries(logger, due);
}

const char* kPattern = "%D{%Y-%m-%d %H:%M:%S.%q} %-5p [%t] %m (%b:%L %M)%n";

}  // namespace

namespace {

// (Re)configures the appenders (g_configMutex held). A file appender opened
// again appends: a reopen after logrotate moved the file starts a new one,
// a reopen of a file still in place keeps its content.
void configureLocked(const std::string& appName, const std::string& processName) {
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    g_logFile.clear();
    const std::string props = CFileUtil::getPathOfCfgFile("log4cplus.properties", "platform");
    const std::string logDir = local::processPaths().logDir;
    if (std::ifstream(props).good()) {
        // ${QORVANE_LOG_DIR} and ${QORVANE_APP} may be used in the file.
        log4cplus::helpers::Properties properties(props);
        if (!properties.exists("QORVANE_LOG_DIR"))
            properties.setProperty("QORVANE_LOG_DIR", logDir);
        properties.setProperty("QORVANE_APP", appName);
        // Every appender appends (ignored by those that write no file).
        const std::string prefix = "log4cplus.appender.";
        for (const std::string& name : properties.propertyNames()) {
            if (name.compare(0, prefix.size(), prefix) == 0 &&
                name.find('.', prefix.size()) == std::string::npos) {
                properties.setProperty(name + ".Append", "true");
            }
        }
        // fShadowEnvironment: the two names above are properties, not
        // environment variables, and must still be substituted.
        log4cplus::PropertyConfigurator configurator(
            properties, log4cplus::Logger::getDefaultHierarchy(),
            log4cplus::PropertyConfigurator::fShadowEnvironment);
        configurator.configure();
        std::string file = properties.getProperty("log4cplus.appender.FILE.File");
        const std::string dirVar = "${QORVANE_LOG_DIR}";
        const std::string appVar = "${QORVANE_APP}";
        for (size_t at; (at = file.find(dirVar)) != std::string::npos;)
            file.replace(at, dirVar.size(), logDir);
        for (size_t at; (at = file.find(appVar)) != std::string::npos;)
            file.replace(at, appVar.size(), appName);
        g_logFile = file;
    } else {
        root.setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
        log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(true, true));
        console->setLayout(builtInLayout(kPattern));
        root.addAppender(console);
        const std::string base = logDir == "." ? std::string() : logDir + "/";
        g_logFile = base + processName + "-" + appName + ".log";
        log4cplus::SharedAppenderPtr file(
            new log4cplus::RollingFileAppender(g_logFile, 10 * 1024 * 1024, 5, true, true));
        file->setLayout(builtInLayout(kPattern));
        root.addAppender(file);
    }
}

}  // namespace

void StartLogSystem(const std::string& appName, const std::string& processName) {
    // The instance's own configuration directory applies from the first
    // file read on (log4cplus.properties, platform.xml).
    if (!appName.empty()) local::setAppName(appName);
    initializer();
    flushSummaries();
    std::lock_guard<std::mutex> lock(g_configMutex);
    configureLocked(appName, processName);
    g_strApp = appName;
    g_strProcess = processName;
    g_bStarted = true;
    g_stopped = false;
}

bool ReopenLogFiles() {
    initializer();
    flushSummaries();
    std::string file;
    {
        std::lock_guard<std::mutex> lock(g_configMutex);
        if (!g_bStarted || g_stopped.load()) return false;
        configureLocked(g_strApp, g_strProcess);
        file = g_logFile;
    }
    LOG_INFO("日志文件已重新打开 %s", file.c_str());
    return true;
}

void resetLogRateLimit() {
    std::lock_guard<std::mutex> lock(g_rateMutex);
    g_sites.clear();
    g_nextSummaryMs.store(kNoSummaryDue);
}

void StopLogSystem() {
    flushSummaries();
    std::lock_guard<std::mutex> lock(g_configMutex);
    if (g_stopped.exchange(true)) {
        return;
    }
    log4cplus::Logger::getRoot().closeNestedAppenders();
    log4cplus::Logger::getRoot().removeAllAppenders();
}

log4cplus::Logger getLogger(bool& ok) {
    initializer();
    ok = !g_stopped.load();
    return log4cplus::Logger::getInstance("qorvane");
}

std::string currentLogFile() {
    std::lock_guard<std::mutex> lock(g_configMutex);
    return g_logFile;
}

namespace {
thread_local CLogRepeatRun* t_repeatRun = nullptr;
}  // namespace

void CLogRepeatRun::begin() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bActive = true;
}

unsigned long long CLogRepeatRun::end() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const unsigned long long withheld = m_ullWithheld;
    m_bActive = false;
    m_setSites.clear();
    m_ullWithheld = 0;
    return withheld;
}

unsigned long long CLogRepeatRun::withheld() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ullWithheld;
}

bool CLogRepeatRun::repeatAt(const char* file, int line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bActive || m_setSites.insert({file, line}).second) return false;
    ++m_ullWithheld;
    return true;
}

void setThreadRepeatRun(CLogRepeatRun* run) {
    t_repeatRun = run;
}

void clearThreadRepeatRun(const CLogRepeatRun* run) {
    if (t_repeatRun == run) t_repeatRun = nullptr;
}

void writeLog(int level, const char* file, int line, const char* function, const char* format,
              ...) {
    bool ok = false;
    log4cplus::Logger logger = getLogger(ok);
    if (!ok || !logger.isEnabledFor(level)) {
        return;
    }
    // A repeat inside a run of failures is only counted (see CLogRepeatRun).
    if (level > LOG_LEVEL_DEBUG && t_repeatRun != nullptr && t_repeatRun->repeatAt(file, line)) {
        return;
    }
    char stackBuf[1024];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(stackBuf, sizeof(stackBuf), format, args);
    va_end(args);
    if (needed < 0) {
        va_end(copy);
        return;
    }
    std::string text;
    if (static_cast<size_t>(needed) < sizeof(stackBuf)) {
        text.assign(stackBuf, static_cast<size_t>(needed));
    } else {
        std::vector<char> heapBuf(static_cast<size_t>(needed) + 1);
        std::vsnprintf(heapBuf.data(), heapBuf.size(), format, copy);
        text.assign(heapBuf.data(), static_cast<size_t>(needed));
    }
    va_end(copy);
    foldLines(text);
    if (level <= LOG_LEVEL_DEBUG) {
        // DEBUG is never limited, but it brings the summaries that are due.
        if (nowMs() >= g_nextSummaryMs.load()) flushDueSummaries(logger);
        logger.forcedLog(level, text, file, line, function);
        return;
    }
    std::vector<pendingSummary> due;
    const bool write = admit(level, file, line, function, text, due);
    writeSummaries(logger, due);
    if (write) logger.forcedLog(level, text, file, line, function);
}

}  // namespace vyx_platform
