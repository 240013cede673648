// Two nodes of one application against one Redis, as a redundant pair runs:
// the same application name, two node names. Each node has its own platform,
// and each is given alarms and events the other does not have, so Redis
// shows whose lists it holds. After any sequence of switch notices, in
// either order and overlapping, and also when the old master's write is held
// in a paused server, Redis must hold exactly the last master's lists, and
// no record id may ever name two different records.
//
// Also: a restarted service books the kept request again and shows a new
// run in its heartbeat; a promoted node whose alarm service is slow keeps
// the old lists in Redis until its own full list arrives.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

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
using namespace std::chrono_literals;

// Redis must equal the new master's lists this long after the last switch.
constexpr std::chrono::milliseconds kTakeoverBound = 3000ms;

bool reports(const ServiceProcess& svc, bool master, bool slave) {
    const std::string state = std::string("\"master\":") + (master ? "true" : "false") +
                              ",\"slave\":" + (slave ? "true" : "false");
    return svc.ctl(R"({"cmd":"status"})").find(state) != std::string::npos;
}

// Every record of a namespace by id, as its JSON text.
std::map<std::string, std::string> records(const RedisServer& redis, const std::string& prefix) {
    std::map<std::string, std::string> out;
    for (const std::string& key : redis.commandList({"KEYS", prefix + "*"})) {
        const std::string id = key.substr(prefix.size());
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
        out[id] = redis.command({"GET", key});
    }
    return out;
}

// Remembers every record text seen under each id; an id that shows two
// different texts over the test's life is reported.
class CIdLedger {
  public:
    void sample(const RedisServer& redis) {
        for (const char* prefix : {"alm:in:", "evt:in:"}) {
            for (const auto& [id, text] : records(redis, prefix)) {
                auto [it, fresh] = m_seen.emplace(prefix + id, text);
                if (!fresh && it->second != text && it->second != "" && text != "") {
                    m_conflicts.push_back(prefix + id + ": " + it->second + " / " + text);
                }
            }
        }
    }
    const std::vector<std::string>& conflicts() const { return m_conflicts; }

  private:
    std::map<std::string, std::string> m_seen;
    std::vector<std::string> m_conflicts;
};

bool listsAre(const RedisServer& redis, const Texts& alarms, const Texts& events) {
    return alarmContents(redis) == alarms && eventContents(redis) == events &&
           alarmIndexesAgree(redis) && eventIndexesAgree(redis);
}

// Each node gets one alarm and one event of its own, and both get the
// common ones; returns nothing, the contents follow from the tags.
void giveLists(const ServiceProcess& a, const ServiceProcess& b) {
    for (const ServiceProcess* node : {&a, &b}) {
        ASSERT_TRUE(ctlOk(*node, alarmAdd({alarmJson("c1", "common alarm", 1)})));
        ASSERT_TRUE(ctlOk(*node, eventAdd({eventJson("common event", 1)})));
    }
    ASSERT_TRUE(ctlOk(a, alarmAdd({alarmJson("na", "alarm of a", 2)})));
    ASSERT_TRUE(ctlOk(a, eventAdd({eventJson("event of a", 2)})));
    ASSERT_TRUE(ctlOk(b, alarmAdd({alarmJson("nb", "alarm of b", 3)})));
    ASSERT_TRUE(ctlOk(b, eventAdd({eventJson("event of b", 3)})));
}

const Texts kListsOfA[2] = {{"alarm of a", "common alarm"}, {"common event", "event of a"}};
const Texts kListsOfB[2] = {{"alarm of b", "common alarm"}, {"common event", "event of b"}};

