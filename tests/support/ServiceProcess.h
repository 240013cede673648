// ServiceProcess: the real qorvane binary in a private configuration
// directory, for end-to-end tests.
//
//   ServiceConfig cfg;
//   cfg.redisPorts = {redis.port()};
//   ServiceProcess svc(cfg);                // writes the files, starts "qorvane -a <app>"
//   svc.ctl(R"({"cmd":"status"})");         // one control request, the reply line
//   svc.terminate();                        // SIGTERM
//   EXPECT_EQ(svc.waitExit(3000), 0);
#ifndef QORVANE_TESTS_SUPPORT_SERVICEPROCESS_H
#define QORVANE_TESTS_SUPPORT_SERVICEPROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qorvane_test {

struct ServiceConfig {
    std::string app = "e2e";
    std::vector<int> redisPorts;  // one redis_config section per port, in order
    std::string role = "master";  // platform.xml node/role
    int conTimeoutMs = 500;
    bool needPasswd = false;
    std::string passwd;
    std::string user;              // redis_config/user (ACL user); "" = none
    std::string extraPlatformXml;  // appended inside <config> of platform.xml
    bool writeQorvaneXml = true;   // false: start without qorvane.xml
    std::vector<std::string> env;  // extra "NAME=value" for the process
    std::string extraQorvaneXml;   // appended inside <config> of qorvane.xml
    // platform.xml node/name; when set, the lock file also goes into the
    // process's own directory, so that two nodes of one application can run
    // side by side on this machine.
    std::string nodeName;
    int maxOpenFiles = 0;  // > 0: RLIMIT_NOFILE of the process (like ulimit -n)
};

class ServiceProcess {
  public:
    explicit ServiceProcess(const ServiceConfig& cfg, bool startNow = true);
    ~ServiceProcess();  // SIGKILL if still running, removes the directory
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts the binary with the given arguments (default "-a <app>").
    void start(const std::vector<std::string>& args = {});
    // Waits until the control socket answers "status" with running true.
    bool waitRunning(int timeoutMs = 10000);
    // One request through qorvane-ctl; the reply line ("" when none).
    std::string ctl(const std::string& json) const;
    void terminate();  // SIGTERM
    void interrupt();  // SIGINT
    void signal(int sig);
    // Exit code, -1 on timeout (the process is left running), 128+n on signal n.
    int waitExit(int timeoutMs);
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    std::string log() const;  // the service's log file
    std::string stdoutText() const;
    std::string stderrText() const;
    bool waitForLog(const std::string& text, int timeoutMs) const;
    const std::string& dir() const { return m_dir; }
    const std::string& socketPath() const { return m_socket; }

    static std::string binary();     // path of the qorvane executable
    static std::string ctlBinary();  // path of qorvane-ctl

  private:
    ServiceConfig m_cfg;
    std::string m_dir;
    std::string m_socket;
    pid_t m_pid = -1;
};

// Runs a command line, returns its exit code and its standard output.
int runCommand(const std::vector<std::string>& argv, std::string* out, std::string* err = nullptr,
               const std::vector<std::string>& env = {});

}  // namespace qorvane_test

#endif  // QORVANE_TESTS_SUPPORT_SERVICEPROCESS_H
