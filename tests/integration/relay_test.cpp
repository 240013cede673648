// The real-time relay against a real redis-server, fed by the local
// data-change service and message bus.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/CDpcdaForApp.h"
#include "platform/MsgBus.h"
#include "platform/PlatformLog.h"
#include "platform/idl/RealTimeData.pb.h"
#include "platform/local/DataChangeService.h"
#include "platform/local/RealTimeDb.h"
#include "realtime/CRcvRDWrtRdsThread.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PlatformConfig.h"
#include "tests/support/RedisServer.h"

namespace {

qorvane_test::PlatformConfig g_config;

using qorvane_test::eventually;
using qorvane_test::LogCapture;
using vyx_platform::LOG_LEVEL_ERROR;
using vyx_platform::LOG_LEVEL_INFO;
using vyx_platform::LOG_LEVEL_WARN;
using vyx_platform::local::isPointSubscribed;
using vyx_platform::local::RealTimeDb;
using vyx_platform::local::subscribedPointCount;
using vyx_service::CRcvRDWrtRdsThread;

// The members of one value JSON that a test looks at.
struct Value {
    bool present = false;
    std::string tagName, value, desc;
    int type = -1, precision = -1;
    unsigned worth = 0;
    long long timestamp = 0;
};

const char* const kConnected = "-----------接收实时数据写入redis线程连接redis成功-----------------";

class Relay : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(vyx_net::initMsgBus("qorvane", "qorvane -a relay_test", true));
        ASSERT_TRUE(vyx_service::CDpcdaForApp::initGlobalThread(false));
    }
    static void TearDownTestSuite() {
        vyx_service::CDpcdaForApp::releaseGlobalThread();
        vyx_net::releaseMsgBus();
    }

    void SetUp() override {
        vyx_service::redisSrvInfo server;
        server.ip = "127.0.0.1";
        server.port = m_redis.port();
        m_relay =
            std::make_unique<CRcvRDWrtRdsThread>(std::vector<vyx_service::redisSrvInfo>{server});
        ASSERT_EQ(m_relay->initialize(), 0);
    }
    void TearDown() override { m_relay.reset(); }

    // Runs the relay, waits until it is connected to Redis (so that no
    // renewal of subscriptions is still to come), then makes it master.
    void startMaster() {
        LogCapture logs;
        m_relay->resume();
        ASSERT_TRUE(logs.waitFor(LOG_LEVEL_INFO, kConnected, 10000));
        m_relay->beforeMaster();
    }

    Value get(const std::string& key) {
        Value v;
        const std::string text = m_redis.command({"GET", key});
        rapidjson::Document doc;
        if (text == "(nil)" || doc.Parse(text.c_str()).HasParseError() || !doc.IsObject()) return v;
        v.present = true;
        v.tagName = doc["tagName"].GetString();
        v.type = doc["type"].GetInt();
        v.precision = doc["precision"].GetInt();
        v.value = doc["value"].GetString();
        v.timestamp = doc["timestamp"].GetInt64();
        v.worth = doc["worth"].GetUint();
        v.desc = doc["desc"].GetString();
        return v;
    }
    bool valueIs(const std::string& key, const std::string& value) {
        return get(key).value == value;
    }

    // Starts MONITOR and returns once it sees commands.
    std::unique_ptr<qorvane_test::RedisStream> startMonitor() {
        auto stream = std::make_unique<qorvane_test::RedisStream>(
            m_redis.port(), std::vector<std::string>{"MONITOR"});
        const bool ready = stream->waitUntil(
            [&] {
                m_redis.command({"ECHO", "monitor-ready"});
                for (auto& c : stream->commands()) {
                    if (!c.args.empty() && c.args[0] == "ECHO") return true;
                }
                return false;
            },
            std::chrono::seconds(5));
        EXPECT_TRUE(ready);
        return stream;
    }

    // The values MONITOR saw set into `key`, in order.
    static std::vector<std::string> valuesSet(qorvane_test::RedisStream& monitor,
                                              const std::string& key) {
        std::vector<std::string> values;
        for (auto& c : monitor.commands()) {
            if (c.args.size() < 3 || c.args[0] != "SET" || c.args[1] != key) continue;
            rapidjson::Document doc;
            doc.Parse(c.args[2].c_str());
            values.push_back(doc["value"].GetString());
        }
        return values;
    }

    // Puts a package of one analog value on the data-change channel.
    static void sendAnalog(const char* tag, int value) {
        vyx_idlfile::SRealTimeDataPkg pkg;
        auto* r = pkg.add_stairtd();
        r->set_strtablename("analog");
        r->set_strtagname(tag);
        r->set_fvalue(static_cast<float>(value));
        ASSERT_TRUE(vyx_net::CMbCommunicator::sendMsg(20, 6, pkg.SerializeAsString()));
    }

    void set(const char* table, const char* tag, double value, uint32_t status = 0) {
        ASSERT_EQ(RealTimeDb::instance().setPoint(table, tag, value, status), "");
    }

    qorvane_test::RedisServer m_redis;
    std::unique_ptr<CRcvRDWrtRdsThread> m_relay;
};

