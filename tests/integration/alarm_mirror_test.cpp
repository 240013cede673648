// The alarm mirror against a real redis-server: what web clients find in
// Redis after each kind of delivery, the exact transactions (read from
// MONITOR), failures while disconnected and the supervisor's recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include "alarm/CRealAlarmThread.h"
#include "message/AlmJsonMsg.h"
#include "platform/PlatformLog.h"
#include "platform/local/AlarmService.h"
#include "platform/local/LocalPlatform.h"
#include "redis/CWriteFence.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MirrorTestSupport.h"
#include "tests/support/SharedRedisTest.h"

namespace {

using qorvane_test::Cmd;
using qorvane_test::eventually;
using qorvane_test::LogCapture;
using qorvane_test::MirrorMonitor;
using qorvane_test::RedisServer;
using qorvane_test::SupervisorLoop;
using vyx_service::almItem;
using vyx_service::CRealAlarmThread;

// The order matters: the expected DEL, ZREM and ZADD commands and the rows of scoredIndexArgs all
// follow these positions, so a key added or moved here must be moved in scoredIndexArgs as well.
const std::vector<std::string> kIndexes = {
    "alm:in:priority", "alm:in:regionid", "alm:in:locationid", "alm:in:alarmtype",
    "alm:in:devtype",  "alm:in:time",     "alm:in:status"};

// Six padded digits make text order equal to number order up to 999999. Full lists are written in
// uuid order, so without the padding u10 would sort before u2 and the checks that expect alarm n
// at position n would fail.
std::string uuidOf(int n) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "u%06d", n);
    return buf;
}

// Alarm n: numbers derived from n, region on even n only.
vyx_idlfile::SAlmInfoToAlmClt alarm(int n, int logicState = 0) {
    vyx_idlfile::SAlmInfoToAlmClt a;
    a.set_uuid_base64(uuidOf(n));
    a.set_content("alarm " + std::to_string(n));
    a.set_key_id_tag("tag." + std::to_string(n));
    a.add_sound_file("a.wav");
    a.set_alm_type(3);
    a.set_alm_status(1);
    a.set_domain_id(1);
    a.set_location_id(n % 5);
    a.set_app_id(4);
    a.set_priority(n % 3);
    a.set_if_water_alm(0);
    a.set_if_never_alm_on_rtn(0);
    a.set_del_act_on_ack(0);
    a.set_if_ack_on_rtn(1);
    // Distinct for each n and far below 2^53, so Redis holds it exactly as a sorted set score and
    // returns the same digits.
    a.set_time_stamp(1650000000000LL + n);
    a.set_logic_state(static_cast<vyx_idlfile::enAlmLogicState>(logicState));
    // On odd n the field stays unset rather than 0, and the mirror then stores -1 as the region
    // score. The device type is never set here, so its score is -1 for these alarms too.
    if (n % 2 == 0) {
        a.set_region_id(n % 7);
    }
    return a;
}

// Alarms first to first + count - 1, in ascending uuid order; alarmList(5, 100) holds 100 to 104,
// and a count of 0 gives an empty message.
vyx_idlfile::SAlmCltAddAlm alarmList(int count, int first = 1) {
    vyx_idlfile::SAlmCltAddAlm msg;
    for (int n = first; n < first + count; ++n) {
        *msg.add_alm_info() = alarm(n);
    }
    return msg;
}

// The record the mirror writes for a platform alarm with the given id.
almItem expectedItem(const vyx_idlfile::SAlmInfoToAlmClt& info, uint64_t id) {
    // The id is passed in because it is not part of the platform message: the mirror draws it, and
    // each test works out which one an alarm must have received.
    almItem item;
    vyx_service::fillAlmItem(info, id, item);
    return item;
}

std::string jsonOf(const almItem& item) {
    std::string text;
    vyx_service::almItemToJson(item, text);
    return text;
}

// Builds the seven index commands "<verb> <key> <args...>".
std::vector<Cmd> indexCmds(const std::string& verb, const std::vector<Cmd>& argsPerIndex) {
    // argsPerIndex is read by position and needs one entry for each key in kIndexes. For ZREM the
    // entry holds only ids, for ZADD it holds score and member pairs.
    std::vector<Cmd> out;
    for (size_t i = 0; i < kIndexes.size(); ++i) {
        Cmd c = {verb, kIndexes[i]};
        c.insert(c.end(), argsPerIndex[i].begin(), argsPerIndex[i].end());
        out.push_back(c);
    }
    return out;
}

// One score and member pair per index, in the order of kIndexes; the member is the record id.
// Alarm 5 stored under id 3 has priority 5 % 3 = 2, so its first pair is "2", "3".
std::vector<Cmd> scoredIndexArgs(const almItem& a) {
    const std::string m = std::to_string(a.id);
    return {{std::to_string(a.priority), m},    {std::to_string(a.region_id), m},
            {std::to_string(a.location_id), m}, {std::to_string(a.alm_type), m},
            {std::to_string(a.dev_type), m},    {std::to_string(a.time_stamp), m},
            {std::to_string(a.status), m}};
}

// Every test starts with an empty Redis and a mirror that is initialized but not yet connected, so
// that tests can deliver messages before the first connection. The server itself is shared, which
// is why SetUp must undo what an earlier test may have left.
class AlarmMirror : public qorvane_test::SharedRedisTest {
  protected:
    // Some tests call this again inside a loop to start each case afresh. The order counts: a
    // replica refuses writes, so the server must be a master again before FLUSHALL can empty it.
    void SetUp() override {
        if (!s_redis->running()) {
            s_redis->start();
        }
        s_redis->command({"REPLICAOF", "NO", "ONE"});              // undoes a failed failover test
        s_redis->command({"ACL", "SETUSER", "default", "+@all"});  // undoes a refused command
        s_redis->command({"FLUSHALL"});
        // A new mirror draws its ids from 1 on an empty Redis, which the literal ids in the tests
        // rely on.
        m_mirror = std::make_unique<CRealAlarmThread>(servers());
        ASSERT_EQ(m_mirror->initialize(), 0);
    }

