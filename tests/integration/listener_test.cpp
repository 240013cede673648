// The subscription listener against real redis-server processes, with a real
// relay thread registered behind it: requests published on
// "notice:collection:topic" reach the relay's book unchanged, across AUTH
// refusals, server restarts, failovers and failed connects; reconnects leave
// no descriptors behind; quitting never waits long. The reply filter of
// subCallback is driven directly with replies parsed from RESP text.
#include <gtest/gtest.h>
#include <hiredis/read.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/WebSrvConst.h"
#include "platform/PlatformLog.h"
#include "realtime/CRcvRDWrtRdsThread.h"
#include "redis/CAsyncRcvSubThread.h"
#include "redis/CRelativeCallback.h"
#include "redis/RedisCallback.h"
#include "redis/WriterHealth.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PlatformConfig.h"
#include "tests/support/RedisServer.h"

namespace {

// The relay reads point descriptions from the sample point database.
qorvane_test::PlatformConfig g_config;

using namespace std::chrono_literals;
using qorvane_test::eventually;
using qorvane_test::freeLoopbackPort;
using qorvane_test::LogCapture;
using qorvane_test::RedisServer;
using vyx_service::CAsyncRcvSubThread;
using vyx_service::CRcvRDWrtRdsThread;
using vyx_service::CRelativeCallback;
using vyx_service::NOTICE_COLLECTION_TOPIC;
using vyx_service::redisSrvInfo;

constexpr int kError = vyx_platform::LOG_LEVEL_ERROR;
constexpr int kWarn = vyx_platform::LOG_LEVEL_WARN;
constexpr int kInfo = vyx_platform::LOG_LEVEL_INFO;

const std::string kSubscribed =
    "sub channel " + NOTICE_COLLECTION_TOPIC + " successed ,order number 1";
const std::string kAttempt = "---------+++++++++++异步连接+++++++++++-----------------";
const std::string kProbeFailed = "同步连接失败";
const std::string kDropAll = "取消全部订阅";  // the relay's first step for every request

redisSrvInfo server(int port, bool needPasswd = false, const std::string& passwd = "") {
    return qorvane_test::loopbackServer(port, needPasswd, passwd);
}

std::string upLine(int port) {
    return "异步连接redis ip 127.0.0.1 port : " + std::to_string(port) + "成功";
}
std::string downLine(int port) {
    return "异步连接redis ip 127.0.0.1 port : " + std::to_string(port) + "已经断开";
}

long long elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

int openDescriptors() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Subscribers of the request channel on `redis`.
std::string subscribers(const RedisServer& redis) {
    return redis.command({"PUBSUB", "NUMSUB", NOTICE_COLLECTION_TOPIC});
}
const std::string kOneSubscriber = NOTICE_COLLECTION_TOPIC + "\n1";

// A listener and a real relay thread (not started: only its request handler
// runs, on the listener's thread), registered in the process-wide relay.
class ListenerTest : public ::testing::Test {
  protected:
    void TearDown() override { release(); }

    void start(const std::vector<redisSrvInfo>& servers) {
        // A new listener of a fresh process: no failure of an earlier one
        // withholds its first lines.
        vyx_service::writerhealth::resetForTest();
        m_listener = std::make_shared<CAsyncRcvSubThread>(servers);
        ASSERT_EQ(m_listener->initialize(), 0);
        m_relay = std::make_shared<CRcvRDWrtRdsThread>(servers);
        ASSERT_EQ(CRelativeCallback::get_mutable_instance().registerThreads(m_listener, m_relay),
                  0);
        m_listener->resume();
    }

    // Quits both threads and destroys them; the time the quit took.
    long long release() {
        const auto t0 = std::chrono::steady_clock::now();
        CRelativeCallback::get_mutable_instance().releaseThreads();
        const long long ms = elapsedMs(t0);
        m_listener.reset();
        m_relay.reset();
        return ms;
    }

    bool booked(const std::string& table, const std::string& tag, const std::string& desc) {
        std::string found;
        return m_relay->lookupBookedPoint(table, tag, found) && found == desc;
    }

    // Publishes until the relay has booked the point (a request published
    // before the server had the subscription would be lost: not a fault).
    bool served(const RedisServer& redis, const std::string& request, const std::string& table,
                const std::string& tag, const std::string& desc) {
        return eventually([&] {
            redis.command({"PUBLISH", NOTICE_COLLECTION_TOPIC, request});
            return eventually([&] { return booked(table, tag, desc); }, 300ms);
        });
    }

