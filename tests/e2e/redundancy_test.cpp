// Two nodes against one Redis, one master and one slave. Each node has its
// own platform (its own alarm and event services and real-time database), so
// the tests deliver the same platform data to both, as the real platform
// does, and changes that only one node sees to show which node writes.
// MONITOR shows which connections write: after a switch, none of the
// connections that wrote before it may write again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/support/E2eSupport.h"
#include "tests/support/RedisServer.h"
#include "tests/support/ServiceProcess.h"

namespace qorvane_test {
namespace {

using Texts = std::vector<std::string>;

ServiceConfig nodeConfig(const RedisServer& redis, const std::string& tag,
                         const std::string& role) {
    ServiceConfig cfg;
    cfg.app = e2eApp("red", tag);
    cfg.redisPorts = {redis.port()};
    cfg.role = role;
    return cfg;
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// Connections that wrote service data (values, alarms, events, their
// notices) among the monitored commands [from, to). The master probe's
// "test:key" and the requests the test publishes are not service data.
std::set<std::string> dataWriters(const RedisStream& monitor, size_t from, size_t to) {
    static const std::set<std::string> writes = {"SET", "ZADD", "ZREM", "DEL", "PUBLISH"};
    std::set<std::string> out;
    const auto cmds = monitor.commands();
    for (size_t i = from; i < to && i < cmds.size(); ++i) {
        const auto& a = cmds[i].args;
        if (a.size() < 2 || writes.count(upper(a[0])) == 0) continue;
        if (a[1] == "test:key" || a[1] == "notice:collection:topic") continue;
        // Heartbeat and ownership keys, and state notices, are every
        // node's, not data.
        if (a[1].rfind("qorvane:alive:", 0) == 0 || a[1].rfind("qorvane:owner:", 0) == 0 ||
            a[1].rfind("qorvane:state:", 0) == 0)
            continue;
        out.insert(cmds[i].client);
    }
    return out;
}

std::set<std::string> common(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

bool reports(const ServiceProcess& svc, bool master, bool slave) {
    const std::string state = std::string("\"master\":") + (master ? "true" : "false") +
                              ",\"slave\":" + (slave ? "true" : "false");
    return svc.ctl(R"({"cmd":"status"})").find(state) != std::string::npos;
}
bool isSlave(const ServiceProcess& svc) {
    return reports(svc, false, true);
}

// Switches the master to slave and, once it reports the new state (all its
// workers suspended), the slave to master, as a redundancy manager does.
// `demoted` is where the monitored commands stand between the two: the old
// master may finish work it had begun (keeping its request) until it
// reports slave, but nothing after.
void swapRoles(const RedisServer& redis, const RedisStream& monitor, const ServiceProcess& master,
               const ServiceProcess& slave, size_t& demoted) {
    ASSERT_TRUE(ctlOk(master, roleSwitch(false, true)));
    ASSERT_TRUE(eventually([&] { return isSlave(master); }, kE2eWait));
    demoted = markStream(redis, monitor, "demoted");
    ASSERT_TRUE(ctlOk(slave, roleSwitch(true, false)));
    ASSERT_TRUE(eventually([&] { return reports(slave, true, false); }, kE2eWait));
}

TEST(Redundancy, OnlyTheMasterMirrorsAlarmsAndEventsAndTheNewMasterRewritesThem) {
    RedisServer redis;
    RedisStream notices(redis.port(), {"SUBSCRIBE", "changeNotice"});
    RedisStream monitor(redis.port(), {"MONITOR"});
    ServiceProcess a(nodeConfig(redis, "a1", "master"));
    ServiceProcess b(nodeConfig(redis, "b1", "slave"));
    ASSERT_TRUE(a.waitRunning());
    ASSERT_TRUE(b.waitRunning());
    ASSERT_TRUE(eventually([&] { return isSlave(b); }, kE2eWait));
    // The master's mirrors have written their first full lists.
    ASSERT_TRUE(mirrorsWroteFullLists(notices)) << a.log();

    for (ServiceProcess* node : {&a, &b}) {
        ASSERT_TRUE(ctlOk(*node, alarmAdd({alarmJson("u1", "common alarm 1", 1)})));
        ASSERT_TRUE(ctlOk(*node, eventAdd({eventJson("common event 1", 1)})));
    }
    ASSERT_TRUE(ctlOk(b, alarmAdd({alarmJson("us", "slave-only alarm", 2)})));
    ASSERT_TRUE(ctlOk(b, eventAdd({eventJson("slave-only event", 2)})));
    for (ServiceProcess* node : {&a, &b}) {
        ASSERT_TRUE(ctlOk(*node, alarmAdd({alarmJson("u2", "common alarm 2", 3)})));
        ASSERT_TRUE(ctlOk(*node, eventAdd({eventJson("common event 2", 3)})));
    }
    // The master's later writes are in; the slave wrote nothing before them.
    const Texts commonAlarms = {"common alarm 1", "common alarm 2"};
    const Texts commonEvents = {"common event 1", "common event 2"};
    ASSERT_TRUE(eventually(
        [&] {
            return alarmContents(redis) == commonAlarms && eventContents(redis) == commonEvents;
        },
        kE2eWait))
        << "alarms and events of the master only expected";
    EXPECT_TRUE(alarmIndexesAgree(redis));
    EXPECT_TRUE(eventIndexesAgree(redis));

    // Switch: the new master rewrites both lists from its own full lists.
    notices.clear();
    size_t demoted = 0;
    swapRoles(redis, monitor, a, b, demoted);
    if (HasFatalFailure()) return;
    const std::set<std::string> oldWriters = dataWriters(monitor, 0, demoted);
    EXPECT_FALSE(oldWriters.empty());
    const Texts allAlarms = {"common alarm 1", "common alarm 2", "slave-only alarm"};
    const Texts allEvents = {"common event 1", "common event 2", "slave-only event"};
    EXPECT_TRUE(eventually(
        [&] { return alarmContents(redis) == allAlarms && eventContents(redis) == allEvents; },
        kE2eWait))
        << b.log();
    EXPECT_TRUE(alarmIndexesAgree(redis));
    EXPECT_TRUE(eventIndexesAgree(redis));
    // The notices travel apart from the data: a reader may see the records
    // before its subscription delivers the notice of their transaction.
    EXPECT_TRUE(eventually([&] { return noticeCount(notices, "alarm") >= 1; }, kE2eWait));
    EXPECT_TRUE(eventually([&] { return noticeCount(notices, "event") >= 1; }, kE2eWait));

    // The old master is silent now: only the new master's changes arrive.
    ASSERT_TRUE(ctlOk(a, alarmAdd({alarmJson("uo", "old-master alarm", 1)})));
    ASSERT_TRUE(ctlOk(a, eventAdd({eventJson("old-master event", 1)})));
    ASSERT_TRUE(ctlOk(b, alarmAdd({alarmJson("un", "new-master alarm", 1)})));
    ASSERT_TRUE(ctlOk(b, eventAdd({eventJson("new-master event", 1)})));
    Texts alarmsAfter = allAlarms;
    alarmsAfter.push_back("new-master alarm");
    Texts eventsAfter = allEvents;
    eventsAfter.push_back("new-master event");
    std::sort(alarmsAfter.begin(), alarmsAfter.end());
    std::sort(eventsAfter.begin(), eventsAfter.end());
    EXPECT_TRUE(eventually(
        [&] { return alarmContents(redis) == alarmsAfter && eventContents(redis) == eventsAfter; },
        kE2eWait))
        << "alarms: " << ::testing::PrintToString(alarmContents(redis))
        << "\nevents: " << ::testing::PrintToString(eventContents(redis));

    const size_t end = markStream(redis, monitor, "end");
    const std::set<std::string> newWriters = dataWriters(monitor, demoted, end);
    EXPECT_FALSE(newWriters.empty());
    EXPECT_TRUE(common(oldWriters, newWriters).empty())
        << "a connection of the old master still writes: "
        << ::testing::PrintToString(common(oldWriters, newWriters));
    EXPECT_TRUE(stopsCleanly(a)) << a.stderrText();
    EXPECT_TRUE(stopsCleanly(b)) << b.stderrText();
}

TEST(Redundancy, BothNodesBookRequestsAndOnlyTheMasterWritesValues) {
    const std::string t101 = "S01.AI.1.T101";
    const std::string p102 = "S01.AI.1.P102";
    RedisServer redis;
    RedisStream monitor(redis.port(), {"MONITOR"});
    ServiceProcess a(nodeConfig(redis, "a2", "master"));
    ServiceProcess b(nodeConfig(redis, "b2", "slave"));
    ASSERT_TRUE(a.waitRunning());
    ASSERT_TRUE(b.waitRunning());
    ASSERT_TRUE(eventually([&] { return isSlave(b); }, kE2eWait));
    ASSERT_TRUE(eventually([&] { return subscriberCount(redis, "notice:collection:topic") == 2; },
                           kE2eWait))
        << "both nodes listen for requests, also the slave\n"
        << a.log() << b.log();

    EXPECT_EQ(redis.command(
                  {"PUBLISH", "notice:collection:topic", "[\"S01.AI.1.T101\",\"S01.AI.1.P102\"]"}),
              "2");
    ASSERT_TRUE(eventually(
        [&] {
            return pointValue(redis, t101) == "21.500000" && pointValue(redis, p102) == "0.500000";
        },
        kE2eWait))
        << a.log();

    // A change both platforms see, one that only the slave sees, then one
    // of the other point that both see: the slave's change never arrives.
    for (ServiceProcess* node : {&a, &b})
        ASSERT_TRUE(ctlOk(*node, pointSet("analog", "S01.AI.T101", 22)));
    ASSERT_TRUE(eventually([&] { return pointValue(redis, t101) == "22.000000"; }, kE2eWait));
    ASSERT_TRUE(ctlOk(b, pointSet("analog", "S01.AI.T101", 30)));
    for (ServiceProcess* node : {&a, &b})
        ASSERT_TRUE(ctlOk(*node, pointSet("analog", "S01.AI.P102", 0.75)));
    ASSERT_TRUE(eventually([&] { return pointValue(redis, p102) == "0.750000"; }, kE2eWait));
    EXPECT_EQ(pointValue(redis, t101), "22.000000");

    // After the switch the new master subscribes the points it booked as
    // slave and writes its own current value.
    size_t demoted = 0;
    swapRoles(redis, monitor, a, b, demoted);
    if (HasFatalFailure()) return;
    const std::set<std::string> oldWriters = dataWriters(monitor, 0, demoted);
    EXPECT_FALSE(oldWriters.empty());
    EXPECT_TRUE(eventually([&] { return pointValue(redis, t101) == "30.000000"; }, kE2eWait))
        << b.log();

    // The old master is silent now.
    ASSERT_TRUE(ctlOk(a, pointSet("analog", "S01.AI.T101", 40)));
    for (ServiceProcess* node : {&a, &b})
        ASSERT_TRUE(ctlOk(*node, pointSet("analog", "S01.AI.P102", 0.25)));
    ASSERT_TRUE(eventually([&] { return pointValue(redis, p102) == "0.250000"; }, kE2eWait));
    EXPECT_EQ(pointValue(redis, t101), "30.000000");

    const size_t end = markStream(redis, monitor, "end");
    const std::set<std::string> newWriters = dataWriters(monitor, demoted, end);
    EXPECT_FALSE(newWriters.empty());
    EXPECT_TRUE(common(oldWriters, newWriters).empty())
        << "a connection of the old master still writes: "
        << ::testing::PrintToString(common(oldWriters, newWriters));
    EXPECT_TRUE(stopsCleanly(a)) << a.stderrText();
    EXPECT_TRUE(stopsCleanly(b)) << b.stderrText();
}

}  // namespace
}  // namespace qorvane_test
