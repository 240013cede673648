// The local platform as a Sparkplug B host, end to end: Debian's mosquitto,
// edge nodes (Eclipse Tahu's JavaScript client and a raw libmosquitto
// publisher), the real qorvane binary and what a web client reads in Redis.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/sparkplug/SpbPayload.h"
#include "tests/sparkplug/SparkplugPeers.h"
#include "tests/support/E2eSupport.h"
#include "tests/support/HttpGet.h"
#include "tests/support/MetricsText.h"

using namespace qorvane_test;
using namespace vyx_platform::sparkplug;

namespace {

// Platform status bit 1 (communication lost) and bit 2 (questionable) as
// the web's `worth` shows them: analog points 0x1 and 0x2, digital 0x4 and 0x2.
constexpr long kAnalogInvalid = 0x1;
// The bits add up: a point both cut off and questionable reads worth 3, which the case "data
// before the birth" expects.
constexpr long kAnalogQuestionable = 0x2;
constexpr long kDigitalInvalid = 0x4;

// With map_by_name on, a metric named S01.AI.P102 feeds the point the web client reads as
// S01.AI.1.P102, so most tests need no mapping table. The 200 ms debounce and 3000 ms timeout keep
// rebirth requests and their alarms quick enough to wait for. `extra` goes in as raw XML just
// before the closing tag.
std::string spbSection(int port, const std::string& hostId, const std::string& extra = "") {
    return "<sparkplug><host>127.0.0.1</host><port>" + std::to_string(port) + "</port><host_id>" +
           hostId +
           "</host_id><groups>plant</groups><rebirth_debounce_ms>200</rebirth_debounce_ms>" +
           "<rebirth_timeout_ms>3000</rebirth_timeout_ms>" + "<map_by_name>true</map_by_name>" +
           extra + "</sparkplug>";
}

// The "worth" member of a value record, -1 when absent.
long pointWorth(const RedisServer& redis, const std::string& address) {
    // The record is fetched anew on each call, so the function can be polled while the service is
    // still writing.
    const std::string text = redis.command({"GET", address});
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    // The order matters: HasMember may be asked only of an object, and operator[] only for a
    // member that exists. The -1 matches no expected worth, so a poll in valueIs goes on instead
    // of failing at once.
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("worth") || !doc["worth"].IsUint())
        return -1;
    return static_cast<long>(doc["worth"].GetUint());
}

bool valueIs(const RedisServer& redis, const std::string& address, const std::string& value,
             long worth) {
    // Value and worth are compared in the same poll, so a right value with a stale worth does not
    // pass. One matching poll is enough: this shows that the state was reached, not that it lasts.
    return eventually(
        [&] { return pointValue(redis, address) == value && pointWorth(redis, address) == worth; },
        kE2eWait);
}

// A counter of the "sparkplug" member of "status"; -1 when absent.
long long spbStatus(const ServiceProcess& svc, const std::string& name) {
    // The counters come over the control channel, not from Redis, so a test can tell what the host
    // did from what reached the web client.
    const std::string reply = svc.ctl(R"({"cmd":"status"})");
    rapidjson::Document doc;
    doc.Parse(reply.c_str(), reply.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("sparkplug")) return -1;
    const rapidjson::Value& s = doc["sparkplug"];
    if (!s.IsObject() || !s.HasMember(name.c_str())) return -1;
    // Flags become 1 or 0, so that "connected" can be compared like a counter.
    if (s[name.c_str()].IsBool()) return s[name.c_str()].GetBool() ? 1 : 0;
    // A negative or fractional number also gives -1, since neither is a Uint64.
    return s[name.c_str()].IsUint64() ? static_cast<long long>(s[name.c_str()].GetUint64()) : -1;
}

// The service's metrics: "<metrics>" of qorvane.xml on a free loopback port.
std::string metricsSection(int port) {
    return "<metrics><listen>127.0.0.1:" + std::to_string(port) + "</listen></metrics>";
}

// A started service with the host connected, its metrics served and the web
// client's points booked.
struct hostRig {
    // Members are destroyed in reverse order: the service goes first, while the broker and the
    // Redis it is connected to still exist. Keep svc last.
    RedisServer redis;
    MosquittoBroker broker;
    std::string hostId;
    int metricsPort = freeLoopbackPort();
    // A pointer, because the configuration needs the ports of redis and broker and can be built
    // only in the constructor's body.
    std::unique_ptr<ServiceProcess> svc;

    // Returns only with a running service that is connected to the broker. The booking of the
    // addresses has been sent by then, but is not waited for; the tests wait for values instead.
    hostRig(const std::string& tag, const std::vector<std::string>& addresses) {
        ServiceConfig cfg;
        cfg.app = e2eApp("spb", tag);
        hostId = "qv-" + tag;
        cfg.redisPorts = {redis.port()};
        cfg.extraPlatformXml = spbSection(broker.port(), hostId);
        cfg.extraQorvaneXml = metricsSection(metricsPort);
        svc = std::make_unique<ServiceProcess>(cfg);
        // Exceptions stand in for ASSERT_TRUE, which returns from the function and so cannot be
        // used in a constructor. The test fails with this text.
        if (!svc->waitRunning()) throw std::runtime_error("service did not start");
        // Redis pub/sub keeps nothing for late subscribers. Without this wait the booking below
        // could be published to nobody, and no point would ever show up.
        if (!eventually([&] { return subscriberCount(redis, "notice:collection:topic") == 1; },
                        kE2eWait) ||
            !eventually([&] { return spbStatus(*svc, "connected") == 1; }, kE2eWait)) {
            throw std::runtime_error("service not ready");
        }
        // Builds a JSON array by hand: two addresses give ["S01.AI.1.T101","S01.DI.2.Q1"]. Nothing
        // is escaped, so an address must not contain quotes or backslashes.
        std::string request = "[";
        for (size_t i = 0; i < addresses.size(); ++i)
            request += (i == 0 ? "\"" : ",\"") + addresses[i] + "\"";
        redis.command({"PUBLISH", "notice:collection:topic", request + "]"});
    }

    // Fetches the text afresh each time; keep the result in a variable when several series must
    // come from the same moment.
    std::string scrape() const { return httpGet(metricsPort, "/metrics"); }
};

// Returns text instead of a bool so that a malformed payload, "?", differs from both "true" and
// "false" in an EXPECT_EQ.
std::string stateOnline(const std::string& payload, long long& ts) {
    rapidjson::Document doc;
    doc.Parse(payload.c_str(), payload.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("online") ||
        !doc["online"].IsBool() || !doc.HasMember("timestamp") || !doc["timestamp"].IsInt64())
        return "?";
    // ts is written only after every check has passed; on "?" the caller's value stays as it was.
    ts = doc["timestamp"].GetInt64();
    return doc["online"].GetBool() ? "true" : "false";
}

