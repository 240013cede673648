// The plant simulator: configuration from platform.xml, start and stop with
// the data-change service, repeatable runs from a seed, point values within
// their bounds and status bits that come and go, the alarm life cycle with a
// bounded live list, events, the rates, and a prompt stop.
#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/CDpcdaForApp.h"
#include "platform/PlatformLog.h"
#include "platform/local/AlarmService.h"
#include "platform/local/EventService.h"
#include "platform/local/LocalPlatform.h"
#include "platform/local/PointDatabase.h"
#include "platform/local/RealTimeDb.h"
#include "platform/local/Simulator.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PlatformConfig.h"
#include "tests/support/RedisServer.h"

namespace {

qorvane_test::PlatformConfig g_config(
    "<node><domain_id>3</domain_id><app_id>7</app_id></node>\n"
    "<simulator><enabled>true</enabled><points_per_second>2000</points_per_second>"
    "<alarms_per_minute>600</alarms_per_minute><events_per_minute>-5</events_per_minute>"
    "<tick_ms>0</tick_ms><seed>42</seed></simulator>");

using namespace vyx_platform::local;

constexpr uint32_t kSimulatedBits = (1u << 3) | (1u << 8);

struct pointRow {
    int code;
    std::string tag;
    PointState state;
};

// Every point, ordered by table and tag.
std::vector<pointRow> allPoints() {
    std::vector<pointRow> rows;
    for (int code = 0; code < POINT_TABLE_COUNT; ++code) {
        std::vector<std::string> tags = RealTimeDb::instance().tagsOf(code);
        std::sort(tags.begin(), tags.end());
        for (const std::string& tag : tags) {
            pointRow row{code, tag, {}};
            RealTimeDb::instance().getPoint(pointTableName(code), tag, row.state);
            rows.push_back(row);
        }
    }
    return rows;
}

// The points as loaded from the point database, taken before any test
// changes them.
const std::vector<pointRow>& initialPoints() {
    static const std::vector<pointRow> rows = allPoints();
    return rows;
}

// Puts the points back to their initial state and empties the alarm list
// and the event history.
void resetWorld() {
    for (const pointRow& row : initialPoints()) {
        ASSERT_EQ(RealTimeDb::instance().setPoint(pointTableName(row.code), row.tag,
                                                  row.state.value, row.state.status),
                  "");
    }
    CLocalAlarmService::instance().clear();
    CLocalEventService::instance().clear();
}

// Point states, alarms and events as one comparable text (time stamps left
// out: they come from the clock).
std::string worldText() {
    std::string out;
    for (const pointRow& row : allPoints()) {
        out += row.tag + "=" + std::to_string(row.state.value) + "/" +
               std::to_string(row.state.status) + "\n";
    }
    for (auto alarm : CLocalAlarmService::instance().alarms()) {
        alarm.clear_time_stamp();
        out += "alarm " + alarm.SerializeAsString() + "\n";
    }
    for (auto event : CLocalEventService::instance().events()) {
        event.clear_time_stamp();
        out += "event " + event.SerializeAsString() + "\n";
    }
    return out;
}

// Descriptions of the sample database by tag (NULL reads as empty).
std::map<std::string, std::string> descriptions() {
    std::map<std::string, std::string> out;
    QString error;
    if (!openPointDatabase("simulator_test", error)) return out;
    {
        QSqlQuery q(QSqlDatabase::database("simulator_test", false));
        for (int code = 0; code < POINT_TABLE_COUNT; ++code) {
            q.exec(QString("SELECT TAG_NAME, DESCRIPTION FROM ") + pointTableName(code));
            while (q.next())
                out[q.value(0).toString().toStdString()] = q.value(1).toString().toStdString();
        }
    }
    closePointDatabase("simulator_test");
    return out;
}

simulatorConfig seeded(int pointsPerSecond, int alarmsPerMinute, int eventsPerMinute) {
    simulatorConfig cfg;
    cfg.enabled = true;
    cfg.hasSeed = true;
    cfg.seed = 42;
    cfg.pointsPerSecond = pointsPerSecond;
    cfg.alarmsPerMinute = alarmsPerMinute;
    cfg.eventsPerMinute = eventsPerMinute;
    cfg.domainId = 3;
    cfg.appId = 7;
    return cfg;
}

class Simulator : public ::testing::Test {
  protected:
    void SetUp() override { resetWorld(); }
    void TearDown() override { resetWorld(); }
};

// First in this file and without resetWorld (which creates the services):
// nothing has created the alarm or event service yet, so their control
// commands must come from initGlobalThread.
class SimulatorInPlatform : public ::testing::Test {
  protected:
    void SetUp() override { initialPoints(); }
    void TearDown() override { resetWorld(); }
};

TEST_F(SimulatorInPlatform, RunsWithTheDataChangeServiceAndControlCommandsAreThereFromTheStart) {
    ASSERT_TRUE(vyx_service::CDpcdaForApp::initGlobalThread(false));
    EXPECT_TRUE(platformSimulatorRunning());
    EXPECT_EQ(handleControlLine(R"({"cmd":"event.add","events":[{"content":"first"}]})")
                  .rfind(R"({"ok":true)", 0),
              0u);
    EXPECT_EQ(handleControlLine(
                  R"({"cmd":"alarm.add","alarms":[{"uuid_base64":"AAEC","logic_state":0}]})")
                  .rfind(R"({"ok":true)", 0),
              0u);

    // Points move and alarms come (600 per minute: one every tick).
    EXPECT_TRUE(qorvane_test::eventually([] {
        const std::vector<pointRow> now = allPoints();
        size_t changed = 0;
        for (size_t i = 0; i < now.size(); ++i)
            changed += now[i].state.value != initialPoints()[i].state.value ? 1 : 0;
        return changed >= 10 && CLocalAlarmService::instance().size() >= 3;
    }));

    EXPECT_TRUE(vyx_service::CDpcdaForApp::releaseGlobalThread());
    EXPECT_FALSE(platformSimulatorRunning());
    EXPECT_TRUE(vyx_service::CDpcdaForApp::releaseGlobalThread());  // harmless twice
}

TEST_F(Simulator, ReadsItsSectionOfPlatformXml) {
    qorvane_test::LogCapture logs;
    const simulatorConfig cfg = simulatorConfigFromPlatform();
    EXPECT_TRUE(cfg.enabled);
    EXPECT_EQ(cfg.pointsPerSecond, 2000);
    EXPECT_EQ(cfg.alarmsPerMinute, 600);
    EXPECT_EQ(cfg.eventsPerMinute, 30);  // -5 is refused: the default
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_WARN,
                         "platform.xml simulator/events_per_minute 不能为负数(-5), 使用缺省值 30"),
              1);
    EXPECT_EQ(cfg.tickMs, 100);  // 0 is refused: the default
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_WARN,
                         "platform.xml simulator/tick_ms 无效(0，应为1到1000), 使用缺省值 100"),
              1);
    EXPECT_TRUE(cfg.hasSeed);
    EXPECT_EQ(cfg.seed, 42u);
    EXPECT_EQ(cfg.domainId, 3);
    EXPECT_EQ(cfg.appId, 7);
}

