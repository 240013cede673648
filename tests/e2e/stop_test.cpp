// SIGTERM ends the real binary promptly whatever Redis did before or does
// now: healthy, its clients killed a moment ago, gone, hung (SIGSTOP), or
// refusing every write. A stop with a healthy Redis logs neither the "hung
// connections cut" line nor an ERROR, and takes the node's alive key with
// it. How long a stop takes is measured by bench/stop_bench.py; the bound
// here only catches a hang.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/E2eSupport.h"
#include "tests/support/RedisServer.h"
#include "tests/support/ServiceProcess.h"

namespace qorvane_test {
namespace {

using Clock = std::chrono::steady_clock;

// The relay thread's line at each connection attempt.
const char* const kRelayAttempt = "*********************连接redis****************";
const char* const kHungLine = "进程停止: 切断仍未完成的redis连接";
// A stop that has not ended by then hangs (the measured stop takes about a
// second at most; the sanitizer builds on a busy machine are slower).
constexpr int kHangGuardMs = 5000;

enum class before { healthy, clientsKilled, redisStopped, redisPaused, writesRefused };

std::vector<std::string> errorLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(" ERROR ") != std::string::npos) out.push_back(line);
    return out;
}

int lockFilesIn(const std::string& dir) {
    std::string out;
    runCommand({"find", dir, "-maxdepth", "1", "-name", "*.lock"}, &out);
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

TEST(Stop, EndsPromptlyWhateverRedisDid) {
    const struct {
        const char* name;
        before situation;
        bool redisHealthy;  // no hung line, no ERROR, alive key removed
        bool hungLine;      // writers blocked on Redis: their connections are cut
    } cases[] = {
        {"healthy, idle", before::healthy, true, false},
        {"clients killed, stop before the idle writers notice", before::clientsKilled, true, false},
        {"Redis stopped", before::redisStopped, false, false},
        {"Redis paused with writes on their way", before::redisPaused, false, true},
        {"Redis refusing every write", before::writesRefused, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> redisArgs;
        if (c.situation == before::writesRefused)
            redisArgs = {"--maxmemory", "1", "--maxmemory-policy", "noeviction"};
        RedisServer redis(redisArgs);
        RedisStream notices(redis.port(), {"SUBSCRIBE", "changeNotice"});
        ServiceConfig cfg;
        cfg.app = e2eApp("stop", std::to_string(static_cast<int>(c.situation)));
        cfg.redisPorts = {redis.port()};
        char runTmpl[] = "/tmp/qorvane-run-XXXXXX";
        const std::string runDir = ::mkdtemp(runTmpl);
        cfg.env = {"QORVANE_RUN_DIR=" + runDir};
        ServiceProcess svc(cfg);
        ASSERT_TRUE(svc.waitRunning());
        if (c.situation == before::writesRefused) {
            ASSERT_TRUE(svc.waitForLog("test:key", 10000)) << "no write was refused\n" << svc.log();
        } else {
            ASSERT_TRUE(mirrorsWroteFullLists(notices)) << svc.log();
            ASSERT_TRUE(eventually(
                [&] {
                    return !redis.commandList({"KEYS", "qorvane:alive:*"}).empty();
                },
                kE2eWait));
        }
        EXPECT_EQ(lockFilesIn(runDir), 1);

        switch (c.situation) {
            case before::healthy:
            case before::writesRefused:
                break;
            case before::clientsKilled:
                // Idle writers hold their dead connections until they write.
                redis.command({"CLIENT", "KILL", "TYPE", "normal"});
                redis.command({"CLIENT", "KILL", "TYPE", "pubsub"});
                break;
            case before::redisStopped:
                redis.stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                break;
            case before::redisPaused:
                redis.pause();
                // The alarm and event mirrors now block on their writes.
                ASSERT_TRUE(ctlOk(svc, alarmAdd({alarmJson("hung-1", "to a hung server", 1)})));
                ASSERT_TRUE(ctlOk(svc, eventAdd({eventJson("to a hung server", 1)})));
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                break;
        }

        const size_t logBefore = svc.log().size();
        const Clock::time_point t0 = Clock::now();
        svc.terminate();
        const int code = svc.waitExit(30000);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (c.situation == before::redisPaused) redis.resume();
        const std::string log = svc.log();
        const std::string stopLog = log.substr(std::min(logBefore, log.size()));

        EXPECT_EQ(code, 0) << log;
        EXPECT_LT(ms, kHangGuardMs) << "stop took " << ms << " ms\n" << stopLog;
        EXPECT_EQ(svc.stderrText().find("Sanitizer"), std::string::npos) << svc.stderrText();
        EXPECT_EQ(stopLog.find(kHungLine) != std::string::npos, c.hungLine) << stopLog;
        EXPECT_NE(stopLog.find("释放业务资源"), std::string::npos) << stopLog;
        // No writer keeps trying to connect while the process stops.
        size_t attempts = 0;
        std::istringstream lines(stopLog);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(kRelayAttempt) == std::string::npos) continue;
            ++attempts;
            EXPECT_EQ(line.find(" repeated "), std::string::npos) << line;
        }
        EXPECT_LE(attempts, 1u) << stopLog;
        EXPECT_NE(::access(svc.socketPath().c_str(), F_OK), 0) << "control socket left behind";
        EXPECT_EQ(lockFilesIn(runDir), 0) << "lock file left behind";
        if (c.redisHealthy) {
            std::string errors;
            for (const std::string& line : errorLines(stopLog))
                errors += line + "\n";
            EXPECT_EQ(errors, "");
            // The farewell reached Redis: web clients see the node gone at once.
            EXPECT_EQ(redis.commandList({"KEYS", "qorvane:alive:*"}), std::vector<std::string>{});
        }
        ::rmdir(runDir.c_str());
    }
}

}  // namespace
}  // namespace qorvane_test
