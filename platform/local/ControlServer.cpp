// The control socket: a Unix stream socket (mode 0600), one JSON request per
// line, one reply line per request. One thread polls the listening socket and
// all clients.
//
// What a client can make the service hold is bounded:
// - at most control/max_clients connections (default 64, and at most a
//   quarter of the descriptor limit, so that the Redis connections always
//   find descriptors); a new connection beyond that takes the place of the
//   longest idle one, or is refused when every client is busy;
// - every client may buffer 16 KiB of an unfinished line; a longer line, up
//   to the 1 MiB a line may have, needs one of three slots, and a client
//   that finds none waits until another long line is finished or refused
//   (whole slots, so that long lines cannot starve each other halfway); a
//   client that does not read its replies is not read from beyond 256 KiB
//   of pending replies;
// - a line over 1 MiB is refused; the refusal is written, the connection
//   half-closed and the rest of the client's input read and discarded (for
//   up to 2 s) before the close, so that the client receives the refusal
//   instead of a reset;
// - when descriptors run out (EMFILE/ENFILE) a reserve descriptor is given
//   up to accept and refuse the waiting connection, and accepting pauses for
//   a moment if even that fails, instead of polling a listening socket that
//   stays readable.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/MemoryTrim.h"
#include "common/ThreadAnnotations.h"
#include "platform/PlatformLog.h"
#include "platform/local/LocalPaths.h"
#include "platform/local/LocalPlatform.h"

namespace vyx_platform {
namespace local {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLine = 1024 * 1024;
constexpr size_t kFreeAllowance = 16 * 1024;
constexpr size_t kLongLineSlots = 3;
constexpr size_t kMaxPendingReplies = 256 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr auto kAcceptPause = std::chrono::milliseconds(250);
constexpr auto kLogInterval = std::chrono::seconds(60);
constexpr int kDefaultMaxClients = 64;

const char kLineTooLong[] = "{\"ok\":false,\"error\":\"request line longer than 1 MiB\"}\n";
const char kTooManyClients[] = "{\"ok\":false,\"error\":\"too many control clients\"}\n";
const char kNoDescriptors[] = "{\"ok\":false,\"error\":\"no descriptors left\"}\n";

// Closes a file descriptor when the scope ends.
class Fd {
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : m_fd(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            m_fd = o.release();
        }
        return *this;
    }
    int get() const { return m_fd; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

  private:
    int m_fd;
};

struct Client {
    Fd fd;
    std::string in;        // bytes received, not yet a whole line
    size_t scanned = 0;    // bytes of `in` known to hold no line end
    std::string out;       // reply bytes not yet written
    bool refused = false;  // a refusal is queued: write it, half-close, drain
    bool halfClosed = false;
    bool eof = false;       // the client has sent everything it will send
    bool longLine = false;  // holds one of the slots for a line over kFreeAllowance
    Clock::time_point drainUntil{};
    Clock::time_point lastActive{};
};

// Gives a refusal to a connection that is closed at once; best effort, the
// socket's buffer takes a line this short.
void refuseAtOnce(int fd, const char* text) {
    if (::send(fd, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // The client is gone already; nothing to tell it.
    }
}

// Releases a buffer that grew for a long line.
bool releaseIfLarge(std::string& s) {
    if (s.capacity() <= 2 * kFreeAllowance || s.size() > kFreeAllowance) return false;
    std::string(s).swap(s);
    return true;
}

// Counts refusals of one kind and logs the first and then a summary at most
// once a minute.
class RefusalLog {
  public:
    explicit RefusalLog(const char* what) : m_what(what) {}
    void add(const char* detail) {
        ++m_count;
        const Clock::time_point now = Clock::now();
        if (m_logged && now - m_last < kLogInterval) return;
        if (m_count == 1)
            LOG_WARN("控制套接字: %s (%s)", m_what, detail);
        else
            LOG_WARN("控制套接字: %s (%s), %lu 次", m_what, detail, m_count);
        m_logged = true;
        m_last = now;
        m_count = 0;
    }

  private:
    const char* m_what;
    unsigned long m_count = 0;
    bool m_logged = false;
    Clock::time_point m_last{};
};

class ControlServer {
  public:
    bool start(const std::string& path, int maxClients);
    void stop();
    const std::string& path() const { return m_path; }

  private:
    void run();
    void acceptClients(std::list<Client>& clients, Clock::time_point now);
    bool readClient(Client& c, size_t allowed);
    bool writeClient(Client& c);
    void refuse(Client& c, const char* text);

    std::string m_path;
    Fd m_listen;
    Fd m_wakeRead;
    Fd m_wakeWrite;
    Fd m_reserve;  // given up to accept-and-refuse when descriptors run out
    size_t m_maxClients = kDefaultMaxClients;
    size_t m_maxRefusing = 16;
    Clock::time_point m_acceptPausedUntil{};
    bool m_trim = false;
    RefusalLog m_capLog{"客户端过多, 连接被拒绝或最久空闲的连接被关闭"};
    RefusalLog m_fdLog{"描述符不足, 连接被拒绝"};
    RefusalLog m_lineLog{"请求行超过 1 MiB, 连接被关闭"};
    std::thread m_thread;
};

bool ControlServer::start(const std::string& path, int maxClients) {
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) {
        LOG_ERROR("控制套接字路径过长: %s", path.c_str());
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    // A socket file left by a crashed process is replaced; one that still
    // answers belongs to a running process and is kept.
    {
        Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe.get() >= 0 &&
            ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            LOG_ERROR("控制套接字 %s 已被其他进程使用", path.c_str());
            return false;
        }
    }
    ::unlink(path.c_str());

    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        LOG_ERROR("控制套接字 %s 创建失败: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
        LOG_ERROR("控制套接字 %s 监听失败: %s", path.c_str(), std::strerror(errno));
        ::unlink(path.c_str());
        return false;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOG_ERROR("控制套接字 %s: pipe 失败: %s", path.c_str(), std::strerror(errno));
        ::unlink(path.c_str());
        return false;
    }
    m_wakeRead = Fd(pipeFds[0]);
    m_wakeWrite = Fd(pipeFds[1]);
    m_reserve = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));

