// The inbound paths under hostile clients. The control socket: too many
// connections, descriptors running out, long unfinished lines, oversized
// lines; the service keeps answering "status", does not spin, keeps its
// memory and keeps following Redis. The request listener: a request over
// its limits is refused and changes nothing.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/E2eSupport.h"
#include "tests/support/RedisServer.h"
#include "tests/support/ServiceProcess.h"

namespace qorvane_test {
namespace {

using Clock = std::chrono::steady_clock;

// A raw client connection to the control socket.
class RawClient {
  public:
    explicit RawClient(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        // The listen queue may be full for a moment: retry briefly.
        eventually(
            [&] {
                m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (m_fd < 0) return false;
                if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
                    return true;
                ::close(m_fd);
                m_fd = -1;
                return false;
            },
            std::chrono::seconds(5));
        // A server that stops reading for good fails the write instead of
        // hanging the test.
        const timeval limit{20, 0};
        if (m_fd >= 0) ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    }
    ~RawClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Writes everything (blocking); false when the server stopped reading
    // for good (EPIPE, reset).
    bool sendAll(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Writes what the socket takes within `ms` without blocking longer.
    size_t sendSome(const std::string& data, int ms) {
        size_t done = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (done < data.size() && Clock::now() < deadline) {
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n =
                ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) done += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        }
        return done;
    }
    // One line (with its '\n'), or what came until `ms` passed.
    std::string readLine(int ms) {
        std::string out;
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline && (out.empty() || out.back() != '\n')) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char ch = 0;
            if (::read(m_fd, &ch, 1) != 1) break;
            out += ch;
        }
        return out;
    }
    // Everything the server sends until it closes or `ms` pass.
    std::string readUntilClosed(int ms, bool* closed = nullptr) {
        std::string out;
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        if (closed != nullptr) *closed = false;
        while (Clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(m_fd, buf, sizeof(buf));
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) out += "<" + std::string(std::strerror(errno)) + ">";
            if (closed != nullptr) *closed = true;
            break;
        }
        return out;
    }

  private:
    int m_fd = -1;
};

// CPU time (user + system) the process has used so far.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(text.substr(paren + 2));
    std::string f;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time the process uses over `seconds` of wall time.
double cpuOver(pid_t pid, int seconds) {
    const double before = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return cpuSeconds(pid) - before;
}

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int openDescriptors(pid_t pid) {
    std::string out;
    runCommand({"sh", "-c", "ls /proc/" + std::to_string(pid) + "/fd | wc -l"}, &out);
    return std::atoi(out.c_str());
}

// The sanitizers' allocators keep freed memory (ASan's quarantine) and add
// shadow memory: the service's RSS says nothing about its buffers there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssMeaningful = false;
#else
constexpr bool kRssMeaningful = true;
#endif

constexpr char kStatus[] = "{\"cmd\":\"status\"}";
constexpr char kLineTooLong[] = "{\"ok\":false,\"error\":\"request line longer than 1 MiB\"}\n";

class ControlLimits : public ::testing::Test {
  protected:
    ServiceConfig config(const std::string& tag) {
        ServiceConfig cfg;
        cfg.app = e2eApp("ctl", tag);
        cfg.redisPorts = {m_redis.port()};
        return cfg;
    }
    RedisServer m_redis;
};

