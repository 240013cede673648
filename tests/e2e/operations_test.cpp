// The service as an operator runs it: --version and --check-config, the
// control tool's command line, a start refused on an unusable Redis entry or
// metrics address, SIGHUP after logrotate moved the log (stops in each Redis
// situation: stop_test.cpp), a healthy start without ERROR lines, and a Redis that refuses
// every write not flooding the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/E2eSupport.h"
#include "tests/support/HttpGet.h"
#include "tests/support/MetricsText.h"
#include "tests/support/RedisServer.h"
#include "tests/support/ServiceProcess.h"

namespace qorvane_test {
namespace {

ServiceConfig configFor(const std::string& tag, std::vector<int> ports) {
    ServiceConfig cfg;
    cfg.app = e2eApp("ops", tag);
    cfg.redisPorts = std::move(ports);
    return cfg;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// Log lines of one level ("ERROR", "WARN ", ...) as the pattern writes them.
std::vector<std::string> linesAt(const std::string& log, const std::string& level) {
    std::vector<std::string> out;
    for (const std::string& line : linesOf(log))
        if (line.find(" " + level + " ") != std::string::npos) out.push_back(line);
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

TEST(CommandLine, VersionPrintsTheProjectVersion) {
    std::string out;
    std::string err;
    EXPECT_EQ(runCommand({ServiceProcess::binary(), "--version"}, &out, &err), 0);
    EXPECT_EQ(out, std::string("qorvane ") + QORVANE_VERSION + "\n");
    EXPECT_EQ(err, "");
}

TEST(CommandLine, CheckConfigNamesFileAndKeyOfEveryProblem) {
    RedisServer unused;  // nothing is connected: only a port to write into the files
    ServiceConfig cfg = configFor("check", {unused.port()});
    ServiceProcess svc(cfg, false);
    const std::string dir = svc.dir();
    const std::string qx = dir + "/qorvane.xml";
    const std::string px = dir + "/platform.xml";
    const std::string goodPlatform = "<config><database><path>" + std::string(QORVANE_BINARY_DIR) +
                                     "/config/points.db</path></database><control><socket>" + dir +
                                     "/ctl.sock</socket></control></config>";
    const std::string goodRedis =
        "<config><redis_config><ip>127.0.0.1</ip><port>6379</port><con_timeout>0</con_timeout>"
        "<need_passwd>false</need_passwd><passwd></passwd></redis_config></config>";
    const struct {
        const char* name;
        std::string qorvaneXml;  // "" = absent
        std::string platformXml;
        int code;
        std::vector<std::string> problems;  // stderr lines, in order
    } cases[] = {
        {"usable", goodRedis, goodPlatform, 0, {}},
        {"qorvane.xml absent", "", goodPlatform, 1, {qx + ": missing"}},
        {"unusable entries and platform values",
         "<config><redis_config><ip></ip><port>0</port><con_timeout>0</con_timeout>"
         "<need_passwd>true</need_passwd><passwd> </passwd></redis_config></config>",
         "<config><node><role>primary</role></node><bus><queue_limit>many</queue_limit></bus>"
         "<database><path>/nonexistent/points.db</path></database><control><socket>" +
             dir + "/ctl.sock</socket></control></config>",
         1,
         {qx + ": redis_config/ip: empty", qx + ": redis_config/port: outside 1..65535: 0",
          qx + ": redis_config/passwd: empty while need_passwd is true",
          px + ": bus/queue_limit: not an integer: \"many\"",
          px + ": node/role: not master, slave or none: \"primary\"",
          px + ": database/path: point database not readable: /nonexistent/points.db"}},
        {"platform.xml broken",
         goodRedis,
         "<config><node>",
         1,
         {px + ": not a valid XML document"}},
        {"metrics address without a port",
         goodRedis.substr(0, goodRedis.size() - 9) +
             "<metrics><listen>127.0.0.1</listen></metrics></config>",
         goodPlatform,
         1,
         {qx + ": metrics/listen: not host:port with a port in 1..65535: \"127.0.0.1\""}},
        {"metrics address with a part over 255",
         goodRedis.substr(0, goodRedis.size() - 9) +
             "<metrics><listen>999.1.1.1:48001</listen></metrics></config>",
         goodPlatform,
         1,
         {qx + ": metrics/listen: host 999.1.1.1: not an IPv4 address: \"999.1.1.1:48001\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(qx.c_str());
        if (!c.qorvaneXml.empty()) writeFile(qx, c.qorvaneXml);
        writeFile(px, c.platformXml);
        std::string out;
        std::string err;
        EXPECT_EQ(runCommand({ServiceProcess::binary(), "--check-config", "-a", cfg.app}, &out,
                             &err, {"QORVANE_CONFIG_DIR=" + dir, "QORVANE_RUN_DIR=" + dir}),
                  c.code)
            << out << err;
        if (c.code == 0) {
            EXPECT_NE(out.find("configuration of " + cfg.app + " is usable"), std::string::npos)
                << out;
            EXPECT_EQ(err, "");
        } else {
            std::vector<std::string> lines = linesOf(err);
            // A broken platform.xml also hides its database path: only the
            // first lines are the file's own.
            if (lines.size() > c.problems.size()) lines.resize(c.problems.size());
            EXPECT_EQ(lines, c.problems) << err;
        }
    }
    // The service itself was never started: nothing was written to Redis.
    EXPECT_EQ(unused.command({"DBSIZE"}), "0");

    std::string out;
    std::string err;
    EXPECT_EQ(runCommand({ServiceProcess::binary(), "--check-config"}, &out, &err), 2);
    EXPECT_NE(err.find("usage: qorvane --check-config -a <app>"), std::string::npos) << err;
}

// Every file below `dir`, with its type (what a check must not change).
std::string treeOf(const std::string& dir) {
    std::string out;
    runCommand({"find", dir, "-printf", "%y %p\\n"}, &out);
    return out;
}

// The directories a start needs: each must exist, or (the log directory,
// which the file appender creates) be creatable by the running user. The
// check itself creates nothing.
TEST(CommandLine, CheckConfigChecksDirectoriesAndCreatesNothing) {
    RedisServer unused;
    ServiceConfig cfg = configFor("dirs", {unused.port()});
    ServiceProcess svc(cfg, false);
    const std::string dir = svc.dir();
    writeFile(dir + "/platform.xml", "<config><database><path>" + std::string(QORVANE_BINARY_DIR) +
                                         "/config/points.db</path></database></config>");
    writeFile(dir + "/a-file", "not a directory");
    const struct {
        const char* name;
        std::string logDir;
        std::string runDir;
        int code;
        std::string problem;  // the first line on standard error
    } cases[] = {
        {"both exist", dir, dir, 0, ""},
        {"log directory absent, creatable", dir + "/logs/deeper", dir, 0, ""},
        {"log directory below a file", dir + "/a-file/logs", dir, 1,
         dir + "/a-file/logs: log directory does not exist and cannot be created (" + dir +
             "/a-file is not a writable directory)"},
        {"log directory is a file", dir + "/a-file", dir, 1,
         dir + "/a-file: log directory is not a directory"},
        {"runtime directory absent", dir, dir + "/run", 1,
         dir + "/run: control socket (control/socket) directory does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = treeOf(dir);
        std::string out;
        std::string err;
        EXPECT_EQ(
            runCommand({ServiceProcess::binary(), "--check-config", "-a", cfg.app}, &out, &err,
                       {"QORVANE_CONFIG_DIR=" + dir, "QORVANE_LOG_DIR=" + c.logDir,
                        "QORVANE_RUN_DIR=" + c.runDir}),
            c.code)
            << out << err;
        if (c.code == 0) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(linesOf(err).at(0), c.problem) << err;
        }
        EXPECT_EQ(treeOf(dir), before) << "the check created or removed files";
    }
    // An unsafe application name is a usage error.
    std::string err;
    EXPECT_EQ(runCommand({ServiceProcess::binary(), "--check-config", "-a", "a b"}, nullptr, &err),
              2);
    EXPECT_NE(err.find("usage: qorvane --check-config -a <app>"), std::string::npos) << err;
}

TEST(ControlTool, VersionAndUsageErrors) {
    std::string out;
    std::string err;
    EXPECT_EQ(runCommand({ServiceProcess::ctlBinary(), "--version"}, &out, &err), 0);
    EXPECT_EQ(out, std::string("qorvane-ctl ") + QORVANE_VERSION + "\n");
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--bogus", "status"}, "unknown option '--bogus'"},
        {{"-x", "status"}, "unknown option '-x'"},
        {{"status", "-a"}, "option '-a' needs a value"},
        {{"--socket"}, "option '--socket' needs a value"},
        {{}, "no request given"},
        {{"-a", "x"}, "no request given"},
        {{"status", "quit"}, "one request only; unexpected 'quit'"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {ServiceProcess::ctlBinary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(runCommand(argv, &out, &err), 2);
        EXPECT_EQ(out, "") << "nothing may be sent";
        EXPECT_EQ(linesOf(err).at(0), std::string("qorvane-ctl: ") + c.reason) << err;
    }
}

// The help lists the requests the control socket answers: each one is known
// to a running service (answered with anything but "unknown cmd"), and a
// bare name is sent as {"cmd":name}.
TEST(ControlTool, HelpListsTheRequestsOfTheControlSocket) {
    std::string help;
    ASSERT_EQ(runCommand({ServiceProcess::ctlBinary(), "--help"}, &help), 0);
    std::vector<std::string> names;
    bool inRequests = false;
    for (const std::string& line : linesOf(help)) {
        if (line == "requests:") {
            inRequests = true;
        } else if (inRequests && line.rfind("  ", 0) == 0 && line[2] != ' ') {
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
        } else if (inRequests && line.rfind("  ", 0) != 0) {
            break;
        }
    }
    ASSERT_GE(names.size(), 5u) << help;
    ASSERT_EQ(names.back(), "quit") << "quit stops the service: listed last";

    RedisServer redis;
    ServiceProcess svc(configFor("ctl-help", {redis.port()}));
    ASSERT_TRUE(svc.waitRunning());
    std::string out;
    EXPECT_EQ(
        runCommand({ServiceProcess::ctlBinary(), "--socket", svc.socketPath(), "no.such"}, &out),
        1);
    EXPECT_NE(out.find("unknown cmd: no.such"), std::string::npos) << out;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        runCommand({ServiceProcess::ctlBinary(), "--socket", svc.socketPath(), name}, &out);
        EXPECT_EQ(out.rfind("{\"ok\":", 0), 0u) << out;
        EXPECT_EQ(out.find("unknown cmd"), std::string::npos) << out;
    }
    EXPECT_EQ(svc.waitExit(static_cast<int>(kE2eWait.count()) * 1000), 0) << "quit was sent last";
}

TEST(StartValidation, UnusableRedisEntryRefusesTheStartNamingPathSectionAndKey) {
    RedisServer redis;
    const struct {
        const char* name;
        std::vector<int> ports;
        std::string problem;
    } cases[] = {
        {"port -1", {-1}, "redis_config/port: outside 1..65535: -1"},
        {"second entry port 70000",
         {redis.port(), 70000},
         "redis_config_2/port: outside 1..65535: 70000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceProcess svc(configFor("refuse", c.ports));
        EXPECT_EQ(svc.waitExit(static_cast<int>(kE2eWait.count()) * 1000), 1);
        const std::string want = "配置错误 " + svc.dir() + "/qorvane.xml: " + c.problem;
        EXPECT_NE(svc.log().find(want), std::string::npos) << svc.log();
        EXPECT_NE(svc.log().find("业务进程初始化失败"), std::string::npos);
    }
    EXPECT_EQ(redis.command({"EXISTS", "test:key"}), "0") << "no writer may have connected";
}

// Both ways of logging: the built-in appenders, and the sample
// log4cplus.properties (what the package installs).
TEST(Signals, SighupReopensTheMovedLogAndKeepsRunning) {
    RedisServer redis;
    for (const bool withProperties : {false, true}) {
        SCOPED_TRACE(withProperties ? "sample log4cplus.properties" : "built-in appenders");
        const ServiceConfig cfg = configFor(withProperties ? "hup-props" : "hup", {redis.port()});
        ServiceProcess svc(cfg, false);
        if (withProperties) {
            std::ifstream in(std::string(QORVANE_SOURCE_DIR) + "/config/log4cplus.properties");
            std::ofstream(svc.dir() + "/log4cplus.properties") << in.rdbuf();
        }
        svc.start();
        ASSERT_TRUE(svc.waitRunning());
        const std::string logPath = svc.dir() + "/qorvane-" + cfg.app + ".log";
        const std::string rotated = logPath + ".1";
        ASSERT_EQ(std::rename(logPath.c_str(), rotated.c_str()), 0);

        svc.signal(SIGHUP);
        ASSERT_TRUE(svc.waitForLog("日志文件已重新打开 " + logPath, 10000))
            << "no new log file after SIGHUP";
        // The old file got the signal's own line, the new one what follows.
        std::ifstream old(rotated);
        const std::string oldText((std::istreambuf_iterator<char>(old)), {});
        EXPECT_NE(oldText.find("收到信号 1"), std::string::npos);
        EXPECT_EQ(oldText.find("日志文件已重新打开"), std::string::npos);

        EXPECT_TRUE(ctlOk(svc, pointSet("analog", "S01.AI.T101", 1.0)));
        EXPECT_NE(svc.ctl(R"({"cmd":"status"})").find("\"running\":true"), std::string::npos);
        // A second SIGHUP with the file in place appends to it.
        svc.signal(SIGHUP);
        ASSERT_TRUE(eventually(
            [&] {
                const std::string log = svc.log();
                const size_t first = log.find("日志文件已重新打开");
                return first != std::string::npos &&
                       log.find("日志文件已重新打开", first + 1) != std::string::npos;
            },
            kE2eWait))
            << svc.log();
        EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();
        EXPECT_NE(svc.log().find("释放业务资源"), std::string::npos)
            << "stop logged into the new file";
    }
}

// Against a passwordless Redis, start, serve and stop write no ERROR line:
// alerting on ERROR must not fire at every restart.
TEST(Logs, HealthyStartServeAndStopLogNoError) {
    RedisServer redis;
    RedisStream notices(redis.port(), {"SUBSCRIBE", "changeNotice"});
    ServiceProcess svc(configFor("healthy", {redis.port()}));
    ASSERT_TRUE(svc.waitRunning());
    ASSERT_TRUE(mirrorsWroteFullLists(notices)) << svc.log();
    ASSERT_TRUE(eventually([&] { return subscriberCount(redis, "notice:collection:topic") == 1; },
                           kE2eWait));
    EXPECT_EQ(redis.command({"PUBLISH", "notice:collection:topic", "[\"S01.AI.1.T101\"]"}), "1");
    ASSERT_TRUE(eventually([&] { return !pointValue(redis, "S01.AI.1.T101").empty(); }, kE2eWait));
    ASSERT_TRUE(ctlOk(svc, alarmAdd({alarmJson("ok-1", "healthy alarm", 2)})));
    ASSERT_TRUE(eventually([&] { return alarmContents(redis).size() == 1; }, kE2eWait));
    EXPECT_NE(
        svc.ctl(R"({"cmd":"status"})")
            .find(
                R"("redis":{"alarm":true,"event":true,"heartbeat":true,"listener":true,"relay":true})"),
        std::string::npos)
        << svc.ctl(R"({"cmd":"status"})");
    EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();
    EXPECT_EQ(joined(linesAt(svc.log(), "ERROR")), "") << svc.log();
}

// A request of 50 000 bad entries: ten lines and one summary, not 50 000
// lines; and a huge entry is logged cut.
TEST(Logs, FloodingRequestIsSummarisedAndClientTextCut) {
    RedisServer redis;
    ServiceProcess svc(configFor("flood", {redis.port()}));
    ASSERT_TRUE(svc.waitRunning());
    ASSERT_TRUE(eventually([&] { return subscriberCount(redis, "notice:collection:topic") == 1; },
                           kE2eWait));
    std::string request = "[";
    constexpr size_t kEntries = 50000;  // the most entries a request may have
    for (size_t i = 0; i < kEntries; ++i)
        request += i == 0 ? "1" : ",1";
    request += "]";
    EXPECT_EQ(redis.command({"PUBLISH", "notice:collection:topic", request}), "1");
    ASSERT_TRUE(svc.waitForLog("解析字符串1出错", 10000)) << svc.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // Any later record brings the summary of the second that is over.
    const std::string huge = "[\"" + std::string(100000, 'x') + "\"]";
    EXPECT_EQ(redis.command({"PUBLISH", "notice:collection:topic", huge}), "1");
    ASSERT_TRUE(svc.waitForLog("repeated", 10000)) << svc.log();
    ASSERT_TRUE(svc.waitForLog("...(100000 bytes)", 10000)) << svc.log();

    // A slow build can spread the request over more than one second: each
    // second logs at most 10 lines and one summary, and together they
    // account for every entry.
    const std::string log = svc.log();
    size_t perEntry = 0;
    size_t summaries = 0;
    unsigned long long repeated = 0;
    for (const std::string& line : linesOf(log)) {
        if (line.find("解析字符串1出错") == std::string::npos) continue;
        const size_t at = line.find("… repeated ");
        if (at != std::string::npos) {
            ++summaries;
            repeated += std::stoull(line.substr(at + std::string("… repeated ").size()));
        } else {
            ++perEntry;
        }
    }
    EXPECT_GE(summaries, 1u);
    EXPECT_LE(perEntry, 10u * summaries);
    EXPECT_EQ(perEntry + repeated, kEntries);
    EXPECT_LT(log.size(), request.size()) << "the log holds the whole request";
    EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();
}

// Milliseconds since midnight of a log line's time stamp
// ("2026-12-13 10:33:31.077 ..."), -1 when the line has none.
long long stampMs(const std::string& line) {
    int h = 0;
    int m = 0;
    int sec = 0;
    int ms = 0;
    if (line.size() < 23 ||
        std::sscanf(line.c_str() + 11, "%2d:%2d:%2d.%3d", &h, &m, &sec, &ms) != 4)
        return -1;
    return ((h * 60LL + m) * 60 + sec) * 1000 + ms;
}

// A Redis that refuses every write (a replica, maxmemory reached) or that
// is not there at all: from the first attempt on, the first 10 s of the
// log hold at most 20 lines, whatever the five writers try meanwhile
// (each attempt's lines are written once, then withheld and counted).
TEST(Logs, RedisRefusingWritesLogsAtMostTwentyLinesInTenSeconds) {
    const int closedPort = freeLoopbackPort();  // nothing listens there
    const struct {
        const char* name;
        std::vector<std::string> args;  // of the redis-server; none: no server
        const char* refusal;            // a line every attempt repeats
    } cases[] = {
        {"read-only replica",
         {"--replicaof", "127.0.0.1", std::to_string(freeLoopbackPort())},
         "test:key"},
        {"maxmemory reached", {"--maxmemory", "1", "--maxmemory-policy", "noeviction"}, "OOM"},
        {"port closed", {}, "失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RedisServer> redis;
        if (!c.args.empty()) redis = std::make_unique<RedisServer>(c.args);
        const int port = redis ? redis->port() : closedPort;
        ServiceProcess svc(configFor("refused", {port}));
        ASSERT_TRUE(svc.waitRunning());
        const std::string portText = std::to_string(port);
        ASSERT_TRUE(eventually(
            [&] {
                for (const std::string& line : linesOf(svc.log()))
                    if (line.find(portText) != std::string::npos &&
                        line.find(c.refusal) != std::string::npos)
                        return true;
                return false;
            },
            kE2eWait))
            << "no attempt was refused\n"
            << svc.log();
        long long first = -1;
        for (const std::string& line : linesOf(svc.log())) {
            if (line.find(portText) != std::string::npos) {
                first = stampMs(line);
                break;
            }
        }
        ASSERT_GE(first, 0) << svc.log();
        // Until the log has moved past the window (a later line: the ERROR
        // lines of the writers come at 10 s).
        ASSERT_TRUE(eventually(
            [&] {
                const std::vector<std::string> lines = linesOf(svc.log());
                return !lines.empty() && stampMs(lines.back()) >= first + 10000;
            },
            std::chrono::seconds(30)))
            << svc.log();
        // Counted: every line at INFO and above (production's level) but
        // those of the start sequence, which a start writes whatever Redis
        // does and which the first attempts overlap.
        const std::vector<std::string> startSequence = {" DEBUG ", "主备切换", "冗余切换指令",
                                                        "进程管理: ", "订阅通道:"};
        std::string window;
        size_t count = 0;
        for (const std::string& line : linesOf(svc.log())) {
            const long long at = stampMs(line);
            const bool ofStart = std::any_of(
                startSequence.begin(), startSequence.end(),
                [&](const std::string& s) { return line.find(s) != std::string::npos; });
            if (!ofStart && at >= first && at < first + 10000) {
                ++count;
                window += line + "\n";
            }
        }
        EXPECT_LE(count, 20u) << window;
        EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();
    }
}

// Values flowing through the real binary show in the scraped metrics, and
// the text passes Prometheus's own checker.
TEST(Metrics, ScrapedWhileValuesFlowAndAcceptedByPromtool) {
    RedisServer redis;
    RedisStream notices(redis.port(), {"SUBSCRIBE", "changeNotice"});
    const int metricsPort = freeLoopbackPort();
    ServiceConfig cfg = configFor("metrics", {redis.port()});
    cfg.extraQorvaneXml =
        "<metrics><listen>127.0.0.1:" + std::to_string(metricsPort) + "</listen></metrics>";
    ServiceProcess svc(cfg);
    ASSERT_TRUE(svc.waitRunning());
    ASSERT_TRUE(mirrorsWroteFullLists(notices)) << svc.log();
    ASSERT_TRUE(eventually([&] { return subscriberCount(redis, "notice:collection:topic") == 1; },
                           kE2eWait));
    EXPECT_EQ(redis.command({"PUBLISH", "notice:collection:topic", "[\"S01.AI.1.T101\"]"}), "1");
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(ctlOk(svc, pointSet("analog", "S01.AI.T101", 100.0 + i)));
        ASSERT_TRUE(eventually(
            [&] { return pointValue(redis, "S01.AI.1.T101") == std::to_string(100.0 + i); },
            kE2eWait));
    }
    ASSERT_TRUE(ctlOk(svc, alarmAdd({alarmJson("m-1", "metrics alarm", 2)})));
    ASSERT_TRUE(eventually([&] { return alarmContents(redis).size() == 1; }, kE2eWait));

    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string text = httpGet(metricsPort, "/metrics");
    ASSERT_FALSE(text.empty()) << svc.log();
    // The current value and five changes: at least six values, in at most
    // as many packages.
    EXPECT_GE(sampleValue(text, "qorvane_values_written_total"), 6) << text;
    EXPECT_GE(sampleValue(text, "qorvane_packages_written_total"), 1) << text;
    for (const char* writer : {"relay", "alarm", "event", "listener"}) {
        SCOPED_TRACE(writer);
        const std::string label = std::string("{writer=\"") + writer + "\"}";
        EXPECT_EQ(sampleValue(text, "qorvane_redis_connected" + label), 1) << text;
        EXPECT_GE(sampleValue(text, "qorvane_redis_connects_total" + label), 1) << text;
    }
    EXPECT_NEAR(sampleValue(text, "qorvane_redis_last_write_timestamp_seconds{writer=\"relay\"}"),
                now, 60)
        << text;
    EXPECT_EQ(sampleValue(text, "qorvane_alarms_held"), 1) << text;
    EXPECT_EQ(sampleValue(text, "qorvane_events_held"), 0) << text;
    EXPECT_EQ(sampleValue(text, "qorvane_booked_points"), 1) << text;
    EXPECT_EQ(sampleValue(text, "qorvane_bus_dropped_total"), 0) << text;
    // No Sparkplug B host runs on this node: none of its series.
    EXPECT_EQ(text.find("qorvane_sparkplug_"), std::string::npos) << text;
    EXPECT_EQ(sampleValue(text, "qorvane_node_role{role=\"master\"}"), 1) << text;
    EXPECT_EQ(sampleValue(text, "qorvane_node_role{role=\"slave\"}"), 0) << text;

    const std::string file = svc.dir() + "/metrics.txt";
    writeFile(file, text);
    std::string out;
    std::string err;
    EXPECT_EQ(runCommand({"/bin/sh", "-c", "promtool check metrics < '" + file + "'"}, &out, &err),
              0)
        << out << err << text;

    // A switch to slave shows in the role.
    ASSERT_TRUE(ctlOk(svc, roleSwitch(false, true)));
    ASSERT_TRUE(eventually(
        [&] {
            return sampleValue(httpGet(metricsPort, "/metrics"),
                               "qorvane_node_role{role=\"slave\"}") == 1;
        },
        kE2eWait));
    EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();
}

TEST(Metrics, UnusableListenAddressRefusesTheStartNamingFileAndKey) {
    RedisServer redis;
    const struct {
        const char* listen;
        const char* problem;
    } cases[] = {
        {"999.1.1.1:48001", "host 999.1.1.1: not an IPv4 address: \"999.1.1.1:48001\""},
        {"no-host.invalid:48001", "host no-host.invalid: name does not resolve ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen);
        ServiceConfig cfg = configFor("metrics-bad", {redis.port()});
        cfg.extraQorvaneXml = std::string("<metrics><listen>") + c.listen + "</listen></metrics>";
        ServiceProcess svc(cfg);
        EXPECT_EQ(svc.waitExit(static_cast<int>(kE2eWait.count()) * 1000), 1);
        EXPECT_NE(
            svc.log().find("配置错误 " + svc.dir() + "/qorvane.xml: metrics/listen: " + c.problem),
            std::string::npos)
            << svc.log();
        EXPECT_EQ(svc.log().find("指标服务已启动"), std::string::npos);
    }
}

TEST(Metrics, ListenAddressInUseRefusesTheStart) {
    RedisServer redis;
    const int taken = freeLoopbackPort();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(taken));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ServiceConfig cfg = configFor("metrics-taken", {redis.port()});
    cfg.extraQorvaneXml =
        "<metrics><listen>127.0.0.1:" + std::to_string(taken) + "</listen></metrics>";
    ServiceProcess svc(cfg);
    EXPECT_EQ(svc.waitExit(static_cast<int>(kE2eWait.count()) * 1000), 1);
    ::close(fd);
    EXPECT_NE(svc.log().find("指标服务启动失败 " + svc.dir() +
                             "/qorvane.xml: metrics/listen 127.0.0.1:" + std::to_string(taken)),
              std::string::npos)
        << svc.log();
}

}  // namespace
// A node whose Redis never answers is visible: one ERROR per writer with the
// reason (also on standard error) after the alert time, every writer's
// series at 0 from the start, health and status failing; the attempts'
// repeated lines are withheld, so that the log stays short.
TEST(Health, RedisDownAtStartIsReportedOnceWithItsReason) {
    const int deadPort = freeLoopbackPort();  // nothing listens there
    const int metricsPort = freeLoopbackPort();
    ServiceConfig cfg = configFor("redis-down", {deadPort});
    cfg.extraQorvaneXml =
        "<metrics><listen>127.0.0.1:" + std::to_string(metricsPort) + "</listen></metrics>";
    ServiceProcess svc(cfg);
    ASSERT_TRUE(svc.waitRunning());
    const std::string early = httpGet(metricsPort, "/metrics");
    for (const char* writer : {"relay", "alarm", "event", "heartbeat", "listener"}) {
        const std::string series =
            std::string("qorvane_redis_connected{writer=\"") + writer + "\"} 0";
        EXPECT_NE(early.find(series), std::string::npos) << series << "\n" << early;
    }
    EXPECT_NE(early.find("qorvane_build_info{version="), std::string::npos) << early;
    EXPECT_NE(early.find("qorvane_process_open_fds"), std::string::npos) << early;
    EXPECT_EQ(early.find("exposer_"), std::string::npos) << early;

    const std::vector<std::string> writers = {"relay", "alarm", "event", "heartbeat", "listener"};
    ASSERT_TRUE(eventually(
        [&] {
            const std::vector<std::string> errors = linesAt(svc.log(), "ERROR");
            return errors.size() >= writers.size();
        },
        std::chrono::seconds(30)))
        << svc.log();
    const std::vector<std::string> errors = linesAt(svc.log(), "ERROR");
    EXPECT_EQ(errors.size(), writers.size()) << joined(errors);
    for (const std::string& writer : writers) {
        const std::string head = "redis写入线程" + writer + "已";
        size_t found = 0;
        for (const std::string& line : errors) {
            if (line.find(head) != std::string::npos &&
                line.find("127.0.0.1:" + std::to_string(deadPort) + ": Connection refused") !=
                    std::string::npos)
                ++found;
        }
        EXPECT_EQ(found, 1u) << writer << "\n" << joined(errors);
        EXPECT_NE(svc.stderrText().find(head), std::string::npos) << svc.stderrText();
    }

    std::string out;
    std::string err;
    EXPECT_EQ(runCommand({ServiceProcess::ctlBinary(), "--socket", svc.socketPath(), "health"},
                         &out, &err),
              1)
        << out << err;
    EXPECT_EQ(out.rfind(R"({"ok":true,"healthy":false,"summary":"unhealthy: )", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(runCommand({ServiceProcess::ctlBinary(), "--socket", svc.socketPath(), "status"},
                         &out, &err),
              1)
        << out << err;
    EXPECT_NE(out.find(R"("relay":{"state":"down")"), std::string::npos) << out;

    // Every attempt repeats the same lines: after the first of each they
    // are withheld. What the log holds about Redis stays a handful of lines
    // per writer, however long the failure lasts.
    const std::string log = svc.log();
    const size_t refusals = [&] {
        size_t n = 0;
        for (size_t at = 0;
             (at = log.find("端口:" + std::to_string(deadPort) + "失败", at)) != std::string::npos;
             ++at)
            ++n;
        return n;
    }();
    EXPECT_LE(refusals, 2 * writers.size()) << log;
    EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();
}

}  // namespace qorvane_test
