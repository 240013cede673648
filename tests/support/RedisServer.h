// Test fixtures around real Redis processes.
//
//   RedisServer redis;                          // redis-server on a free loopback port
//   auto c = redis.connect();                   // a hiredis context of the test's own
//   EXPECT_EQ(redis.command({"GET", "k"}), "v");
//   RedisStream monitor(redis.port(), {"MONITOR"});
//   ... run the code under test ...
//   auto cmds = monitor.commandsMatching(...);
//
// Every server runs with --save '' --appendonly no in a private temporary
// directory and is stopped by the destructor, also when a test fails.
#ifndef QORVANE_TESTS_SUPPORT_REDISSERVER_H
#define QORVANE_TESTS_SUPPORT_REDISSERVER_H

#include <hiredis/hiredis.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/RedisSrvInfo.h"

namespace qorvane_test {

struct RedisContextFree {
    void operator()(redisContext* c) const {
        if (c != nullptr) redisFree(c);
    }
};
using RedisContextPtr = std::unique_ptr<redisContext, RedisContextFree>;

// The configuration record of a server on 127.0.0.1.
inline vyx_service::redisSrvInfo loopbackServer(int port, bool needPasswd = false,
                                                const std::string& passwd = "") {
    vyx_service::redisSrvInfo s;
    s.ip = "127.0.0.1";
    s.port = port;
    s.needPasswd = needPasswd;
    s.passwd = passwd;
    return s;
}

// A TCP port on 127.0.0.1 that nothing holds right now (bound and released
// at once, so another process may take it before the caller does).
int freeLoopbackPort();

// The process id that a Redis server or Sentinel on 127.0.0.1:port reports
// (INFO server), -1 when none answers.
int serverProcessId(int port, const std::string& password = "");

// Waits until the server answering on port is the process `child`; false on
// timeout. Throws std::runtime_error when the child has exited (it is then
// reaped).
bool waitOwnServer(pid_t child, int port, const std::string& password,
                   std::chrono::milliseconds timeout);

class RedisServer {
  public:
    // Starts at once; extra arguments are appended to the command line
    // (e.g. {"--requirepass", "secret"} or {"--replicaof", "127.0.0.1", "6380"}).
    explicit RedisServer(std::vector<std::string> extraArgs = {}, int port = 0);
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    int port() const { return m_port; }
    bool running() const { return m_pid > 0; }
    // Starts the server and waits until it answers, verifying that the one
    // answering is this child. The first start moves to another port when
    // the chosen one turns out taken; later starts keep the port.
    void start();
    void stop();  // SIGTERM and wait
    void kill();  // SIGKILL and wait
    // SIGSTOP / SIGCONT: a hung server that still holds its connections
    // (stop() and the destructor resume a paused server first).
    void pause();
    void resume();
    void restart() {
        stop();
        start();
    }

    // A new connection (authenticated when the server was started with
    // --requirepass); null if it cannot connect.
    RedisContextPtr connect() const;
    // Runs one command (argv form) on a fresh connection; the reply as text:
    // strings/status as they are, integers in decimal, nil as "(nil)", errors
    // as "ERR..." text, arrays as their elements joined by '\n'.
    std::string command(const std::vector<std::string>& args) const;
    std::vector<std::string> commandList(const std::vector<std::string>& args) const;

  private:
    bool startOnce();

    std::vector<std::string> m_extraArgs;
    std::string m_password;
    std::string m_dir;
    int m_port;
    bool m_portChosen;       // the port was picked here, not by the test
    bool m_started = false;  // a start has succeeded once
    pid_t m_pid = -1;
};

// One command seen by MONITOR: its arguments, without the time stamp.
struct MonitoredCommand {
    std::vector<std::string> args;
    std::string client;  // "ip:port" of the client that sent it
};

// Sends one command that streams replies (MONITOR, SUBSCRIBE ...) on a
// connection of its own and collects the replies on a background thread.
class RedisStream {
  public:
    RedisStream(int port, const std::vector<std::string>& command,
                const std::string& password = "");
    ~RedisStream();
    RedisStream(const RedisStream&) = delete;
    RedisStream& operator=(const RedisStream&) = delete;

    // Raw replies: status lines (MONITOR) or message arrays joined by '\n'.
    std::vector<std::string> replies() const;
    // MONITOR lines parsed into arguments; "MONITOR"'s own OK is skipped.
    std::vector<MonitoredCommand> commands() const;
    // Payloads of "message" replies of a SUBSCRIBE stream, in order.
    std::vector<std::string> messages(const std::string& channel = "") const;
    // Waits until pred(replies().size()) or the timeout; true on success.
    bool waitForCount(size_t count, std::chrono::milliseconds timeout) const;
    bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
    void clear();

  private:
    void run();

    RedisContextPtr m_ctx;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_replies;  // guarded by m_mutex
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Runs one command (argv form) on a fresh connection to 127.0.0.1:port
// without a password (a Sentinel, a server of a replicated set); the reply as
// RedisServer::command gives it, "(no connection)" when none can be made.
std::string commandOnPort(int port, const std::vector<std::string>& args);

// Parses one MONITOR line ("<ts> [<db> <client>] "arg" "arg" ...").
bool parseMonitorLine(const std::string& line, MonitoredCommand& out);

// Polls pred every 10 ms until it is true or the timeout passes.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A negative check: true when pred stays false for the whole window (polled
// every 10 ms), false as soon as it turns true.
inline bool staysFalse(const std::function<bool()>& pred, std::chrono::milliseconds window) {
    return !eventually(pred, window);
}

}  // namespace qorvane_test

#endif  // QORVANE_TESTS_SUPPORT_REDISSERVER_H
