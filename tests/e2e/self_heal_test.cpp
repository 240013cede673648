// Redis changed behind the service's back: data flushed, deleted, evicted or
// overwritten by someone else, and two nodes that both believe they are
// master. The service sees no error in any of these; it must still bring
// Redis back to its platform's state by itself: the alarm records, all
// seven indexes and the platform's alarm list agree; the events are the
// platform's newest; every booked point holds its latest value; the kept
// request is there. The platform's state is what the test did through the
// node's control socket.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdlib>
#include <functional>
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

// The audit runs every 10 s by default: a disturbance is repaired within
// one period and a rewrite. The wait is generous for the sanitizer builds;
// the bound itself is measured by the benchmark, not here.
constexpr std::chrono::seconds kHealWait{40};

// Two analog points; their addresses as web clients book them.
const std::vector<std::pair<std::string, std::string>> kPoints = {{"S01.AI.T101", "S01.AI.1.T101"},
                                                                  {"S01.AI.P102", "S01.AI.1.P102"}};

// One node: the service and its platform's state as the test made it.
class CNode {
  public:
    CNode(const RedisServer& redis, const std::string& app, const std::string& node,
          const std::string& role)
        : m_strTag(node) {
        m_ptrSvc = std::make_unique<ServiceProcess>(pairNodeConfig(redis, app, node, role));
    }
    ServiceProcess& svc() { return *m_ptrSvc; }

    // A round of platform changes, each tagged with the node's name: an
    // alarm raised, the one of three rounds ago confirmed, the one of five
    // rounds ago deleted, two events, every point changed.
    void churn(int round) {
        const std::string uuid = m_strTag + "-" + std::to_string(round);
        const std::string content = "alarm " + uuid;
        ASSERT_TRUE(ctlOk(*m_ptrSvc, alarmAdd({alarmJson(uuid, content, 1 + round % 4,
                                                         1700000000000LL + round)})));
        m_mapAlarms[uuid] = content;
        const std::string confirmed = m_strTag + "-" + std::to_string(round - 3);
        if (m_mapAlarms.count(confirmed) != 0) {
            ASSERT_TRUE(
                ctlOk(*m_ptrSvc, "{\"cmd\":\"alarm.confirm\",\"items\":[{\"uuid_base64\":\"" +
                                     confirmed + "\",\"key_id_tag\":\"\",\"time_stamp\":0}]}"));
        }
        const std::string gone = m_strTag + "-" + std::to_string(round - 5);
        if (m_mapAlarms.count(gone) != 0) {
            ASSERT_TRUE(
                ctlOk(*m_ptrSvc, "{\"cmd\":\"alarm.delete\",\"uuids\":[\"" + gone + "\"]}"));
            m_mapAlarms.erase(gone);
        }
        Texts batch;
        for (int i = 0; i < 2; ++i) {
            const std::string text = "event " + m_strTag + "-" + std::to_string(m_vecEvents.size());
            batch.push_back(eventJson(text, 1 + i, 1700000000000LL + m_vecEvents.size()));
            m_vecEvents.push_back(text);
        }
        ASSERT_TRUE(ctlOk(*m_ptrSvc, eventAdd(batch)));
        m_dValue = (m_strTag == "node-b" ? 500.0 : 100.0) + round;
        for (const auto& point : kPoints)
            ASSERT_TRUE(ctlOk(*m_ptrSvc, pointSet("analog", point.first, m_dValue)));
    }

    Texts alarms() const {
        Texts out;
        for (const auto& a : m_mapAlarms)
            out.push_back(a.second);
        std::sort(out.begin(), out.end());
        return out;
    }
    Texts events() const {
        Texts out = m_vecEvents;
        std::sort(out.begin(), out.end());
        return out;
    }
    // The first difference between Redis and this node's platform, "" when
    // there is none.
    std::string differenceIn(const RedisServer& redis) const {
        if (alarmContents(redis) != alarms())
            return "alarms " + ::testing::PrintToString(alarmContents(redis));
        if (!alarmIndexesAgree(redis)) return "alarm indexes disagree";
        if (eventContents(redis) != events())
            return "events " + ::testing::PrintToString(eventContents(redis));
        if (!eventIndexesAgree(redis)) return "event indexes disagree";
        for (const auto& point : kPoints) {
            if (pointValue(redis, point.second) != std::to_string(m_dValue))
                return point.second + " = \"" + pointValue(redis, point.second) + "\"";
        }
        if (redis.command({"EXISTS", "qorvane:request:" + m_strApp}) != "1")
            return "no kept request";
        return "";
    }
    // Waits until Redis equals this node's platform; the last difference
    // when it does not.
    std::string healed(const RedisServer& redis) const {
        std::string diff;
        eventually(
            [&] {
                diff = differenceIn(redis);
                return diff.empty();
            },
            kHealWait);
        return diff;
    }
    void setApp(const std::string& app) { m_strApp = app; }