TEST_F(Relay, RequestBooksPointsWithDescriptionsAndWritesTheirValues) {
    set("analog", "S01.AI.T101", 21.5, 0);
    startMaster();
    qorvane_test::RedisStream notices(m_redis.port(), {"SUBSCRIBE", "notice:web:topic"});
    m_relay->dealJsonAddSub(
        R"(["S01.AI.1.T101","S01.AI.1.P102","S01.AI.1.L104","S99.AI.1.X1","S01.AI.1.x' OR '1'='1"])");

    std::string desc;
    ASSERT_TRUE(m_relay->lookupBookedPoint("analog", "S01.AI.T101", desc));
    EXPECT_EQ(desc, "1号站 室内温度");
    ASSERT_TRUE(m_relay->lookupBookedPoint("analog", "S01.AI.L104", desc));
    EXPECT_EQ(desc, "");  // the row exists, its description is NULL
    ASSERT_TRUE(m_relay->lookupBookedPoint("analog", "S99.AI.X1", desc));
    EXPECT_EQ(desc, "null");  // no row
    ASSERT_TRUE(m_relay->lookupBookedPoint("analog", "S01.AI.x' OR '1'='1", desc));
    EXPECT_EQ(desc, "null");  // SQL text matched nothing
    EXPECT_EQ(m_relay->bookedPointCount(), 5u);

    // The initial images reach Redis.
    ASSERT_TRUE(
        eventually([&] { return get("S01.AI.1.T101").present && get("S01.AI.1.P102").present; }));
    Value t101 = get("S01.AI.1.T101");
    EXPECT_EQ(t101.tagName, "S01.AI.1.T101");
    EXPECT_EQ(t101.type, 1);
    EXPECT_EQ(t101.precision, 3);
    EXPECT_EQ(t101.value, "21.500000");
    EXPECT_EQ(t101.worth, 0u);
    EXPECT_EQ(t101.desc, "1号站 室内温度");
    EXPECT_EQ(get("S01.AI.1.P102").desc, "Pump \"P-1\" load 50% (it's  ok)");

    // A change: new value, translated status, and a notice with the key.
    set("analog", "S01.AI.T101", -0.25, 1u << 3);
    ASSERT_TRUE(eventually([&] { return valueIs("S01.AI.1.T101", "-0.250000"); }));
    EXPECT_EQ(get("S01.AI.1.T101").worth, 0x4u);
    ASSERT_TRUE(notices.waitUntil(
        [&] {
            auto m = notices.messages("notice:web:topic");
            return std::count(m.begin(), m.end(), "S01.AI.1.T101") >= 2;
        },
        std::chrono::seconds(5)));
}