    LogCapture m_logs;  // first member: outlives the threads
    std::shared_ptr<CAsyncRcvSubThread> m_listener;
    std::shared_ptr<CRcvRDWrtRdsThread> m_relay;
};

TEST_F(ListenerTest, RelaysRequestsByteForByteAndLogsTheConfirmationOnly) {
    RedisServer redis;
    start({server(redis.port())});
    ASSERT_TRUE(m_logs.waitFor(kInfo, kSubscribed, 5000));
    ASSERT_TRUE(eventually([&] { return subscribers(redis) == kOneSubscriber; }));
    EXPECT_EQ(m_logs.count(kInfo, kSubscribed), 1);
    EXPECT_EQ(m_logs.count(kInfo, upLine(redis.port())), 1);
    EXPECT_EQ(m_logs.count(kInfo, "异步接口连接redis成功"), 1);
    EXPECT_EQ(m_logs.count(kInfo, "redis connect success"), 1);
    EXPECT_EQ(m_logs.count(0, kDropAll), 0);  // the confirmation was not forwarded

    // Blanks, '%', UTF-8 and JSON escapes inside the request survive intact.
    const std::string request =
        "[ \"Stn 站%s.AI.1.T 1\",\n\t\"S01.AI.1.T101\" , \"Q\\\"x.DI.2.%d\" ]";
    redis.command({"PUBLISH", NOTICE_COLLECTION_TOPIC, request});
    ASSERT_TRUE(eventually([&] { return m_relay->bookedPointCount() == 3; }));
    EXPECT_TRUE(booked("analog", "Stn 站%s.AI.T 1", "null"));
    EXPECT_TRUE(booked("analog", "S01.AI.T101", "1号站 室内温度"));
    EXPECT_TRUE(booked("digital", "Q\"x.DI.%d", "null"));
    EXPECT_EQ(m_logs.count(kInfo, "订阅的点table:analog , tag : Stn 站%s.AI.T 1 , column : value "),
              1);

    // A request of several kilobytes arrives whole; each request replaces
    // the book.
    std::string big = "[";
    for (int i = 0; i < 400; ++i)
        big += (i == 0 ? "\"S" : ",\"S") + std::to_string(i) + ".AI.1.T" + std::to_string(i) + "\"";
    big += "]";
    redis.command({"PUBLISH", NOTICE_COLLECTION_TOPIC, big});
    ASSERT_TRUE(eventually([&] { return m_relay->bookedPointCount() == 400; }, 20s));
    EXPECT_TRUE(booked("analog", "S399.AI.T399", "null"));
    EXPECT_FALSE(booked("analog", "S01.AI.T101", "1号站 室内温度"));
    EXPECT_EQ(m_logs.count(0, kDropAll), 2);
}

TEST_F(ListenerTest, SendsAuthOnlyWhenAPasswordIsConfiguredAndServes) {
    struct Case {
        std::vector<std::string> serverArgs;
        bool needPasswd;
        std::string passwd;
    };
    const Case cases[] = {
        {{}, false, ""},                                  // no password: no AUTH, no error
        {{"--requirepass", "s3cret"}, true, " s3cret "},  // sent trimmed, as the probe did
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.needPasswd ? "password" : "no password");
        m_logs.clear();
        RedisServer redis(c.serverArgs);
        start({server(redis.port(), c.needPasswd, c.passwd)});
        ASSERT_TRUE(m_logs.waitFor(kInfo, kSubscribed, 5000));
        // Either answer to AUTH is logged: none means none was sent.
        EXPECT_EQ(m_logs.count(kInfo, "异步连接验证密码成功"), c.needPasswd ? 1 : 0);
        EXPECT_EQ(m_logs.countContaining(kError, "异步连接验证密码失败"), 0);
        EXPECT_EQ(m_logs.countContaining(kError, ""), 0);
        EXPECT_TRUE(
            served(redis, R"(["S01.AI.1.T101"])", "analog", "S01.AI.T101", "1号站 室内温度"));
        release();
    }
}

