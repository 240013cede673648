/*
 * Captures log4cplus output in memory so tests can check what was logged. Construction hooks an
 * appender into the root logger and destruction unhooks it; in between, each event that reaches
 * the root is copied into a mutex-guarded list. The queries filter a copy of that list, so they
 * can run while other threads still log.
 */
#include "tests/support/LogCapture.h"

#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <chrono>
#include <thread>

#include "platform/PlatformLog.h"

namespace qorvane_test {

class LogCapture::Appender : public log4cplus::Appender {
  public:
    Appender() { setName(LOG4CPLUS_TEXT("qorvane-test-capture")); }
    // log4cplus expects the most derived destructor to call this: it closes the appender, and the
    // virtual close() would no longer reach this class from the base destructor.
    ~Appender() override { destructorImpl(); }
    void close() override {}

    std::vector<LogRecord> records() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

  protected:
    void append(const log4cplus::spi::InternalLoggingEvent& ev) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(LogRecord{ev.getLogLevel(), ev.getMessage(), ev.getFile(), ev.getLine(),
                                      ev.getFunction()});
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<LogRecord> m_records;
};

LogCapture::LogCapture() {
    bool ok = false;
    vyx_platform::getLogger(ok);  // makes sure log4cplus is initialised
    // Each capture starts with fresh rate-limit windows: what an earlier
    // test logged must not decide what this one sees.
    vyx_platform::resetLogRateLimit();
    // m_raw only gives access to records() and clear(); the counted pointer on the next line owns
    // the object and keeps it alive even after the logger drops its reference.
    m_raw = new Appender();
    m_appender = log4cplus::SharedAppenderPtr(m_raw);
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
    root.addAppender(m_appender);
}

LogCapture::~LogCapture() {
    log4cplus::Logger::getRoot().removeAppender(m_appender);
}

std::vector<LogRecord> LogCapture::records() const {
    return m_raw->records();
}

std::vector<std::string> LogCapture::texts(int level) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
        if (level == 0 || r.level == level) out.push_back(r.text);
    }
    return out;
}

int LogCapture::count(int level, const std::string& text) const {
    int n = 0;
    for (const auto& r : records()) {
        if ((level == 0 || r.level == level) && r.text == text) ++n;
    }
    return n;
}

int LogCapture::countContaining(int level, const std::string& part) const {
    int n = 0;
    for (const auto& r : records()) {
        if ((level == 0 || r.level == level) && r.text.find(part) != std::string::npos) ++n;
    }
    return n;
}

bool LogCapture::waitFor(int level, const std::string& text, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (count(level, text) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last look catches a record that arrived during the final sleep, and makes a timeout of 0 a
    // single check.
    return count(level, text) > 0;
}

void LogCapture::clear() {
    m_raw->clear();
}

}  // namespace qorvane_test