// Tahu's edge node births, sends alias-only data, dies by SIGKILL (the
// broker's will is its NDEATH), restarts, and rebirths when the host asks;
// the host's STATE is retained with one time stamp for birth and death.
TEST(SparkplugHost, TahuEdgeNodeFeedsRedis) {
    hostRig rig("tahu", {"S01.AI.1.T101", "S01.DI.2.Q1"});
    // The host's series are there before any edge node: connected, nothing
    // online, the counters at 0.
    const std::string before = rig.scrape();
    // An empty scrape would make each series below fail in turn; stopping here prints the
    // service's log instead.
    ASSERT_FALSE(before.empty()) << rig.svc->log();
    const std::pair<const char*, double> atStart[] = {
        {"qorvane_sparkplug_connected", 1},
        {"qorvane_sparkplug_edge_nodes_online", 0},
        {"qorvane_sparkplug_devices_online", 0},
        {"qorvane_sparkplug_rebirths_requested_total", 0},
        {"qorvane_sparkplug_payloads_refused_total", 0}};
    for (const auto& series : atStart)
        EXPECT_EQ(sampleValue(before, series.first), series.second) << series.first << "\n"
                                                                    << before;
    // The watcher subscribes after the host has connected. MQTT sets the retain flag on a message
    // that the broker delivers from its store to a new subscription, so the flag checked below
    // shows that the birth was stored.
    RawEdge watcher(rig.broker.port(), "watcher-tahu");
    watcher.subscribe("spBv1.0/STATE/#");
    const std::string stateTopic = "spBv1.0/STATE/" + rig.hostId;
    ASSERT_TRUE(eventually([&] { return watcher.count(stateTopic) >= 1; }, kE2eWait));
    long long birthTs = 0;
    // The filter lets only STATE messages in and one host uses this broker, so the first message
    // is that host's birth.
    const RawEdge::message state = watcher.messages().front();
    EXPECT_TRUE(state.retained);
    EXPECT_EQ(stateOnline(state.payload, birthTs), "true") << state.payload;
    // Tells milliseconds from seconds: a current time in seconds has ten digits and falls far
    // below this bound.
    EXPECT_GT(birthTs, 1700000000000LL);

    auto tahu = std::make_unique<TahuEdge>(rig.broker.port(), "plant", "t1");
    // An ASSERT, since nothing that follows makes sense without a born edge node.
    ASSERT_TRUE(eventually([&] { return tahu->reports("born 1") == 1; }, kE2eWait))
        << tahu->output();
    // Analog values are stored with six decimals and digital ones as "0" or "1", so the
    // comparisons are on exact text.
    EXPECT_TRUE(valueIs(rig.redis, "S01.AI.1.T101", "30.500000", 0));
    EXPECT_TRUE(valueIs(rig.redis, "S01.DI.2.Q1", "0", 0));
    const std::string born = rig.scrape();
    EXPECT_EQ(sampleValue(born, "qorvane_sparkplug_edge_nodes_online"), 1) << born;
    EXPECT_EQ(sampleValue(born, "qorvane_sparkplug_devices_online"), 1) << born;
    // The exposition with the host's series passes Prometheus's own checker.
    const std::string file = rig.svc->dir() + "/metrics.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before promtool reads it.
    std::ofstream(file) << born;
    std::string out;
    std::string err;
    // The shell is there for the input redirection. promtool has to be in the PATH; if it is not,
    // the shell's non-zero exit code fails the test.
    EXPECT_EQ(runCommand({"/bin/sh", "-c", "promtool check metrics < '" + file + "'"}, &out, &err),
              0)
        << out << err << born;

    // Alias-only data; the time from the edge node's publish to the value
    // in Redis is printed (measured here, asserted nowhere).
    std::vector<double> latencies;
    // Sends 41.25 to 61.25. Each value differs from the one before, so the poll cannot match an
    // old record and end the measurement too early. The last one, 61.25, is what must still stand
    // in Redis after the kill.
    for (int i = 1; i <= 21; ++i) {
        const std::string value = std::to_string(40 + i) + ".250000";
        // Taken before the command goes to the edge node's process, so the figure includes handing
        // that command over.
        const auto sent = std::chrono::steady_clock::now();
        tahu->send("data " + std::to_string(40 + i) + ".25");
        ASSERT_TRUE(
            eventually([&] { return pointValue(rig.redis, "S01.AI.1.T101") == value; }, kE2eWait));
        latencies.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count());
    }
    // With 21 samples, index 10 of the sorted list is the true median, with ten values on either
    // side.
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "edge publish to Redis value: median %.1f ms over %zu values (with 10 ms polling)\n",
        latencies[latencies.size() / 2], latencies.size());
    tahu->send("ddata true");
    EXPECT_TRUE(valueIs(rig.redis, "S01.DI.2.Q1", "1", 0));

    tahu->kill();
    // A death changes the worth and leaves the last value in place, so the web client still sees
    // what was read last.
    EXPECT_TRUE(valueIs(rig.redis, "S01.AI.1.T101", "61.250000", kAnalogInvalid));
    EXPECT_TRUE(valueIs(rig.redis, "S01.DI.2.Q1", "1", kDigitalInvalid));
    // Read once, without polling: the points have already turned invalid in Redis, so the host has
    // dealt with the death.
    EXPECT_EQ(spbStatus(*rig.svc, "nodes_online"), 0);
    const std::string dead = rig.scrape();
    EXPECT_EQ(sampleValue(dead, "qorvane_sparkplug_edge_nodes_online"), 0) << dead;
    EXPECT_EQ(sampleValue(dead, "qorvane_sparkplug_devices_online"), 0) << dead;
    // The whole list is compared, so a second alarm, for instance one for the device, would fail
    // the test.
    const std::vector<std::string> commAlarm = {"plant/t1 通信中断"};
    EXPECT_TRUE(eventually([&] { return alarmContents(rig.redis) == commAlarm; }, kE2eWait));

    // A restart (Tahu keeps bdSeq 0: the bdSeq of its last death) births again.
    tahu = std::make_unique<TahuEdge>(rig.broker.port(), "plant", "t1");
    // The count starts again at 1 because this is a new process. The values fall back from 61.25
    // and true to those of the birth, which shows that the new birth was applied.
    ASSERT_TRUE(eventually([&] { return tahu->reports("born 1") == 1; }, kE2eWait))
        << tahu->output();
    EXPECT_TRUE(valueIs(rig.redis, "S01.AI.1.T101", "30.500000", 0));
    EXPECT_TRUE(valueIs(rig.redis, "S01.DI.2.Q1", "0", 0));
    EXPECT_EQ(spbStatus(*rig.svc, "devices_online"), 1);
    EXPECT_TRUE(eventually([&] { return alarmContents(rig.redis).empty(); }, kE2eWait));

    // A sequence gap: the host marks the node questionable and asks for a
    // rebirth, which Tahu's node answers.
    RawEdge intruder(rig.broker.port(), "intruder-tahu");
    // The payload has no metrics, only a sequence number far from the next one due. It can thus
    // change no value, and all that follows comes from the gap.
    spbPayload gap;
    gap.hasSeq = true;
    gap.seq = 200;
    // Sent from another client but on t1's topic: the host goes by the topic, so the gap counts
    // against t1.
    intruder.publish("spBv1.0/plant/NDATA/t1", encodeSpbPayload(gap));
    EXPECT_TRUE(eventually([&] { return tahu->reports("rebirth") == 1; }, kE2eWait))
        << tahu->output();
    // The same process births a second time here, unlike after the restart, where a new process
    // reported its first birth.
    EXPECT_TRUE(eventually([&] { return tahu->reports("born 2") == 1; }, kE2eWait));
    EXPECT_TRUE(valueIs(rig.redis, "S01.AI.1.T101", "30.500000", 0));
    EXPECT_GE(spbStatus(*rig.svc, "rebirths_requested"), 1);
    // The metrics count what the status reply counts.
    const std::string reborn = rig.scrape();
    // The status is asked after the scrape, so a request counted between the two would make them
    // differ. By now the node has answered and nothing more is due.
    EXPECT_EQ(sampleValue(reborn, "qorvane_sparkplug_rebirths_requested_total"),
              spbStatus(*rig.svc, "rebirths_requested"))
        << reborn;
    EXPECT_EQ(sampleValue(reborn, "qorvane_sparkplug_payloads_refused_total"),
              spbStatus(*rig.svc, "refused_payloads"))
        << reborn;
    EXPECT_EQ(sampleValue(reborn, "qorvane_sparkplug_edge_nodes_online"), 1) << reborn;
    auto eventCount = [&](const std::string& content) {
        const std::vector<std::string> events = eventContents(rig.redis);
        return std::count(events.begin(), events.end(), content);
    };
    EXPECT_TRUE(eventually(
        [&] {
            // Three births: the first start, the restart and the rebirth. One death, from the
            // kill; the sequence gap is no death and must not add one. One request, for the gap.
            return eventCount("plant/t1 上线(出生证书)") == 3 &&
                   eventCount("plant/t1 离线(死亡证书)") == 1 &&
                   eventCount("plant/t1 请求重新出生") == 1;
        },
        kE2eWait))
        << ::testing::PrintToString(eventContents(rig.redis));
    EXPECT_TRUE(alarmContents(rig.redis).empty());

    // A clean stop publishes the retained STATE death with the birth's time stamp.
    EXPECT_TRUE(stopsCleanly(*rig.svc)) << rig.svc->stderrText();
    // The first message was the birth, so a count of two means that the death has arrived. Only
    // then may back() be taken as the death.
    ASSERT_TRUE(eventually([&] { return watcher.count(stateTopic) >= 2; }, kE2eWait))
        << rig.svc->log();
    long long deathTs = 0;
    const RawEdge::message last = watcher.messages().back();
    EXPECT_EQ(stateOnline(last.payload, deathTs), "false") << last.payload;
    // Both stamps belong to one connection of the host: a reader can match a death to its birth
    // and ignore one from an earlier connection.
    EXPECT_EQ(deathTs, birthTs);
}

