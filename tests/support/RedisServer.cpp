/*
 * Runs a real redis-server as a child process on loopback and talks to it through hiredis. A start
 * forks the server and accepts it once the process id it reports is the child's own; stopping or
 * killing reaps the child, after which it can be started again. RedisStream instead keeps one
 * connection open and lets a background thread collect its replies as flattened text, from which
 * published messages and MONITOR lines are parsed later. Waiting throughout is done by polling a
 * condition until a deadline.
 */
#include "tests/support/RedisServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>

namespace qorvane_test {

namespace {

// True when a TCP socket can bind 127.0.0.1:port right now.
bool bindable(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // SO_REUSEADDR is not set, so a port with leftovers of earlier connections counts as taken
    // too. The probe never listens, and closing it frees the port at once.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int freeLoopbackPort() {
    // Chosen below the kernel's ephemeral range (32768 and up), where
    // outgoing connections of the tests and the service take their local
    // ports, and at random, so that two test processes rarely pick the same
    // one. A collision is still possible; the servers verify that the one
    // answering is their own child and move to another port otherwise.
    static std::mt19937 rng(
        static_cast<unsigned>(::getpid()) ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // Guards rng, which is shared by all callers and not thread-safe by itself.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(rng);
        if (bindable(port)) return port;
    }
    throw std::runtime_error("no free loopback port");
}

// Asks the server on the port for its own process id. Gives -1 when nothing answers or the reply
// is not a string; a refused AUTH ends up there as well, because INFO then returns an error.
int serverProcessId(int port, const std::string& password) {
    timeval tv{1, 0};
    RedisContextPtr c(redisConnectWithTimeout("127.0.0.1", port, tv));
    if (!c || c->err != 0) return -1;
    if (!password.empty()) {
        auto* r = static_cast<redisReply*>(redisCommand(c.get(), "AUTH %s", password.c_str()));
        if (r != nullptr) freeReplyObject(r);
    }
    auto* r = static_cast<redisReply*>(redisCommand(c.get(), "INFO server"));
    int pid = -1;
    if (r != nullptr && r->type == REDIS_REPLY_STRING) {
        const std::string text(r->str, r->len);
        const size_t at = text.find("process_id:");
        // 11 is the length of "process_id:", so "process_id:4242" gives 4242; atoi stops at the
        // line end.
        if (at != std::string::npos) pid = std::atoi(text.c_str() + at + 11);
    }
    if (r != nullptr) freeReplyObject(r);
    return pid;
}

// True once the server on the port is the child, false on timeout with the child still running and
// not yet reaped. When the child has exited it throws, and the child is then already reaped, so
// the caller must not signal or wait for that pid again.
bool waitOwnServer(pid_t child, int port, const std::string& password,
                   std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
            if (serverProcessId(port, password) == child) return true;
            // A child that exited (e.g. the port was taken) never answers.
            int status = 0;
            // With WNOHANG this returns 0 while the child runs, so the polling goes on.
            if (::waitpid(child, &status, WNOHANG) == child)
                throw std::runtime_error("server exited");
            return false;
        },
        timeout);
}

// The predicate runs at least once, even with a zero timeout, and once more after the last sleep,
// so a condition met just before the deadline still counts. Exceptions from the predicate pass
// through, which waitOwnServer relies on.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

RedisServer::RedisServer(std::vector<std::string> extraArgs, int port)
    : m_extraArgs(std::move(extraArgs)),
      m_port(port == 0 ? freeLoopbackPort() : port),
      m_portChosen(port == 0) {
    // The password is picked out of the server's own arguments because connect() and the startup
    // check must authenticate with it. The bound i + 1 skips a trailing flag that has no value.
    for (size_t i = 0; i + 1 < m_extraArgs.size(); ++i) {
        if (m_extraArgs[i] == "--requirepass") m_password = m_extraArgs[i + 1];
    }
    char tmpl[] = "/tmp/qorvane-redis-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
    m_dir = dir;
    start();
}

RedisServer::~RedisServer() {
    // The server must be gone before its directory, which holds its log, is deleted.
    kill();
    std::string cmd = "rm -rf '" + m_dir + "'";
    if (std::system(cmd.c_str()) != 0) {
        // Leftover temporary directory; nothing else to do in a destructor.
    }
}