    // The port is read at each call. Tests that build a further mirror use this too, so that it
    // meets the same server.
    static std::vector<vyx_service::redisSrvInfo> servers() {
        vyx_service::redisSrvInfo s;
        s.ip = "127.0.0.1";
        s.port = s_redis->port();
        return {s};
    }

    // Connects as the supervisor's first period does, then watches.
    void connect() {
        // The reconnect must come first, as a rewrite needs the connection. With an empty server
        // and no list delivered nothing is due afterwards, and the monitor starts last so that it
        // records deliveries and not the connection's own traffic.
        ASSERT_EQ(m_mirror->realAlmRedisReconnect(), 0);
        ASSERT_EQ(m_mirror->webSrvToRedisAllSync(), 0);
        ASSERT_FALSE(m_mirror->needAllSync());
        m_monitor = std::make_unique<MirrorMonitor>(s_redis->port());
    }

    // Needs connect() first, since m_monitor is null until then. Tests also call it just to use up
    // the commands of a preparing delivery, so that the next call returns those of the delivery
    // under test.
    std::vector<Cmd> sent(size_t execs) { return m_monitor->sent(execs); }

    // Hands the mirror a full list of alarms 1..count.
    void fullList(int count) {
        auto msg = alarmList(count);
        m_mirror->handleAllAlmMsg(0, msg);
    }

    // Record keys present in Redis, sorted.
    std::set<std::string> recordKeys() const {
        // The digit in the pattern keeps the seven index keys out, because their names go on with
        // a letter after the prefix.
        const auto keys = s_redis->commandList({"KEYS", "alm:in:[0-9]*"});
        return std::set<std::string>(keys.begin(), keys.end());
    }

    // A missing key counts as 0, so this also serves to show that an index was deleted. An error
    // reply has no leading number and would make stoi throw.
    int zcard(const std::string& key) const { return std::stoi(s_redis->command({"ZCARD", key})); }

    std::unique_ptr<CRealAlarmThread> m_mirror;
    std::unique_ptr<MirrorMonitor> m_monitor;
};

TEST_F(AlarmMirror, FullListsAreWrittenInBatchedTransactions) {
    // No alarm at all, exactly one full batch, and two full batches with a third of 500.
    for (int count : {0, 1000, 2500}) {
        SCOPED_TRACE(count);
        // The framework has already run SetUp once; running it again gives each count an empty
        // Redis and ids that start at 1.
        SetUp();
        connect();
        auto msg = alarmList(count);
        m_mirror->handleAllAlmMsg(0, msg);
        // Rounds up: 2500 gives 3499 / 1000 = 3 batches, 1000 gives 1 and 0 gives 0.
        const size_t batches = (static_cast<size_t>(count) + 999) / 1000;
        // One transaction deletes, one writes the records, and each index takes one per batch:
        // 2500 alarms need 2 + 7 * 3 = 23. An empty list still sends the first two, so old
        // contents go and clients are told.
        const size_t expectedTxns = 2 + 7 * batches;
        const auto cmds = sent(expectedTxns);

        ASSERT_FALSE(cmds.empty());
        // Every record key is looked for, indexed or not.
        EXPECT_EQ(cmds[0], (Cmd{"SCAN", "0", "MATCH", "alm:in:[0-9]*", "COUNT", "1000"}));
        const auto txns = qorvane_test::splitTransactions(cmds);
        ASSERT_EQ(txns.size(), expectedTxns);
        const Cmd notice = {"PUBLISH", "changeNotice", "alarm"};
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), notice), static_cast<long>(expectedTxns));
        for (const auto& t : txns) {
            EXPECT_EQ(t.front(), Cmd{"MULTI"});
            // The notice is queued inside the transaction as its last command, so a client that
            // hears it already finds the change applied.
            EXPECT_EQ(t[t.size() - 2], notice);
            EXPECT_EQ(t.back(), Cmd{"EXEC"});
        }
        // The deletion: the seven indexes (Redis held no ids).
        Cmd del = {"DEL"};
        del.insert(del.end(), kIndexes.begin(), kIndexes.end());
        EXPECT_EQ(txns[0], (std::vector<Cmd>{{"MULTI"}, del, notice, {"EXEC"}}));
        // All records in one transaction, in uuid order (= message order here).
        ASSERT_EQ(txns[1].size(), static_cast<size_t>(count) + 3);
        for (int n = 1; n <= count; ++n) {
            const Cmd& set = txns[1][static_cast<size_t>(n)];
            ASSERT_EQ(set.size(), 3u);
            EXPECT_EQ(set[0], "SET");
            EXPECT_EQ(set[1], "alm:in:" + std::to_string(n));
        }
        // Index batches: index by index, 1000 members at most.
        size_t t = 2;
        for (const std::string& index : kIndexes) {
            for (size_t b = 0; b < batches; ++b, ++t) {
                ASSERT_EQ(txns[t].size(), 4u);
                const Cmd& zadd = txns[t][1];
                EXPECT_EQ(zadd[0], "ZADD");
                EXPECT_EQ(zadd[1], index);
                // The last batch carries the rest: for 2500 and b = 2 it has 500 members, so the
                // ZADD has 2 + 2 * 500 = 1002 words. b stays below batches, so the subtraction
                // cannot go below zero.
                const size_t members = std::min<size_t>(1000, count - b * 1000);
                EXPECT_EQ(zadd.size(), 2 + 2 * members) << index << " batch " << b;
            }
        }

        // What a web client reads.
        for (const std::string& index : kIndexes) {
            EXPECT_EQ(zcard(index), count) << index;
        }
        EXPECT_EQ(recordKeys().size(), static_cast<size_t>(count));
        if (count > 0) {
            const int n = count / 2;  // even: has a region
            // Message positions start at 0 and ids at 1, hence n - 1. The counts 1000 and 2500
            // give n = 500 and n = 1250, with regions 3 and 4.
            const almItem item = expectedItem(msg.alm_info(n - 1), n);
            EXPECT_EQ(s_redis->command({"GET", "alm:in:" + std::to_string(n)}), jsonOf(item));
            const std::string member = std::to_string(n);
            EXPECT_EQ(s_redis->command({"ZSCORE", "alm:in:time", member}),
                      std::to_string(1650000000000LL + n));
            EXPECT_EQ(s_redis->command({"ZSCORE", "alm:in:regionid", member}),
                      std::to_string(n % 7));
            EXPECT_EQ(s_redis->command({"ZSCORE", "alm:in:devtype", member}), "-1");
            EXPECT_EQ(s_redis->command({"ZSCORE", "alm:in:regionid", "1"}), "-1");  // odd: none
        }
        // Pairs with the SetUp at the top of the loop; the framework still makes its own call
        // after the test body.
        TearDown();
    }
}