// Messages of a raw edge node "c<n>" of group "plant", every field chosen here.
struct rawNode {
    std::string edge;
    std::string base() const { return "spBv1.0/plant/"; }
    // For edge "c9", topic("DBIRTH", "d") gives spBv1.0/plant/DBIRTH/c9/d; without a device the
    // last part is left out.
    std::string topic(const char* type, const std::string& device = "") const {
        return base() + type + "/" + edge + (device.empty() ? "" : "/" + device);
    }
};

// The birth binds alias 1 to S01.AI.P102, which ndata relies on by default. Its bdSeq is the
// number by which a later NDEATH is matched to this session.
spbPayload nbirth(uint64_t seq, uint64_t bdSeq, uint64_t ts, double p102) {
    spbPayload p;
    p.hasSeq = true;
    p.seq = seq;
    p.hasTimestamp = true;
    p.timestamp = ts;
    p.metrics.push_back(spbUIntMetric("bdSeq", SPB_UINT64, bdSeq));
    spbMetric m = spbDoubleMetric("S01.AI.P102", p102);
    m.hasAlias = true;
    m.alias = 1;
    p.metrics.push_back(m);
    return p;
}

// The metric has an alias and no name, so the host can place it only through the birth it has
// seen. An alias that no birth has bound, such as 9, makes the "unknown alias" case.
spbPayload ndata(uint64_t seq, uint64_t ts, double value, uint64_t alias = 1) {
    spbPayload p;
    p.hasSeq = true;
    p.seq = seq;
    p.hasTimestamp = true;
    p.timestamp = ts;
    spbMetric m;
    m.hasAlias = true;
    m.alias = alias;
    // A metric built by hand needs its kind set; it says which value member is meant, here d.
    m.kind = SPB_VALUE_DOUBLE;
    m.d = value;
    p.metrics.push_back(m);
    return p;
}

// Has no sequence number: as a will it is fixed when the client connects and cannot take part in
// the session's numbering. The bdSeq and the time stamp are all the host has to judge it by.
spbPayload ndeath(uint64_t bdSeq, uint64_t ts) {
    spbPayload p;
    p.hasTimestamp = true;
    p.timestamp = ts;
    p.metrics.push_back(spbUIntMetric("bdSeq", SPB_UINT64, bdSeq));
    return p;
}

// A device birth takes the next number of its node's sequence, hence 1 after a birth with 0. Alias
// 2 keeps clear of alias 1, which the node birth uses.
spbPayload dbirth(uint64_t seq, uint64_t ts, bool q2) {
    spbPayload p;
    p.hasSeq = true;
    p.seq = seq;
    p.hasTimestamp = true;
    p.timestamp = ts;
    spbMetric m = spbBoolMetric("S01.DI.Q2", q2);
    m.hasAlias = true;
    m.alias = 2;
    p.metrics.push_back(m);
    return p;
}