  private:
    std::string m_strTag;
    std::string m_strApp;
    std::unique_ptr<ServiceProcess> m_ptrSvc;
    std::map<std::string, std::string> m_mapAlarms;  // uuid -> content
    Texts m_vecEvents;
    double m_dValue = 0;
};

void bookPoints(const RedisServer& redis) {
    std::string request = "[";
    for (const auto& point : kPoints)
        request += (request.size() > 1 ? ",\"" : "\"") + point.second + "\"";
    redis.command({"PUBLISH", "notice:collection:topic", request + "]"});
}

// The heartbeat's "verified" time of one writer ("values", "alarms",
// "events"); 0 when absent.
long long verifiedTime(const RedisServer& redis, const std::string& app, const std::string& node,
                       const char* writer) {
    const std::string text = redis.command({"GET", "qorvane:alive:" + app + ":" + node});
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("verified") ||
        !doc["verified"].IsObject() || !doc["verified"].HasMember(writer))
        return 0;
    return doc["verified"][writer].GetInt64();
}

std::string firstMember(const RedisServer& redis, const std::string& key) {
    const Texts m = members(redis, key);
    return m.empty() ? "" : m.front();
}

long long infoField(const RedisServer& redis, const std::string& section,
                    const std::string& field) {
    const std::string info = redis.command({"INFO", section});
    const size_t at = info.find(field + ":");
    return at == std::string::npos ? -1 : std::stoll(info.substr(at + field.size() + 1));
}