// A list whose records take more than kTxnSendBytes: the record transaction
// is sent on while it is built and the index batches are built one by one,
// yet the server receives the same commands, whole and in order.
TEST_F(AlarmMirror, AListLargerThanTheSendThresholdArrivesWholeAndInOrder) {
    // A multiple of 1000, so that every index has eight full batches and the loops below need no
    // case for a shorter last one.
    constexpr int kCount = 8000;
    constexpr size_t kBatches = 8;
    connect();
    auto msg = alarmList(kCount);
    m_mirror->handleAllAlmMsg(0, msg);
    EXPECT_FALSE(m_mirror->needAllSync());
    const auto txns = qorvane_test::splitTransactions(sent(2 + 7 * kBatches));
    ASSERT_EQ(txns.size(), 2 + 7 * kBatches);

    ASSERT_EQ(txns[1].size(), static_cast<size_t>(kCount) + 3);
    // Summed to prove the premise of the test. If the threshold were raised above the size of this
    // list, the check after the loop would fail instead of the test passing without ever crossing
    // it.
    size_t recordBytes = 0;
    for (int n = 1; n <= kCount; ++n) {
        const Cmd expected = {"SET", "alm:in:" + std::to_string(n),
                              jsonOf(expectedItem(msg.alm_info(n - 1), n))};
        ASSERT_EQ(txns[1][static_cast<size_t>(n)], expected);
        recordBytes += expected[2].size();
    }
    EXPECT_GT(recordBytes, vyx_service::kTxnSendBytes);

    for (size_t index = 0; index < kIndexes.size(); ++index) {
        for (size_t b = 0; b < kBatches; ++b) {
            // Batches are grouped by index after the two leading transactions: the first batch of
            // the second index is at 2 + 1 * 8 + 0 = 10.
            const auto& t = txns[2 + index * kBatches + b];
            ASSERT_EQ(t.size(), 4u);
            Cmd zadd = {"ZADD", kIndexes[index]};
            // Ids start at 1, so batch 1 covers 1001 to 2000. Whole commands are compared, which
            // would show a member that was lost, doubled or moved across a batch border.
            for (int n = static_cast<int>(b * 1000) + 1; n <= static_cast<int>((b + 1) * 1000);
                 ++n) {
                const Cmd member = scoredIndexArgs(expectedItem(msg.alm_info(n - 1), n))[index];
                zadd.insert(zadd.end(), member.begin(), member.end());
            }
            EXPECT_EQ(t[1], zadd) << kIndexes[index] << " batch " << b;
        }
    }
    for (const std::string& index : kIndexes) {
        EXPECT_EQ(zcard(index), kCount) << index;
    }
    EXPECT_EQ(s_redis->command({"GET", "alm:in:4321"}),
              jsonOf(expectedItem(msg.alm_info(4320), 4321)));
}

TEST_F(AlarmMirror, HiddenStatesDrawNoIdAndARepeatedUuidKeepsTheFirst) {
    connect();
    vyx_idlfile::SAlmCltAddAlm msg;
    *msg.add_alm_info() = alarm(1, 0);
    // The uuids 14 and 30 to 33 do not clash with the visible alarms. Had these five drawn ids,
    // alarm 2 would be stored under 7 and not under 2.
    for (int state : {4, 20, 21, 22, 23}) {
        *msg.add_alm_info() = alarm(10 + state, state);
    }
    *msg.add_alm_info() = alarm(2, 1);
    // Same uuid with another state and text, so the stored record shows which of the two versions
    // was kept.
    auto repeated = alarm(1, 2);
    repeated.set_content("second version");
    *msg.add_alm_info() = repeated;
    m_mirror->handleAllAlmMsg(0, msg);
    // Waits for the nine transactions before Redis is read: deletion, records and one batch for
    // each of the seven indexes.
    sent(2 + 7);

    EXPECT_EQ(m_mirror->almCount(), 2u);
    EXPECT_EQ(m_mirror->lastAlmId(), 3u);  // the repeated uuid consumed id 3
    EXPECT_EQ(recordKeys(), (std::set<std::string>{"alm:in:1", "alm:in:2"}));
    EXPECT_EQ(s_redis->command({"GET", "alm:in:1"}), jsonOf(expectedItem(alarm(1, 0), 1)));
    EXPECT_EQ(s_redis->command({"ZSCORE", "alm:in:status", "2"}), "2");  // logic state 1
}

TEST_F(AlarmMirror, ASecondFullListGivesNewIdsAndDeletesTheOldRecords) {
    connect();
    auto msg = alarmList(3);
    m_mirror->handleAllAlmMsg(0, msg);
    sent(9);
    m_mirror->handleAllAlmMsg(0, msg);
    const auto txns = qorvane_test::splitTransactions(sent(9));
    ASSERT_EQ(txns.size(), 9u);
    Cmd del = txns[0][1];
    // The verb, the seven indexes and the three old records. The old ids come from a SCAN, which
    // promises no order, so only the part after the first eight words is sorted before the
    // comparison.
    ASSERT_EQ(del.size(), 1 + 7 + 3u);
    std::sort(del.begin() + 8, del.end());
    EXPECT_EQ(Cmd(del.begin() + 8, del.end()), (Cmd{"alm:in:1", "alm:in:2", "alm:in:3"}));
    // The counter runs on after 3 even though the same alarms arrive again, so a record key is not
    // reused for a newer version.
    EXPECT_EQ(recordKeys(), (std::set<std::string>{"alm:in:4", "alm:in:5", "alm:in:6"}));
    EXPECT_EQ(zcard("alm:in:status"), 3);
}