// The host's rules, the brokers' ordering races included, each case on an
// edge node of its own: what the web client then reads (value, worth of
// S01.AI.P102 or S01.DI.Q2) and whether the host asked for a rebirth.
TEST(SparkplugHost, ProtocolCasesReachRedis) {
    // The edge nodes of all rows write the same two points. The analog rows therefore use values
    // of their own, from 101 to 111, so that a result left by the row before cannot pass for the
    // new one.
    hostRig rig("cases", {"S01.AI.1.P102", "S01.DI.2.Q2"});
    // One connection publishes everything, which keeps the messages in the order written. The
    // races are made by that order, not by timing.
    RawEdge edge(rig.broker.port(), "raw-cases");
    edge.subscribe("spBv1.0/plant/NCMD/#");
    // Only the offsets from t0 count: t0 - 1 is a will made before its birth, and t0 + 1 is data
    // after it.
    const uint64_t t0 = 1800000000000ULL;
    struct row {
        const char* what;
        // The lambdas hold `send` and `edge` by reference, so both have to be declared before the
        // table and outlive it.
        std::function<void(const rawNode&)> act;
        const char* address;
        const char* value;
        long worth;
        bool rebirth;
        int refusedPayloads;  // more refused payloads counted
        int refusedValues;    // more refused metric values counted
    };
    auto send = [&](const std::string& topic, const spbPayload& p) {
        edge.publish(topic, encodeSpbPayload(p));
    };
    const row rows[] = {
        {"birth then alias-only data",
         [&](const rawNode& n) {
             send(n.topic("NBIRTH"), nbirth(0, 1, t0, 101));
             send(n.topic("NDATA"), ndata(1, t0 + 1, 101.5));
         },
         "S01.AI.1.P102", "101.500000", 0, false, 0, 0},
        {"sequence gap",
         [&](const rawNode& n) {
             send(n.topic("NBIRTH"), nbirth(0, 1, t0, 102));
             // Number 5 comes where 1 was due. The value is still written, but as questionable,
             // since what was lost in between is unknown.
             send(n.topic("NDATA"), ndata(5, t0 + 1, 102.5));
         },
         "S01.AI.1.P102", "102.500000", kAnalogQuestionable, true, 0, 0},
        {"unknown alias",
         [&](const rawNode& n) {
             send(n.topic("NBIRTH"), nbirth(0, 1, t0, 103));
             // The number is right but alias 9 is unbound. 999 has no point to go to, so 103 stays
             // and turns questionable: it may be this point that was meant.
             send(n.topic("NDATA"), ndata(1, t0 + 1, 999, 9));
         },
         "S01.AI.1.P102", "103.000000", kAnalogQuestionable, true, 0, 0},
        {"data before the birth",
         [&](const rawNode& n) {
             send(n.topic("NBIRTH"), nbirth(0, 1, t0, 104));
             send(n.topic("NDEATH"), ndeath(1, t0 - 1));
             // After the death no session is open, so 999 is not applied although its number and
             // alias would fit. The invalid bit comes from the death and the questionable bit from
             // the stray data, worth 3 together.
             send(n.topic("NDATA"), ndata(1, t0 + 1, 999));
         },
         "S01.AI.1.P102", "104.000000", kAnalogInvalid | kAnalogQuestionable, true, 0, 0},
        {"death with the session's bdSeq",
         [&](const rawNode& n) {
             send(n.topic("NBIRTH"), nbirth(0, 7, t0, 105));
             // The death is stamped before the birth, as a will is, and must count all the same:
             // the bdSeq decides. 7 is used so that a match is not just a default of 0 or 1.
             send(n.topic("NDEATH"), ndeath(7, t0 - 1));
         },
         "S01.AI.1.P102", "105.000000", kAnalogInvalid, false, 0, 0},
        {"a will that overtakes a rebirth",
         [&](const rawNode& n) {
             send(n.topic("NBIRTH"), nbirth(0, 1, t0, 1));
             send(n.topic("NBIRTH"), nbirth(0, 2, t0 + 5, 106));
             // This death names bdSeq 1 while session 2 is open, so it belongs to the old
             // connection. Applying it would mark a live node dead.
             send(n.topic("NDEATH"), ndeath(1, t0 - 1));
         },
         "S01.AI.1.P102", "106.000000", 0, false, 0, 0},
        {"a restart with the bdSeq of the last death, the death delivered again",
         [&](const rawNode& n) {
             send(n.topic("NBIRTH"), nbirth(0, 3, t0, 1));
             send(n.topic("NDEATH"), ndeath(3, t0 - 1));
             send(n.topic("NBIRTH"), nbirth(0, 3, t0 + 10, 107));
             // The bdSeq matches the open session, so it cannot settle the case alone. What gives
             // the message away is that both its bdSeq and its time equal those of the death
             // already handled.
             send(n.topic("NDEATH"), ndeath(3, t0 - 1));
         },
         "S01.AI.1.P102", "107.000000", 0, false, 0, 0},
        {"data stamped in the millisecond of the next birth",
         [&](const rawNode& n) {
             send(n.topic("NBIRTH"), nbirth(0, 1, t0, 1));
             send(n.topic("NBIRTH"), nbirth(0, 2, t0 + 20, 108));
             send(n.topic("NDATA"), ndata(1, t0 + 20, 108.5));  // the new session's
             // Number 37 would be a gap, but the stamp is not later than the birth's, t0 + 20. It
             // is dropped without a rebirth request, whereas the "sequence gap" case has a later
             // stamp and asks for one.
             send(n.topic("NDATA"), ndata(37, t0 + 20, 999));   // a leftover of the old
         },
         "S01.AI.1.P102", "108.500000", 0, false, 0, 0},
        {"a device birth before its node birth",
         [&](const rawNode& n) {
             send(n.topic("NBIRTH"), nbirth(0, 1, t0, 109));
             send(n.topic("DBIRTH", "d"), dbirth(1, t0 + 1, false));
             send(n.topic("NDEATH"), ndeath(1, t0 - 1));
             // Arrives while the node counts as dead, stamped 1 ms after the birth that follows
             // it. It must take effect once that birth is in: Q2 was false before, so "1" can only
             // come from this message.
             send(n.topic("DBIRTH", "d"), dbirth(1, t0 + 31, true));
             send(n.topic("NBIRTH"), nbirth(0, 2, t0 + 30, 109));
         },
         "S01.DI.2.Q2", "1", 0, false, 0, 0},
        {"a value no analog point can hold",
         [&](const rawNode& n) {
             send(n.topic("NBIRTH"), nbirth(0, 1, t0, 110));
             // A finite double, but far beyond the range of a float, which ends near 3.4e38. Only
             // the metric is refused: the payload counts as good and the node keeps its worth of
             // 0.
             send(n.topic("NDATA"), ndata(1, t0 + 1, 1e300));
         },
         "S01.AI.1.P102", "110.000000", 0, false, 0, 1},
        {"malformed payload and foreign topic, then good data",
         [&](const rawNode& n) {
             send(n.topic("NBIRTH"), nbirth(0, 1, t0, 111));
             // The length is given because the payload is binary: four bytes of 0xff and five
             // characters. It does not decode as a Sparkplug payload.
             edge.publish(n.topic("NDATA"), std::string("\xff\xff\xff\xff junk", 9));
             edge.publish("spBv1.0/plant/NDATA", "x");
             // Number 1 is still the one due: neither refused message used up a number, so there
             // is no gap and no rebirth request.
             send(n.topic("NDATA"), ndata(1, t0 + 1, 111.5));
         },
         "S01.AI.1.P102", "111.500000", 0, false, 2, 0},
    };
    int index = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Nodes are numbered by row, from c1. The alarm list after the loop names c2 to c5, so
        // inserting or moving a row changes what it has to expect.
        const rawNode node{"c" + std::to_string(++index)};
        // The host's counters run on through the table, so each row is checked by how much they
        // grow.
        const long long refusedBefore = spbStatus(*rig.svc, "refused_payloads");
        const long long valuesBefore = spbStatus(*rig.svc, "refused_values");
        r.act(node);
        // Waiting for the final state also gives the host time to work through the row's messages
        // before the counters are read.
        EXPECT_TRUE(valueIs(rig.redis, r.address, r.value, r.worth))
            << pointValue(rig.redis, r.address) << " worth " << pointWorth(rig.redis, r.address);
        const std::string ncmd = node.topic("NCMD");
        if (r.rebirth) {
            // Exactly one request: a repeated one for the same trouble would fail here.
            EXPECT_TRUE(eventually([&] { return edge.count(ncmd) == 1; }, kE2eWait));
            spbPayload cmd;
            std::string why;
            for (const RawEdge::message& m : edge.messages()) {
                if (m.topic != ncmd) continue;
                // decodeSpbPayload returns 0 on success and gives the reason in `why` otherwise.
                ASSERT_EQ(decodeSpbPayload(m.payload.data(), m.payload.size(), cmd, why), 0);
                ASSERT_EQ(cmd.metrics.size(), 1u);
                EXPECT_EQ(cmd.metrics[0].name, "Node Control/Rebirth");
                EXPECT_TRUE(cmd.metrics[0].b);
            }
        } else {
            // That nothing is sent can only be shown over a span of time; 200 ms is as long as the
            // debounce configured in spbSection.
            EXPECT_TRUE(
                staysFalse([&] { return edge.count(ncmd) > 0; }, std::chrono::milliseconds(200)));
        }
        EXPECT_EQ(spbStatus(*rig.svc, "refused_values"), valuesBefore + r.refusedValues);
        EXPECT_EQ(spbStatus(*rig.svc, "refused_payloads"), refusedBefore + r.refusedPayloads);
    }
    // The metrics count every refused payload of the table.
    double refusedPayloads = 0;
    for (const row& r : rows)
        refusedPayloads += r.refusedPayloads;
    const std::string text = rig.scrape();
    // The counter starts at 0 with this test's own service, so it must equal the sum of the
    // column: 2, both from the last row.
    EXPECT_EQ(sampleValue(text, "qorvane_sparkplug_payloads_refused_total"), refusedPayloads)
        << text;
    // Rebirth requests nobody answered raise alarms; the node that died has
    // its communication alarm.
    const std::vector<std::string> alarms = {"plant/c2 重新出生请求未响应",
                                             "plant/c3 重新出生请求未响应", "plant/c4 通信中断",
                                             "plant/c5 通信中断"};
    // c2 and c3 get their alarm once the 3000 ms rebirth timeout has passed. c4 was asked as well,
    // but as a dead node it shows the communication alarm alone. The other nodes, c9 with its new
    // birth included, must not appear.
    EXPECT_TRUE(eventually([&] { return alarmContents(rig.redis) == alarms; }, kE2eWait))
        << ::testing::PrintToString(alarmContents(rig.redis));
    const std::string log = rig.svc->log();
    EXPECT_NE(log.find("拒收"), std::string::npos);
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << "no ERROR on these paths";
    EXPECT_TRUE(stopsCleanly(*rig.svc)) << rig.svc->stderrText();
}

