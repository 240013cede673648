// The qorvane process from the outside: command line, single instance,
// start failures, and the stop sequence after SIGTERM or a quit request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/RedisServer.h"
#include "tests/support/ServiceProcess.h"

namespace qorvane_test {
namespace {

// Runs the built binary as a child process and judges it by exit code, output streams and log.
// One-shot calls go through runCommand with a full argument list, while service runs go through
// ServiceProcess, which is started, waited for until it runs or exits, and then stopped. Expected
// log texts are compared byte for byte, so rewording a message in the service breaks these tests.
// Application names carry the test's process id and a tag, because an instance is refused when its
// name is already in use: two test programs running at once must not collide.
std::string uniqueApp(const std::string& tag) {
    return "lc" + std::to_string(::getpid()) + "-" + tag;
}

// Each search starts where the previous match ended, so other log lines may lie between the
// expected ones, and an entry listed twice needs two occurrences. In "a b a", the list a, b, a
// matches at 0, 2 and 4. A failed ASSERT leaves only this helper; the calling test goes on.
void expectInOrder(const std::string& text, const std::vector<std::string>& lines) {
    size_t from = 0;
    for (const auto& l : lines) {
        const size_t at = text.find(l, from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << l << "\n" << text;
        from = at + l.size();
    }
}

// A malformed command line: the reason, the usage on standard output, the
// fixed refusal line, exit code 2.
TEST(Lifecycle, CommandLineRefusals) {
    const std::string usageHead = "qorvane[-h] | [-a app]\nusage:\n";
    // Starts with the quote that closes the name, so each case appends it directly to the rejected
    // text: a/b gives invalid application name "a/b": 1 to 64 letters and so on.
    const std::string badName =
        "\": 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit\n";
    const struct {
        std::vector<std::string> args;
        // Empty when the refusal line is all that standard error may hold, as for a call without
        // arguments.
        std::string stderrHead;  // text before the fixed refusal line
    } cases[] = {
        {{}, ""},
        {{"--bogus"}, "unrecognised option '--bogus'\n"},
        {{"-a"}, "the required argument for option '--app' is missing\n"},
        {{"-a", ""}, "invalid application name \"" + badName},
        {{"-a", "a/b"}, "invalid application name \"a/b" + badName},
        {{"-a", "-x"}, "invalid application name \"-x" + badName},
        {{"-a", ".."}, "invalid application name \".." + badName},
        {{"-a", std::string(65, 'a')},
         "invalid application name \"" + std::string(65, 'a') + badName},
        {{"-a", "ok", "extra"},
         "too many positional options have been specified on the command line\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {ServiceProcess::binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        std::string err;
        EXPECT_EQ(runCommand(argv, &out, &err), 2) << err;
        // With start position 0, rfind can match only at the beginning, so this demands that the
        // usage opens the output.
        EXPECT_EQ(out.rfind(usageHead, 0), 0u) << out;
        EXPECT_NE(out.find("  -a [ --app ] arg"), std::string::npos) << out;
        EXPECT_NE(out.find("-h [ --help ]"), std::string::npos) << out;
        // Compares the whole stream: one extra diagnostic line fails the case.
        EXPECT_EQ(err, c.stderrHead + "解析启动参数失败\n");
    }
}

// --help describes every option and every environment variable the
// service reads, on standard output, with exit code 0.
TEST(Lifecycle, HelpDescribesOptionsAndEnvironment) {
    for (const char* flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        std::string out;
        std::string err;
        EXPECT_EQ(runCommand({ServiceProcess::binary(), flag}, &out, &err), 0);
        EXPECT_EQ(err, "");
        for (const char* want : {"-a [ --app ] arg", "-h [ --help ]", "--version", "--check-config",
                                 "QORVANE_CONFIG_DIR", "QORVANE_LOG_DIR", "QORVANE_RUN_DIR",
                                 "XDG_RUNTIME_DIR", "exit status:"}) {
            EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
        }
    }
    // Every variable the platform code reads is among them.
    std::string names;
    // The pattern includes the closing quote, so only names that end a string literal are taken;
    // tr then strips that quote and sort -u drops duplicates.
    EXPECT_EQ(runCommand({"bash", "-c",
                          "grep -rhoE 'QORVANE_[A-Z_]+\"' " QORVANE_SOURCE_DIR
                          "/platform/local/LocalPaths.cpp | tr -d '\"' | sort -u"},
                         &names),
              0);
    // The pipeline's exit code is that of sort, which is 0 even if grep matched nothing. Without
    // this check the loop below would pass without comparing a single name.
    ASSERT_FALSE(names.empty());
    std::string out;
    runCommand({ServiceProcess::binary(), "--help"}, &out);
    std::istringstream in(names);
    for (std::string name; std::getline(in, name);)
        EXPECT_NE(out.find(name), std::string::npos) << name;
}

TEST(Lifecycle, MissingConfigurationFailsWithItsErrorsInOrder) {
    ServiceConfig cfg;
    cfg.app = uniqueApp("nocfg");
    cfg.writeQorvaneXml = false;
    ServiceProcess svc(cfg);
    EXPECT_EQ(svc.waitExit(10000), 1);
    // The failure is logged from the innermost step outwards: the Redis file first, the process
    // initialisation last.
    expectInOrder(svc.log(),
                  {"加载redis通用配置文件失败", "获取redis的通用配置(端口号、超时时间、密码等)失败",
                   "读取配置文件失败", "web管理类初始化失败", "业务进程初始化失败"});
    EXPECT_EQ(svc.log().find("冗余切换"), std::string::npos) << "no switch without a callback";
    EXPECT_NE(::access(svc.socketPath().c_str(), F_OK), 0) << "control socket left behind";
}

TEST(Lifecycle, SecondInstanceWithSameArgumentsIsRefused) {
    RedisServer redis;
    ServiceConfig cfg;
    cfg.app = uniqueApp("single");
    cfg.redisPorts = {redis.port()};
    ServiceProcess first(cfg);
    ASSERT_TRUE(first.waitRunning());

    ServiceConfig same = cfg;  // same arguments, its own directory
    ServiceProcess second(same);
    EXPECT_EQ(second.waitExit(10000), 1);
    // The refusal is in the second process's own log, as it has a separate directory.
    EXPECT_NE(second.log().find("进程已存在，不允许再次启动"), std::string::npos);

    // Only the name differs here, with the same Redis still in use, which shows that the refusal
    // depends on the name.
    ServiceConfig other = cfg;
    other.app = uniqueApp("other");
    ServiceProcess third(other);
    EXPECT_TRUE(third.waitRunning());
    third.terminate();
    EXPECT_EQ(third.waitExit(5000), 0);

    first.terminate();
    EXPECT_EQ(first.waitExit(5000), 0);
    // The name is free again once the first process has gone.
    ServiceProcess again(cfg);
    EXPECT_TRUE(again.waitRunning());
    again.terminate();
    EXPECT_EQ(again.waitExit(5000), 0);
}

TEST(Lifecycle, SigtermAndQuitRunTheStopSequence) {
    RedisServer redis;
    // The runs follow one another on one Redis; each process must have exited before the next
    // turn, and the tag gives each its own name.
    for (const char* how : {"SIGTERM", "quit", "SIGINT"}) {
        ServiceConfig cfg;
        cfg.app = uniqueApp(how);
        cfg.redisPorts = {redis.port()};
        ServiceProcess svc(cfg);
        ASSERT_TRUE(svc.waitRunning()) << how;
        EXPECT_NE(svc.ctl("{\"cmd\":\"status\"}").find("\"master\":true"), std::string::npos);
        if (std::string(how) == "quit") {
            // The reply has to arrive before the process goes away, so quit is acknowledged first
            // and carried out afterwards.
            EXPECT_EQ(svc.ctl("{\"cmd\":\"quit\"}"), "{\"ok\":true}");
        } else if (std::string(how) == "SIGINT") {
            svc.interrupt();
        } else {
            svc.terminate();
        }
        // Its standard error shows what ended a stop that failed (an abort
        // leaves nothing in the log).
        EXPECT_EQ(svc.waitExit(3000), 0) << how << "\nstandard error:\n" << svc.stderrText();
        expectInOrder(svc.log(),
                      {"to Quit", "进程管理: 注销进程", "stop",
                       "进程管理: 更新进程状态 running=0 master=0 slave=0", "更新当前进程冗余状态",
                       "----------------开始取消冗余回调通知----------------",
                       "~~~~~~~~~~~~~~~~取消冗余回调通知成功~~~~~~~~~~~~~~~~~",
                       "------------------------CWebSrvApp Clean-------------------------",
                       "----------------------CWebServerMng 开始析构-------------------------",
                       "web服务管理类线程退出", "释放业务资源"});
        // A non-zero result means the socket path is gone, so a stop also removes its control
        // socket.
        EXPECT_NE(::access(svc.socketPath().c_str(), F_OK), 0) << how;
    }
}

}  // namespace
}  // namespace qorvane_test

namespace qorvane_test {
namespace {

TEST(Lifecycle, SigtermWhileRedisIsUnreachableStopsPromptly) {
    ServiceConfig cfg;
    cfg.app = uniqueApp("unreachable");
    cfg.redisPorts = {freeLoopbackPort()};  // nothing listens there
    ServiceProcess svc(cfg);
    // Reaching the running state does not need a Redis connection.
    ASSERT_TRUE(svc.waitRunning());
    // Let every writer get into its connection attempts.
    ASSERT_TRUE(svc.waitForLog("同步连接失败", 10000));
    // Both messages are awaited before the clock starts, so that the stop meets threads already
    // failing to connect or reconnect rather than an idle process.
    ASSERT_TRUE(svc.waitForLog("实时报警线程redis重接失败", 10000));
    const auto t0 = std::chrono::steady_clock::now();
    svc.terminate();
    // The wait is longer than the 3000 ms allowed below, so a stop of 5 s still ends here normally
    // and is reported with its measured time.
    EXPECT_EQ(svc.waitExit(10000), 0);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_LT(ms, 3000) << "stop took " << ms << " ms";
}

}  // namespace
}  // namespace qorvane_test