    size_t cap = maxClients > 0 ? static_cast<size_t>(maxClients) : kDefaultMaxClients;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        const size_t byLimit = std::max<size_t>(1, static_cast<size_t>(lim.rlim_cur) / 4);
        if (byLimit < cap) {
            LOG_WARN("控制套接字: 描述符上限 %lu, 客户端数限制为 %lu (配置 %lu)",
                     static_cast<unsigned long>(lim.rlim_cur), static_cast<unsigned long>(byLimit),
                     static_cast<unsigned long>(cap));
            cap = byLimit;
        }
    }
    m_maxClients = cap;
    m_maxRefusing = std::max<size_t>(1, cap / 4);
    m_listen = std::move(fd);
    m_path = path;
    m_thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "qv-control");
        run();
    });
    LOG_INFO("控制套接字: %s", path.c_str());
    return true;
}

void ControlServer::stop() {
    if (!m_thread.joinable()) return;
    const char b = 'q';
    if (::write(m_wakeWrite.get(), &b, 1) < 0) {
        // The pipe is never full here; nothing else to do.
    }
    m_thread.join();
    m_listen.reset();
    ::unlink(m_path.c_str());
}

void ControlServer::refuse(Client& c, const char* text) {
    c.out += text;
    c.refused = true;
    c.in.clear();
    c.scanned = 0;
    m_trim = releaseIfLarge(c.in) || m_trim;
}