TEST_F(Simulator, SameSeedMakesTheSameChanges) {
    auto run = [](uint64_t seed) {
        resetWorld();
        simulatorConfig cfg = seeded(500, 1200, 600);
        cfg.seed = seed;
        CSimulator sim(cfg);
        for (int i = 0; i < 100; ++i)
            sim.tick();
        return worldText();
    };
    const std::string first = run(42);
    EXPECT_EQ(run(42), first);
    EXPECT_NE(run(43), first);
}

TEST_F(Simulator, PointValuesStayWithinBoundsAndStatusBitsComeAndGo) {
    CSimulator sim(seeded(2000, 0, 0));  // 200 changes per tick
    const std::vector<pointRow>& initial = initialPoints();
    std::vector<pointRow> previous = initial;
    std::set<int> tablesChanged;
    std::set<uint32_t> bitsSeen;
    const int ticks = 300;
    for (int t = 0; t < ticks; ++t) {
        sim.tick();
        const std::vector<pointRow> now = allPoints();
        ASSERT_EQ(now.size(), initial.size());
        for (size_t i = 0; i < now.size(); ++i) {
            const double v = now[i].state.value;
            const double n = initial[i].state.value;
            const std::string where = now[i].tag + " at tick " + std::to_string(t);
            switch (now[i].code) {
                case POINT_ANALOG: {
                    const double band = n != 0.0 ? std::fabs(n) * 0.2 : 1.0;
                    const double low = n >= 0.0 ? std::max(0.0, n - band) : n - band;
                    ASSERT_GE(v, low - 1e-9) << where;
                    ASSERT_LE(v, n + band + 1e-9) << where;
                    break;
                }
                case POINT_DIGITAL:
                    ASSERT_TRUE(v == 0.0 || v == 1.0) << where << " " << v;
                    break;
                case POINT_MIX:
                    ASSERT_TRUE(v == 0.0 || v == 1.0 || v == 2.0 || v == 3.0) << where << " " << v;
                    break;
                default:  // accumulators only count up
                    ASSERT_GE(v, previous[i].state.value) << where;
                    break;
            }
            ASSERT_EQ(now[i].state.status & ~kSimulatedBits, 0u) << where;
            if (v != initial[i].state.value) tablesChanged.insert(now[i].code);
            if (now[i].state.status != 0) bitsSeen.insert(now[i].state.status);
        }
        previous = now;
    }
    EXPECT_EQ(tablesChanged.size(), 4u);
    EXPECT_TRUE(bitsSeen.count(1u << 3) && bitsSeen.count(1u << 8));

    const simulatorStats s = sim.stats();
    EXPECT_EQ(s.ticks, static_cast<unsigned long long>(ticks));
    EXPECT_EQ(s.pointChanges, 200ull * ticks + s.statusClears);
    EXPECT_GT(s.statusClears, 0u);
    // Every bit still set is one the simulator will clear: none is lost.
    unsigned long long stillSet = 0;
    for (const pointRow& row : previous)
        stillSet += row.state.status != 0 ? 1 : 0;
    EXPECT_EQ(stillSet, s.statusSets - s.statusClears);
}

