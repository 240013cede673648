// What operators rely on below the binary: where the files go (checkout or
// installed), the per-site log rate limit with its summary, and how client
// text is cut before it is logged.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "common/LogText.h"
#include "platform/PlatformLog.h"
#include "platform/local/LocalPaths.h"
#include "tests/support/LogCapture.h"

namespace vyx_platform {
namespace {

using local::decidePaths;
using local::installLayout;
using local::localPaths;

TEST(LocalPaths, DevelopersDefaultsInATreeFhsWhenInstalledEnvironmentAlwaysWins) {
    const installLayout layout{"/usr/bin", "/etc/qorvane", "/var/log/qorvane", "/run/qorvane"};
    const std::map<std::string, std::string> none;
    const std::map<std::string, std::string> xdg{{"XDG_RUNTIME_DIR", "/run/user/1000"}};
    const std::map<std::string, std::string> all{{"QORVANE_CONFIG_DIR", "/c"},
                                                 {"QORVANE_LOG_DIR", "/l"},
                                                 {"QORVANE_RUN_DIR", "/r"},
                                                 {"XDG_RUNTIME_DIR", "/run/user/1000"}};
    const struct {
        const char* name;
        std::string exeDir;
        std::map<std::string, std::string> env;
        bool treeHasConfig;  // <exeDir>/../config exists
        localPaths want;
    } cases[] = {
        {"build tree",
         "/src/build/app",
         none,
         true,
         {false, "/src/build/app/../config", "/src/build/app/../log", "/tmp"}},
        {"bare binary", "/opt/x", xdg, false, {false, "./config", ".", "/run/user/1000"}},
        {"installed",
         "/usr/bin",
         xdg,
         true,
         {true, "/etc/qorvane", "/var/log/qorvane", "/run/qorvane"}},
        {"installed, overridden", "/usr/bin", all, false, {true, "/c", "/l", "/r"}},
        {"tree, overridden", "/src/build/app", all, true, {false, "/c", "/l", "/r"}},
        {"empty variables are unset",
         "/usr/bin",
         {{"QORVANE_CONFIG_DIR", ""}, {"QORVANE_LOG_DIR", ""}, {"QORVANE_RUN_DIR", ""}},
         false,
         {true, "/etc/qorvane", "/var/log/qorvane", "/run/qorvane"}},
        {"unknown executable", "", none, false, {false, "./config", ".", "/tmp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const localPaths p = decidePaths(
            c.exeDir, layout,
            [&c](const char* name) -> const char* {
                auto it = c.env.find(name);
                return it == c.env.end() ? nullptr : it->second.c_str();
            },
            [&c](const std::string&) { return c.treeHasConfig; });
        EXPECT_EQ(p.installed, c.want.installed);
        EXPECT_EQ(p.configDir, c.want.configDir);
        EXPECT_EQ(p.logDir, c.want.logDir);
        EXPECT_EQ(p.runtimeDir, c.want.runtimeDir);
    }
}

// One call site in a loop: the first ten records pass, the rest are counted
// and summarised once the second is over; another site is not affected.
void floodOnce(int n) {
    for (int i = 0; i < n; ++i)
        LOG_WARN("flood %d", i);
}

TEST(LogRateLimit, OneSiteWritesTenPerSecondThenOneSummary) {
    qorvane_test::LogCapture logs;
    floodOnce(1000);
    LOG_WARN("another site");
    EXPECT_EQ(logs.countContaining(LOG_LEVEL_WARN, "flood "), 10);
    EXPECT_EQ(logs.count(LOG_LEVEL_WARN, "flood 9"), 1);
    EXPECT_EQ(logs.count(LOG_LEVEL_WARN, "another site"), 1);
    EXPECT_EQ(logs.countContaining(0, "repeated"), 0) << "no summary before the second is over";

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    LOG_INFO("a later record of any site");  // the summary comes before it
    const std::vector<std::string> texts = logs.texts(LOG_LEVEL_WARN);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().rfind("flood 999 … repeated 990 times", 0), 0u) << texts.back();

    // A new second: the site writes again.
    logs.clear();
    floodOnce(3);
    EXPECT_EQ(logs.countContaining(LOG_LEVEL_WARN, "flood "), 3);
}

TEST(LogRateLimit, DebugIsNeverLimited) {
    qorvane_test::LogCapture logs;
    for (int i = 0; i < 50; ++i)
        LOG_DEBUG("trace %d", i);
    EXPECT_EQ(logs.countContaining(LOG_LEVEL_DEBUG, "trace "), 50);
}

TEST(ClientTextForLog, ShortTextIsKeptLongTextIsCutOnACharacterBoundary) {
    using vyx_service::clientTextForLog;
    EXPECT_EQ(clientTextForLog("S01.AI.1.T101"), "S01.AI.1.T101");
    EXPECT_EQ(clientTextForLog(std::string(256, 'a')), std::string(256, 'a'));
    EXPECT_EQ(clientTextForLog(std::string(1000000, 'a')),
              std::string(256, 'a') + "...(1000000 bytes)");
    // "站" is three bytes: a limit inside it leaves the whole character out.
    const std::string text = "ab站cd";
    EXPECT_EQ(clientTextForLog(text, 3), "ab...(7 bytes)");
    EXPECT_EQ(clientTextForLog(text, 4), "ab...(7 bytes)");
    EXPECT_EQ(clientTextForLog(text, 5), "ab站...(7 bytes)");
}

}  // namespace
}  // namespace vyx_platform
