// Redis faults while the platform keeps changing: a paused server, killed
// connections, refused writes (maxmemory), a master demoted under its
// clients, and many restarts. Once the fault ends, Redis must equal the
// platform's state: the alarm records, all seven indexes and the platform's
// alarm list agree; the events are exactly the newest (at most 1000); the
// booked point holds its latest value. The platform's state is what the
// test itself did through the control socket.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/E2eSupport.h"
#include "tests/support/RedisServer.h"
#include "tests/support/ServiceProcess.h"

namespace qorvane_test {
namespace {

using Texts = std::vector<std::string>;
constexpr const char* kAddress = "S01.AI.1.T101";
constexpr std::chrono::seconds kRecoveryWait{30};

int countEntries(const std::string& dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// The service on one or more servers, and the platform state the test has
// made: live alarms by uuid, every event in order, the last point value.
class Faults : public ::testing::Test {
  protected:
    void startService(const RedisServer& first, const std::vector<int>& ports,
                      const std::string& tag) {
        m_notices = std::make_unique<RedisStream>(first.port(), Texts{"SUBSCRIBE", "changeNotice"});
        ServiceConfig cfg;
        cfg.app = e2eApp("flt", tag);
        cfg.redisPorts = ports;
        m_svc = std::make_unique<ServiceProcess>(cfg);
        ASSERT_TRUE(m_svc->waitRunning()) << m_svc->log();
        ASSERT_TRUE(mirrorsWroteFullLists(*m_notices)) << m_svc->log();
        ASSERT_TRUE(eventually(
            [&] { return subscriberCount(first, "notice:collection:topic") == 1; }, kE2eWait));
        first.command(
            {"PUBLISH", "notice:collection:topic", std::string("[\"") + kAddress + "\"]"});
        ASSERT_TRUE(eventually([&] { return !pointValue(first, kAddress).empty(); }, kE2eWait))
            << m_svc->log();
    }

    // One round of platform changes: an alarm raised, the alarm of three
    // rounds ago deleted, `events` events added, the point changed.
    void change(int round, int events = 1) {
        const std::string uuid = "u" + std::to_string(round);
        ASSERT_TRUE(ctlOk(*m_svc, alarmAdd({alarmJson(uuid, "alarm " + uuid, 1 + round % 4,
                                                      1700000000000LL + round)})));
        m_alarms[uuid] = "alarm " + uuid;
        const std::string old = "u" + std::to_string(round - 3);
        if (m_alarms.count(old) != 0) {
            ASSERT_TRUE(ctlOk(*m_svc, "{\"cmd\":\"alarm.delete\",\"uuids\":[\"" + old + "\"]}"));
            m_alarms.erase(old);
        }
        std::vector<std::string> batch;
        for (int i = 0; i < events; ++i) {
            const std::string content = "event " + std::to_string(m_events.size());
            batch.push_back(eventJson(content, 1, 1700000000000LL + m_events.size()));
            m_events.push_back(content);
        }
        ASSERT_TRUE(ctlOk(*m_svc, eventAdd(batch)));
        m_value = 100.0 + round;
        ASSERT_TRUE(ctlOk(*m_svc, pointSet("analog", "S01.AI.T101", m_value)));
    }

    Texts wantAlarms() const {
        Texts out;
        for (const auto& a : m_alarms)
            out.push_back(a.second);
        std::sort(out.begin(), out.end());
        return out;
    }
    Texts wantEvents() const {
        const size_t keep = std::min<size_t>(m_events.size(), 1000);
        Texts out(m_events.end() - static_cast<long>(keep), m_events.end());
        std::sort(out.begin(), out.end());
        return out;
    }
    bool matches(const RedisServer& redis) const {
        return pointValue(redis, kAddress) == std::to_string(m_value) &&
               alarmContents(redis) == wantAlarms() && alarmIndexesAgree(redis) &&
               eventContents(redis) == wantEvents() && eventIndexesAgree(redis);
    }
    // Waits until Redis equals the platform's state; describes the
    // difference when it does not.
    void expectMatches(const RedisServer& redis) {
        const bool ok = eventually([&] { return matches(redis); }, kRecoveryWait);
        EXPECT_TRUE(ok) << "value " << pointValue(redis, kAddress) << " want "
                        << std::to_string(m_value) << "\nalarms "
                        << ::testing::PrintToString(alarmContents(redis)) << "\nwant "
                        << ::testing::PrintToString(wantAlarms())
                        << "\nalarm indexes agree: " << alarmIndexesAgree(redis)
                        << "\nevents: " << eventContents(redis).size() << " want "
                        << wantEvents().size()
                        << ", event indexes agree: " << eventIndexesAgree(redis) << "\n"
                        << m_svc->log();
    }

    std::unique_ptr<RedisStream> m_notices;
    std::unique_ptr<ServiceProcess> m_svc;
    std::map<std::string, std::string> m_alarms;  // uuid -> content
    Texts m_events;
    double m_value = 0;
};

TEST_F(Faults, PausedServerDuringWrites) {
    RedisServer redis;
    startService(redis, {redis.port()}, "pause");
    change(0);
    redis.pause();
    for (int round = 1; round <= 10; ++round)
        change(round);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the fault lasts a while
    redis.resume();
    expectMatches(redis);
    EXPECT_TRUE(stopsCleanly(*m_svc)) << m_svc->stderrText();
}

TEST_F(Faults, KilledConnections) {
    RedisServer redis;
    startService(redis, {redis.port()}, "kill");
    for (int round = 0; round < 20; ++round) {
        change(round);
        if (round % 5 == 4) {
            redis.command({"CLIENT", "KILL", "TYPE", "normal"});
            redis.command({"CLIENT", "KILL", "TYPE", "pubsub"});
        }
    }
    expectMatches(redis);
    // The listener is back too: a new request is served.
    EXPECT_TRUE(eventually([&] { return subscriberCount(redis, "notice:collection:topic") == 1; },
                           kE2eWait));
    redis.command({"PUBLISH", "notice:collection:topic", "[\"S01.AI.1.P102\"]"});
    EXPECT_TRUE(eventually([&] { return !pointValue(redis, "S01.AI.1.P102").empty(); }, kE2eWait));
    EXPECT_TRUE(stopsCleanly(*m_svc)) << m_svc->stderrText();
}

TEST_F(Faults, MaxmemoryRefusalsAndRecovery) {
    RedisServer redis({"--maxmemory-policy", "noeviction"});
    startService(redis, {redis.port()}, "oom");
    change(0);
    // Every write is refused from now on.
    ASSERT_EQ(redis.command({"CONFIG", "SET", "maxmemory", "1"}), "OK");
    for (int round = 1; round <= 10; ++round)
        change(round, 120);  // more than the 1000 events kept in all
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(redis.command({"CONFIG", "SET", "maxmemory", "0"}), "OK");
    expectMatches(redis);
    EXPECT_TRUE(stopsCleanly(*m_svc)) << m_svc->stderrText();
}

TEST_F(Faults, MasterDemotedUnderItsClients) {
    RedisServer first;
    RedisServer second;
    startService(first, {first.port(), second.port()}, "demote");
    for (int round = 0; round < 5; ++round)
        change(round);
    ASSERT_TRUE(eventually([&] { return matches(first); }, kE2eWait));
    // The first server becomes a replica of the (empty) second one; its
    // clients stay connected and their writes are refused from now on.
    ASSERT_EQ(first.command({"REPLICAOF", "127.0.0.1", std::to_string(second.port())}), "OK");
    for (int round = 5; round < 10; ++round)
        change(round);
    expectMatches(second);
    // A request published on the new master is served there (the listener
    // may still hear it through the demoted server, which replicates it).
    second.command({"PUBLISH", "notice:collection:topic", "[\"S01.AI.1.P102\"]"});
    EXPECT_TRUE(eventually([&] { return !pointValue(second, "S01.AI.1.P102").empty(); }, kE2eWait))
        << m_svc->log();
    EXPECT_TRUE(stopsCleanly(*m_svc)) << m_svc->stderrText();
}

TEST_F(Faults, FiftyRestartsKeepDescriptorsAndThreadsFlat) {
    RedisServer redis;
    startService(redis, {redis.port()}, "restart");
    change(0);
    ASSERT_TRUE(eventually([&] { return matches(redis); }, kE2eWait));
    const std::string proc = "/proc/" + std::to_string(m_svc->pid());
    const int fdsBefore = countEntries(proc + "/fd");
    const int threadsBefore = countEntries(proc + "/task");
    for (int round = 1; round <= 50; ++round) {
        redis.restart();
        change(round);
    }
    expectMatches(redis);
    // Connections are re-made, not added: allow for one being re-made now.
    EXPECT_LE(countEntries(proc + "/fd"), fdsBefore + 2);
    EXPECT_EQ(countEntries(proc + "/task"), threadsBefore);
    EXPECT_TRUE(stopsCleanly(*m_svc)) << m_svc->stderrText();
}

}  // namespace
}  // namespace qorvane_test