TEST_F(Relay, PackageOfFiveWithTwoUnbookedIsOneTransactionOfEightCommands) {
    startMaster();
    m_relay->dealJsonAddSub(R"(["S01.AI.1.T101","S01.DI.2.Q1","S01.MI.3.M301"])");
    ASSERT_TRUE(eventually([&] {
        return get("S01.AI.1.T101").present && get("S01.DI.2.Q1").present &&
               get("S01.MI.3.M301").present;
    }));

    auto monitor = startMonitor();
    vyx_idlfile::SRealTimeDataPkg pkg;
    auto* ai = pkg.add_stairtd();
    ai->set_strtablename("analog");
    ai->set_strtagname("S01.AI.T101");
    ai->set_fvalue(1e10f);
    ai->set_ustatus(1u << 1);
    auto* unbooked = pkg.add_stairtd();
    unbooked->set_strtablename("analog");
    unbooked->set_strtagname("S01.AI.P102");
    unbooked->set_fvalue(1.0f);
    auto* di = pkg.add_stdirtd();
    di->set_strtablename("digital");
    di->set_strtagname("S01.DI.Q1");
    di->set_nvalue(1);
    di->set_ustatus((1u << 12) | (1u << 15));
    auto* mi = pkg.add_stmirtd();
    mi->set_strtablename("mix");
    mi->set_strtagname("S01.MI.M301");
    mi->set_nvalue(-3);
    mi->set_ustatus(1u << 24);
    auto* pi = pkg.add_stpirtd();
    pi->set_strtablename("accuml");
    pi->set_strtagname("S01.PI.E401");
    pi->set_dvalue(2.0);
    ASSERT_TRUE(vyx_net::CMbCommunicator::sendMsg(20, 6, pkg.SerializeAsString()));

    auto relayed = [&] {
        std::vector<qorvane_test::MonitoredCommand> out;
        for (auto& c : monitor->commands()) {
            const std::string& verb = c.args.empty() ? "" : c.args[0];
            if (verb == "MULTI" || verb == "SET" || verb == "PUBLISH" || verb == "EXEC")
                out.push_back(c);
        }
        return out;
    };
    ASSERT_TRUE(monitor->waitUntil(
        [&] {
            auto c = relayed();
            return !c.empty() && c.back().args[0] == "EXEC";
        },
        std::chrono::seconds(5)));
    const auto cmds = relayed();
    ASSERT_EQ(cmds.size(), 8u);
    const std::vector<std::string> keys = {"S01.AI.1.T101", "S01.DI.2.Q1", "S01.MI.3.M301"};
    EXPECT_EQ(cmds[0].args, std::vector<std::string>{"MULTI"});
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto& setCmd = cmds[1 + 2 * i];
        const auto& pubCmd = cmds[2 + 2 * i];
        ASSERT_EQ(setCmd.args.size(), 3u);
        EXPECT_EQ(setCmd.args[0], "SET");
        EXPECT_EQ(setCmd.args[1], keys[i]);
        EXPECT_EQ(pubCmd.args, (std::vector<std::string>{"PUBLISH", "notice:web:topic", keys[i]}));
        EXPECT_EQ(setCmd.client, cmds[0].client);  // one connection, one transaction
    }
    EXPECT_EQ(cmds[7].args, std::vector<std::string>{"EXEC"});

    Value t101 = get("S01.AI.1.T101");
    EXPECT_EQ(t101.value, "10000000000.000000");
    EXPECT_EQ(t101.worth, 0x1u);
    Value q1 = get("S01.DI.2.Q1");
    EXPECT_EQ(q1.value, "1");
    EXPECT_EQ(q1.type, 2);
    EXPECT_EQ(q1.worth, 0x80000u);
    Value m301 = get("S01.MI.3.M301");
    EXPECT_EQ(m301.value, "-3");
    EXPECT_EQ(m301.type, 3);
    EXPECT_EQ(m301.worth, 0u);
    EXPECT_FALSE(get("S01.AI.1.P102").present);
    EXPECT_FALSE(get("S01.PI.0.E401").present);
}