TEST_F(AlarmMirror, ConfirmWritesANewVersionInOneTransaction) {
    connect();
    auto full = alarmList(20);  // message index 6 gets id 7; the counter ends at 20
    m_mirror->handleAllAlmMsg(0, full);
    sent(2 + 7);

    vyx_idlfile::SAlmCltCfmAlm cfm;
    cfm.add_uuid_base64(uuidOf(7));
    cfm.add_key_id_tag("tag.7");
    cfm.add_time_stamp(0);
    m_mirror->handleCfmAlmMsg(cfm);
    const auto cmds = sent(1);

    // The new version takes the next id, 20 + 1 = 21, while all other fields stay those of alarm
    // 7.
    almItem confirmed = expectedItem(full.alm_info(6), 21);
    // Logic state 0 is stored unconfirmed, and its confirmation gives status 2. An alarm that has
    // already returned goes from 1 to 3 instead, as the next test shows.
    confirmed.status = 2;
    std::vector<Cmd> expected = {{"MULTI"}};
    // The old id leaves the indexes and its record is deleted before the new version is written.
    // As all of it sits in one transaction, no reader can see the alarm missing or present twice.
    for (const Cmd& c : indexCmds("ZREM", std::vector<Cmd>(7, Cmd{"7"}))) {
        expected.push_back(c);
    }
    expected.push_back({"DEL", "alm:in:7"});
    expected.push_back({"SET", "alm:in:21", jsonOf(confirmed)});
    for (const Cmd& c : indexCmds("ZADD", scoredIndexArgs(confirmed))) {
        expected.push_back(c);
    }
    expected.push_back({"PUBLISH", "changeNotice", "yes"});
    expected.push_back({"EXEC"});
    EXPECT_EQ(cmds, expected);
    // MULTI, seven ZREM, DEL, SET, seven ZADD, PUBLISH and EXEC: 1 + 7 + 1 + 1 + 7 + 1 + 1 = 19.
    EXPECT_EQ(cmds.size(), 19u);
    // Pins part of the JSON as literal text, because the other comparisons build both sides with
    // the same functions. The array starts with the new id.
    EXPECT_NE(jsonOf(confirmed).find("\"other\":[21,3,1,2,"), std::string::npos);

    EXPECT_EQ(s_redis->command({"EXISTS", "alm:in:7"}), "0");
    EXPECT_EQ(s_redis->command({"GET", "alm:in:21"}), jsonOf(confirmed));
    EXPECT_EQ(s_redis->command({"ZSCORE", "alm:in:status", "21"}), "2");
    EXPECT_EQ(zcard("alm:in:priority"), 20);
}

TEST_F(AlarmMirror, ConfirmOfReturnedAlarmAndRefusedConfirmations) {
    connect();
    vyx_idlfile::SAlmCltAddAlm full;
    *full.add_alm_info() = alarm(1, 2);  // returned, unconfirmed: status 1
    *full.add_alm_info() = alarm(2, 7);  // status -1
    m_mirror->handleAllAlmMsg(0, full);
    sent(9);

    vyx_idlfile::SAlmCltCfmAlm cfm;
    cfm.add_uuid_base64(uuidOf(1));
    cfm.add_key_id_tag("tag.1");
    cfm.add_time_stamp(5);
    m_mirror->handleCfmAlmMsg(cfm);
    sent(1);
    // Confirming a returned alarm moves it from status 1 to 3. The two alarms took ids 1 and 2, so
    // the new version is record 3.
    EXPECT_EQ(s_redis->command({"ZSCORE", "alm:in:status", "3"}), "3");
    EXPECT_EQ(m_mirror->lastAlmId(), 3u);

    // Already confirmed, status -1, unknown: refused, no id drawn, only the notice.
    LogCapture logs;
    vyx_idlfile::SAlmCltCfmAlm again;
    // One uuid for each way to be refused, all in one message, so a refusal must not stop the
    // items behind it.
    for (const std::string& uuid : {uuidOf(1), uuidOf(2), std::string("nobody")}) {
        again.add_uuid_base64(uuid);
        again.add_key_id_tag("k." + uuid);
        again.add_time_stamp(1650000000123LL);
    }
    m_mirror->handleCfmAlmMsg(again);
    EXPECT_EQ(sent(1), (std::vector<Cmd>{{"MULTI"}, {"PUBLISH", "changeNotice", "yes"}, {"EXEC"}}));
    EXPECT_EQ(m_mirror->lastAlmId(), 3u);
    const int warn = vyx_platform::LOG_LEVEL_WARN;
    EXPECT_EQ(logs.count(warn,
                         "已经被确认的流水报警报收到报警确认状态,key_id_tag : k.u000001 "
                         "时标：1650000000123 uuid_base64: u000001"),
              1);
    EXPECT_EQ(logs.countContaining(warn, "uuid_base64: u000002"), 1);
    // An unknown uuid is skipped without a warning, unlike an alarm that is held but cannot be
    // confirmed. None of the three counts as a failure, so the success line is still logged.
    EXPECT_EQ(logs.countContaining(warn, "nobody"), 0);
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_INFO, "报警确认更新全部成功"), 1);
}