TEST_F(Simulator, LeavesThePointsOfItsLeavePrefixAlone) {
    resetWorld();
    const std::vector<pointRow>& initial = initialPoints();
    ASSERT_FALSE(initial.empty());
    // The prefix of one station's tags (the part before the first dot).
    const std::string prefix = initial.front().tag.substr(0, initial.front().tag.find('.') + 1);
    simulatorConfig cfg = seeded(5000, 600, 600);
    cfg.leavePrefix = prefix;
    CSimulator sim(cfg);
    for (int i = 0; i < 200; ++i)
        sim.tick();
    const std::vector<pointRow> now = allPoints();
    ASSERT_EQ(now.size(), initial.size());
    size_t left = 0, changed = 0;
    for (size_t i = 0; i < now.size(); ++i) {
        const bool held = now[i].tag.compare(0, prefix.size(), prefix) == 0;
        const bool differs = now[i].state.value != initial[i].state.value ||
                             now[i].state.status != initial[i].state.status;
        if (held) {
            ++left;
            EXPECT_FALSE(differs) << now[i].tag;
        } else if (differs) {
            ++changed;
        }
    }
    EXPECT_GT(left, 0u);
    EXPECT_GT(changed, 0u);
    // Its alarms and events name only the points it simulates.
    for (const auto& alarm : CLocalAlarmService::instance().alarms())
        EXPECT_EQ(alarm.SerializeAsString().find(prefix), std::string::npos);
}

TEST_F(Simulator, AlarmsAreRaisedConfirmedRemovedAndStayBounded) {
    simulatorConfig cfg = seeded(0, 600, 0);  // one alarm step per tick: raise last
    cfg.maxLiveAlarms = 8;
    CSimulator sim(cfg);
    CLocalAlarmService& service = CLocalAlarmService::instance();
    std::map<std::string, vyx_idlfile::SAlmInfoToAlmClt> seen;  // first sight of each alarm
    std::set<int> states;                                       // every logic state seen
    auto tickAndCheck = [&](int ticks) {
        for (int t = 0; t < ticks; ++t) {
            sim.tick();
            ASSERT_LE(service.size(), 8u);
            for (const auto& a : service.alarms()) {
                seen.emplace(a.uuid_base64(), a);
                states.insert(a.logic_state());
            }
        }
    };
    tickAndCheck(300);
    simulatorStats s = sim.stats();
    EXPECT_EQ(s.alarmsRaised, 300u);
    EXPECT_GT(s.alarmsConfirmed, 0u);
    EXPECT_GT(s.alarmsDeleted, 0u);
    EXPECT_GT(s.alarmsReleased, 0u);
    EXPECT_EQ(s.alarmsRaised - s.alarmsDeleted - s.alarmsReleased, s.liveAlarms);
    EXPECT_EQ(service.size(), s.liveAlarms);

    const auto desc = descriptions();
    std::set<int> priorities;
    int raisedUnconfirmed = 0, withSound = 0, withRegion = 0, withDevType = 0;
    for (const auto& entry : seen) {
        const auto& a = entry.second;
        ASSERT_EQ(a.uuid_base64().size(), 24u) << a.uuid_base64();
        EXPECT_EQ(a.uuid_base64().substr(22), "==");
        // key_id_tag is "<table>.<tag>.value"; the text names the point.
        const std::string key = a.key_id_tag();
        const size_t dot = key.find('.');
        const std::string tag = key.substr(dot + 1, key.rfind('.') - dot - 1);
        ASSERT_TRUE(desc.count(tag)) << key;
        const std::string name = desc.at(tag).empty() ? tag : desc.at(tag);
        EXPECT_EQ(a.content().rfind(name + " ", 0), 0u) << a.content();
        EXPECT_GE(a.priority(), 1);
        EXPECT_LE(a.priority(), 4);
        priorities.insert(a.priority());
        EXPECT_GT(a.time_stamp(), 1600000000000LL);
        EXPECT_EQ(a.domain_id(), 3);
        EXPECT_EQ(a.app_id(), 7);
        EXPECT_EQ(a.location_id(), std::stoi(tag.substr(1, 2)));
        raisedUnconfirmed += a.logic_state() == 0 ? 1 : 0;
        withSound += a.sound_file_size() > 0 ? 1 : 0;
        withRegion += a.has_region_id() ? 1 : 0;
        withDevType += a.has_dev_type() ? 1 : 0;
    }
    EXPECT_EQ(seen.size(), 300u);
    EXPECT_EQ(priorities.size(), 4u);
    // Raised unconfirmed (0); confirmed ones show 1.
    EXPECT_EQ(states, (std::set<int>{0, 1}));
    const int n = static_cast<int>(seen.size());
    EXPECT_EQ(raisedUnconfirmed, n);  // each first seen right after it was raised
    EXPECT_TRUE(withSound > 0 && withSound < n) << withSound;
    EXPECT_TRUE(withRegion > 0 && withRegion < n) << withRegion;
    EXPECT_TRUE(withDevType > 0 && withDevType < n) << withDevType;

    // Someone else removes them all: the simulator lets go of the ones that
    // are gone and goes on within the bound.
    service.clear();
    tickAndCheck(50);
    s = sim.stats();
    EXPECT_EQ(service.size(), s.liveAlarms);
    EXPECT_EQ(s.alarmsRaised, 350u);
}

