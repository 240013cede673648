// The service while its Redis changes under it: a Sentinel failover of a
// master and replica (manual, and after the master was killed), and a
// redis-server restarted empty. Afterwards the values of requested points,
// the alarm list and the event list are complete on the server that now
// accepts writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/E2eSupport.h"
#include "tests/support/RedisServer.h"
#include "tests/support/SentinelServer.h"
#include "tests/support/ServiceProcess.h"

namespace qorvane_test {
namespace {

using Texts = std::vector<std::string>;
constexpr const char* kAddress = "S01.AI.1.T101";

// After a manual failover the old master accepts writes for about ten
// seconds, until Sentinel turns it into a replica and drops its clients;
// only then can the service notice.
constexpr std::chrono::seconds kFailoverWait{40};

std::string P(int port) {
    return std::to_string(port);
}

// A master and its replica, replication established.
struct ReplicatedPair {
    RedisServer master;
    RedisServer replica{{"--replicaof", "127.0.0.1", P(master.port())}};

    bool linked() const {
        return eventually(
            [&] {
                return replica.command({"INFO", "replication"}).find("master_link_status:up") !=
                       std::string::npos;
            },
            kE2eWait);
    }
};

bool isMaster(const RedisServer& redis) {
    const Texts role = redis.commandList({"ROLE"});
    return !role.empty() && role[0] == "master";
}

// Starts the service on `ports` and gives it data on `first` (the server it
// writes to): the point T101 requested and two alarms and two events.
class ServiceWithData {
  public:
    ServiceWithData(const RedisServer& first, const std::vector<int>& ports, const std::string& tag)
        : m_notices(first.port(), {"SUBSCRIBE", "changeNotice"}), m_svc(config(ports, tag)) {
        EXPECT_TRUE(m_svc.waitRunning());
        EXPECT_TRUE(mirrorsWroteFullLists(m_notices)) << "mirrors not connected\n" << m_svc.log();
        EXPECT_TRUE(eventually(
            [&] { return subscriberCount(first, "notice:collection:topic") == 1; }, kE2eWait))
            << "listener not subscribed\n"
            << m_svc.log();
        first.command({"PUBLISH", "notice:collection:topic", "[\"S01.AI.1.T101\"]"});
        EXPECT_TRUE(
            ctlOk(m_svc, alarmAdd({alarmJson("a1", "alarm 1", 1), alarmJson("a2", "alarm 2", 2)})));
        EXPECT_TRUE(ctlOk(m_svc, eventAdd({eventJson("event 1", 1), eventJson("event 2", 2)})));
        EXPECT_TRUE(eventually(
            [&] {
                return pointValue(first, kAddress) == "21.500000" &&
                       alarmContents(first) == Texts{"alarm 1", "alarm 2"} &&
                       eventContents(first) == Texts{"event 1", "event 2"};
            },
            kE2eWait))
            << m_svc.log();
    }

    ServiceProcess& svc() { return m_svc; }

    // Complete lists, consistent indexes and the booked value on `redis`.
    static bool complete(const RedisServer& redis, const Texts& alarms, const Texts& events,
                         const std::string& value) {
        return pointValue(redis, kAddress) == value && alarmContents(redis) == alarms &&
               eventContents(redis) == events && alarmIndexesAgree(redis) &&
               eventIndexesAgree(redis);
    }

  private:
    static ServiceConfig config(const std::vector<int>& ports, const std::string& tag) {
        ServiceConfig cfg;
        cfg.app = e2eApp("fo", tag);
        cfg.redisPorts = ports;
        return cfg;
    }

