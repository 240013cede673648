// The three data paths of the real binary, driven as a web client and the
// platform drive them: a request published on "notice:collection:topic" and
// point changes through the control socket reach the value keys and
// "notice:web:topic"; alarms and events raised through the control socket
// reach their records, indexes and "changeNotice".
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/E2eSupport.h"
#include "tests/support/RedisServer.h"
#include "tests/support/ServiceProcess.h"

namespace qorvane_test {
namespace {

// Each test builds its own Redis server and service process, waits until the service runs, and
// then alternates one stimulus with checks on what Redis holds. Since the service works
// asynchronously, a test first polls, up to kE2eWait, for a sign that the change has arrived, and
// only then compares whole records. Subscriptions are opened before the stimulus whose notices
// they must catch. Steps inside a test build on each other, as ids and notice counts carry on from
// one step to the next.
constexpr const char* kAddress = "S01.AI.1.T101";
constexpr const char* kDesc = "1号站 室内温度";  // config/points.sql

// Wall-clock milliseconds since the epoch, the same scale as the record timestamps, so the two can
// be compared directly.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

ServiceConfig configFor(const RedisServer& redis, const std::string& tag) {
    ServiceConfig cfg;
    cfg.app = e2eApp("paths", tag);
    cfg.redisPorts = {redis.port()};
    return cfg;
}

// Checks one value record member by member, in the documented order.
void expectValueRecord(const std::string& text, const std::string& value, int worth,
                       long long notBefore) {
    SCOPED_TRACE(text);
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    // A fatal assertion leaves only this helper; the calling test carries on with its next line.
    ASSERT_FALSE(d.HasParseError());
    ASSERT_TRUE(d.IsObject());
    std::vector<std::string> names;
    for (const auto& m : d.GetObject())
        names.emplace_back(m.name.GetString());
    // The vectors are compared in order, and RapidJSON keeps members in document order, so a
    // swapped pair fails as well as a missing name.
    EXPECT_EQ(names, (std::vector<std::string>{"tagName", "type", "precision", "value", "timestamp",
                                               "worth", "desc"}));
    // The name check above does not stop the helper. A record of another size ends here, because
    // looking up an absent member trips a RapidJSON assertion.
    ASSERT_EQ(names.size(), 7u);
    EXPECT_STREQ(d["tagName"].GetString(), kAddress);
    EXPECT_EQ(d["type"].GetInt(), 1);
    EXPECT_EQ(d["precision"].GetInt(), 3);
    // The value is a JSON string with six decimals, so 21.5 must arrive as the text "21.500000".
    EXPECT_EQ(d["value"].GetString(), value);
    // The timestamp must fall between the moment the caller noted before its stimulus and now,
    // which rules out a record left from an earlier step.
    EXPECT_GE(d["timestamp"].GetInt64(), notBefore);
    EXPECT_LE(d["timestamp"].GetInt64(), nowMs());
    EXPECT_EQ(d["worth"].GetInt(), worth);
    EXPECT_STREQ(d["desc"].GetString(), kDesc);
}

TEST(RealTimePath, RequestedPointShowsItsImageAndEveryChange) {
    RedisServer redis;
    ServiceProcess svc(configFor(redis, "rt"));
    ASSERT_TRUE(svc.waitRunning());
    // Redis does not keep published messages for later subscribers, so a request sent before this
    // subscription exists would be lost.
    ASSERT_TRUE(eventually([&] { return subscriberCount(redis, "notice:collection:topic") == 1; },
                           kE2eWait))
        << "the service never subscribed the request channel\n"
        << svc.log();
    RedisStream web(redis.port(), {"SUBSCRIBE", "notice:web:topic"});

    const long long requested = nowMs();
    // PUBLISH returns the number of receivers: the service alone, as the web stream listens on
    // another channel.
    EXPECT_EQ(redis.command({"PUBLISH", "notice:collection:topic", "[\"S01.AI.1.T101\"]"}), "1");

    // The current value is written at once, before any change of the point.
    ASSERT_TRUE(eventually([&] { return !pointValue(redis, kAddress).empty(); }, kE2eWait))
        << svc.log();
    expectValueRecord(redis.command({"GET", kAddress}), "21.500000", 0, requested);
    EXPECT_TRUE(web.waitUntil([&] { return contains(web.messages(), kAddress); }, kE2eWait));

    // A change with platform status bit 3 (analog: web bit 0x4).
    web.clear();
    const long long changed = nowMs();
    // Status 8 is bit 3 set (1 << 3) and must come out as worth 4. The value stays 21.5, so worth
    // is what tells the new record from the old one, and the wait below looks for it.
    ASSERT_TRUE(ctlOk(svc, R"({"cmd":"point.set","table":"analog","tag":"S01.AI.T101",)"
                           R"("value":21.5,"status":8})"));
    ASSERT_TRUE(eventually(
        [&] {
            return redis.command({"GET", kAddress}).find("\"worth\":4") != std::string::npos;
        },
        kE2eWait));
    expectValueRecord(redis.command({"GET", kAddress}), "21.500000", 4, changed);
    EXPECT_TRUE(web.waitUntil([&] { return contains(web.messages(), kAddress); }, kE2eWait));

    // The next change replaces the record.
    ASSERT_TRUE(ctlOk(svc, pointSet("analog", "S01.AI.T101", -3.25)));
    ASSERT_TRUE(eventually([&] { return pointValue(redis, kAddress) == "-3.250000"; }, kE2eWait));
    expectValueRecord(redis.command({"GET", kAddress}), "-3.250000", 0, changed);
    EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();
}

// One alarm with every field set, its record and its index scores.
const char* const kFullAlarm =
    R"({"uuid_base64":"u1","key_id_tag":"S01.AI.T101","content":"1号站 室内温度 高",)"
    R"("graph_name":"station1","sound_file":["a.wav","b.wav"],"alm_type":3,"alm_status":1,)"
    R"("domain_id":1,"location_id":12,"app_id":4,"priority":2,"region_id":5,"dev_type":6,)"
    R"("if_water_alm":1,"if_never_alm_on_rtn":0,"del_act_on_ack":1,"if_ack_on_rtn":0,)"
    R"("time_stamp":1700000000123,"logic_state":0})";

// Only the id and the status vary: fullAlarmRecord(3, 2) gives an "other" array starting 3,3,1,2,
// where the second 3 and the 1 are alm_type and alm_status. The array ends with device type 6
// before region 5.
std::string fullAlarmRecord(int id, int status) {
    return R"({"content":"1号站 室内温度 高","soundFile":["a.wav","b.wav"],)"
           R"("keyIdTag":"S01.AI.T101","graphName":"station1","sourceTag":"","other":[)" +
           std::to_string(id) + ",3,1," + std::to_string(status) +
           ",1700000000123,1,12,4,2,0,1,0,1,6,5]}";
}

// Scores of the full alarm in the seven indexes, in index order.
std::vector<std::string> fullAlarmScores(int status) {
    // The position of each score must match alarmIndexKeys(), since the test pairs the two by
    // index.
    return {"2", "5", "12", "3", "6", "1700000000123", std::to_string(status)};
}

// Compares the exact member list, so a leftover id fails as much as a missing one; an empty list
// demands empty indexes.
void expectAlarmIndexes(const RedisServer& redis, const std::vector<std::string>& ids) {
    for (const std::string& key : alarmIndexKeys())
        EXPECT_EQ(members(redis, key), ids) << key;
}

TEST(AlarmPath, AddConfirmDeleteAndReleaseReachRedis) {
    RedisServer redis;
    // Subscribed before the service starts, so that the notices of its startup writes are not
    // missed.
    RedisStream notices(redis.port(), {"SUBSCRIBE", "changeNotice"});
    ServiceProcess svc(configFor(redis, "alm"));
    ASSERT_TRUE(svc.waitRunning());
    // The startup lists must be done before the first alarm, because the counts below expect that
    // alarm to bring the first "yes".
    ASSERT_TRUE(mirrorsWroteFullLists(notices)) << svc.log();
    // The count is cumulative over the test, so each later step waits for exactly one more than
    // the step before.
    const auto yesCount = [&] { return noticeCount(notices, "yes"); };

    // Add: the record, one member in each of the seven indexes, "yes".
    EXPECT_EQ(svc.ctl(alarmAdd({kFullAlarm})), R"({"ok":true,"alarms":1})");
    ASSERT_TRUE(eventually(
        [&] {
            return redis.command({"GET", "alm:in:1"}) != "(nil)";
        },
        kE2eWait))
        << svc.log();
    EXPECT_EQ(redis.command({"GET", "alm:in:1"}), fullAlarmRecord(1, 0));
    const auto scores = fullAlarmScores(0);
    for (size_t i = 0; i < alarmIndexKeys().size(); ++i)
        EXPECT_EQ(redis.command({"ZSCORE", alarmIndexKeys()[i], "1"}), scores[i])
            << alarmIndexKeys()[i];
    expectAlarmIndexes(redis, {"1"});
    EXPECT_TRUE(eventually([&] { return yesCount() == 1; }, kE2eWait));

    // A second alarm without region and device type: score -1 in both.
    ASSERT_TRUE(ctlOk(svc, alarmAdd({alarmJson("u2", "Pump 3 overload", 1)})));
    // Once the notice is in, the keys are read without polling, so the data must already be in
    // place when the notice goes out.
    ASSERT_TRUE(eventually([&] { return yesCount() == 2; }, kE2eWait));
    EXPECT_EQ(redis.command({"ZSCORE", "alm:in:regionid", "2"}), "-1");
    EXPECT_EQ(redis.command({"ZSCORE", "alm:in:devtype", "2"}), "-1");
    EXPECT_EQ(alarmContents(redis),
              (std::vector<std::string>{"1号站 室内温度 高", "Pump 3 overload"}));

    // Confirm: the alarm becomes a new version with a new id and status 2.
    ASSERT_TRUE(ctlOk(svc, R"({"cmd":"alarm.confirm","items":[{"uuid_base64":"u1"}]})"));
    ASSERT_TRUE(eventually([&] { return yesCount() == 3; }, kE2eWait));
    EXPECT_EQ(redis.command({"GET", "alm:in:1"}), "(nil)");
    // Ids 1 and 2 are used up, so the confirmed version gets 3; apart from id and status the
    // record is unchanged, including its time stamp.
    EXPECT_EQ(redis.command({"GET", "alm:in:3"}), fullAlarmRecord(3, 2));
    EXPECT_EQ(redis.command({"ZSCORE", "alm:in:status", "3"}), "2");
    expectAlarmIndexes(redis, {"2", "3"});

    // Delete and release remove record and index members.
    ASSERT_TRUE(ctlOk(svc, R"({"cmd":"alarm.delete","uuids":["u2"]})"));
    ASSERT_TRUE(eventually([&] { return yesCount() == 4; }, kE2eWait));
    EXPECT_EQ(redis.command({"GET", "alm:in:2"}), "(nil)");
    expectAlarmIndexes(redis, {"3"});
    // The uuid stays with the alarm across versions: u1 now names record 3, not record 1.
    ASSERT_TRUE(ctlOk(svc, R"({"cmd":"alarm.release","uuids":["u1"]})"));
    ASSERT_TRUE(eventually([&] { return yesCount() == 5; }, kE2eWait));
    EXPECT_EQ(redis.command({"GET", "alm:in:3"}), "(nil)");
    expectAlarmIndexes(redis, {});
    // Redis drops a sorted set with its last member, so the index keys must be gone along with the
    // records.
    EXPECT_TRUE(redis.commandList({"KEYS", "alm:in:*"}).empty());
    EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();
}

TEST(EventPath, AddedEventsReachRecordsIndexesAndNotice) {
    RedisServer redis;
    RedisStream notices(redis.port(), {"SUBSCRIBE", "changeNotice"});
    ServiceProcess svc(configFor(redis, "evt"));
    ASSERT_TRUE(svc.waitRunning());
    ASSERT_TRUE(mirrorsWroteFullLists(notices)) << svc.log();
    const auto evtCount = [&] { return noticeCount(notices, "evt"); };

    EXPECT_EQ(svc.ctl(eventAdd({R"({"key_id_tag":"S01.AI.T101","content":"1号站 1#泵 启动",)"
                                R"("alm_type":3,"alm_status":1,"domain_id":1,"location_id":12,)"
                                R"("app_id":4,"priority":2,"region_id":5,"dev_type":6,)"
                                R"("time_stamp":1700000000456})"})),
              R"({"ok":true,"events":1})");
    ASSERT_TRUE(eventually(
        [&] {
            return redis.command({"GET", "evt:in:1"}) != "(nil)";
        },
        kE2eWait))
        << svc.log();
    EXPECT_EQ(redis.command({"GET", "evt:in:1"}),
              R"({"event":[1,3,1,1700000000456,1,12,4,"1号站 1#泵 启动",2,6,5,"S01.AI.T101",""]})");
    // Six scores here, as events have no status index; the order must match eventIndexKeys().
    const std::vector<std::string> scores = {"2", "5", "12", "3", "6", "1700000000456"};
    for (size_t i = 0; i < eventIndexKeys().size(); ++i) {
        EXPECT_EQ(redis.command({"ZSCORE", eventIndexKeys()[i], "1"}), scores[i])
            << eventIndexKeys()[i];
        EXPECT_EQ(members(redis, eventIndexKeys()[i]), std::vector<std::string>{"1"});
    }
    EXPECT_TRUE(eventually([&] { return evtCount() == 1; }, kE2eWait));

    // Two events in one message: one transaction, one notice.
    ASSERT_TRUE(ctlOk(svc, eventAdd({eventJson("B", 1), eventJson("C", 3)})));
    // The count goes from 1 to 2, not 3, although two events were added.
    ASSERT_TRUE(eventually([&] { return evtCount() == 2; }, kE2eWait));
    EXPECT_EQ(eventContents(redis), (std::vector<std::string>{"1号站 1#泵 启动", "B", "C"}));
    // Members come in score order: B (id 2) has priority 1, the first event (id 1) has 2 and C (id
    // 3) has 3, which gives 2, 1, 3.
    EXPECT_EQ(members(redis, "evt:in:priority"), (std::vector<std::string>{"2", "1", "3"}));
    EXPECT_TRUE(eventIndexesAgree(redis));
    EXPECT_TRUE(stopsCleanly(svc)) << svc.stderrText();
}

}  // namespace
}  // namespace qorvane_test