TEST_F(AlarmMirror, DeleteAndReleaseRemoveTwoAlarmsInElevenCommands) {
    struct Case {
        bool release;
        const char* received;
        const char* done;
    };
    // Both messages must lead to the same commands and differ only in what is logged, so one body
    // checks the two.
    for (const Case& c : {Case{false, "【报警线程】 收到报警【删除】", "删除报警全部成功"},
                          Case{true, "【报警线程】 收到报警【释放】", "释放报警全部成功"}}) {
        SCOPED_TRACE(c.received);
        SetUp();
        connect();
        fullList(10);
        sent(9);
        LogCapture logs;
        // The unknown uuid stands in the middle, to show that it is skipped while the one after it
        // is still removed.
        const std::vector<std::string> uuids = {uuidOf(3), "unknown", uuidOf(8)};
        if (c.release) {
            vyx_idlfile::SAlmCltReleaseAlm msg;
            for (const auto& u : uuids)
                msg.add_uuid_base64(u);
            m_mirror->handleReleaseAlmMsg(msg);
        } else {
            vyx_idlfile::SAlmCltDelAlm msg;
            for (const auto& u : uuids)
                msg.add_uuid_base64(u);
            m_mirror->handleDelAlmMsg(msg);
        }
        std::vector<Cmd> expected = {{"MULTI"}};
        // Each index gets a single ZREM with both ids, in message order. With MULTI, DEL, PUBLISH
        // and EXEC that makes 7 + 4 = 11 commands however many alarms are removed.
        for (const Cmd& cmd : indexCmds("ZREM", std::vector<Cmd>(7, Cmd{"3", "8"}))) {
            expected.push_back(cmd);
        }
        expected.push_back({"DEL", "alm:in:3", "alm:in:8"});
        expected.push_back({"PUBLISH", "changeNotice", "yes"});
        expected.push_back({"EXEC"});
        EXPECT_EQ(sent(1), expected);
        EXPECT_EQ(m_mirror->almCount(), 8u);
        EXPECT_EQ(recordKeys().size(), 8u);
        EXPECT_EQ(recordKeys().count("alm:in:3"), 0u);
        EXPECT_EQ(zcard("alm:in:time"), 8);
        EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_INFO, c.received), 1);
        EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_INFO, c.done), 1);
        TearDown();
    }
}

TEST_F(AlarmMirror, MessagesThatChangeNothingStillSendTheNotice) {
    connect();
    fullList(2);
    sent(9);
    // Single changes publish "yes", full lists publish "alarm". The notice goes out even when
    // there is nothing to write, so clients may be told to look again without finding a
    // difference.
    const std::vector<Cmd> noticeOnly = {{"MULTI"}, {"PUBLISH", "changeNotice", "yes"}, {"EXEC"}};

    vyx_idlfile::SAlmCltAddAlm hidden;
    for (int state : {4, 20, 23}) {
        *hidden.add_alm_info() = alarm(50 + state, state);
    }
    m_mirror->handleAddAlmMsg(hidden);
    EXPECT_EQ(sent(1), noticeOnly);
    vyx_idlfile::SAlmCltCfmAlm noConfirm;
    m_mirror->handleCfmAlmMsg(noConfirm);
    EXPECT_EQ(sent(1), noticeOnly);
    vyx_idlfile::SAlmCltDelAlm unknownDelete;
    unknownDelete.add_uuid_base64("unknown");
    m_mirror->handleDelAlmMsg(unknownDelete);
    EXPECT_EQ(sent(1), noticeOnly);
    vyx_idlfile::SAlmCltReleaseAlm noRelease;
    m_mirror->handleReleaseAlmMsg(noRelease);
    EXPECT_EQ(sent(1), noticeOnly);

    // The hidden alarms drew no ids, so the counter still stands at the two of the full list.
    EXPECT_EQ(m_mirror->lastAlmId(), 2u);
    EXPECT_EQ(m_mirror->almCount(), 2u);
    EXPECT_EQ(recordKeys().size(), 2u);
}

TEST_F(AlarmMirror, AddWritesNewAlarmsAndReplacesAnAlarmItHoldsAlready) {
    connect();
    fullList(2);
    sent(9);

    // A new alarm and a new version of alarm 1 (id 1): ids 3 and 4.
    vyx_idlfile::SAlmCltAddAlm add;
    *add.add_alm_info() = alarm(5);
    auto changed = alarm(1, 2);
    changed.set_content("alarm 1 returned");
    *add.add_alm_info() = changed;
    m_mirror->handleAddAlmMsg(add);
    const auto cmds = sent(1);
    // MULTI, seven ZREM and a DEL for the replaced version, two SET, seven ZADD, then PUBLISH and
    // EXEC: 20 in all. Removals come first, and both alarms share each ZADD.
    ASSERT_EQ(cmds.size(), 1 + 8 + 2 + 7 + 2u);
    EXPECT_EQ(cmds[1], (Cmd{"ZREM", "alm:in:priority", "1"}));
    EXPECT_EQ(cmds[8], (Cmd{"DEL", "alm:in:1"}));
    EXPECT_EQ(cmds[9], (Cmd{"SET", "alm:in:3", jsonOf(expectedItem(alarm(5), 3))}));
    EXPECT_EQ(cmds[10], (Cmd{"SET", "alm:in:4", jsonOf(expectedItem(changed, 4))}));
    // Score before member: alarm 5 has priority 5 % 3 = 2 and id 3, alarm 1 has priority 1 and id
    // 4.
    EXPECT_EQ(cmds[11], (Cmd{"ZADD", "alm:in:priority", "2", "3", "1", "4"}));
    EXPECT_EQ(recordKeys(), (std::set<std::string>{"alm:in:2", "alm:in:3", "alm:in:4"}));
    EXPECT_EQ(zcard("alm:in:status"), 3);
    EXPECT_EQ(m_mirror->almCount(), 3u);

    // Two versions of one new alarm in one message: only the last is written.
    vyx_idlfile::SAlmCltAddAlm twice;
    *twice.add_alm_info() = alarm(9);
    // The two versions draw ids 5 and 6 and the second one wins, so record 5 must not appear. A
    // full list does the opposite and keeps the first.
    auto later = alarm(9, 1);
    *twice.add_alm_info() = later;
    m_mirror->handleAddAlmMsg(twice);
    sent(1);
    EXPECT_EQ(recordKeys(),
              (std::set<std::string>{"alm:in:2", "alm:in:3", "alm:in:4", "alm:in:6"}));
    EXPECT_EQ(s_redis->command({"GET", "alm:in:6"}), jsonOf(expectedItem(later, 6)));

    // Deleting it leaves nothing of it behind.
    vyx_idlfile::SAlmCltDelAlm del;
    // Each uuid must lead to the latest id of its alarm, 6 for alarm 9 and 4 for alarm 1. An
    // outdated id would leave a record behind.
    del.add_uuid_base64(uuidOf(9));
    del.add_uuid_base64(uuidOf(1));
    m_mirror->handleDelAlmMsg(del);
    sent(1);
    EXPECT_EQ(recordKeys(), (std::set<std::string>{"alm:in:2", "alm:in:3"}));
    EXPECT_EQ(zcard("alm:in:priority"), 2);
}