void RedisServer::start() {
    if (m_pid > 0) return;
    // A port of our own choosing is given up for another one when some other
    // process holds it; a restart keeps its port (the code under test knows
    // it), so there a stolen port is an error.
    const int attempts = m_portChosen && !m_started ? 10 : 1;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // The first attempt uses the port already set by the constructor; only a retry draws a new
        // one.
        if (attempt > 1) m_port = freeLoopbackPort();
        if (startOnce()) {
            m_started = true;
            return;
        }
    }
    throw std::runtime_error("redis-server did not come up on port " + std::to_string(m_port));
}

// One launch on the current m_port. On false no child is left and m_pid is -1, so start() can
// simply try again.
bool RedisServer::startOnce() {
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     std::to_string(m_port),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--daemonize",
                                     "no",
                                     "--dir",
                                     m_dir,
                                     "--logfile",
                                     m_dir + "/redis.log",
                                     "--protected-mode",
                                     "no"};
    // Extra arguments come last so that a repeated single-valued option overrides the default
    // above. Do not pass --port this way: the checks and connections all use m_port.
    args.insert(args.end(), m_extraArgs.begin(), m_extraArgs.end());
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The pointers refer to strings in args, which stay valid until exec replaces the process.
        // If exec fails, _exit ends the child without running the parent's exit handlers, and
        // waitOwnServer reports it as exited.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp("redis-server", argv.data());
        ::_exit(127);
    }
    m_pid = pid;
    // Whatever answers on the port must be this child: under a parallel
    // test run another test's server may hold the port.
    bool up = false;
    // An exception means the pid is already reaped and may be reused by the system, so it is
    // forgotten rather than passed to kill().
    try {
        up = waitOwnServer(pid, m_port, m_password, std::chrono::seconds(10));
    } catch (const std::runtime_error&) {
        m_pid = -1;  // already reaped
        return false;
    }
    // Timed out with the child still alive: kill() ends it, reaps it and resets m_pid.
    if (!up) kill();
    return up;
}

// Orderly shutdown that blocks until the child has exited. A later start() comes back on the same
// port, as m_started is already set.
void RedisServer::stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGCONT);  // a paused server would never see the SIGTERM
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

// A stopped server keeps its sockets: the kernel still completes connections, but no command is
// answered. Clients therefore see a hang, not a refusal.
void RedisServer::pause() {
    if (m_pid > 0) ::kill(m_pid, SIGSTOP);
}

void RedisServer::resume() {
    if (m_pid > 0) ::kill(m_pid, SIGCONT);
}

// SIGKILL also ends a paused process, so unlike stop() no SIGCONT is needed. The server gets no
// chance to shut down in order.
void RedisServer::kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

// Opens a new authenticated connection, or returns null when connecting fails. The two seconds
// limit the connect, not the wait for replies. A refused AUTH is not reported here; it shows up as
// error text from the next command.
RedisContextPtr RedisServer::connect() const {
    timeval tv{2, 0};
    RedisContextPtr c(redisConnectWithTimeout("127.0.0.1", m_port, tv));
    if (!c || c->err != 0) return nullptr;
    if (!m_password.empty()) {
        auto* r = static_cast<redisReply*>(redisCommand(c.get(), "AUTH %s", m_password.c_str()));
        if (r != nullptr) freeReplyObject(r);
    }
    return c;
}

namespace {

// Flattens a reply to text. Array elements are joined with '\n', nested ones too, so a pushed
// message becomes "message\nnews\nhello", the form RedisStream::messages() parses. Errors come
// back as plain text like strings, and a null reply, hiredis' sign of a failed connection, becomes
// "(null)".
std::string replyText(const redisReply* r) {
    if (r == nullptr) return "(null)";
    switch (r->type) {
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
        case REDIS_REPLY_ERROR:
            return std::string(r->str, r->len);
        case REDIS_REPLY_INTEGER:
            return std::to_string(r->integer);
        case REDIS_REPLY_NIL:
            return "(nil)";
        case REDIS_REPLY_ARRAY: {
            std::string out;
            for (size_t i = 0; i < r->elements; ++i) {
                if (i != 0) out += '\n';
                out += replyText(r->element[i]);
            }
            return out;
        }
        default:
            return "?";
    }
}

// Passing explicit lengths keeps spaces, '%' and zero bytes in arguments intact. The caller frees
// the reply, which is null when the connection failed.
redisReply* runArgv(redisContext* c, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    return static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
}

}  // namespace