// Evicts a few keys at random, as a server over its memory limit does.
void evictSome(const RedisServer& redis) {
    const long long before = infoField(redis, "stats", "evicted_keys");
    redis.command({"CONFIG", "SET", "maxmemory-policy", "allkeys-random"});
    const long long used = infoField(redis, "memory", "used_memory");
    redis.command({"CONFIG", "SET", "maxmemory", std::to_string(used - 3000)});
    redis.command({"SET", "qorvane-test:filler", std::string(200, 'x')});
    redis.command({"CONFIG", "SET", "maxmemory", "0"});
    redis.command({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
    EXPECT_GT(infoField(redis, "stats", "evicted_keys"), before) << "nothing was evicted";
}

TEST(SelfHeal, RedisChangedBehindTheServiceConvergesToThePlatform) {
    RedisServer redis;
    const std::string app = e2eApp("heal", "one");
    CNode node(redis, app, "node-a", "master");
    node.setApp(app);
    ASSERT_TRUE(node.svc().waitRunning());
    ASSERT_TRUE(eventually([&] { return subscriberCount(redis, "notice:collection:topic") == 1; },
                           kE2eWait));
    bookPoints(redis);
    for (int round = 0; round < 8; ++round) {
        node.churn(round);
        if (HasFatalFailure()) return;
    }
    ASSERT_EQ(node.healed(redis), "") << node.svc().log();

    struct Disturbance {
        const char* name;
        std::function<void()> apply;
    };
    const std::vector<Disturbance> cases = {
        {"FLUSHALL", [&] { redis.command({"FLUSHALL"}); }},
        {"FLUSHDB", [&] { redis.command({"FLUSHDB"}); }},
        {"DEL of an alarm record",
         [&] {
             redis.command({"DEL", "alm:in:" + firstMember(redis, "alm:in:priority")});
         }},
        {"DEL of an index",
         [&] {
             redis.command({"DEL", "alm:in:time"});
         }},
        {"DEL of a value key",
         [&] {
             redis.command({"DEL", kPoints[1].second});
         }},
        {"DEL of the kept request",
         [&] {
             redis.command({"DEL", "qorvane:request:" + app});
         }},
        {"ZREM from an index",
         [&] {
             redis.command({"ZREM", "evt:in:priority", firstMember(redis, "evt:in:priority")});
         }},
        {"rogue SET on a record",
         [&] {
             redis.command({"SET", "evt:in:" + firstMember(redis, "evt:in:time"),
                            "{\"event\":[0,0,0,0,0,0,0,\"rogue\",0,0,0,\"\",\"\"]}"});
         }},
        {"eviction", [&] { evictSome(redis); }},
    };
    // QORVANE_HEAL_CASE=<part of a name> runs only the matching cases (to
    // look at one disturbance, e.g. against an older build).
    const char* only = std::getenv("QORVANE_HEAL_CASE");
    for (const Disturbance& c : cases) {
        if (only != nullptr && std::string(c.name).find(only) == std::string::npos) continue;
        SCOPED_TRACE(c.name);
        c.apply();
        EXPECT_NE(node.differenceIn(redis), "") << "the disturbance changed nothing";
        EXPECT_EQ(node.healed(redis), "") << node.svc().log();
        // And it stays so.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(node.differenceIn(redis), "");
    }

    // The verified times advance on a healthy node...
    const long long values = verifiedTime(redis, app, "node-a", "values");
    const long long alarms = verifiedTime(redis, app, "node-a", "alarms");
    const long long events = verifiedTime(redis, app, "node-a", "events");
    EXPECT_TRUE(eventually(
        [&] {
            return verifiedTime(redis, app, "node-a", "values") > values &&
                   verifiedTime(redis, app, "node-a", "alarms") > alarms &&
                   verifiedTime(redis, app, "node-a", "events") > events;
        },
        kHealWait));
    // ... and the alarms' stops while they differ and cannot be repaired:
    // the service may no longer touch alarm keys.
    redis.command({"DEL", "alm:in:" + firstMember(redis, "alm:in:priority")});
    redis.command(
        {"ACL", "SETUSER", "default", "resetkeys", "~qorvane:*", "~evt:*", "~S01.*", "~test:*"});
    const long long frozen = verifiedTime(redis, app, "node-a", "alarms");
    const long long eventsBefore = verifiedTime(redis, app, "node-a", "events");
    EXPECT_TRUE(eventually(
        [&] { return verifiedTime(redis, app, "node-a", "events") > eventsBefore; }, kHealWait));
    EXPECT_EQ(verifiedTime(redis, app, "node-a", "alarms"), frozen);
    redis.command({"ACL", "SETUSER", "default", "allkeys"});
    EXPECT_EQ(node.healed(redis), "") << node.svc().log();
    EXPECT_TRUE(eventually([&] { return verifiedTime(redis, app, "node-a", "alarms") > frozen; },
                           kHealWait));
    EXPECT_TRUE(stopsCleanly(node.svc()));
}

// A pair whose nodes both end up master: node-b promoted while node-a,
// already master, is told so again at the same moment. Whichever claims
// the writes last, Redis must end up equal to its platform, with nothing
// left of the other. Then the holder dies without a word (SIGKILL): the
// surviving master takes the writes over once the holder's heartbeat has
// expired, and Redis follows it.
TEST(SelfHeal, OverlappingPromotionsAndADeadHolderEndWithTheSurvivorsState) {
    RedisServer redis;
    const std::string app = e2eApp("heal", "pair");
    CNode a(redis, app, "node-a", "master");
    CNode b(redis, app, "node-b", "slave");
    a.setApp(app);
    b.setApp(app);
    ASSERT_TRUE(a.svc().waitRunning());
    ASSERT_TRUE(b.svc().waitRunning());
    ASSERT_TRUE(eventually([&] { return subscriberCount(redis, "notice:collection:topic") == 2; },
                           kE2eWait));
    bookPoints(redis);
    for (int round = 0; round < 6; ++round) {
        a.churn(round);
        b.churn(round);
        if (HasFatalFailure()) return;
    }
    ASSERT_EQ(a.healed(redis), "") << a.svc().log();

    // Both told master at once, with changes arriving on both platforms.
    std::thread promoteB([&] { ctlOk(b.svc(), roleSwitch(true, false)); });
    ctlOk(a.svc(), roleSwitch(true, false));
    promoteB.join();
    for (int round = 6; round < 12; ++round) {
        a.churn(round);
        b.churn(round);
        if (HasFatalFailure()) return;
    }
    std::string owner;
    ASSERT_TRUE(eventually(
        [&] {
            owner = ownerNode(redis, app);
            return !owner.empty();
        },
        kE2eWait));
    CNode& holder = owner == "node-a" ? a : b;
    CNode& other = owner == "node-a" ? b : a;
    EXPECT_EQ(holder.healed(redis), "") << "owner " << owner << "\n" << holder.svc().log();
    EXPECT_EQ(ownerNode(redis, app), owner);

    // The holder dies; the other node, still master, takes over.
    holder.svc().signal(SIGKILL);
    EXPECT_EQ(holder.svc().waitExit(5000), 128 + SIGKILL);
    for (int round = 12; round < 14; ++round) {
        other.churn(round);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(other.healed(redis), "") << other.svc().log();
    EXPECT_NE(ownerNode(redis, app), owner);
    EXPECT_TRUE(stopsCleanly(other.svc()));
}

}  // namespace
}  // namespace qorvane_test
