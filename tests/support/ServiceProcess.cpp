/*
 * Drives the service binary as a child process for end-to-end tests. The constructor writes the
 * XML files into a temporary directory and start() forks the binary with that directory for its
 * configuration and log, while stdout and stderr go to files there that the text accessors read
 * back. Control requests go through the separate ctl program, run by runCommand. m_pid is shared
 * by all of this: start() sets it, the signal methods act on it while it is positive, and
 * waitExit() clears it once the child is reaped.
 */
#include "tests/support/ServiceProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/RedisServer.h"

#ifndef QORVANE_BINARY_DIR
#error "QORVANE_BINARY_DIR must name the build directory"
#endif

namespace qorvane_test {
namespace {

// A file that does not exist yet reads as "", which lets waitForLog poll before the service has
// created its log.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The last 8000 bytes of a text: what a report ends with.
std::string tailOf(const std::string& text) {
    // A text of 10000 bytes becomes "..." plus everything from offset 2000; one of exactly 8000
    // bytes is returned whole.
    constexpr size_t kTail = 8000;
    return text.size() <= kTail ? text : "..." + text.substr(text.size() - kTail);
}

}  // namespace

namespace {
// The build tree whose binaries the tests run: this one, or the one named
// by QORVANE_E2E_BUILD_DIR (to run the same tests against another build,
// e.g. an older revision).
std::string binaryDir() {
    // A variable that is set but empty counts as unset.
    const char* other = std::getenv("QORVANE_E2E_BUILD_DIR");
    return other != nullptr && *other != '\0' ? other : QORVANE_BINARY_DIR;
}
}  // namespace

std::string ServiceProcess::binary() {
    return binaryDir() + "/app/qorvane";
}
std::string ServiceProcess::ctlBinary() {
    return binaryDir() + "/tools/qorvane-ctl";
}

ServiceProcess::ServiceProcess(const ServiceConfig& cfg, bool startNow) : m_cfg(cfg) {
    char tmpl[] = "/tmp/qorvane-e2e-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
    m_dir = dir;
    m_socket = m_dir + "/ctl.sock";
    // Added to the member copy, which start() reads, and placed last, so it overrides a
    // QORVANE_RUN_DIR given by the test.
    if (!cfg.nodeName.empty()) m_cfg.env.push_back("QORVANE_RUN_DIR=" + m_dir);
    if (cfg.writeQorvaneXml) {
        std::ofstream q(m_dir + "/qorvane.xml");
        q << "<config>";
        // The first section has no number and the second is redis_config_2, so ports {6379, 6380}
        // give redis_config and redis_config_2.
        for (size_t i = 0; i < cfg.redisPorts.size(); ++i) {
            const std::string name =
                i == 0 ? "redis_config" : "redis_config_" + std::to_string(i + 1);
            q << "<" << name << "><ip>127.0.0.1</ip><port>" << cfg.redisPorts[i]
              << "</port><con_timeout>" << cfg.conTimeoutMs << "</con_timeout><need_passwd>"
              << (cfg.needPasswd ? "true" : "false") << "</need_passwd><passwd>" << cfg.passwd
              << "</passwd>" << (cfg.user.empty() ? "" : "<user>" + cfg.user + "</user>") << "</"
              << name << ">";
        }
        q << cfg.extraQorvaneXml << "</config>";
    }
    // The database path uses QORVANE_BINARY_DIR directly, so it stays in this build tree even when
    // binaryDir() names another one.
    std::ofstream p(m_dir + "/platform.xml");
    p << "<config><node><role>" << cfg.role << "</role>"
      << (cfg.nodeName.empty() ? "" : "<name>" + cfg.nodeName + "</name>") << "</node>"
      << "<database><path>" << QORVANE_BINARY_DIR << "/config/points.db</path></database>"
      << "<control><socket>" << m_socket << "</socket></control>" << cfg.extraPlatformXml
      << "</config>";
    // Flushes the file before the child is started, as the child reads it; p would otherwise stay
    // open until the constructor ends.
    p.close();
    if (startNow) start();
}

ServiceProcess::~ServiceProcess() {
    if (m_pid > 0) {
        // waitExit clears m_pid when it reaps the child, so the number is kept here for the
        // message. A timeout of 0 makes it a single check without waiting.
        const pid_t pid = m_pid;
        const int code = waitExit(0);
        if (code >= 0) {
            // It ended by itself while the test still took it for running:
            // a crash or a sanitizer's report. What it left is shown, since
            // its directory goes below.
            std::cerr << "qorvane (pid " << pid << ", " << m_dir << ") ended by itself (code "
                      << code << ", 128+n: signal n)\n--- its log, the end ---\n"
                      << tailOf(log()) << "\n--- its standard error, the end ---\n"
                      << tailOf(stderrText()) << "\n";
        } else if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            // The second waitpid blocks, so the process is gone before its directory is removed.
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    const std::string cmd = "rm -rf '" + m_dir + "'";
    if (std::system(cmd.c_str()) != 0) {
        // A leftover temporary directory is harmless.
    }
}

// Returns right after the fork, without waiting for the service to be ready; use waitRunning for
// that. m_pid is overwritten, so an earlier child must have been reaped through waitExit before a
// second start.
void ServiceProcess::start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binary()};
    if (args.empty()) {
        argv.push_back("-a");
        argv.push_back(m_cfg.app);
    } else {
        argv.insert(argv.end(), args.begin(), args.end());
    }
    const std::string out = m_dir + "/stdout.txt";
    const std::string err = m_dir + "/stderr.txt";
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setenv("QORVANE_CONFIG_DIR", m_dir.c_str(), 1);
        ::setenv("QORVANE_LOG_DIR", m_dir.c_str(), 1);
        // Applied after the two directories above, so a test's entry can override them. Each entry
        // is split at its first '=': "A=b=c" sets A to "b=c", and an entry without '=' is skipped.
        for (const std::string& e : m_cfg.env) {
            const size_t eq = e.find('=');
            if (eq != std::string::npos) ::setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
        }
        // Soft and hard limit are both set, so an unprivileged process cannot raise its limit
        // again. Exit code 126 tells a failure here from 127, which means that execv failed.
        if (m_cfg.maxOpenFiles > 0) {
            const rlimit lim{static_cast<rlim_t>(m_cfg.maxOpenFiles),
                             static_cast<rlim_t>(m_cfg.maxOpenFiles)};
            if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
        }
        // O_TRUNC means that a restart in the same directory discards the output of the previous
        // run.
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // execv wants a null-terminated array of pointers; they point into argv, which must stay
        // unchanged until the call.
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    m_pid = pid;
}