TEST_F(ListenerTest, ReconnectsAfterTheServerIsKilledAndRestarted) {
    RedisServer redis;
    start({server(redis.port())});
    ASSERT_TRUE(m_logs.waitFor(kInfo, kSubscribed, 5000));

    redis.kill();
    ASSERT_TRUE(m_logs.waitFor(kWarn, downLine(redis.port()), 5000));
    EXPECT_EQ(m_logs.countContaining(kWarn, "redis Disconnect Error: "), 1);
    // It keeps trying while the server is away.
    ASSERT_TRUE(m_logs.waitFor(kInfo, kProbeFailed, 5000));

    redis.start();
    ASSERT_TRUE(eventually([&] { return m_logs.count(kInfo, kSubscribed) == 2; }, 10s));
    EXPECT_EQ(m_logs.count(kInfo, upLine(redis.port())), 2);
    EXPECT_TRUE(served(redis, R"(["S01.DI.2.Q1"])", "digital", "S01.DI.Q1", "1号站 1#断路器合位"));
}

TEST_F(ListenerTest, FollowsTheMasterToTheNextServerAfterAFailover) {
    RedisServer a;
    RedisServer b({"--replicaof", "127.0.0.1", std::to_string(a.port())});
    start({server(a.port()), server(b.port())});
    ASSERT_TRUE(eventually([&] { return subscribers(a) == kOneSubscriber; }));

    // b becomes master, a its replica; the listener's connection to a is cut.
    ASSERT_EQ(b.command({"REPLICAOF", "NO", "ONE"}), "OK");
    ASSERT_EQ(a.command({"REPLICAOF", "127.0.0.1", std::to_string(b.port())}), "OK");
    a.command({"CLIENT", "KILL", "TYPE", "pubsub"});

    ASSERT_TRUE(eventually([&] { return subscribers(b) == kOneSubscriber; }, 10s));
    EXPECT_EQ(m_logs.count(kInfo, upLine(b.port())), 1);
    EXPECT_TRUE(served(b, R"(["S01.AI.1.T101"])", "analog", "S01.AI.T101", "1号站 室内温度"));
}

// Accepts one connection on a loopback port, closes the listening socket at
// once (so the next connect to the port is refused), answers the master
// probe's test write with +OK and waits until the probe hangs up.
class OneShotMaster {
  public:
    OneShotMaster() : m_port(freeLoopbackPort()) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(m_port));
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(m_fd, 4) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        m_thread = std::thread([this] { serve(); });
    }
    ~OneShotMaster() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    bool listening() const { return m_thread.joinable(); }
    int port() const { return m_port; }
    bool answered() const { return m_answered; }

  private:
    bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!m_stop) {
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    void serve() {
        if (!readable(m_fd)) return;
        const int conn = ::accept(m_fd, nullptr, nullptr);
        ::close(m_fd);
        m_fd = -1;
        if (conn < 0) return;
        std::string request;
        char buf[256];
        while (request.find("\r\n$1\r\n3\r\n") == std::string::npos && readable(conn)) {
            const ssize_t n = ::read(conn, buf, sizeof(buf));
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        if (request.find("test:key") != std::string::npos && ::write(conn, "+OK\r\n", 5) == 5) {
            m_answered = true;
        }
        while (readable(conn) && ::read(conn, buf, sizeof(buf)) > 0) {
        }
        ::close(conn);
    }

    int m_port;
    int m_fd = -1;  // listening socket; the server thread's after construction
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_answered{false};
    std::thread m_thread;
};

TEST_F(ListenerTest, AFailedConnectLeavesItNotConnectedSoItTriesAgain) {
    OneShotMaster fake;
    ASSERT_TRUE(fake.listening());
    start({server(fake.port())});
    // The probe succeeded, the asynchronous connect was refused.
    ASSERT_TRUE(m_logs.waitFor(kWarn, "redis connect failed .Error: Connection refused", 5000));
    EXPECT_TRUE(fake.answered());
    EXPECT_EQ(m_logs.count(kWarn, downLine(fake.port())), 1);
    EXPECT_EQ(m_logs.countContaining(kWarn, "redis Disconnect"), 0);
    // Not connected: the next run probes again.
    ASSERT_TRUE(m_logs.waitFor(kInfo, kProbeFailed, 5000));

    RedisServer redis({}, fake.port());
    ASSERT_TRUE(m_logs.waitFor(kInfo, kSubscribed, 10000));
    EXPECT_TRUE(served(redis, R"(["S01.AI.1.T101"])", "analog", "S01.AI.T101", "1号站 室内温度"));
}

TEST_F(ListenerTest, PacesAttemptsAgainstAServerThatRefusesTheSubscription) {
    RedisServer redis;
    ASSERT_EQ(redis.command({"ACL", "SETUSER", "default", "-subscribe"}), "OK");
    const std::string refused =
        "redis Disconnect Error: NOPERM this user has no permissions to run the 'subscribe' "
        "command";
    start({server(redis.port())});
    ASSERT_TRUE(m_logs.waitFor(kWarn, refused, 5000));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return m_logs.count(kWarn, refused) >= 3; }, 10s));
    // Each round probes successfully and is refused at once: only the
    // pacing keeps the rounds a second apart.
    EXPECT_GE(elapsedMs(first), 1500);

    ASSERT_EQ(redis.command({"ACL", "SETUSER", "default", "+subscribe"}), "OK");
    ASSERT_TRUE(m_logs.waitFor(kInfo, kSubscribed, 10000));
    EXPECT_TRUE(served(redis, R"(["S01.AI.1.T101"])", "analog", "S01.AI.T101", "1号站 室内温度"));
}

