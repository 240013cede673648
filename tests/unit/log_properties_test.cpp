// The logger configured from log4cplus.properties: ${QORVANE_LOG_DIR} and
// ${QORVANE_APP} in the file are replaced, so the file appender writes to
// the application's own log file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/PlatformLog.h"
#include "tests/support/PlatformConfig.h"

namespace {

qorvane_test::PlatformConfig g_config;

TEST(LogProperties, FileNameTakesTheApplicationAndTheLogDirectory) {
    const std::string props = g_config.dir() + "/log4cplus.properties";
    // The stream is a temporary, so the file is closed, and complete, at the end of this
    // statement, before the logger starts. The ${...} names are written literally here.
    std::ofstream(props)
        << "log4cplus.rootLogger=INFO, FILE\n"
           "log4cplus.appender.FILE=log4cplus::FileAppender\n"
           "log4cplus.appender.FILE.File=${QORVANE_LOG_DIR}/qv-${QORVANE_APP}.log\n"
           "log4cplus.appender.FILE.layout=log4cplus::PatternLayout\n"
           "log4cplus.appender.FILE.layout.ConversionPattern=%m%n\n";
    ::setenv("QORVANE_LOG_DIR", g_config.dir().c_str(), 1);

    // The first argument fills ${QORVANE_APP}: "demo" turns qv-${QORVANE_APP}.log into
    // qv-demo.log. The directory variable must be set before this call.
    vyx_platform::StartLogSystem("demo", "qorvane");
    LOG_INFO("日志文件测试 %d", 7);
    // Stopped before the file is read back, so the check doesn't race a running logger. The path
    // is still reported by currentLogFile() afterwards.
    vyx_platform::StopLogSystem();

    const std::string expected = g_config.dir() + "/qv-demo.log";
    std::ifstream in(expected);
    ASSERT_TRUE(in.good()) << expected;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("日志文件测试 7"), std::string::npos) << text.str();
    EXPECT_EQ(vyx_platform::currentLogFile(), expected);

    std::remove(expected.c_str());
    std::remove(props.c_str());
}

}  // namespace
