// The control socket: a Unix stream socket (mode 0600), one JSON request per
// line, one reply line per request. A line over 1 MiB is refused and the
// connection closed. One thread polls the listening socket and all clients.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformLog.h"
#include "platform/local/LocalPaths.h"
#include "platform/local/LocalPlatform.h"

namespace vyx_platform {
namespace local {
namespace {

constexpr size_t kMaxLine = 1024 * 1024;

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
    std::string in;   // bytes received, not yet a whole line
    std::string out;  // reply bytes not yet written
    bool closeAfterWrite = false;
};

class ControlServer {
  public:
    bool start(const std::string& path);
    void stop();
    const std::string& path() const { return m_path; }

  private:
    void run();
    bool readClient(Client& c);
    bool writeClient(Client& c);

    std::string m_path;
    Fd m_listen;
    Fd m_wakeRead;
    Fd m_wakeWrite;
    std::thread m_thread;
};

bool ControlServer::start(const std::string& path) {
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
        ::unlink(path.c_str());
        return false;
    }
    m_wakeRead = Fd(pipeFds[0]);
    m_wakeWrite = Fd(pipeFds[1]);
    m_listen = std::move(fd);
    m_path = path;
    m_thread = std::thread([this] { run(); });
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

bool ControlServer::readClient(Client& c) {
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(c.fd.get(), buf, sizeof(buf));
        if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return false;  // peer closed
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        return false;
    }
    size_t start = 0;
    while (true) {
        const size_t nl = c.in.find('\n', start);
        if (nl == std::string::npos) break;
        std::string line = c.in.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = nl + 1;
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        if (line.size() > kMaxLine) {
            c.out += "{\"ok\":false,\"error\":\"request line longer than 1 MiB\"}\n";
            c.closeAfterWrite = true;
            c.in.clear();
            return true;
        }
        c.out += handleControlLine(line);
        c.out += '\n';
    }
    c.in.erase(0, start);
    if (c.in.size() > kMaxLine) {
        c.out += "{\"ok\":false,\"error\":\"request line longer than 1 MiB\"}\n";
        c.closeAfterWrite = true;
        c.in.clear();
    }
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
    return !c.closeAfterWrite;
}

void ControlServer::run() {
    std::vector<Client> clients;
    while (true) {
        std::vector<pollfd> fds;
        fds.push_back({m_wakeRead.get(), POLLIN, 0});
        fds.push_back({m_listen.get(), POLLIN, 0});
        for (auto& c : clients) {
            short ev = POLLIN;
            if (!c.out.empty()) ev |= POLLOUT;
            fds.push_back({c.fd.get(), ev, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            LOG_ERROR("控制套接字 poll 失败: %s", std::strerror(errno));
            return;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents & POLLIN) {
            while (true) {
                Fd cfd(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (cfd.get() < 0) break;
                Client c;
                c.fd = std::move(cfd);
                clients.push_back(std::move(c));
            }
        }
        std::vector<Client> keep;
        for (size_t i = 0; i < clients.size(); ++i) {
            const short rev = (i + 2 < fds.size()) ? fds[i + 2].revents : 0;
            Client& c = clients[i];
            bool alive = true;
            if (rev & (POLLIN | POLLHUP | POLLERR)) alive = readClient(c) || !c.out.empty();
            if (alive && !c.out.empty()) alive = writeClient(c);
            if (alive && c.closeAfterWrite && c.out.empty()) alive = false;
            if (alive) keep.push_back(std::move(c));
        }
        clients = std::move(keep);
    }
}

std::mutex g_serverMutex;
std::unique_ptr<ControlServer> g_server;  // guarded by g_serverMutex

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
    std::lock_guard<std::mutex> lock(g_serverMutex);
    if (g_server) return true;
    auto server = std::make_unique<ControlServer>();
    if (!server->start(controlSocketPath())) return false;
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
        std::lock_guard<std::mutex> lock(g_serverMutex);
        server = std::move(g_server);
    }
    if (server) server->stop();
}

}  // namespace local
}  // namespace vyx_platform