TEST_F(ListenerTest, ManyReconnectsLeaveNoDescriptorsBehind) {
    RedisServer redis;
    start({server(redis.port())});
    ASSERT_TRUE(m_logs.waitFor(kInfo, kSubscribed, 5000));
    ASSERT_TRUE(eventually([&] { return subscribers(redis) == kOneSubscriber; }));
    const int before = openDescriptors();

    constexpr int kRounds = 5;
    for (int i = 1; i <= kRounds; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(redis.command({"CLIENT", "KILL", "TYPE", "pubsub"}), "1");
        ASSERT_TRUE(eventually([&] { return m_logs.count(kInfo, kSubscribed) == i + 1; }, 10s));
        ASSERT_TRUE(eventually([&] { return subscribers(redis) == kOneSubscriber; }));
    }
    EXPECT_EQ(m_logs.count(kWarn, downLine(redis.port())), kRounds);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(served(redis, R"(["S01.AI.1.T101"])", "analog", "S01.AI.T101", "1号站 室内温度"));
}

TEST_F(ListenerTest, QuitReturnsPromptlyInEveryState) {
    RedisServer redis;
    const int nobody = freeLoopbackPort();
    struct Case {
        const char* state;
        int port;
        std::string reached;  // log line that shows the state is reached
    };
    const Case cases[] = {
        {"connected, slice running", redis.port(), kSubscribed},
        {"retrying an unreachable server", nobody, kProbeFailed},
        {"first attempt in progress", redis.port(), kAttempt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        m_logs.clear();
        start({server(c.port)});
        ASSERT_TRUE(m_logs.waitFor(0, c.reached, 5000));
        const long long quitMs = release();
        EXPECT_LE(quitMs, 1500);
        EXPECT_EQ(m_logs.count(kInfo, "异步接收订阅线程开始析构"), 1);
        EXPECT_EQ(m_logs.count(kInfo, "异步接收订阅线程退出"), 1);
        // A connection the destructor drops leaves the server; its
        // notification reaches no listener and only logs.
        EXPECT_TRUE(
            eventually([&] { return subscribers(redis) == NOTICE_COLLECTION_TOPIC + "\n0"; }));
        EXPECT_EQ(m_logs.countContaining(kWarn, "已经断开"), 0);
        if (c.reached == kSubscribed) {
            EXPECT_EQ(m_logs.count(kWarn, "redis Disconnected "), 1);
        }
    }
}

// ---- subCallback's reply filter, with replies parsed from RESP text ----

struct ReplyFree {
    void operator()(redisReply* r) const {
        if (r != nullptr) freeReplyObject(r);
    }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

ReplyPtr parse(const std::string& resp) {
    redisReader* reader = redisReaderCreate();
    redisReaderFeed(reader, resp.data(), resp.size());
    void* reply = nullptr;
    const int rc = redisReaderGetReply(reader, &reply);
    redisReaderFree(reader);
    return ReplyPtr(rc == REDIS_OK ? static_cast<redisReply*>(reply) : nullptr);
}

std::string bulk(const std::string& s) {
    return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

TEST_F(ListenerTest, SubCallbackForwardsOnlyMessagesOnTheRequestChannel) {
    m_listener = std::make_shared<CAsyncRcvSubThread>(std::vector<redisSrvInfo>{});
    m_relay = std::make_shared<CRcvRDWrtRdsThread>(std::vector<redisSrvInfo>{});
    auto& relay = CRelativeCallback::get_mutable_instance();
    ASSERT_EQ(relay.registerThreads(m_listener, m_relay), 0);
    m_relay->dealJsonAddSub(R"(["S01.AI.1.T101"])");
    ASSERT_TRUE(booked("analog", "S01.AI.T101", "1号站 室内温度"));

    const std::string ch = NOTICE_COLLECTION_TOPIC;
    const std::string other = R"(["S01.DI.2.Q1"])";
    char sub[] = "sub";
    struct Case {
        const char* what;
        std::string resp;        // "" = null reply
        std::string infoLogged;  // "" = nothing expected
    };
    const Case ignored[] = {
        {"null reply", "", ""},
        {"status reply", "+OK\r\n", ""},
        {"pattern message (4 elements)",
         "*4\r\n" + bulk("pmessage") + bulk("notice:*") + bulk(ch) + bulk(other), ""},
        {"2 elements", "*2\r\n" + bulk("message") + bulk(ch), ""},
        {"subscribe confirmation", "*3\r\n" + bulk("subscribe") + bulk(ch) + ":1\r\n",
         "sub channel " + ch + " successed ,order number 1"},
        {"unsubscribe confirmation", "*3\r\n" + bulk("unsubscribe") + bulk(ch) + ":0\r\n", ""},
        {"message without text", "*3\r\n" + bulk("message") + bulk(ch) + ":7\r\n", ""},
        {"channel not text", "*3\r\n" + bulk("message") + ":1\r\n" + bulk(other), ""},
        {"other channel", "*3\r\n" + bulk("message") + bulk("other:topic") + bulk(other),
         "Received[sub] unknow channel other:topic message"},
    };
    for (const Case& c : ignored) {
        SCOPED_TRACE(c.what);
        m_logs.clear();
        ReplyPtr reply = c.resp.empty() ? nullptr : parse(c.resp);
        ASSERT_TRUE(c.resp.empty() || reply) << "bad RESP in the test";
        vyx_service::subCallback(nullptr, reply.get(), sub);
        EXPECT_EQ(m_logs.count(0, kDropAll), 0);
        EXPECT_EQ(m_relay->bookedPointCount(), 1u);
        EXPECT_TRUE(booked("analog", "S01.AI.T101", "1号站 室内温度"));
        if (!c.infoLogged.empty()) {
            EXPECT_EQ(m_logs.count(kInfo, c.infoLogged), 1);
        } else {
            EXPECT_TRUE(m_logs.texts().empty());
        }
    }

    // The same request as a message on the request channel is forwarded.
    ReplyPtr message = parse("*3\r\n" + bulk("message") + bulk(ch) + bulk(other));
    vyx_service::subCallback(nullptr, message.get(), sub);
    EXPECT_EQ(m_relay->bookedPointCount(), 1u);
    EXPECT_TRUE(booked("digital", "S01.DI.Q1", "1号站 1#断路器合位"));
}

TEST_F(ListenerTest, RegistrationNeedsBothThreads) {
    auto& relay = CRelativeCallback::get_mutable_instance();
    m_listener = std::make_shared<CAsyncRcvSubThread>(std::vector<redisSrvInfo>{});
    m_relay = std::make_shared<CRcvRDWrtRdsThread>(std::vector<redisSrvInfo>{});
    EXPECT_EQ(relay.registerThreads(nullptr, m_relay), 1);
    EXPECT_EQ(relay.registerThreads(m_listener, nullptr), 1);
    relay.dealSubscribeMsg(R"(["S01.AI.1.T101"])");  // nothing registered: dropped
    EXPECT_EQ(m_relay->bookedPointCount(), 0u);
    EXPECT_EQ(m_relay.use_count(), 1);

    ASSERT_EQ(relay.registerThreads(m_listener, m_relay), 0);
    EXPECT_EQ(relay.registerThreads(nullptr, nullptr), 1);  // keeps the earlier pair
    relay.dealSubscribeMsg(R"(["S01.AI.1.T101"])");
    EXPECT_EQ(m_relay->bookedPointCount(), 1u);

    relay.releaseThreads();
    EXPECT_EQ(m_listener.use_count(), 1);
    EXPECT_EQ(m_relay.use_count(), 1);
    relay.releaseThreads();  // harmless twice
}

}  // namespace