TEST(Takeover, SwitchNoticesInAnyOrderLeaveOnlyTheLastMastersLists) {
    RedisServer redis;
    const std::string app = e2eApp("own", "x");
    ServiceProcess a(pairNodeConfig(redis, app, "node-a", "master"));
    ServiceProcess b(pairNodeConfig(redis, app, "node-b", "slave"));
    ASSERT_TRUE(a.waitRunning());
    ASSERT_TRUE(b.waitRunning());
    giveLists(a, b);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return listsAre(redis, kListsOfA[0], kListsOfA[1]); }, kE2eWait));
    EXPECT_EQ(ownerNode(redis, app), "node-a");

    CIdLedger ledger;
    ledger.sample(redis);
    // Twenty switch-overs at about four a second: demotion first, promotion
    // first, and both sent at once, with changes arriving at both nodes in
    // between, so that writes are in flight at every switch.
    ServiceProcess* master = &a;
    ServiceProcess* slave = &b;
    for (int round = 0; round < 20; ++round) {
        const std::string tag = std::to_string(round);
        for (ServiceProcess* node : {&a, &b}) {
            ASSERT_TRUE(ctlOk(*node, eventAdd({eventJson("flip " + tag, 4)})));
        }
        switch (round % 3) {
            case 0:  // the old master hears first
                ASSERT_TRUE(ctlOk(*master, roleSwitch(false, true)));
                ASSERT_TRUE(ctlOk(*slave, roleSwitch(true, false)));
                break;
            case 1:  // the new master hears first
                ASSERT_TRUE(ctlOk(*slave, roleSwitch(true, false)));
                ASSERT_TRUE(ctlOk(*master, roleSwitch(false, true)));
                break;
            default: {  // both at once
                std::thread other([&] { master->ctl(roleSwitch(false, true)); });
                ASSERT_TRUE(ctlOk(*slave, roleSwitch(true, false)));
                other.join();
            }
        }
        std::swap(master, slave);
        std::this_thread::sleep_for(250ms);
        ledger.sample(redis);
    }
    // The last master is `master`; both nodes saw every flip event.
    ASSERT_TRUE(eventually([&] { return reports(*master, true, false); }, kE2eWait));
    ASSERT_TRUE(eventually([&] { return reports(*slave, false, true); }, kE2eWait));
    const Texts* want = master == &a ? kListsOfA : kListsOfB;
    Texts events = want[1];
    for (int round = 0; round < 20; ++round)
        events.push_back("flip " + std::to_string(round));
    std::sort(events.begin(), events.end());
    const auto last = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return listsAre(redis, want[0], events); }, kTakeoverBound))
        << "after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 last)
               .count()
        << " ms: alarms " << ::testing::PrintToString(alarmContents(redis)) << "\nevents "
        << ::testing::PrintToString(eventContents(redis));
    // Nothing of the old master lands later.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(listsAre(redis, want[0], events))
        << "alarms " << ::testing::PrintToString(alarmContents(redis));
    EXPECT_EQ(ownerNode(redis, app), master == &a ? "node-a" : "node-b");
    ledger.sample(redis);
    EXPECT_TRUE(ledger.conflicts().empty()) << ::testing::PrintToString(ledger.conflicts());
    EXPECT_TRUE(stopsCleanly(a)) << a.stderrText();
    EXPECT_TRUE(stopsCleanly(b)) << b.stderrText();
}

TEST(Takeover, AWriteHeldInAPausedServerDoesNotLandAfterTheTakeover) {
    RedisServer redis;
    const std::string app = e2eApp("own", "p");
    ServiceProcess a(pairNodeConfig(redis, app, "node-a", "master"));
    ServiceProcess b(pairNodeConfig(redis, app, "node-b", "slave"));
    ASSERT_TRUE(a.waitRunning());
    ASSERT_TRUE(b.waitRunning());
    giveLists(a, b);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return listsAre(redis, kListsOfA[0], kListsOfA[1]); }, kE2eWait));

    // The old master's next writes wait in a hung server while the roles
    // change hands; the server then comes back.
    redis.pause();
    ASSERT_TRUE(ctlOk(a, alarmAdd({alarmJson("held", "held alarm of a", 5)})));
    ASSERT_TRUE(ctlOk(a, eventAdd({eventJson("held event of a", 5)})));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(ctlOk(b, roleSwitch(true, false)));
    ASSERT_TRUE(ctlOk(a, roleSwitch(false, true)));
    std::this_thread::sleep_for(700ms);
    redis.resume();
    const auto resumed = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        eventually([&] { return listsAre(redis, kListsOfB[0], kListsOfB[1]); }, kTakeoverBound))
        << "after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 resumed)
               .count()
        << " ms: alarms " << ::testing::PrintToString(alarmContents(redis)) << "\nevents "
        << ::testing::PrintToString(eventContents(redis));
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(listsAre(redis, kListsOfB[0], kListsOfB[1]))
        << "alarms " << ::testing::PrintToString(alarmContents(redis));
    EXPECT_EQ(ownerNode(redis, app), "node-b");
    EXPECT_TRUE(stopsCleanly(a)) << a.stderrText();
    EXPECT_TRUE(stopsCleanly(b)) << b.stderrText();
}