// Metrics of the mapping table in the point database reach their points,
// whatever their names (the sample database maps plant/station2).
TEST(SparkplugHost, MappingTableFeedsNamedPoints) {
    hostRig rig("map", {"S02.AI.1.T101", "S02.DI.2.Q1", "S02.MI.3.M301", "S02.PI.0.E401"});
    RawEdge edge(rig.broker.port(), "raw-map");
    spbPayload nb;
    nb.hasSeq = true;
    nb.hasTimestamp = true;
    nb.timestamp = 1800000000000ULL;
    // 19.25 is exact in binary, so the step from float to six decimals adds no rounding digits.
    nb.metrics = {spbUIntMetric("bdSeq", SPB_UINT64, 0),
                  spbFloatMetric("Hall/Temperature", 19.25f)};
    edge.publish("spBv1.0/plant/NBIRTH/station2", encodeSpbPayload(nb));
    spbPayload db;
    db.hasSeq = true;
    db.seq = 1;
    // One device feeds three kinds of point: a bool, a small integer and a counter. 123456789
    // needs more than the 24 bits of a float; passed through one it would read 123456792.
    db.metrics = {spbBoolMetric("Running", true), spbIntMetric("Mode", SPB_UINT8, 3),
                  spbIntMetric("Energy", SPB_UINT64, 123456789)};
    edge.publish("spBv1.0/plant/DBIRTH/station2/pump1", encodeSpbPayload(db));
    EXPECT_TRUE(valueIs(rig.redis, "S02.AI.1.T101", "19.250000", 0));
    EXPECT_TRUE(valueIs(rig.redis, "S02.DI.2.Q1", "1", 0));
    EXPECT_TRUE(valueIs(rig.redis, "S02.MI.3.M301", "3", 0));
    EXPECT_TRUE(valueIs(rig.redis, "S02.PI.0.E401", "123456789.000000", 0));
    spbPayload dd;
    dd.hasSeq = true;
    // The device death continues the node's sequence: birth 0, device birth 1, device death 2.
    // Another number would be a gap and turn the node's points questionable.
    dd.seq = 2;
    dd.metrics = {spbIntMetric("Mode", SPB_UINT8, 2)};
    edge.publish("spBv1.0/plant/DDEATH/station2/pump1", encodeSpbPayload(dd));
    EXPECT_TRUE(valueIs(rig.redis, "S02.DI.2.Q1", "1", kDigitalInvalid));
    // The temperature belongs to the node itself, so the death of pump1 must leave it good.
    EXPECT_TRUE(valueIs(rig.redis, "S02.AI.1.T101", "19.250000", 0));
    EXPECT_TRUE(stopsCleanly(*rig.svc)) << rig.svc->stderrText();
}