TEST_F(ControlLimits, HundredIdleClientsUnderUlimit64) {
    ServiceConfig cfg = config("ulimit");
    cfg.maxOpenFiles = 64;
    RedisStream notices(m_redis.port(), {"SUBSCRIBE", "changeNotice"});
    ServiceProcess svc(cfg);
    ASSERT_TRUE(svc.waitRunning()) << svc.log();
    ASSERT_TRUE(mirrorsWroteFullLists(notices)) << svc.log();

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<RawClient>(svc.socketPath()));
        ASSERT_TRUE(clients.back()->connected()) << "client " << i;
    }
    // The idle connections make room for new ones: status answers.
    EXPECT_TRUE(eventually([&] { return ctlOk(svc, kStatus); }, kE2eWait)) << svc.log();
    // Nothing spins while the clients hold on (a spinning poll uses a whole
    // core; the idle service a few percent).
    const double cpu = cpuOver(svc.pid(), 3);
    EXPECT_LT(cpu, 1.0) << "CPU seconds used in 3 s with 100 clients connected";

    // Redis restarts meanwhile; the writers find descriptors to reconnect.
    m_redis.restart();
    ASSERT_TRUE(eventually([&] { return ctlOk(svc, alarmAdd({alarmJson("after", "after", 1)})); },
                           kE2eWait));
    EXPECT_TRUE(eventually(
        [&] { return alarmContents(m_redis) == std::vector<std::string>{"after"}; }, kE2eWait))
        << svc.log();
    EXPECT_TRUE(ctlOk(svc, kStatus));
    clients.clear();
    EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();
}

TEST_F(ControlLimits, DescriptorsRunningOutDoNotSpinAndAreRecovered) {
    ServiceProcess svc(config("emfile"));
    ASSERT_TRUE(svc.waitRunning()) << svc.log();
    // Leave the process only a few descriptors more than it holds now.
    const int held = openDescriptors(svc.pid());
    ASSERT_GT(held, 0);
    rlimit original{};
    ASSERT_EQ(::prlimit(svc.pid(), RLIMIT_NOFILE, nullptr, &original), 0) << std::strerror(errno);
    rlimit lim{static_cast<rlim_t>(held + 4), original.rlim_max};
    ASSERT_EQ(::prlimit(svc.pid(), RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<RawClient>(svc.socketPath()));
        ASSERT_TRUE(clients.back()->connected()) << "client " << i;
    }
    const double cpu = cpuOver(svc.pid(), 3);
    EXPECT_LT(cpu, 1.0) << "CPU seconds used in 3 s with descriptors exhausted";
    // The clients beyond the last descriptor were told why.
    int toldWhy = 0;
    for (auto& c : clients) {
        bool closed = false;
        const std::string got = c->readUntilClosed(50, &closed);
        if (got == "{\"ok\":false,\"error\":\"no descriptors left\"}\n" && closed) ++toldWhy;
    }
    EXPECT_GT(toldWhy, 0);
    EXPECT_TRUE(svc.waitForLog("描述符不足", 5000)) << svc.log();

    clients.clear();
    ASSERT_EQ(::prlimit(svc.pid(), RLIMIT_NOFILE, &original, nullptr), 0);
    EXPECT_TRUE(eventually([&] { return ctlOk(svc, kStatus); }, kE2eWait)) << svc.log();
    EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();
}

