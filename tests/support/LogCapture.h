// LogCapture: records every log record written while it lives.
//
//   LogCapture logs;
//   ... code under test ...
//   EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_ERROR, "读取配置文件失败"), 1);
#ifndef QORVANE_TESTS_SUPPORT_LOGCAPTURE_H
#define QORVANE_TESTS_SUPPORT_LOGCAPTURE_H

#include <log4cplus/appender.h>

#include <mutex>
#include <string>
#include <vector>

namespace qorvane_test {

struct LogRecord {
    int level;
    std::string text;
    std::string file;
    int line;
    std::string function;
};

class LogCapture {
  public:
    LogCapture();   // attaches to the root logger, level DEBUG; resets the rate limit
    ~LogCapture();  // detaches
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // Texts in order, optionally only of one level (0 = all).
    std::vector<std::string> texts(int level = 0) const;
    // Number of records of `level` (0 = any) whose text equals `text` exactly.
    int count(int level, const std::string& text) const;
    // Number of records whose text contains `part`.
    int countContaining(int level, const std::string& part) const;
    bool waitFor(int level, const std::string& text, int timeoutMs) const;
    void clear();

    class Appender;

  private:
    log4cplus::SharedAppenderPtr m_appender;
    Appender* m_raw;
};

}  // namespace qorvane_test

#endif  // QORVANE_TESTS_SUPPORT_LOGCAPTURE_H