bool ServiceProcess::waitRunning(int timeoutMs) {
    // Until the control socket answers, ctl() returns text without the wanted field, so a failed
    // request just leads to another poll.
    return eventually(
        [&] { return ctl("{\"cmd\":\"status\"}").find("\"running\":true") != std::string::npos; },
        std::chrono::milliseconds(timeoutMs));
}

std::string ServiceProcess::ctl(const std::string& json) const {
    std::string out;
    // The exit code is not looked at; callers judge by the reply text alone.
    runCommand({ctlBinary(), "--socket", m_socket, json}, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

void ServiceProcess::terminate() {
    // Only sends the signal. m_pid stays set, and running() stays true, until waitExit reaps the
    // child.
    if (m_pid > 0) ::kill(m_pid, SIGTERM);
}

void ServiceProcess::signal(int sig) {
    if (m_pid > 0) ::kill(m_pid, sig);
}

void ServiceProcess::interrupt() {
    if (m_pid > 0) ::kill(m_pid, SIGINT);
}

int ServiceProcess::waitExit(int timeoutMs) {
    // Without a child the result is -1 as well, the same as for a timeout; running() tells the two
    // apart.
    if (m_pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // Once reaped, the number may be given to another process, so it must not be signalled
            // again.
            m_pid = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            // A process ended by SIGKILL (9) gives 137.
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        // Checked after waitpid, so even a timeout of 0 looks at the child once.
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ServiceProcess::log() const {
    return readFile(m_dir + "/qorvane-" + m_cfg.app + ".log");
}
std::string ServiceProcess::stdoutText() const {
    return readFile(m_dir + "/stdout.txt");
}
std::string ServiceProcess::stderrText() const {
    return readFile(m_dir + "/stderr.txt");
}

bool ServiceProcess::waitForLog(const std::string& text, int timeoutMs) const {
    return eventually([&] { return log().find(text) != std::string::npos; },
                      std::chrono::milliseconds(timeoutMs));
}

// Has no timeout: it blocks until both pipes reach end of file and the child has exited. The
// program is looked up in PATH when its name has no slash, and 127 is returned when it cannot be
// executed.
int runCommand(const std::vector<std::string>& argv, std::string* out, std::string* err,
               const std::vector<std::string>& env) {
    int outPipe[2];
    int errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        // putenv keeps the pointer instead of copying the text; the strings live in the child's
        // copy of env until execvp replaces it.
        for (const auto& kv : env)
            ::putenv(const_cast<char*>(kv.c_str()));
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        ::execvp(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent's write ends are closed above because read reports end of file only when no
    // process holds one open.
    std::string o;
    std::string e;
    // Read both pipes until EOF (small outputs; stderr read after stdout).
    char buf[4096];
    ssize_t n;
    while ((n = ::read(outPipe[0], buf, sizeof(buf))) > 0)
        o.append(buf, static_cast<size_t>(n));
    while ((n = ::read(errPipe[0], buf, sizeof(buf))) > 0)
        e.append(buf, static_cast<size_t>(n));
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out != nullptr) *out = o;
    if (err != nullptr) *err = e;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace qorvane_test