// Reads at most `allowed` bytes (after a refusal: reads and drops up to
// 1 MiB), answers the whole lines among them; false on a read error.
bool ControlServer::readClient(Client& c, size_t allowed) {
    char buf[65536];
    if (c.refused) allowed = kMaxLine;
    while (allowed > 0) {
        const ssize_t n = ::read(c.fd.get(), buf, std::min(sizeof(buf), allowed));
        if (n > 0) {
            allowed -= static_cast<size_t>(n);
            if (!c.refused) c.in.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            c.eof = true;
            break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        return false;
    }
    if (c.refused) return true;

    size_t start = 0;
    while (true) {
        const size_t nl = c.in.find('\n', std::max(start, c.scanned));
        if (nl == std::string::npos) break;
        if (nl - start > kMaxLine + 1) {
            m_lineLog.add("line");
            refuse(c, kLineTooLong);
            return true;
        }
        std::string line = c.in.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = nl + 1;
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        if (line.size() > kMaxLine) {
            m_lineLog.add("line");
            refuse(c, kLineTooLong);
            return true;
        }
        c.out += handleControlLine(line);
        c.out += '\n';
        c.lastActive = Clock::now();
    }
    c.in.erase(0, start);
    c.scanned = c.in.size();
    if (c.in.size() > kMaxLine + 1) {
        m_lineLog.add("line");
        refuse(c, kLineTooLong);
        return true;
    }
    m_trim = releaseIfLarge(c.in) || m_trim;
    return true;
}

bool ControlServer::writeClient(Client& c) {
    while (!c.out.empty()) {
        const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    m_trim = releaseIfLarge(c.out) || m_trim;
    if (c.refused && !c.halfClosed) {
        // The refusal is out: half-close, then read and drop what the client
        // still sends until it closes, so that closing does not reset the
        // connection before it has read the refusal.
        ::shutdown(c.fd.get(), SHUT_WR);
        c.halfClosed = true;
        c.drainUntil = Clock::now() + kDrainTime;
    }
    return true;
}

void ControlServer::acceptClients(std::list<Client>& clients, Clock::time_point now) {
    while (true) {
        Fd cfd(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (cfd.get() < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            const int acceptErr = errno;
            if ((acceptErr == EMFILE || acceptErr == ENFILE) && m_reserve.get() >= 0) {
                // Accept reports EMFILE before it looks at the queue: give up
                // the reserve to see whether a connection waits, refuse it,
                // then take the reserve back.
                m_reserve.reset();
                Fd waiting(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
                const int waitingErr = errno;
                const bool took = waiting.get() >= 0;
                if (took) refuseAtOnce(waiting.get(), kNoDescriptors);
                waiting.reset();
                m_reserve = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                if (!took && (waitingErr == EAGAIN || waitingErr == EWOULDBLOCK)) {
                    if (m_reserve.get() >= 0) return;  // the queue is empty
                } else if (m_reserve.get() >= 0) {
                    m_fdLog.add(std::strerror(acceptErr));
                    continue;
                }
            }
            m_fdLog.add(std::strerror(acceptErr));
            // Nothing can be accepted now: the listening socket stays
            // readable, so stop polling it for a moment.
            m_acceptPausedUntil = now + kAcceptPause;
            return;
        }
        size_t active = 0;
        size_t refusing = 0;
        for (const Client& c : clients)
            ++(c.refused ? refusing : active);
        if (active >= m_maxClients) {
            m_capLog.add("max_clients");
            // The longest idle client makes room; when every client is in
            // the middle of something, the new one is refused.
            Client* idle = nullptr;
            for (Client& c : clients) {
                if (c.refused || !c.in.empty() || !c.out.empty()) continue;
                if (idle == nullptr || c.lastActive < idle->lastActive) idle = &c;
            }
            if (idle != nullptr) {
                // Idle: nothing unread, so it can be closed at once.
                refuseAtOnce(idle->fd.get(), kTooManyClients);
                idle->fd.reset();
                clients.remove_if([](const Client& x) { return x.fd.get() < 0; });
            } else {
                if (refusing < m_maxRefusing) {
                    Client c;
                    c.fd = std::move(cfd);
                    c.lastActive = now;
                    refuse(c, kTooManyClients);
                    clients.push_back(std::move(c));
                } else {
                    refuseAtOnce(cfd.get(), kTooManyClients);
                }
                continue;
            }
        }
        Client c;
        c.fd = std::move(cfd);
        c.lastActive = now;
        clients.push_back(std::move(c));
    }
}

void ControlServer::run() {
    std::list<Client> clients;
    std::vector<pollfd> fds;
    std::vector<Client*> polled;
    while (true) {
        const Clock::time_point now = Clock::now();
        size_t slots = 0;
        for (const Client& c : clients) {
            if (c.longLine) ++slots;
        }
        fds.clear();
        polled.clear();
        fds.push_back({m_wakeRead.get(), POLLIN, 0});
        const bool accepting = now >= m_acceptPausedUntil;
        fds.push_back({m_listen.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
        Clock::time_point wakeAt = accepting ? Clock::time_point::max() : m_acceptPausedUntil;
        for (Client& c : clients) {
            short ev = 0;
            if (c.eof) {
                // Only its replies are left to write.
            } else if (c.refused) {
                if (c.halfClosed) {
                    ev = POLLIN;
                    wakeAt = std::min(wakeAt, c.drainUntil);
                }
            } else if (c.out.size() < kMaxPendingReplies &&
                       (c.in.size() < kFreeAllowance || c.longLine || slots < kLongLineSlots)) {
                ev = POLLIN;
            }
            if (!c.out.empty()) ev |= POLLOUT;
            fds.push_back({c.fd.get(), ev, 0});
            polled.push_back(&c);
        }
        int timeoutMs = -1;
        if (wakeAt != Clock::time_point::max()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count();
            timeoutMs = static_cast<int>(std::max<long long>(0, left) + 1);
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
            if (errno == EINTR) continue;
            LOG_ERROR("控制套接字 poll 失败: %s", std::strerror(errno));
            return;
        }
        if (fds[0].revents != 0) return;
        const Clock::time_point after = Clock::now();
        for (size_t i = 0; i < polled.size(); ++i) {
            const short rev = fds[i + 2].revents;
            Client& c = *polled[i];
            bool alive = true;
            if (rev & (POLLIN | POLLHUP | POLLERR)) {
                if (!c.longLine && c.in.size() >= kFreeAllowance && slots < kLongLineSlots) {
                    c.longLine = true;
                    ++slots;
                }
                const size_t room = kMaxLine + 2 > c.in.size() ? kMaxLine + 2 - c.in.size() : 0;
                const size_t allowed =
                    c.longLine ? room : kFreeAllowance - std::min(kFreeAllowance, c.in.size());
                alive = readClient(c, allowed);
                // Gone while waiting for a slot: its unfinished line is void.
                if ((rev & POLLHUP) && allowed == 0 && !c.refused) c.eof = true;
            }
            if (c.longLine && (c.refused || c.in.size() < kFreeAllowance)) {
                c.longLine = false;
                --slots;
            }
            if (alive && !c.out.empty()) alive = writeClient(c);
            if (alive && c.eof && c.out.empty()) alive = false;
            if (alive && c.halfClosed && after >= c.drainUntil) alive = false;
            if (!alive) {
                if (c.longLine) --slots;
                c.longLine = false;
                c.fd.reset();
            }
        }
        clients.remove_if([](const Client& c) { return c.fd.get() < 0; });
        if (fds[1].revents & POLLIN) acceptClients(clients, after);
        if (m_trim) {
            // Long lines leave freed heap behind; give it back to the system.
            vyx_service::trimFreedMemory();
            m_trim = false;
        }
    }
}

vyx_service::CMutex g_serverMutex;
std::unique_ptr<ControlServer> g_server GUARDED_BY(g_serverMutex);

std::string defaultSocketPath() {
    const std::string dir = processPaths().runtimeDir;
    std::string app = appName();
    if (app.empty()) app = "default";
    return dir + "/qorvane-" + app + ".sock";
}

}  // namespace

std::string controlSocketPath() {
    return platformString("control", "socket", defaultSocketPath());
}

bool startControlServer() {
    vyx_service::CMutexLock lock(g_serverMutex);
    if (g_server) return true;
    auto server = std::make_unique<ControlServer>();
    if (!server->start(controlSocketPath(),
                       platformInt("control", "max_clients", kDefaultMaxClients)))
        return false;
    g_server = std::move(server);
    static bool atExitRegistered = false;
    if (!atExitRegistered) {
        atExitRegistered = true;
        std::atexit([] { stopControlServer(); });
    }
    return true;
}

void stopControlServer() {
    std::unique_ptr<ControlServer> server;
    {
        vyx_service::CMutexLock lock(g_serverMutex);
        server = std::move(g_server);
    }
    if (server) server->stop();
}

}  // namespace local
}  // namespace vyx_platform