    RedisStream m_notices;
    ServiceProcess m_svc;
};

std::string describe(const RedisServer& redis) {
    return "value " + pointValue(redis, kAddress) +
           "\nalarms: " + ::testing::PrintToString(alarmContents(redis)) +
           "\nevents: " + ::testing::PrintToString(eventContents(redis));
}

// After a failover: an alarm and an event raised at once, then point changes
// until the relay, which notices a lost connection only when a write fails,
// has moved to the new master. Everything must end up there.
void expectFollowsTo(const RedisServer& newMaster, ServiceProcess& svc) {
    ASSERT_TRUE(ctlOk(svc, alarmAdd({alarmJson("a3", "alarm 3", 3)})));
    ASSERT_TRUE(ctlOk(svc, eventAdd({eventJson("event 3", 3)})));
    const Texts alarms = {"alarm 1", "alarm 2", "alarm 3"};
    const Texts events = {"event 1", "event 2", "event 3"};
    auto lastChange = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    EXPECT_TRUE(eventually(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastChange >= std::chrono::milliseconds(250)) {
                lastChange = now;
                ctlOk(svc, pointSet("analog", "S01.AI.T101", 42));
            }
            return ServiceWithData::complete(newMaster, alarms, events, "42.000000");
        },
        kFailoverWait))
        << describe(newMaster) << "\n"
        << svc.log();

    // The listener has moved too: a new request on the new master is served.
    EXPECT_TRUE(eventually(
        [&] { return subscriberCount(newMaster, "notice:collection:topic") == 1; }, kE2eWait));
    newMaster.command({"PUBLISH", "notice:collection:topic", "[\"S01.AI.1.P102\"]"});
    EXPECT_TRUE(
        eventually([&] { return pointValue(newMaster, "S01.AI.1.P102") == "0.500000"; }, kE2eWait));
}

TEST(RedisFailover, ManualSentinelFailoverIsFollowed) {
    ReplicatedPair pair;
    ASSERT_TRUE(pair.linked());
    SentinelServer sentinel(pair.master.port());
    ServiceWithData data(pair.master, {pair.master.port(), pair.replica.port()}, "manual");
    ASSERT_FALSE(HasFailure());

    // Sentinel knows the replica once it has read the master's INFO.
    ASSERT_TRUE(sentinel.failover(static_cast<int>(kE2eWait.count()) * 1000));
    ASSERT_TRUE(eventually([&] { return isMaster(pair.replica); }, kE2eWait));
    expectFollowsTo(pair.replica, data.svc());
    EXPECT_TRUE(stopsCleanly(data.svc())) << data.svc().stderrText();
}

TEST(RedisFailover, KilledMasterIsFollowedToThePromotedReplica) {
    ReplicatedPair pair;
    ASSERT_TRUE(pair.linked());
    SentinelServer sentinel(pair.master.port());
    ServiceWithData data(pair.master, {pair.master.port(), pair.replica.port()}, "killed");
    ASSERT_FALSE(HasFailure());
    // The Sentinel must know the replica before the master goes.
    ASSERT_TRUE(eventually(
        [&] {
            return sentinel.command({"SENTINEL", "REPLICAS", "mymaster"})
                       .find(P(pair.replica.port())) != std::string::npos;
        },
        kE2eWait));

    pair.master.kill();
    ASSERT_TRUE(eventually([&] { return isMaster(pair.replica); }, kE2eWait));
    expectFollowsTo(pair.replica, data.svc());
    EXPECT_TRUE(stopsCleanly(data.svc())) << data.svc().stderrText();
}

TEST(RedisRestart, EmptyRestartedServerGetsValuesAlarmsAndEventsBack) {
    RedisServer redis;
    ServiceWithData data(redis, {redis.port()}, "restart");
    ASSERT_FALSE(HasFailure());

    redis.restart();  // no persistence: it comes back empty
    EXPECT_TRUE(eventually(
        [&] {
            return ServiceWithData::complete(redis, {"alarm 1", "alarm 2"}, {"event 1", "event 2"},
                                             "21.500000");
        },
        kE2eWait))
        << describe(redis) << "\n"
        << data.svc().log();
    // The listener subscribes again.
    EXPECT_TRUE(eventually([&] { return subscriberCount(redis, "notice:collection:topic") == 1; },
                           kE2eWait));
    EXPECT_TRUE(stopsCleanly(data.svc())) << data.svc().stderrText();
}

}  // namespace
}  // namespace qorvane_test
