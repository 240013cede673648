#include "platform/PlatformLog.h"

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/nullappender.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/CFileUtil.h"

namespace vyx_platform {
namespace {

// One initializer for the life of the process (log4cplus requires it).
// Until StartLogSystem configures real appenders, records go to a null
// appender, so that log4cplus does not complain on standard error.
log4cplus::Initializer& initializer() {
    static log4cplus::Initializer init;
    static const bool nullAttached = [] {
        log4cplus::Logger::getRoot().addAppender(
            log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
        return true;
    }();
    (void)nullAttached;
    return init;
}

std::atomic<bool> g_stopped{false};
std::mutex g_configMutex;
std::string g_logFile;

const char* kPattern = "%D{%Y-%m-%d %H:%M:%S.%q} %-5p [%t] %m (%b:%L %M)%n";

}  // namespace

void StartLogSystem(const std::string& appName, const std::string& processName) {
    initializer();
    std::lock_guard<std::mutex> lock(g_configMutex);
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    g_logFile.clear();
    const std::string props = CFileUtil::getPathOfCfgFile("log4cplus.properties", "platform");
    const char* dir = std::getenv("QORVANE_LOG_DIR");
    const std::string logDir = (dir != nullptr && *dir != '\0') ? std::string(dir) : ".";
    if (std::ifstream(props).good()) {
        // ${QORVANE_LOG_DIR} and ${QORVANE_APP} may be used in the file.
        log4cplus::helpers::Properties properties(props);
        if (!properties.exists("QORVANE_LOG_DIR"))
            properties.setProperty("QORVANE_LOG_DIR", logDir);
        properties.setProperty("QORVANE_APP", appName);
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
        console->setLayout(std::make_unique<log4cplus::PatternLayout>(kPattern));
        root.addAppender(console);
        const char* dir = std::getenv("QORVANE_LOG_DIR");
        std::string base =
            (dir != nullptr && *dir != '\0') ? std::string(dir) + "/" : std::string();
        g_logFile = base + processName + "-" + appName + ".log";
        log4cplus::SharedAppenderPtr file(
            new log4cplus::RollingFileAppender(g_logFile, 10 * 1024 * 1024, 5, true, true));
        file->setLayout(std::make_unique<log4cplus::PatternLayout>(kPattern));
        root.addAppender(file);
    }
    g_stopped = false;
}

void StopLogSystem() {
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

void writeLog(int level, const char* file, int line, const char* function, const char* format,
              ...) {
    bool ok = false;
    log4cplus::Logger logger = getLogger(ok);
    if (!ok || !logger.isEnabledFor(level)) {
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
    if (static_cast<size_t>(needed) < sizeof(stackBuf)) {
        va_end(copy);
        logger.forcedLog(level, log4cplus::tstring(stackBuf, static_cast<size_t>(needed)), file,
                         line, function);
        return;
    }
    std::vector<char> heapBuf(static_cast<size_t>(needed) + 1);
    std::vsnprintf(heapBuf.data(), heapBuf.size(), format, copy);
    va_end(copy);
    logger.forcedLog(level, log4cplus::tstring(heapBuf.data(), static_cast<size_t>(needed)), file,
                     line, function);
}

}  // namespace vyx_platform