// Limits of the point database (S01.AI.U105: high-high 12, high 11.5, low
// 9.5, low-low 9, deadband 0.2) on the values an edge node sends: a
// crossing raises the limit alarm, chatter at the limit raises nothing
// more, a further crossing replaces it, the return releases it and adds the
// return event; the same on the low side.
TEST(SparkplugHost, LimitAlarmsAndReturnEvents) {
    hostRig rig("limits", {"S01.AI.1.U105"});
    RawEdge edge(rig.broker.port(), "raw-limits");
    const std::string label = "1号站 1#电压 (kV)";
    spbPayload nb;
    nb.hasSeq = true;
    nb.hasTimestamp = true;
    nb.timestamp = 1800000000000ULL;
    spbMetric metric = spbDoubleMetric("S01.AI.U105", 10.5);
    // The alias must be 1, which is what ndata sends when no other is given.
    metric.hasAlias = true;
    metric.alias = 1;
    nb.metrics = {spbUIntMetric("bdSeq", SPB_UINT64, 0), metric};
    edge.publish("spBv1.0/plant/NBIRTH/v1", encodeSpbPayload(nb));
    // 10.5 lies between the low limit 9.5 and the high limit 11.5, so the point starts without an
    // alarm.
    ASSERT_TRUE(valueIs(rig.redis, "S01.AI.1.U105", "10.500000", 0));
    uint64_t seq = 0;
    auto send = [&](double value) {
        // Raised before use, since the birth has taken 0. The number sent wraps after 255 as
        // Sparkplug demands, while the time stamp goes on rising with the full count.
        ++seq;
        edge.publish("spBv1.0/plant/NDATA/v1",
                     encodeSpbPayload(ndata(seq % 256, nb.timestamp + seq, value)));
    };
    auto alarmsAre = [&](const std::vector<std::string>& want) {
        return eventually([&] { return alarmContents(rig.redis) == want; }, kE2eWait);
    };
    auto eventCount = [&](const std::string& content) {
        const std::vector<std::string> events = eventContents(rig.redis);
        return std::count(events.begin(), events.end(), content);
    };

    // 11.6 is over the high limit 11.5 but below 12, hence the plain high alarm. Its text has
    // three decimals where the Redis value has six.
    send(11.6);
    EXPECT_TRUE(alarmsAre({label + " 越上限 当前值11.600"}))
        << ::testing::PrintToString(alarmContents(rig.redis));
    // Chatter across the high limit, inside its deadband: nothing new.
    for (const double v : {11.45, 11.52, 11.35, 11.58, 11.4})
        send(v);
    // 11.4 is the last of the five, so seeing it means that the earlier ones have been through and
    // a wrongly raised alarm would be counted. None of them went below 11.3, the limit less the
    // deadband.
    ASSERT_TRUE(valueIs(rig.redis, "S01.AI.1.U105", "11.400000", 0));
    // The text keeps 11.600, the value at the crossing, and does not follow the current value.
    EXPECT_EQ(alarmContents(rig.redis), std::vector<std::string>{label + " 越上限 当前值11.600"});
    EXPECT_EQ(spbStatus(*rig.svc, "limit_alarms"), 1);
    EXPECT_EQ(spbStatus(*rig.svc, "limit_returns"), 0);

    send(12.25);
    // The high-high alarm takes the place of the high one; the list never grows to two entries for
    // one point.
    EXPECT_TRUE(alarmsAre({label + " 越上上限 当前值12.250"}))
        << ::testing::PrintToString(alarmContents(rig.redis));
    // Below 11.3, so the value leaves both limits in one step: one release and one return event,
    // not one for each limit.
    send(11.0);
    EXPECT_TRUE(alarmsAre({}));
    EXPECT_TRUE(
        eventually([&] { return eventCount(label + " 越限恢复 当前值11.000") == 1; }, kE2eWait))
        << ::testing::PrintToString(eventContents(rig.redis));

    // Jumps past 9.5 and 9 at once; only the low-low alarm is expected, without a low one beside
    // it.
    send(8.75);
    EXPECT_TRUE(alarmsAre({label + " 越下下限 当前值8.750"}));
    // 9.6 is above the low limit 9.5, yet the low alarm stands: it has passed 9.2, where low-low
    // releases (9 + 0.2), but not 9.7, where low does (9.5 + 0.2).
    send(9.6);
    EXPECT_TRUE(alarmsAre({label + " 越下限 当前值9.600"}));
    send(10.0);
    EXPECT_TRUE(alarmsAre({}));
    EXPECT_TRUE(
        eventually([&] { return eventCount(label + " 越限恢复 当前值10.000") == 1; }, kE2eWait));
    // Raised at 11.6, 12.25, 8.75 and 9.6; returned at 11.0 and 10.0. Going from low-low to low
    // counts as a new alarm and not as a return.
    EXPECT_EQ(spbStatus(*rig.svc, "limit_alarms"), 4);
    EXPECT_EQ(spbStatus(*rig.svc, "limit_returns"), 2);
    EXPECT_EQ(rig.svc->log().find(" ERROR "), std::string::npos) << "no ERROR on these paths";
    EXPECT_TRUE(stopsCleanly(*rig.svc)) << rig.svc->stderrText();
}