// Packages waiting on the bus together: the relay writes each point's
// newest waiting value, drops the older ones of earlier packages (also
// several of one package), keeps the order per point and every value of the
// newest package that has the point, and writes each package that still has
// values as one transaction.
TEST_F(Relay, WaitingPackagesAreCoalescedPerPointInOrder) {
    startMaster();
    m_relay->dealJsonAddSub(R"(["S01.AI.1.T101","S01.AI.1.P102","S01.AI.1.U105","S01.DI.2.Q1"])");
    ASSERT_TRUE(eventually([&] {
        return get("S01.AI.1.T101").present && get("S01.AI.1.P102").present &&
               get("S01.AI.1.U105").present && get("S01.DI.2.Q1").present;
    }));
    auto monitor = startMonitor();
    m_relay->suspend();  // the packages below wait on the bus together
    // (point, value) per package: T101 twice in the first, U105 twice in the
    // fourth and last package that has it, Q1 only in the first.
    const std::vector<std::vector<std::pair<const char*, int>>> packages = {
        {{"S01.AI.T101", 1}, {"S01.AI.P102", 1}, {"S01.AI.T101", 2}, {"S01.DI.Q1", 7}},
        {{"S01.AI.P102", 2}, {"S01.AI.U105", 1}},
        {{"S01.AI.T101", 3}},
        {{"S01.AI.U105", 2}, {"S01.AI.U105", 3}},
        {{"S01.AI.P102", 3}},
    };
    for (const auto& values : packages) {
        vyx_idlfile::SRealTimeDataPkg pkg;
        for (const auto& [tag, value] : values) {
            if (std::string(tag) == "S01.DI.Q1") {
                auto* r = pkg.add_stdirtd();
                r->set_strtablename("digital");
                r->set_strtagname(tag);
                r->set_nvalue(value);
            } else {
                auto* r = pkg.add_stairtd();
                r->set_strtablename("analog");
                r->set_strtagname(tag);
                r->set_fvalue(static_cast<float>(value));
            }
        }
        ASSERT_TRUE(vyx_net::CMbCommunicator::sendMsg(20, 6, pkg.SerializeAsString()));
    }
    m_relay->resume();
    ASSERT_TRUE(eventually([&] {
        return valueIs("S01.AI.1.T101", "3.000000") && valueIs("S01.AI.1.P102", "3.000000") &&
               valueIs("S01.AI.1.U105", "3.000000");
    }));
    ASSERT_TRUE(monitor->waitUntil(
        [&] {
            int execs = 0;
            for (auto& c : monitor->commands())
                execs += !c.args.empty() && c.args[0] == "EXEC";
            return execs >= 4;
        },
        std::chrono::seconds(5)));
    // Transactions as (key, value) lists, in the order they were sent.
    std::vector<std::vector<std::string>> txns;
    for (auto& c : monitor->commands()) {
        if (c.args.empty()) continue;
        if (c.args[0] == "MULTI") txns.emplace_back();
        if (c.args[0] == "SET" && !txns.empty()) {
            rapidjson::Document doc;
            doc.Parse(c.args[2].c_str());
            txns.back().push_back(c.args[1] + "=" + doc["value"].GetString());
        }
    }
    EXPECT_EQ(txns, (std::vector<std::vector<std::string>>{
                        {"S01.DI.2.Q1=7"},  // the first package keeps only Q1
                        {"S01.AI.1.T101=3.000000"},
                        {"S01.AI.1.U105=2.000000", "S01.AI.1.U105=3.000000"},
                        {"S01.AI.1.P102=3.000000"},
                    }));
}

// A pass that ends on its time budget leaves the rest of its round
// waiting. The next pass writes that round before it takes the packages
// that came meanwhile: taken first, they would supersede the waiting values
// and push them back again, for as long as the relay stays behind.
TEST_F(Relay, AnUnfinishedRoundIsWrittenBeforeLaterPackagesAreTaken) {
    // Passes are run from here: the relay's own thread never starts.
    m_relay->beforeMaster();
    m_relay->dealJsonAddSub(R"(["S01.AI.1.T101","S01.AI.1.P102","S01.AI.1.U105"])");
    ASSERT_TRUE(eventually([&] {
        m_relay->execute();
        return get("S01.AI.1.T101").present && get("S01.AI.1.P102").present &&
               get("S01.AI.1.U105").present;
    }));
    auto monitor = startMonitor();
    sendAnalog("S01.AI.T101", 1);
    sendAnalog("S01.AI.P102", 1);
    sendAnalog("S01.AI.U105", 1);
    // The server holds the writes back for longer than a pass may take: the
    // pass ends after the second package, the third one waiting.
    ASSERT_EQ(m_redis.command({"CLIENT", "PAUSE", "300", "WRITE"}), "OK");
    m_relay->execute();
    sendAnalog("S01.AI.U105", 2);
    ASSERT_TRUE(eventually([&] {
        m_relay->execute();
        return valueIs("S01.AI.1.U105", "2.000000");
    }));
    const std::vector<std::string> written = valuesSet(*monitor, "S01.AI.1.U105");
    // (An initial value of the subscription may come first.)
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(written.end() - 2, written.end()),
              (std::vector<std::string>{"1.000000", "2.000000"}));
}

