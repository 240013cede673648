/*
 * Runs a redis-sentinel child process that watches one master on loopback. The constructor makes a
 * temporary directory and calls startOnce on up to ten ports; startOnce writes the configuration,
 * forks, and accepts the child only when waitOwnServer confirms it is the one answering. m_pid is
 * positive while there is a child to kill and reap.
 */
#include "tests/support/SentinelServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/RedisServer.h"

namespace qorvane_test {

SentinelServer::SentinelServer(int masterPort, std::string masterName)
    : m_name(std::move(masterName)), m_port(freeLoopbackPort()) {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qorvane-sentinel-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
    m_dir = dir;
    // The port may turn out taken by another test's server; then the
    // Sentinel starts again on another one.
    for (int attempt = 1; attempt <= 10; ++attempt) {
        // The first attempt uses the port picked in the initializer list.
        if (attempt > 1) m_port = freeLoopbackPort();
        if (startOnce(masterPort)) return;
    }
    throw std::runtime_error("redis-sentinel did not come up on port " + std::to_string(m_port));
}

bool SentinelServer::startOnce(int masterPort) {
    // Rewritten from scratch on each attempt, since the port has changed and Sentinel may have
    // edited the old file. The inner scope closes the stream, so the text is on disk before the
    // child reads it.
    const std::string conf = m_dir + "/sentinel.conf";
    {
        // The monitor line must come before the settings that name the master.
        std::ofstream out(conf, std::ios::trunc);
        out << "port " << m_port << "\n"
            << "bind 127.0.0.1\n"
            << "protected-mode no\n"
            << "daemonize no\n"
            << "dir " << m_dir << "\n"
            << "logfile " << m_dir << "/sentinel.log\n"
            << "sentinel monitor " << m_name << " 127.0.0.1 " << masterPort << " 1\n"
            << "sentinel down-after-milliseconds " << m_name << " 1000\n"
            << "sentinel failover-timeout " << m_name << " 5000\n";
    }
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execlp("redis-sentinel", "redis-sentinel", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    m_pid = pid;
    bool up = false;
    // waitOwnServer throws when the child has exited, for example because it could not bind its
    // port. It has been reaped by then, so forgetting the pid keeps kill() from signalling an
    // unrelated process that reuses the number.
    try {
        up = waitOwnServer(pid, m_port, "", std::chrono::seconds(10));
    } catch (const std::runtime_error&) {
        m_pid = -1;  // exited and reaped
        return false;
    }
    // On a timeout the child is still alive; it must go before the next attempt overwrites m_pid.
    if (!up) kill();
    return up;
}

SentinelServer::~SentinelServer() {
    kill();
    const std::string cmd = "rm -rf '" + m_dir + "'";
    if (std::system(cmd.c_str()) != 0) {
        // Leftover temporary directory; nothing else to do in a destructor.
    }
}

void SentinelServer::kill() {
    // Makes repeated calls harmless, and keeps -1 away from ::kill, where it would address every
    // process the user may signal.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

std::string SentinelServer::command(const std::vector<std::string>& args) const {
    return commandOnPort(m_port, args);
}

int SentinelServer::masterPort() const {
    // The reply is "<ip>\n<port>".
    const std::string addr = command({"SENTINEL", "GET-MASTER-ADDR-BY-NAME", m_name});
    const size_t nl = addr.find('\n');
    if (nl == std::string::npos) return 0;
    return std::atoi(addr.c_str() + nl + 1);
}

bool SentinelServer::failover(int timeoutMs) const {
    // "OK" only means the failover was accepted; masterPort() shows when the switch has happened.
    return eventually(
        [this] {
            return command({"SENTINEL", "FAILOVER", m_name}) == "OK";
        },
        std::chrono::milliseconds(timeoutMs));
}

}  // namespace qorvane_test