TEST(Takeover, APromotedNodeKeepsTheOldListsUntilItsFullListArrives) {
    RedisServer redis;
    const std::string app = e2eApp("own", "s");
    // Node b's alarm and event services hand out their full lists 4 s after
    // a resume: a slow platform after a promotion.
    const std::string slow =
        "<alarm><resume_delay_ms>4000</resume_delay_ms></alarm>"
        "<event><resume_delay_ms>4000</resume_delay_ms></event>";
    ServiceProcess a(pairNodeConfig(redis, app, "node-a", "master"));
    ServiceProcess b(pairNodeConfig(redis, app, "node-b", "slave", slow));
    ASSERT_TRUE(a.waitRunning());
    ASSERT_TRUE(b.waitRunning());
    giveLists(a, b);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return listsAre(redis, kListsOfA[0], kListsOfA[1]); }, kE2eWait));
    ASSERT_TRUE(ctlOk(a, roleSwitch(false, true)));
    // Taken before the switch is sent: b's services start their wait after it.
    const auto promoted = std::chrono::steady_clock::now();
    ASSERT_TRUE(ctlOk(b, roleSwitch(true, false)));

    // Until b's lists arrive, Redis keeps a's: never empty, never partial.
    while (std::chrono::steady_clock::now() - promoted < 2500ms) {
        ASSERT_TRUE(listsAre(redis, kListsOfA[0], kListsOfA[1]))
            << "alarms " << ::testing::PrintToString(alarmContents(redis));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(eventually([&] { return listsAre(redis, kListsOfB[0], kListsOfB[1]); }, kE2eWait));
    EXPECT_TRUE(stopsCleanly(a)) << a.stderrText();
    EXPECT_TRUE(stopsCleanly(b)) << b.stderrText();
}

TEST(Takeover, ARestartedServiceBooksTheKeptRequestAndShowsANewRun) {
    RedisServer redis;
    RedisStream notices(redis.port(), {"SUBSCRIBE", "changeNotice"});
    const std::string app = e2eApp("own", "r");
    ServiceProcess svc(pairNodeConfig(redis, app, "node-r", "master"));
    ASSERT_TRUE(svc.waitRunning());
    const std::string aliveKey = "qorvane:alive:" + app + ":node-r";
    auto aliveRecord = [&] {
        const std::string text = redis.command({"GET", aliveKey});
        rapidjson::Document doc;
        doc.Parse(text.c_str(), text.size());
        return doc;
    };
    ASSERT_TRUE(eventually([&] { return aliveRecord().IsObject(); }, kE2eWait));
    {
        const rapidjson::Document beat = aliveRecord();
        EXPECT_EQ(std::string(beat["role"].GetString()), "master");
        EXPECT_EQ(std::string(beat["node"].GetString()), "node-r");
        EXPECT_GT(std::stoi(redis.command({"TTL", aliveKey})), 0);
    }
    const std::string firstRun = aliveRecord()["run"].GetString();

    ASSERT_TRUE(eventually([&] { return subscriberCount(redis, "notice:collection:topic") == 1; },
                           kE2eWait));
    redis.command({"PUBLISH", "notice:collection:topic", R"(["S01.AI.1.T101"])"});
    ASSERT_TRUE(
        eventually([&] { return pointValue(redis, "S01.AI.1.T101") == "21.500000"; }, kE2eWait));
    EXPECT_TRUE(eventually(
        [&] {
            return redis.command({"GET", "qorvane:request:" + app}) == R"(["S01.AI.1.T101"])";
        },
        kE2eWait))
        << "the request is kept";
    ASSERT_TRUE(ctlOk(svc, alarmAdd({alarmJson("r1", "before restart", 1)})));
    ASSERT_TRUE(
        eventually([&] { return alarmContents(redis) == Texts{"before restart"}; }, kE2eWait));
    const std::vector<std::string> oldIds = members(redis, "alm:in:priority");

    EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();
    EXPECT_EQ(redis.command({"EXISTS", aliveKey}), "0") << "a clean stop removes the heartbeat";
    redis.command({"DEL", "S01.AI.1.T101"});

    // The new process writes the value again without any new request.
    svc.start();
    ASSERT_TRUE(svc.waitRunning());
    EXPECT_TRUE(
        eventually([&] { return pointValue(redis, "S01.AI.1.T101") == "21.500000"; }, kE2eWait))
        << svc.log();
    ASSERT_TRUE(eventually([&] { return aliveRecord().IsObject(); }, kE2eWait));
    EXPECT_NE(std::string(aliveRecord()["run"].GetString()), firstRun);

    // Ids only grow across the restart: the new process's list gets ids
    // above every id the old one wrote.
    ASSERT_TRUE(ctlOk(svc, alarmAdd({alarmJson("r2", "after restart", 1)})));
    ASSERT_TRUE(
        eventually([&] { return alarmContents(redis) == Texts{"after restart"}; }, kE2eWait));
    for (const std::string& id : members(redis, "alm:in:priority")) {
        for (const std::string& old : oldIds)
            EXPECT_GT(std::stoull(id), std::stoull(old));
    }
    EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();
}

}  // namespace
}  // namespace qorvane_test