// A rewrite cut after its record transaction (the server refuses ZADD, as
// an ACL rule can) leaves records no index lists. Deletes and confirms
// follow, then a rewrite that succeeds: Redis must hold exactly the map,
// with no orphan record and no alarm twice.
TEST_F(AlarmMirror, ARewriteCutAfterItsRecordsLeavesNoOrphanBehind) {
    connect();
    fullList(1500);
    ASSERT_FALSE(m_mirror->needAllSync());
    // Only ZADD is refused, so the deletion and the record transaction still succeed and the
    // rewrite breaks off exactly between records and indexes.
    s_redis->command({"ACL", "SETUSER", "default", "-zadd"});
    fullList(1500);  // the same alarms again, with new ids: SETs land, ZADDs are refused
    EXPECT_TRUE(m_mirror->needAllSync());
    EXPECT_EQ(recordKeys().size(), 1500u);
    EXPECT_EQ(zcard("alm:in:priority"), 0) << "records that no index lists";

    vyx_idlfile::SAlmCltDelAlm del;
    vyx_idlfile::SAlmCltCfmAlm cfm;
    // The two ranges do not overlap: 1 to 143 are deleted, 1001 to 1143 confirmed. That leaves
    // 1500 - 143 = 1357 alarms, of which 143 must end with status 2.
    for (int n = 1; n <= 143; ++n) {
        del.add_uuid_base64(uuidOf(n));
        cfm.add_uuid_base64(uuidOf(1000 + n));
    }
    m_mirror->handleDelAlmMsg(del);
    m_mirror->handleCfmAlmMsg(cfm);
    s_redis->command({"ACL", "SETUSER", "default", "+zadd"});
    // Must come after ZADD is allowed again, or the rewrite would be cut at the same place. No
    // message is delivered in between, so the repair comes from the map alone.
    ASSERT_EQ(m_mirror->webSrvToRedisAllSync(), 0);
    EXPECT_FALSE(m_mirror->needAllSync());

    const size_t live = 1500 - 143;
    ASSERT_EQ(m_mirror->almCount(), live);
    EXPECT_EQ(recordKeys().size(), live);
    for (const std::string& index : kIndexes) {
        EXPECT_EQ(zcard(index), static_cast<int>(live)) << index;
    }
    // Every index member has its record, and every alarm is there once.
    std::set<std::string> contents;
    // Walks from index to record as a client does, so a member without a record shows up here,
    // while the counts above would reveal a record without a member.
    for (const std::string& id : s_redis->commandList({"ZRANGE", "alm:in:status", "0", "-1"})) {
        const std::string json = s_redis->command({"GET", "alm:in:" + id});
        ASSERT_FALSE(json.empty()) << id;
        // Only the text before the sound file enters the set. Two records with the same beginning
        // collapse into one entry and make the set smaller than the number of live alarms.
        contents.insert(json.substr(0, json.find(",\"soundFile\"")));
    }
    EXPECT_EQ(contents.size(), live);
    EXPECT_EQ(zcard("alm:in:status") -
                  static_cast<int>(
                      s_redis->commandList({"ZRANGEBYSCORE", "alm:in:status", "2", "2"}).size()),
              static_cast<int>(live - 143))
        << "143 confirmed alarms have status 2";
}

// Under a write fence each index batch goes out with the probe of the next
// one queued behind its EXEC. A batch the server refuses leaves that probe
// unread: it is read and its WATCH cleared, so that the connection stays in
// step and the next rewrite completes on it.
TEST_F(AlarmMirror, AFencedRewriteCutAtAnIndexBatchLeavesTheConnectionInStep) {
    auto fence = std::make_shared<vyx_service::CWriteFence>(vyx_service::ownerKey("almtest"),
                                                            vyx_service::ownerToken("n", "r"));
    // Promoted and handed over before the connection is made, so the rewrites below already run
    // with the fence in place.
    fence->promote();
    m_mirror->setWriteFence(fence);
    connect();
    s_redis->command({"ACL", "SETUSER", "default", "-zadd"});
    fullList(2500);
    EXPECT_TRUE(m_mirror->needAllSync());
    s_redis->command({"ACL", "SETUSER", "default", "+zadd"});
    // There is deliberately no reconnect before this call: it has to succeed on the connection
    // that was cut. A reply left unread there would be taken as the answer to a later command.
    ASSERT_EQ(m_mirror->webSrvToRedisAllSync(), 0);
    EXPECT_FALSE(m_mirror->needAllSync());
    EXPECT_EQ(recordKeys().size(), 2500u);
    for (const std::string& index : kIndexes) {
        EXPECT_EQ(zcard(index), 2500) << index;
    }
    // Every batch of the rewrite ran under the fence: its WATCH and GET
    // came before its MULTI.
    const auto cmds = sent(2 + 7 * 3);
    const Cmd watch = {"WATCH", vyx_service::ownerKey("almtest")};
    // A lower bound, since nothing was taken from the monitor before and the attempt that was cut
    // can add WATCH commands of its own. The rewrite of 2500 alarms needs 2 + 7 * 3 = 23.
    EXPECT_GE(std::count(cmds.begin(), cmds.end(), watch), 2 + 7 * 3);
}

// Ids only grow across processes: a mirror whose ids (drawn from 1 in a new
// process) would name records an earlier run left numbers its list above
// them.
TEST_F(AlarmMirror, AFreshMirrorNumbersItsListAboveTheIdsRedisHolds) {
    connect();
    fullList(20);
    ASSERT_EQ(m_mirror->lastAlmId(), 20u);
    // A second mirror on the filled server plays the new process: its own counter knows nothing of
    // the ids 1 to 20.
    auto next = std::make_unique<CRealAlarmThread>(servers());
    ASSERT_EQ(next->initialize(), 0);
    ASSERT_EQ(next->realAlmRedisReconnect(), 0);
    auto msg = alarmList(5, 100);
    next->handleAllAlmMsg(0, msg);
    // Numbered from 20 + 1 on. Starting from 1 would have reused alm:in:1 to alm:in:5 for other
    // alarms. The twenty old records are gone because a full list replaces everything.
    EXPECT_EQ(recordKeys(), (std::set<std::string>{"alm:in:21", "alm:in:22", "alm:in:23",
                                                   "alm:in:24", "alm:in:25"}));
    EXPECT_EQ(next->lastAlmId(), 25u);
}