// Each call uses a connection of its own, so state such as SELECT or MULTI does not carry over to
// the next call.
std::string RedisServer::command(const std::vector<std::string>& args) const {
    RedisContextPtr c = connect();
    if (!c) return "(no connection)";
    redisReply* r = runArgv(c.get(), args);
    std::string out = replyText(r);
    if (r != nullptr) freeReplyObject(r);
    return out;
}

// Sends no AUTH, so a server that requires a password answers with its error text.
std::string commandOnPort(int port, const std::vector<std::string>& args) {
    timeval tv{2, 0};
    RedisContextPtr c(redisConnectWithTimeout("127.0.0.1", port, tv));
    if (!c || c->err != 0) return "(no connection)";
    redisReply* r = runArgv(c.get(), args);
    std::string out = replyText(r);
    if (r != nullptr) freeReplyObject(r);
    return out;
}

// Keeps elements apart, so values containing '\n' stay whole, unlike in command(). An empty result
// can mean an empty array, a non-array reply or no connection.
std::vector<std::string> RedisServer::commandList(const std::vector<std::string>& args) const {
    std::vector<std::string> out;
    RedisContextPtr c = connect();
    if (!c) return out;
    redisReply* r = runArgv(c.get(), args);
    if (r != nullptr && r->type == REDIS_REPLY_ARRAY) {
        for (size_t i = 0; i < r->elements; ++i)
            out.push_back(replyText(r->element[i]));
    }
    if (r != nullptr) freeReplyObject(r);
    return out;
}

RedisStream::RedisStream(int port, const std::vector<std::string>& command,
                         const std::string& password) {
    timeval tv{2, 0};
    m_ctx.reset(redisConnectWithTimeout("127.0.0.1", port, tv));
    if (!m_ctx || m_ctx->err != 0) throw std::runtime_error("RedisStream: cannot connect");
    if (!password.empty()) {
        auto* r = static_cast<redisReply*>(redisCommand(m_ctx.get(), "AUTH %s", password.c_str()));
        if (r != nullptr) freeReplyObject(r);
    }
    // The first reply is read before the constructor returns, so MONITOR or SUBSCRIBE is already
    // in effect and nothing sent afterwards is missed.
    redisReply* first = runArgv(m_ctx.get(), command);
    if (first == nullptr) throw std::runtime_error("RedisStream: command failed");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies.push_back(replyText(first));
    }
    freeReplyObject(first);
    // SUBSCRIBE with several channels answers once per channel.
    if (!command.empty() && (command[0] == "SUBSCRIBE" || command[0] == "subscribe")) {
        // Starts at 2 because index 0 is the command name and the answer for the first channel was
        // read above: "SUBSCRIBE a b c" has two more to come.
        for (size_t i = 2; i < command.size(); ++i) {
            void* more = nullptr;
            if (redisGetReply(m_ctx.get(), &more) == REDIS_OK && more != nullptr) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_replies.push_back(replyText(static_cast<redisReply*>(more)));
                freeReplyObject(more);
            }
        }
    }
    // Started last: from here on only this thread uses m_ctx, as a hiredis context must not be
    // shared between threads.
    m_thread = std::thread([this] { run(); });
}

// The thread notices m_stop after at most one poll interval, about 50 ms, and is joined before the
// members it uses are destroyed.
RedisStream::~RedisStream() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

void RedisStream::run() {
    while (!m_stop) {
        void* reply = nullptr;
        // Replies already buffered are drained before polling. One read can bring in several, and
        // those no longer make the socket readable, so polling first could leave them waiting.
        while (redisGetReplyFromReader(m_ctx.get(), &reply) == REDIS_OK && reply != nullptr) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_replies.push_back(replyText(static_cast<redisReply*>(reply)));
            freeReplyObject(reply);
            reply = nullptr;
        }
        pollfd pfd{m_ctx->fd, POLLIN, 0};
        const int n = ::poll(&pfd, 1, 50);
        if (n > 0) {
            // Ends the thread on a lost connection; replies collected so far stay available.
            if (redisBufferRead(m_ctx.get()) != REDIS_OK) return;  // server gone
        }
    }
}