// Connections that wrote service data among the monitored commands
// [from, to): heartbeats, ownership and state keys, the test's own
// requests and markers are not service data.
std::set<std::string> dataWriters(const RedisStream& monitor, size_t from, size_t to) {
    static const std::set<std::string> writes = {"SET", "ZADD", "ZREM", "DEL", "PUBLISH"};
    std::set<std::string> out;
    const auto cmds = monitor.commands();
    // A range past the end of the recording is cut short instead of being read.
    for (size_t i = from; i < to && i < cmds.size(); ++i) {
        const auto& a = cmds[i].args;
        if (a.size() < 2) continue;
        std::string verb = a[0];
        // Redis takes command names in either case, so they are brought to upper case before the
        // lookup. toupper needs an unsigned char, since a negative char is undefined for it.
        std::transform(verb.begin(), verb.end(), verb.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (writes.count(verb) == 0 || a[1] == "test:key" || a[1] == "notice:collection:topic")
            continue;
        // rfind from position 0 can match only at the start, so this tests for a prefix.
        if (a[1].rfind("qorvane:alive:", 0) == 0 || a[1].rfind("qorvane:owner:", 0) == 0 ||
            a[1].rfind("qorvane:state:", 0) == 0)
            continue;
        // Connections are collected, not commands. Each service has connections of its own, so two
        // such sets show whether a writer of one period was still at work in the next.
        out.insert(cmds[i].client);
    }
    return out;
}

bool roleIs(const ServiceProcess& svc, bool master) {
    // A plain text search: it depends on the order of the two members and on there being no
    // spaces. While a node reports neither pair, the result is false for both roles, so a wait
    // lasts until the switch is complete.
    return svc.ctl(R"({"cmd":"status"})")
               .find(master ? "\"master\":true,\"slave\":false"
                            : "\"master\":false,\"slave\":true") != std::string::npos;
}

// Both nodes of a redundant pair run the host, each with its own host id
// and STATE. Both real-time databases follow the edge node and both alarm
// services raise its limit alarm; only the master's service writes Redis
// (one alarm there). After a switch the new master writes the value its own
// host received while it was slave and its own alarm list, and the return
// event arrives once.
TEST(SparkplugHost, RedundantPairBothWarmOnlyMasterWrites) {
    RedisServer redis;
    // MONITOR shows only what comes after it, so it is opened before the services start; index 0
    // then covers all their writes.
    RedisStream monitor(redis.port(), {"MONITOR"});
    MosquittoBroker broker;
    RawEdge watcher(broker.port(), "watcher-pair");
    watcher.subscribe("spBv1.0/STATE/#");
    // Each node gets its own application name and host id but shares Redis and the broker. hostRig
    // does not fit here, as it owns one of each for a single service.
    auto nodeConfig = [&](const std::string& tag, const std::string& role) {
        ServiceConfig cfg;
        cfg.app = e2eApp("spb", tag);
        cfg.redisPorts = {redis.port()};
        cfg.role = role;
        cfg.extraPlatformXml = spbSection(broker.port(), "qv-" + tag);
        return cfg;
    };
    ServiceProcess a(nodeConfig("pa", "master"));
    ServiceProcess b(nodeConfig("pb", "slave"));
    ASSERT_TRUE(a.waitRunning());
    ASSERT_TRUE(b.waitRunning());
    ASSERT_TRUE(eventually([&] { return roleIs(b, false); }, kE2eWait));
    for (const ServiceProcess* node : {&a, &b})
        ASSERT_TRUE(eventually([&] { return spbStatus(*node, "connected") == 1; }, kE2eWait));
    for (const char* host : {"qv-pa", "qv-pb"}) {
        const std::string topic = std::string("spBv1.0/STATE/") + host;
        ASSERT_TRUE(eventually([&] { return watcher.count(topic) >= 1; }, kE2eWait)) << host;
        // Every STATE message of the host so far must be a birth; a death in between would mean
        // that it lost its connection.
        for (const RawEdge::message& m : watcher.messages()) {
            long long ts = 0;
            if (m.topic != topic) continue;
            EXPECT_EQ(stateOnline(m.payload, ts), "true") << host;
        }
    }
    // Both services must be listening before the booking goes out. The slave has to know the point
    // too, or it would have nothing to write after the switch.
    ASSERT_TRUE(eventually([&] { return subscriberCount(redis, "notice:collection:topic") == 2; },
                           kE2eWait));
    redis.command({"PUBLISH", "notice:collection:topic", "[\"S01.AI.1.U105\"]"});

    RawEdge edge(broker.port(), "raw-pair");
    const uint64_t t0 = 1800000000000ULL;
    spbPayload nb;
    nb.hasSeq = true;
    nb.hasTimestamp = true;
    nb.timestamp = t0;
    spbMetric metric = spbDoubleMetric("S01.AI.U105", 10.5);
    metric.hasAlias = true;
    metric.alias = 1;
    nb.metrics = {spbUIntMetric("bdSeq", SPB_UINT64, 0), metric};
    edge.publish("spBv1.0/plant/NBIRTH/p1", encodeSpbPayload(nb));
    edge.publish("spBv1.0/plant/NDATA/p1", encodeSpbPayload(ndata(1, t0 + 1, 11.6)));
    const std::string label = "1号站 1#电压 (kV)";
    const std::vector<std::string> high = {label + " 越上限 当前值11.600"};
    EXPECT_TRUE(valueIs(redis, "S01.AI.1.U105", "11.600000", 0));
    EXPECT_TRUE(eventually([&] { return alarmContents(redis) == high; }, kE2eWait))
        << ::testing::PrintToString(alarmContents(redis));
    for (const ServiceProcess* node : {&a, &b}) {
        EXPECT_TRUE(eventually(
            [&] {
                // Two changes, 10.5 from the birth and 11.6 from the data; bdSeq is not among
                // them. The same counts on both nodes show that the slave works on the data and
                // does not just wait.
                return spbStatus(*node, "metric_changes") == 2 &&
                       spbStatus(*node, "limit_alarms") == 1 &&
                       spbStatus(*node, "nodes_online") == 1;
            },
            kE2eWait))
            << node->log();
    }

    // A value only the master's platform has: Redis shows it.
    ASSERT_TRUE(ctlOk(a, pointSet("analog", "S01.AI.U105", 10.25)));
    // 10.25 is set past the edge node, so the databases now differ: 10.25 in the master, 11.6 in
    // the slave. That tells later whose value Redis shows.
    EXPECT_TRUE(valueIs(redis, "S01.AI.1.U105", "10.250000", 0));

    // The old master may finish what it had begun until it reports slave
    // (all its workers suspended), but writes nothing after.
    ASSERT_TRUE(ctlOk(a, roleSwitch(false, true)));
    ASSERT_TRUE(eventually([&] { return roleIs(a, false); }, kE2eWait));
    // The marker goes through Redis itself, so its place in the recording divides the commands
    // exactly: what stands after it was run after the demotion.
    const size_t demoted = markStream(redis, monitor, "demoted");
    const std::set<std::string> oldWriters = dataWriters(monitor, 0, demoted);
    // Without this the comparison at the end could pass on an empty set and prove nothing.
    EXPECT_FALSE(oldWriters.empty());
    ASSERT_TRUE(ctlOk(b, roleSwitch(true, false)));
    ASSERT_TRUE(eventually([&] { return roleIs(b, true); }, kE2eWait));
    // The new master's database was warm: its value is the edge node's.
    EXPECT_TRUE(valueIs(redis, "S01.AI.1.U105", "11.600000", 0)) << b.log();
    // The 10.25 had released this alarm on the old master only. Its return here shows that the
    // list comes from the new master's own alarm service.
    EXPECT_TRUE(eventually([&] { return alarmContents(redis) == high; }, kE2eWait));

    edge.publish("spBv1.0/plant/NDATA/p1", encodeSpbPayload(ndata(2, t0 + 2, 11.0)));
    EXPECT_TRUE(valueIs(redis, "S01.AI.1.U105", "11.000000", 0));
    EXPECT_TRUE(eventually([&] { return alarmContents(redis).empty(); }, kE2eWait));
    const std::string back = label + " 越限恢复 当前值11.000";
    EXPECT_TRUE(eventually(
        [&] {
            const std::vector<std::string> events = eventContents(redis);
            return std::count(events.begin(), events.end(), back) == 1;
        },
        kE2eWait))
        << ::testing::PrintToString(eventContents(redis));
    // The old master counted its return at 10.25 and was already normal at 11.0. The new master
    // never saw 10.25 and returned at 11.0. One each, at different values.
    EXPECT_EQ(spbStatus(a, "limit_returns"), 1);
    EXPECT_EQ(spbStatus(b, "limit_returns"), 1);

    const size_t end = markStream(redis, monitor, "end");
    const std::set<std::string> newWriters = dataWriters(monitor, demoted, end);
    EXPECT_FALSE(newWriters.empty());
    // A connection found in both sets belongs to the old master, since the other node was no
    // writer before the marker.
    for (const std::string& w : newWriters)
        EXPECT_EQ(oldWriters.count(w), 0u) << "a connection of the old master still writes: " << w;
    EXPECT_TRUE(stopsCleanly(a)) << a.stderrText();
    EXPECT_TRUE(stopsCleanly(b)) << b.stderrText();
}

// A broker that goes away: the points of the live nodes turn questionable;
// when it is back the host reconnects and asks those nodes for a rebirth.
TEST(SparkplugHost, BrokerRestartMarksAndAsksForRebirth) {
    hostRig rig("restart", {"S01.AI.1.L104"});
    {
        // The block ends the edge client before the broker stops. The node then lives only in the
        // host's view, and nobody answers the later request.
        RawEdge edge(rig.broker.port(), "raw-restart");
        spbPayload nb;
        nb.hasSeq = true;
        nb.hasTimestamp = true;
        nb.timestamp = 1800000000000ULL;
        nb.metrics = {spbUIntMetric("bdSeq", SPB_UINT64, 0), spbDoubleMetric("S01.AI.L104", 4.5)};
        edge.publish("spBv1.0/plant/NBIRTH/r1", encodeSpbPayload(nb));
        EXPECT_TRUE(valueIs(rig.redis, "S01.AI.1.L104", "4.500000", 0));
    }
    rig.broker.stop();
    // Questionable, not invalid: without a broker the host has heard of no death and cannot know
    // how the node fares.
    EXPECT_TRUE(valueIs(rig.redis, "S01.AI.1.L104", "4.500000", kAnalogQuestionable));
    EXPECT_TRUE(eventually([&] { return spbStatus(*rig.svc, "connected") == 0; }, kE2eWait));
    rig.broker.restart();
    // The second connection is counted instead of asking for "connected", so that the first one
    // cannot be mistaken for it.
    EXPECT_TRUE(eventually([&] { return spbStatus(*rig.svc, "connects") == 2; }, kE2eWait));
    EXPECT_TRUE(
        eventually([&] { return spbStatus(*rig.svc, "rebirths_requested") == 1; }, kE2eWait));
    EXPECT_TRUE(rig.svc->waitForLog("连接中断", 1000));
    EXPECT_TRUE(stopsCleanly(*rig.svc)) << rig.svc->stderrText();
}

// A broker that refuses the host's credentials: a clear ERROR, retries with
// backoff, and the service itself keeps running; --check-config names a
// broken section.
TEST(SparkplugHost, RefusedCredentialsAndCheckConfig) {
    MosquittoBroker broker("allow_anonymous false\n");
    // Set up by hand, because hostRig throws unless the host gets connected, and here it must not.
    RedisServer redis;
    ServiceConfig cfg;
    cfg.app = e2eApp("spb", "auth");
    cfg.redisPorts = {redis.port()};
    cfg.extraPlatformXml =
        spbSection(broker.port(), "qv-auth", "<user>u</user><password>wrong</password>");
    const int metricsPort = freeLoopbackPort();
    cfg.extraQorvaneXml = metricsSection(metricsPort);
    ServiceProcess svc(cfg);
    ASSERT_TRUE(svc.waitRunning());
    EXPECT_TRUE(svc.waitForLog("服务器拒绝连接", 10000)) << svc.log();
    EXPECT_NE(svc.log().find(" ERROR "), std::string::npos);
    // That a status reply comes at all shows that the service still runs; a missing reply would
    // give -1.
    EXPECT_EQ(spbStatus(svc, "connected"), 0);
    // A host that runs without its broker: its series are there, connected 0.
    const std::string text = httpGet(metricsPort, "/metrics");
    EXPECT_EQ(sampleValue(text, "qorvane_sparkplug_connected"), 0) << text;
    EXPECT_EQ(sampleValue(text, "qorvane_sparkplug_edge_nodes_online"), 0) << text;
    EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();

    const std::string dir = svc.dir();
    // The service has stopped, so its directory can be used again. The temporary stream closes the
    // file at the end of the statement, before the check reads it.
    std::ofstream(dir + "/platform.xml")
        << "<config><database><path>" << QORVANE_BINARY_DIR << "/config/points.db</path></database>"
        << "<control><socket>" << dir << "/ctl.sock</socket></control>"
        << "<sparkplug><port>70000</port><groups>plant,a/b</groups>"
        << "<cert_file>/nonexistent.pem</cert_file></sparkplug></config>";
    std::string out;
    std::string err;
    // The environment points the check at the directory with the broken section. A refused
    // configuration has to show in the exit code, 1, and not just in the text.
    EXPECT_EQ(runCommand({ServiceProcess::binary(), "--check-config", "-a", cfg.app}, &out, &err,
                         {"QORVANE_CONFIG_DIR=" + dir, "QORVANE_RUN_DIR=" + dir}),
              1);
    // All of these must come from one run, so the check may not stop at the first error. The lone
    // cert_file earns two of them: the key that belongs to it is missing, and the file itself
    // cannot be read.
    for (const char* want : {"sparkplug/port: outside 1..65535: 70000",
                             "sparkplug/host_id: missing", "sparkplug/groups: not a valid group id",
                             "\"a/b\"", "sparkplug/key_file: a client certificate needs both",
                             "sparkplug/cert_file: file not readable: /nonexistent.pem"}) {
        EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
    }
}

}  // namespace
