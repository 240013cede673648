// Several instances on one node: each application finds its own
// qorvane.xml in <configuration directory>/<app>/ and shares platform.xml;
// two run side by side, each serving metrics on its own port, and
// --check-config refuses a metrics port that another instance's
// configuration also uses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/E2eSupport.h"
#include "tests/support/HttpGet.h"
#include "tests/support/RedisServer.h"
#include "tests/support/ServiceProcess.h"

namespace qorvane_test {
namespace {

// A temporary directory, removed with everything in it.
class CTempDir {
  public:
    explicit CTempDir(const char* prefix) {
        std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        m_strPath = ::mkdtemp(buf.data());
    }
    ~CTempDir() { runCommand({"rm", "-rf", m_strPath}, nullptr); }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& path() const { return m_strPath; }

  private:
    std::string m_strPath;
};

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// qorvane.xml with one Redis server and, when `metricsPort` > 0, metrics on
// loopback at that port.
std::string qorvaneXml(int redisPort, int metricsPort) {
    return "<config><redis_config><ip>127.0.0.1</ip><port>" + std::to_string(redisPort) +
           "</port><con_timeout>500</con_timeout><need_passwd>false</need_passwd><passwd>"
           "</passwd></redis_config>" +
           (metricsPort > 0 ? "<metrics><listen>127.0.0.1:" + std::to_string(metricsPort) +
                                  "</listen></metrics>"
                            : std::string()) +
           "</config>";
}

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

TEST(Instances, TwoRunSideBySideEachWithItsOwnConfigAndMetricsPort) {
    RedisServer redis;
    CTempDir config("qorvane-etc");
    CTempDir run("qorvane-run");
    const std::string shared = config.path();
    const std::string appA = e2eApp("inst", "a");
    const std::string appB = e2eApp("inst", "b");
    const int portA = freeLoopbackPort();
    int portB = freeLoopbackPort();
    while (portB == portA)
        portB = freeLoopbackPort();
    // One platform.xml for both (the control socket goes to the run
    // directory, named by the application); the shared qorvane.xml serves
    // applications without a directory of their own.
    writeFile(shared + "/platform.xml", "<config><node><role>master</role></node><database><path>" +
                                            std::string(QORVANE_BINARY_DIR) +
                                            "/config/points.db</path></database></config>");
    writeFile(shared + "/qorvane.xml", qorvaneXml(redis.port(), 0));
    for (const auto& [app, port] : {std::make_pair(appA, portA), std::make_pair(appB, portB)}) {
        ASSERT_EQ(::mkdir((shared + "/" + app).c_str(), 0755), 0);
        writeFile(shared + "/" + app + "/qorvane.xml", qorvaneXml(redis.port(), port));
    }
    const std::vector<std::string> env = {"QORVANE_CONFIG_DIR=" + shared,
                                          "QORVANE_RUN_DIR=" + run.path()};

    auto serviceFor = [&](const std::string& app) {
        ServiceConfig cfg;
        cfg.app = app;
        cfg.redisPorts = {redis.port()};  // its private files are not read
        cfg.env = env;
        return std::make_unique<ServiceProcess>(cfg);
    };
    auto socketOf = [&](const std::string& app) {
        return run.path() + "/qorvane-" + app + ".sock";
    };
    auto status = [&](const std::string& app) {
        std::string out;
        runCommand({ServiceProcess::ctlBinary(), "--socket", socketOf(app), "status"}, &out);
        return out;
    };
    std::unique_ptr<ServiceProcess> a = serviceFor(appA);
    std::unique_ptr<ServiceProcess> b = serviceFor(appB);
    for (const auto& entry :
         {std::make_tuple(appA, a.get(), portA), std::make_tuple(appB, b.get(), portB)}) {
        // Named copies: lambdas below capture them (not structured bindings).
        const std::string& app = std::get<0>(entry);
        ServiceProcess* const svc = std::get<1>(entry);
        const int port = std::get<2>(entry);
        SCOPED_TRACE(app);
        ASSERT_TRUE(eventually(
            [&] { return status(app).find("\"running\":true") != std::string::npos; }, kE2eWait))
            << svc->log();
        // Each read its own qorvane.xml and the shared platform.xml.
        EXPECT_NE(svc->log().find("配置文件 " + shared + "/" + app + "/qorvane.xml, " + shared +
                                  "/platform.xml"),
                  std::string::npos)
            << firstLine(svc->log());
        EXPECT_NE(
            svc->log().find("指标服务已启动 http://127.0.0.1:" + std::to_string(port) + "/metrics"),
            std::string::npos)
            << svc->log();
        EXPECT_NE(httpGet(port, "/metrics").find("qorvane_build_info{"), std::string::npos);
        // Both reach Redis: each node's heartbeat under its application.
        EXPECT_TRUE(eventually(
            [&] {
                return !redis.commandList({"KEYS", "qorvane:alive:" + app + ":*"}).empty();
            },
            kE2eWait));
    }

    // The check, for either application, with the metrics ports as the
    // three files give them.
    const std::string fileA = shared + "/" + appA + "/qorvane.xml";
    const std::string fileB = shared + "/" + appB + "/qorvane.xml";
    const std::string sharedFile = shared + "/qorvane.xml";
    const int portShared = freeLoopbackPort();
    const std::string advice =
        "; give each instance its own port in <configuration directory>/<app>/qorvane.xml";
    const struct {
        const char* name;
        int sharedPort;  // 0: no metrics in the shared file
        int bPort;
        std::string app;      // checked
        std::string problem;  // "" = usable
    } cases[] = {
        {"own ports", portShared, portB, appB, ""},
        {"b takes a's port, b checked", 0, portA, appB,
         fileB + ": metrics/listen: port " + std::to_string(portA) +
             " is also the metrics port of " + fileA + " (127.0.0.1:" + std::to_string(portA) +
             ")" + advice},
        {"b takes a's port, a checked", 0, portA, appA,
         fileA + ": metrics/listen: port " + std::to_string(portA) +
             " is also the metrics port of " + fileB + " (127.0.0.1:" + std::to_string(portA) +
             ")" + advice},
        {"b takes the shared file's port", portShared, portShared, appB,
         fileB + ": metrics/listen: port " + std::to_string(portShared) +
             " is also the metrics port of " + sharedFile +
             " (127.0.0.1:" + std::to_string(portShared) + ")" + advice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(sharedFile, qorvaneXml(redis.port(), c.sharedPort));
        writeFile(fileB, qorvaneXml(redis.port(), c.bPort));
        std::string out;
        std::string err;
        std::vector<std::string> checkEnv = env;
        checkEnv.push_back("QORVANE_LOG_DIR=" + run.path());
        const int code = runCommand({ServiceProcess::binary(), "--check-config", "-a", c.app}, &out,
                                    &err, checkEnv);
        if (c.problem.empty()) {
            EXPECT_EQ(code, 0) << out << err;
            EXPECT_NE(out.find("configuration of " + c.app + " is usable"), std::string::npos)
                << out;
        } else {
            EXPECT_EQ(code, 1) << out << err;
            EXPECT_EQ(firstLine(err), c.problem) << err;
        }
    }

    EXPECT_TRUE(stopsCleanly(*a)) << a->stderrText();
    EXPECT_TRUE(stopsCleanly(*b)) << b->stderrText();
}

}  // namespace
}  // namespace qorvane_test