TEST_F(AlarmMirror, WhileDisconnectedTheMapChangesAndTheSupervisorRewritesLater) {
    LogCapture logs;
    const int error = vyx_platform::LOG_LEVEL_ERROR;
    // Not connected yet: nothing due, nothing sent.
    EXPECT_EQ(m_mirror->webSrvToRedisAllSync(), 0);

    // A full list before the first connection is deferred quietly.
    auto full = alarmList(5);
    // The list draws ids 1 to 5 although nothing can be written yet. From here the map changes
    // with each message, and the flag remembers that Redis must be rewritten as a whole.
    m_mirror->handleAllAlmMsg(0, full);
    EXPECT_EQ(logs.count(error, "【报警线程】向redis写入所有的报警存在失败"), 0);
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_INFO,
                         "【报警线程】收到所有的报警，redis尚未连接，连接后写入"),
              1);
    EXPECT_TRUE(m_mirror->needAllSync());
    vyx_idlfile::SAlmCltAddAlm add = alarmList(1, 6);
    m_mirror->handleAddAlmMsg(add);
    EXPECT_EQ(logs.count(error, "报警添加存在失败"), 1);
    vyx_idlfile::SAlmCltCfmAlm cfm;
    // Only the uuid is set here; tag and time stamp lists may be shorter than the uuid list or
    // empty.
    cfm.add_uuid_base64(uuidOf(2));
    m_mirror->handleCfmAlmMsg(cfm);
    EXPECT_EQ(logs.count(error, "报警确认更新存在失败"), 1);
    vyx_idlfile::SAlmCltDelAlm del;
    del.add_uuid_base64(uuidOf(3));
    m_mirror->handleDelAlmMsg(del);
    EXPECT_EQ(logs.count(error, "删除报警过程中存在失败"), 1);
    vyx_idlfile::SAlmCltReleaseAlm rel;
    rel.add_uuid_base64(uuidOf(4));
    m_mirror->handleReleaseAlmMsg(rel);
    EXPECT_EQ(logs.count(error, "释放报警过程中存在失败"), 1);
    EXPECT_EQ(m_mirror->almCount(), 4u);   // 1, 2 (confirmed), 5, 6
    EXPECT_EQ(m_mirror->lastAlmId(), 7u);  // 5 + 1 added + 1 confirmation
    EXPECT_EQ(recordKeys().size(), 0u);

    // Flag set, no connection: refused without a message.
    EXPECT_EQ(m_mirror->webSrvToRedisAllSync(), 1);
    EXPECT_EQ(logs.count(0, "【外部线程】对报警进行全同步"), 0);

    // The supervisor's next period.
    EXPECT_EQ(m_mirror->realAlmRedisReconnect(), 0);
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_INFO, "实时报警线程redis重连接成功"), 1);
    EXPECT_EQ(m_mirror->webSrvToRedisAllSync(), 0);
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_INFO, "【外部线程】对报警进行全同步"), 1);
    EXPECT_EQ(
        logs.count(vyx_platform::LOG_LEVEL_INFO, "【外部线程】 全同步所有的报警至 redis 全部成功"),
        1);
    EXPECT_FALSE(m_mirror->needAllSync());
    // The rewrite writes the final map and does not replay the messages: 2 was replaced by 7 on
    // confirmation, 3 was deleted and 4 released, so none of those three ids ever reaches Redis.
    EXPECT_EQ(recordKeys(),
              (std::set<std::string>{"alm:in:1", "alm:in:5", "alm:in:6", "alm:in:7"}));
    almItem confirmed = expectedItem(full.alm_info(1), 7);
    confirmed.status = 2;
    EXPECT_EQ(s_redis->command({"GET", "alm:in:7"}), jsonOf(confirmed));

    // Nothing due any more: the next period sends only its connection check.
    m_monitor = std::make_unique<MirrorMonitor>(s_redis->port());
    EXPECT_EQ(m_mirror->realAlmRedisReconnect(), 0);
    EXPECT_EQ(m_mirror->webSrvToRedisAllSync(), 0);
    s_redis->command({"ECHO", "marker"});  // everything the mirror sent comes before it
    ASSERT_TRUE(eventually([&] { return m_monitor->all().size() >= 2; }));
    EXPECT_EQ(m_monitor->all(), (std::vector<Cmd>{{"PING"}, {"ECHO", "marker"}}));
}

TEST_F(AlarmMirror, AKilledConnectionFailsTheWriteAndTheSupervisorRewrites) {
    connect();
    fullList(3);
    sent(9);
    // This closes the mirror's connection but not the one that sends the command. A MONITOR client
    // counts as normal too, so from here on the test reads Redis itself and no longer uses sent().
    s_redis->command({"CLIENT", "KILL", "TYPE", "normal"});
    LogCapture logs;
    vyx_idlfile::SAlmCltAddAlm add = alarmList(2, 10);
    // The mirror learns of the lost connection only by this write. Alarms 10 and 11 stay in its
    // map, so the rewrite brings 3 + 2 = 5 records.
    m_mirror->handleAddAlmMsg(add);
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_ERROR, "报警添加存在失败"), 1);
    EXPECT_TRUE(m_mirror->needAllSync());

    EXPECT_EQ(m_mirror->realAlmRedisReconnect(), 0);
    EXPECT_EQ(m_mirror->webSrvToRedisAllSync(), 0);
    EXPECT_FALSE(m_mirror->needAllSync());
    EXPECT_EQ(recordKeys().size(), 5u);
    EXPECT_EQ(zcard("alm:in:devtype"), 5);
}