std::vector<std::string> RedisStream::replies() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_replies;
}

void RedisStream::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies.clear();
}

// Lines that do not parse are skipped, among them the "OK" that answers MONITOR itself.
std::vector<MonitoredCommand> RedisStream::commands() const {
    std::vector<MonitoredCommand> out;
    for (const auto& line : replies()) {
        MonitoredCommand cmd;
        if (parseMonitorLine(line, cmd)) out.push_back(std::move(cmd));
    }
    return out;
}

// Payloads in arrival order, for one channel or, with an empty name, for all. Subscribe
// confirmations fail the prefix test and are left out.
std::vector<std::string> RedisStream::messages(const std::string& channel) const {
    std::vector<std::string> out;
    for (const auto& r : replies()) {
        // "message\n<channel>\n<payload>"; the payload may itself hold '\n'.
        if (r.rfind("message\n", 0) != 0) continue;
        // 8 is the length of "message\n". In "message\nnews\nhello" the next '\n' is at 12, so the
        // channel is the 4 characters from 8 and the payload starts at 13.
        const size_t second = r.find('\n', 8);
        if (second == std::string::npos) continue;
        const std::string ch = r.substr(8, second - 8);
        if (!channel.empty() && ch != channel) continue;
        out.push_back(r.substr(second + 1));
    }
    return out;
}

// Counts every stored reply, including the confirmations kept by the constructor: after
// subscribing to one channel, the first message makes the count 2 unless clear() was called.
bool RedisStream::waitForCount(size_t count, std::chrono::milliseconds timeout) const {
    return eventually([&] { return replies().size() >= count; }, timeout);
}

// The predicate runs on the calling thread without m_mutex held, so it may call replies(),
// messages() or commands().
bool RedisStream::waitUntil(const std::function<bool()>& pred,
                            std::chrono::milliseconds timeout) const {
    return eventually(pred, timeout);
}

bool parseMonitorLine(const std::string& line, MonitoredCommand& out) {
    // 1700000000.123456 [0 127.0.0.1:5555] "SET" "k" "v"
    const size_t open = line.find('[');
    const size_t close = line.find(']', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) return false;
    const std::string inside = line.substr(open + 1, close - open - 1);
    const size_t space = inside.find(' ');
    out.client = space == std::string::npos ? std::string() : inside.substr(space + 1);
    out.args.clear();
    size_t i = close + 1;
    while (i < line.size()) {
        if (line[i] != '"') {
            ++i;
            continue;
        }
        std::string arg;
        ++i;
        while (i < line.size() && line[i] != '"') {
            char ch = line[i];
            // Undoes the escaping MONITOR applies to arguments. Handling the backslash first keeps
            // an escaped quote from ending the argument.
            if (ch == '\\' && i + 1 < line.size()) {
                char nx = line[i + 1];
                if (nx == 'x' && i + 3 < line.size()) {
                    // Non-printable bytes arrive as \xhh, so "\xe8" becomes the single byte 0xE8
                    // and the index moves on by 4. UTF-8 text is put together again byte by byte
                    // this way.
                    arg += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
                    i += 4;
                    continue;
                }
                switch (nx) {
                    case 'n':
                        arg += '\n';
                        break;
                    case 'r':
                        arg += '\r';
                        break;
                    case 't':
                        arg += '\t';
                        break;
                    case 'a':
                        arg += '\a';
                        break;
                    case 'b':
                        arg += '\b';
                        break;
                    default:
                        // Covers the escaped quote and backslash, which stand for themselves.
                        arg += nx;
                        break;
                }
                i += 2;
                continue;
            }
            arg += ch;
            ++i;
        }
        ++i;  // closing quote
        out.args.push_back(std::move(arg));
    }
    // A line without any quoted argument is rejected, although out.client may already be set by
    // then.
    return !out.args.empty();
}

}  // namespace qorvane_test