// A newly booked point's first value is written where its package stands,
// even when later packages of the same round bring newer values: dropped
// for them, it would wait for every later change of the point and, under
// steady traffic, keep a booked point out of Redis. Once a value of the
// point is written, newer ones supersede older ones again.
TEST_F(Relay, ANewPointsFirstValueIsNotSupersededByLaterPackages) {
    set("analog", "S01.AI.T101", 5);
    // Passes are run from here: the relay's own thread never starts. The
    // first one connects (and drops what the bus holds by then).
    m_relay->beforeMaster();
    m_relay->execute();
    // A second endpoint of the data-change channel sees the subscription's
    // package reach the bus.
    vyx_net::CMbCommunicator tap(nullptr, nullptr);
    ASSERT_TRUE(tap.addSub(0, 20));
    m_relay->dealJsonAddSub(R"(["S01.AI.1.T101"])");
    vyx_net::CMbMessage initial;
    ASSERT_TRUE(tap.recvMsg(initial, 5000));
    auto monitor = startMonitor();
    sendAnalog("S01.AI.T101", 1);
    sendAnalog("S01.AI.T101", 2);
    ASSERT_TRUE(eventually([&] {
        m_relay->execute();
        return valueIs("S01.AI.1.T101", "2.000000");
    }));
    EXPECT_EQ(valuesSet(*monitor, "S01.AI.1.T101"),
              (std::vector<std::string>{"5.000000", "2.000000"}));
}

// A request is kept in Redis after the values of the round it finds
// waiting: a pass that ends with that round unfinished leaves the request
// (megabytes, for a large book) to the pass that finishes it, so that it
// does not hold back the first values of the new book.
TEST_F(Relay, AKeptRequestWaitsForTheRoundLeftUnfinished) {
    const std::string key = "qorvane:test:kept";
    m_relay->setRequestKey(key);
    m_relay->beforeMaster();
    const std::string first = R"(["S01.AI.1.T101"])";
    m_relay->dealJsonAddSub(first);
    ASSERT_TRUE(eventually([&] {
        m_relay->execute();
        return get("S01.AI.1.T101").present && m_redis.command({"GET", key}) == first;
    }));
    const std::string second = R"(["S01.AI.1.T101","S01.AI.1.P102","S01.AI.1.U105"])";
    m_relay->dealJsonAddSub(second);
    // The new book's initial values are on the bus before the packages below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto monitor = startMonitor();
    for (const char* tag : {"S01.AI.T101", "S01.AI.P102", "S01.AI.U105"})
        sendAnalog(tag, 7);
    // The pass ends on its budget with the last package still waiting.
    ASSERT_EQ(m_redis.command({"CLIENT", "PAUSE", "300", "WRITE"}), "OK");
    m_relay->execute();
    EXPECT_EQ(m_redis.command({"GET", key}), first);
    ASSERT_TRUE(eventually([&] {
        m_relay->execute();
        return valueIs("S01.AI.1.U105", "7.000000") && m_redis.command({"GET", key}) == second;
    }));
    long valueAt = -1;
    long keptAt = -1;
    const auto commands = monitor->commands();
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto& args = commands[i].args;
        if (args.size() < 3 || args[0] != "SET") continue;
        if (args[1] == "S01.AI.1.U105") valueAt = static_cast<long>(i);
        if (args[1] == key && args[2] == second) keptAt = static_cast<long>(i);
    }
    ASSERT_GE(valueAt, 0);
    EXPECT_GT(keptAt, valueAt);
}