TEST_F(AlarmMirror, ARestartedServerGetsTheWholeListBackWithoutNewAlarms) {
    connect();
    fullList(1500);
    // 1500 alarms make two batches per index: 2 + 7 * 2 = 16 transactions.
    sent(2 + 14);
    ASSERT_EQ(zcard("alm:in:priority"), 1500);
    // Dropped before the restart, which would cut its connection.
    m_monitor.reset();

    LogCapture logs;
    s_redis->restart();  // no persistence: it comes back empty
    ASSERT_EQ(zcard("alm:in:priority"), 0);
    {
        // No write fails in this test, so the reconnect itself has to make a rewrite due once it
        // finds the old connection dead. The loop's scope ends before the logs are checked.
        SupervisorLoop supervisor(
            [this] {
                m_mirror->realAlmRedisReconnect();
                m_mirror->webSrvToRedisAllSync();
            },
            std::chrono::milliseconds(2000));
        // Six seconds leave room for several periods of two seconds. Index and records are both
        // awaited, since they arrive in separate transactions.
        EXPECT_TRUE(eventually(
            [&] { return zcard("alm:in:status") == 1500 && recordKeys().size() == 1500u; },
            std::chrono::seconds(6)));
    }
    EXPECT_EQ(logs.countContaining(vyx_platform::LOG_LEVEL_WARN, "实时报警线程redis连接已失效"), 1);
    EXPECT_FALSE(m_mirror->needAllSync());
    // The rewrite keeps the ids the map already holds, so alarm 1500 is still record 1500.
    EXPECT_EQ(s_redis->command({"GET", "alm:in:1500"}), jsonOf(expectedItem(alarm(1500), 1500)));
}

TEST_F(AlarmMirror, AMasterTurnedReplicaIsLeftForTheNewMaster) {
    RedisServer second;
    std::vector<vyx_service::redisSrvInfo> both = servers();
    vyx_service::redisSrvInfo s;
    s.ip = "127.0.0.1";
    s.port = second.port();
    both.push_back(s);
    // Replaces the mirror from SetUp with one that knows both servers. There is no monitor in this
    // test, so sent() must not be used.
    m_mirror = std::make_unique<CRealAlarmThread>(both);
    ASSERT_EQ(m_mirror->initialize(), 0);
    ASSERT_EQ(m_mirror->realAlmRedisReconnect(), 0);
    fullList(4);
    ASSERT_EQ(zcard("alm:in:priority"), 4);

    // The first server becomes a replica of the second, which is empty.
    s_redis->command({"REPLICAOF", "127.0.0.1", std::to_string(second.port())});
    // Waits until the server really refuses writes. Otherwise the add below could still succeed
    // and no rewrite would become due.
    ASSERT_TRUE(eventually([&] {
        return s_redis->command({"SET", "probe", "1"}).rfind("READONLY", 0) == 0;
    }));
    vyx_idlfile::SAlmCltAddAlm add = alarmList(1, 10);
    m_mirror->handleAddAlmMsg(add);  // refused (READONLY); the connection stays open
    EXPECT_TRUE(m_mirror->needAllSync());

    LogCapture logs;
    // The old connection is still open, so being reachable is not enough to keep it: the mirror
    // must notice that the server takes no writes and move on to the next one in its list.
    EXPECT_EQ(m_mirror->realAlmRedisReconnect(), 0);
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_WARN,
                         "实时报警线程redis连接已失效，重新连接:服务器不接受写入"),
              1);
    EXPECT_EQ(m_mirror->webSrvToRedisAllSync(), 0);
    // The four alarms of the full list and the one whose write was refused, all from the map,
    // since the second server was empty.
    EXPECT_EQ(second.command({"ZCARD", "alm:in:priority"}), "5");
    EXPECT_EQ(second.commandList({"KEYS", "alm:in:[0-9]*"}).size(), 5u);
    s_redis->command({"REPLICAOF", "NO", "ONE"});
}

TEST_F(AlarmMirror, FollowsThePlatformAlarmServiceOnceResumed) {
    using vyx_platform::local::handleControlLine;
    // The service is one instance for the whole process, so alarms left by other tests would enter
    // the first full list. It is cleared again at the end for the same reason.
    vyx_platform::local::CLocalAlarmService::instance().clear();
    connect();
    EXPECT_EQ(handleControlLine(R"({"cmd":"alarm.add","alarms":[{"uuid_base64":"P1","priority":2,)"
                                R"("logic_state":0},{"uuid_base64":"P2","logic_state":20}]})"),
              R"({"ok":true,"alarms":2})");
    // P1 was added before this call, so it arrives in the full list and not as a single add. The
    // service counts two alarms, the mirror takes only the visible one.
    m_mirror->resumeThread();
    sent(9);  // the full list: P1 only (P2 is hidden)
    EXPECT_EQ(recordKeys(), std::set<std::string>{"alm:in:1"});

    handleControlLine(R"({"cmd":"alarm.add","alarms":[{"uuid_base64":"P3","logic_state":2}]})");
    handleControlLine(R"({"cmd":"alarm.confirm","items":[{"uuid_base64":"P1"}]})");
    handleControlLine(R"({"cmd":"alarm.delete","uuids":["P3"]})");
    // One transaction for each of the three messages. P3 takes id 2 and is deleted again, and
    // confirming P1 replaces record 1 with record 3.
    sent(3);
    EXPECT_EQ(recordKeys(), std::set<std::string>{"alm:in:3"});
    EXPECT_EQ(s_redis->command({"ZSCORE", "alm:in:status", "3"}), "2");

    m_mirror->suspendThread(true);
    // Added while the mirror is suspended, so P4 can reach Redis only through the full list that
    // follows the resume.
    handleControlLine(R"({"cmd":"alarm.add","alarms":[{"uuid_base64":"P4"}]})");
    m_mirror->resumeThread();  // starts over with the full list: P1 and P4
    sent(9);
    EXPECT_EQ(recordKeys().size(), 2u);
    // Suspended before the service is cleared, so that the clearing is not part of what the mirror
    // follows.
    m_mirror->suspendThread(true);
    vyx_platform::local::CLocalAlarmService::instance().clear();
}

}  // namespace