TEST_F(Simulator, AddsEventsAboutThePoints) {
    CSimulator sim(seeded(0, 0, 600));  // one event per tick
    for (int t = 0; t < 200; ++t)
        sim.tick();
    const auto events = CLocalEventService::instance().events();
    ASSERT_EQ(events.size(), 200u);
    EXPECT_EQ(sim.stats().eventsAdded, 200u);
    int aboutPoints = 0;
    std::set<int> priorities;
    for (const auto& e : events) {
        EXPECT_FALSE(e.content().empty());
        priorities.insert(e.priority());
        EXPECT_GT(e.time_stamp(), 1600000000000LL);
        EXPECT_EQ(e.domain_id(), 3);
        aboutPoints += e.has_key_id_tag() ? 1 : 0;
    }
    EXPECT_EQ(priorities, (std::set<int>{1, 2, 3, 4}));
    EXPECT_GT(aboutPoints, 150);  // most are about points, a few about operators
    EXPECT_LT(aboutPoints, 200);
}

// Rates that do not divide into ticks are spread without loss or excess.
TEST_F(Simulator, RatesAreSpreadOverTicks) {
    struct rateCase {
        int pointsPerSecond, eventsPerMinute, tickMs, ticks;
        unsigned long long points, events;
    };
    for (const rateCase& c : {rateCase{50, 30, 100, 600, 3000, 30},  // the defaults, one minute
                              rateCase{7, 7, 250, 480, 840, 14},     // two minutes
                              rateCase{0, 1, 1000, 59, 0, 0}}) {     // not yet a whole minute
        resetWorld();
        simulatorConfig cfg = seeded(c.pointsPerSecond, 0, c.eventsPerMinute);
        cfg.tickMs = c.tickMs;
        CSimulator sim(cfg);
        for (int t = 0; t < c.ticks; ++t)
            sim.tick();
        const simulatorStats s = sim.stats();
        EXPECT_EQ(s.pointChanges - s.statusClears, c.points) << c.tickMs;
        EXPECT_EQ(s.eventsAdded, c.events) << c.tickMs;
    }
}

TEST_F(Simulator, ThreadTicksOnItsOwnAndStopsPromptly) {
    simulatorConfig cfg = seeded(1000, 0, 0);
    cfg.tickMs = 10;
    {
        CSimulator sim(cfg);
        sim.start();
        EXPECT_TRUE(sim.running());
        EXPECT_TRUE(qorvane_test::eventually([&] { return sim.stats().pointChanges >= 30; }));
        sim.stop();
        EXPECT_FALSE(sim.running());
        const unsigned long long ticks = sim.stats().ticks;
        sim.tick();  // stepping by hand works again once stopped
        EXPECT_EQ(sim.stats().ticks, ticks + 1);
        sim.stop();  // harmless twice
    }
    // A tick an hour away: stop does not wait for it, and stepping by hand
    // while the thread runs is refused.
    cfg.tickMs = 3600 * 1000;
    CSimulator slow(cfg);
    slow.start();
    slow.tick();
    EXPECT_EQ(slow.stats().ticks, 0u);
    const auto begin = std::chrono::steady_clock::now();
    slow.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_FALSE(slow.running());
}

}  // namespace