// Many points of a table take their descriptions from one query over the
// table: the same descriptions as one query per point, "null" for a point
// without a row, "" for an empty or NULL one, duplicates booked once.
TEST_F(Relay, ManyPointsGetTheSameDescriptionsAsOneByOne) {
    std::vector<std::string> tags = RealTimeDb::instance().tagsOf(1);  // analog
    ASSERT_GE(tags.size(), 40u);
    tags.push_back("S01.AI.NOPE");  // no row
    auto address = [](const std::string& tag) {
        const size_t second = tag.find('.', tag.find('.') + 1);
        return tag.substr(0, second) + ".1" + tag.substr(second);
    };
    std::string request = "[\"" + address(tags[0]) + "\"";  // a duplicate
    for (const std::string& tag : tags)
        request += ",\"" + address(tag) + "\"";
    request += "]";
    m_relay->dealJsonAddSub(request);
    EXPECT_EQ(m_relay->bookedPointCount(), tags.size());
    std::vector<std::string> batched;
    for (const std::string& tag : tags) {
        std::string desc = "(not booked)";
        EXPECT_TRUE(m_relay->lookupBookedPoint("analog", tag, desc)) << tag;
        batched.push_back(desc);
    }
    for (size_t i = 0; i < tags.size(); ++i) {
        m_relay->dealJsonAddSub("[\"" + address(tags[i]) + "\"]");
        std::string desc;
        ASSERT_TRUE(m_relay->lookupBookedPoint("analog", tags[i], desc));
        EXPECT_EQ(batched[i], desc) << tags[i];
    }
    std::string desc;
    ASSERT_TRUE(m_relay->lookupBookedPoint("analog", "S01.AI.NOPE", desc));
    EXPECT_EQ(desc, "null");
    m_relay->dealJsonAddSub(R"(["S01.AI.1.L104","S01.AI.1.P102"])");
    ASSERT_TRUE(m_relay->lookupBookedPoint("analog", "S01.AI.L104", desc));
    EXPECT_EQ(desc, "");  // NULL in the table
    const auto it = std::find(tags.begin(), tags.end(), "S01.AI.P102");
    ASSERT_NE(it, tags.end());
    EXPECT_EQ(batched[static_cast<size_t>(it - tags.begin())], R"(Pump "P-1" load 50% (it's  ok))");
}