TEST_F(ControlLimits, EveryOversizedLineIsRefusedBeforeTheClose) {
    ServiceProcess svc(config("long"));
    ASSERT_TRUE(svc.waitRunning()) << svc.log();
    const long rssBefore = rssKiB(svc.pid());

    // Ten clients at once, each a line of 2 MiB that it writes to the end
    // before it reads.
    const std::string line = std::string(2 * 1024 * 1024, 'x') + "\n";
    std::vector<std::string> got(10);
    std::vector<int> wroteAll(10, 0);
    std::vector<int> closedAfter(10, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) {
        threads.emplace_back([&, i] {
            RawClient c(svc.socketPath());
            if (!c.connected()) return;
            wroteAll[i] = c.sendAll(line) ? 1 : 0;
            bool closed = false;
            got[i] = c.readUntilClosed(static_cast<int>(kE2eWait.count()) * 1000, &closed);
            closedAfter[i] = closed ? 1 : 0;
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(got[i], kLineTooLong) << "client " << i;
        EXPECT_EQ(wroteAll[i], 1) << "client " << i << " was cut off while writing";
        EXPECT_EQ(closedAfter[i], 1) << "client " << i;
    }
    EXPECT_TRUE(ctlOk(svc, kStatus));
    if (kRssMeaningful) {
        EXPECT_LT(rssKiB(svc.pid()) - rssBefore, 16 * 1024) << "KiB kept after the long lines";
    }
    EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();
}

TEST_F(ControlLimits, UnfinishedLongLinesShareABoundedBuffer) {
    ServiceProcess svc(config("mem"));
    ASSERT_TRUE(svc.waitRunning()) << svc.log();
    const long rssBefore = rssKiB(svc.pid());

    // 60 clients each try to send 900 KiB of a line they never finish.
    const std::string part(900 * 1024, 'y');
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 60; ++i) {
        clients.push_back(std::make_unique<RawClient>(svc.socketPath()));
        ASSERT_TRUE(clients.back()->connected());
    }
    std::vector<size_t> sent(clients.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); ++i)
        threads.emplace_back(
            [&part, &sent, i, raw = clients[i].get()] { sent[i] = raw->sendSome(part, 2000); });
    for (auto& t : threads)
        t.join();

    EXPECT_TRUE(ctlOk(svc, kStatus)) << "status among the busy clients";
    const long grown = rssKiB(svc.pid()) - rssBefore;
    if (kRssMeaningful) {
        EXPECT_LT(grown, 24 * 1024) << "KiB held for 60 unfinished lines of 900 KiB";
    }

    // When the others leave, a client that waited for room finishes its line
    // and gets its reply (the line is no JSON).
    std::unique_ptr<RawClient> last = std::move(clients.back());
    clients.clear();
    ASSERT_TRUE(last->sendAll(part.substr(sent.back()) + "\n"));
    const std::string reply = last->readLine(static_cast<int>(kE2eWait.count()) * 1000);
    EXPECT_EQ(reply.rfind("{\"ok\":false,\"error\":", 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply, kLineTooLong);
    clients.clear();
    EXPECT_TRUE(eventually([&] { return ctlOk(svc, kStatus); }, kE2eWait));
    EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();
}

TEST(RequestListener, RequestOverTheLimitsIsRefusedAndChangesNothing) {
    RedisServer redis;
    ServiceConfig cfg;
    cfg.app = e2eApp("ctl", "request");
    cfg.redisPorts = {redis.port()};
    ServiceProcess svc(cfg);
    ASSERT_TRUE(svc.waitRunning()) << svc.log();
    ASSERT_TRUE(eventually([&] { return subscriberCount(redis, "notice:collection:topic") == 1; },
                           kE2eWait));
    EXPECT_EQ(redis.command({"PUBLISH", "notice:collection:topic", "[\"S01.AI.1.T101\"]"}), "1");
    ASSERT_TRUE(eventually([&] { return !pointValue(redis, "S01.AI.1.T101").empty(); }, kE2eWait))
        << svc.log();

    // Too many entries, then too many bytes: each would replace the booking
    // if it were handled. The first refusal is logged at once; the second,
    // within the same minute, only counted.
    std::string entries = "[";
    for (int i = 0; i < 210000; ++i)
        entries += "\"S01.AI.1.T102\",";
    entries += "1]";
    EXPECT_EQ(redis.command({"PUBLISH", "notice:collection:topic", entries}), "1");
    EXPECT_TRUE(
        svc.waitForLog("订阅请求过大, 已拒绝 (more than 200000 entries; 共 1 个请求被拒绝)", 10000))
        << svc.log().substr(0, 4000);
    const std::string bytes = "[\"" + std::string(9 * 1024 * 1024, 'x') + "\"]";
    EXPECT_EQ(redis.command({"PUBLISH", "notice:collection:topic", bytes}), "1");
    // The point booked before is still served.
    ASSERT_TRUE(ctlOk(svc, pointSet("analog", "S01.AI.T101", 42.5)));
    EXPECT_TRUE(
        eventually([&] { return pointValue(redis, "S01.AI.1.T101") == "42.500000"; }, kE2eWait))
        << pointValue(redis, "S01.AI.1.T101");
    EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();
    const std::string log = svc.log();
    size_t refusals = 0;
    for (size_t at = log.find("订阅请求过大"); at != std::string::npos;
         at = log.find("订阅请求过大", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 1u);
}

}  // namespace
}  // namespace qorvane_test