TEST_F(Relay, BadPackagesWriteNothing) {
    startMaster();
    m_relay->dealJsonAddSub(R"(["S01.AI.1.T101"])");
    ASSERT_TRUE(eventually([&] { return get("S01.AI.1.T101").present; }));
    LogCapture logs;
    auto monitor = startMonitor();

    ASSERT_TRUE(vyx_net::CMbCommunicator::sendMsg(20, 6, std::string("\xff\xff\xff\xff", 4)));
    ASSERT_TRUE(vyx_net::CMbCommunicator::sendMsg(20, 7, "whatever"));
    vyx_idlfile::SRealTimeDataPkg unbookedOnly;
    auto* r = unbookedOnly.add_stdirtd();
    r->set_strtablename("digital");
    r->set_strtagname("S05.DI.Q2");
    ASSERT_TRUE(vyx_net::CMbCommunicator::sendMsg(20, 6, unbookedOnly.SerializeAsString()));
    // A last good package shows when the three before it were handled.
    vyx_idlfile::SRealTimeDataPkg good;
    auto* g = good.add_stairtd();
    g->set_strtablename("analog");
    g->set_strtagname("S01.AI.T101");
    g->set_fvalue(5.5f);
    ASSERT_TRUE(vyx_net::CMbCommunicator::sendMsg(20, 6, good.SerializeAsString()));
    ASSERT_TRUE(eventually([&] { return valueIs("S01.AI.1.T101", "5.500000"); }));

    EXPECT_EQ(logs.count(LOG_LEVEL_WARN, "解析实时变化数据包失败"), 1);
    EXPECT_EQ(logs.count(LOG_LEVEL_INFO, "接收到未知消息类型,通道：20，类型:7"), 1);
    EXPECT_EQ(logs.count(LOG_LEVEL_INFO, "实时数据写入到redis的数量:0"), 2);
    EXPECT_EQ(logs.count(LOG_LEVEL_WARN, "geneAiKVredis的数量:0"), 1);  // the digital-only package
    auto count = [&](const std::string& verb) {
        int n = 0;
        for (auto& c : monitor->commands())
            n += (!c.args.empty() && c.args[0] == verb);
        return n;
    };
    ASSERT_TRUE(monitor->waitUntil([&] { return count("EXEC") == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(count("MULTI"), 1);  // only the good package
    EXPECT_EQ(count("SET"), 1);
}

TEST_F(Relay, SlaveBooksButSubscribesNothingUntilBeforeMaster) {
    m_relay->dealJsonAddSub(R"(["S02.AI.1.T101","S02.AI.1.P102","S02.DI.2.Q1","S02.AI.1.T101"])");
    EXPECT_EQ(m_relay->bookedPointCount(), 3u);  // the repeated point is booked once
    EXPECT_EQ(subscribedPointCount(), 0u);

    LogCapture logs;
    m_relay->beforeMaster();
    EXPECT_EQ(subscribedPointCount(), 3u);
    EXPECT_TRUE(isPointSubscribed("analog", "S02.AI.P102"));
    EXPECT_EQ(logs.count(LOG_LEVEL_INFO, "订阅[analog]全变化数据:2"), 1);
    EXPECT_EQ(logs.count(LOG_LEVEL_INFO, "订阅[digital]全变化数据:1"), 1);
    EXPECT_EQ(logs.count(LOG_LEVEL_INFO, "订阅通道:20成功"), 1);
    m_relay->resume();
    ASSERT_TRUE(eventually([&] {
        return get("S02.AI.1.T101").present && get("S02.AI.1.P102").present &&
               get("S02.DI.2.Q1").present;
    }));

    // Back to slave: the platform subscriptions go, the book stays.
    m_relay->beforeSlave();
    m_relay->suspend();
    EXPECT_EQ(subscribedPointCount(), 0u);
    EXPECT_EQ(m_relay->bookedPointCount(), 3u);
}

TEST_F(Relay, EachRequestReplacesTheBook) {
    startMaster();
    m_relay->dealJsonAddSub(R"(["S03.AI.1.T101","S03.DI.2.Q1"])");
    ASSERT_TRUE(
        eventually([&] { return get("S03.AI.1.T101").present && get("S03.DI.2.Q1").present; }));
    const std::string oldT101 = get("S03.AI.1.T101").value;

    m_relay->dealJsonAddSub(R"(["S03.DI.2.Q1"])");
    EXPECT_EQ(m_relay->bookedPointCount(), 1u);
    EXPECT_FALSE(isPointSubscribed("analog", "S03.AI.T101"));
    set("analog", "S03.AI.T101", 99.0);
    set("digital", "S03.DI.Q1", 7);  // written after the analog change would have been
    ASSERT_TRUE(eventually([&] { return valueIs("S03.DI.2.Q1", "7"); }));
    EXPECT_EQ(get("S03.AI.1.T101").value, oldT101);

    LogCapture logs;
    m_relay->dealJsonAddSub("[]");
    EXPECT_EQ(m_relay->bookedPointCount(), 0u);
    EXPECT_EQ(subscribedPointCount(), 0u);

    m_relay->dealJsonAddSub(R"(["S03.DI.2.Q1"])");
    EXPECT_EQ(subscribedPointCount(), 1u);
    for (const char* bad : {R"({"points":["S03.DI.2.Q1"]})", "not json", R"("S03.DI.2.Q1")"}) {
        m_relay->dealJsonAddSub(bad);
        EXPECT_EQ(m_relay->bookedPointCount(), 0u) << bad;
        EXPECT_EQ(subscribedPointCount(), 0u) << bad;
    }
    EXPECT_EQ(logs.count(LOG_LEVEL_ERROR, "解析订阅消息失败,原因：类型错误: 类型不是 Array"), 3);

    // Entries that are not strings or have the wrong shape are skipped.
    m_relay->dealJsonAddSub(R"([1,"S03.DI.2.Q1","S03.DI.9.Q1","S03.Q1",null])");
    EXPECT_EQ(m_relay->bookedPointCount(), 1u);
}

TEST_F(Relay, RedisOutageDrainsTheBusAndReconnectRestoresBookedValues) {
    startMaster();
    m_relay->dealJsonAddSub(R"(["S04.AI.1.T101","S04.DI.2.Q1"])");
    ASSERT_TRUE(
        eventually([&] { return get("S04.AI.1.T101").present && get("S04.DI.2.Q1").present; }));

    LogCapture logs;
    m_redis.stop();
    set("analog", "S04.AI.T101", 55.5);  // its write fails: the relay notices the outage
    ASSERT_TRUE(logs.waitFor(LOG_LEVEL_WARN,
                             "-----------------接收实时数据写入redis线程连接redis失败-------------",
                             10000));
    set("digital", "S04.DI.Q1", 1);
    set("analog", "S04.AI.T101", 66.5);
    ASSERT_TRUE(logs.waitFor(LOG_LEVEL_INFO, "丢弃掉redis连接前的消息", 10000));

    m_redis.start();  // empty: nothing was persisted
    ASSERT_TRUE(eventually(
        [&] { return valueIs("S04.AI.1.T101", "66.500000") && valueIs("S04.DI.2.Q1", "1"); },
        std::chrono::seconds(15)));
    EXPECT_EQ(logs.count(LOG_LEVEL_INFO, kConnected), 1);
    EXPECT_EQ(get("S04.AI.1.T101").desc, "4号站 1#温度 (℃)");
}

}  // namespace
