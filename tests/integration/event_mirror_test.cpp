// The event mirror against a real redis-server: the bounded list in Redis,
// the exact transactions (read from MONITOR), failures while disconnected
// and the supervisor's recovery.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "event/CRealEventThread.h"
#include "message/EvtJsonMsg.h"
#include "platform/PlatformLog.h"
#include "platform/local/EventService.h"
#include "platform/local/LocalPlatform.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MirrorTestSupport.h"
#include "tests/support/SharedRedisTest.h"

namespace {

using qorvane_test::Cmd;
using qorvane_test::eventually;
using qorvane_test::LogCapture;
using qorvane_test::MirrorMonitor;
using qorvane_test::RedisServer;
using qorvane_test::splitTransactions;
using qorvane_test::SupervisorLoop;
using vyx_service::CRealEventThread;
using vyx_service::evtItem;

// Feeds numbered synthetic events to a mirror and compares the commands Redis received and the
// keys it then holds with lists worked out by hand. The fixture gives a test an empty Redis and an
// unconnected mirror; connect() links the two and only then starts the monitor. From there
// fullList() and add() drive the mirror, sent() takes the resulting commands, and recordKeys() and
// expectIndexSizes() look at the stored result. Event numbers and mirror ids are separate counts,
// so many checks turn on which event gets which id. The order of the index names matters: commands
// are expected in exactly this sequence.
const std::vector<std::string> kIndexes = {"evt:in:priority",   "evt:in:regionid",
                                           "evt:in:locationid", "evt:in:alarmtype",
                                           "evt:in:devtype",    "evt:in:time"};

// Event n: numbers derived from n; device type and region on even n only.
vyx_idlfile::SEvtInfoToEvtClt event(int n) {
    vyx_idlfile::SEvtInfoToEvtClt e;
    e.set_content("event " + std::to_string(n));
    // Multiples of 3 go without a tag, so both tagged and untagged records occur in a list of
    // three or more.
    if (n % 3 != 0) {
        e.set_key_id_tag("tag." + std::to_string(n));
    }
    e.set_alm_type(n % 4);
    e.set_alm_status(1);
    e.set_domain_id(1);
    e.set_location_id(n % 5);
    e.set_app_id(4);
    e.set_priority(n % 3);
    e.set_time_stamp(1650000000000LL + n);
    if (n % 2 == 0) {
        e.set_dev_type(n % 6);
        e.set_region_id(n % 7);
    }
    return e;
}

// Entry i of the message is event first + i, so eventList(1200, 3000) holds events 3000 to 4199
// and its entry 200 is event 3200.
vyx_idlfile::SEvtCltAddEvt eventList(int count, int first = 0) {
    vyx_idlfile::SEvtCltAddEvt msg;
    for (int n = first; n < first + count; ++n) {
        *msg.add_evt_info() = event(n);
    }
    return msg;
}

// Builds the expected record with the mirror's own conversion functions. A comparison with it
// therefore proves which event went under which id, not the JSON layout; the literal text in the
// negative time stamp test pins that.
std::string jsonOf(const vyx_idlfile::SEvtInfoToEvtClt& info, uint64_t id) {
    evtItem item;
    vyx_service::fillEvtItem(info, id, item);
    std::string text;
    vyx_service::evtItemToJson(item, text);
    return text;
}

// The index commands "<verb> <key> <args...>" with the same arguments on
// each index.
std::vector<Cmd> onEachIndex(const std::string& verb, const Cmd& args) {
    // One command per index, in kIndexes order. With "ZREM" and ids 1 to 3 the first is ZREM
    // evt:in:priority 1 2 3.
    std::vector<Cmd> out;
    for (const std::string& key : kIndexes) {
        Cmd c = {verb, key};
        c.insert(c.end(), args.begin(), args.end());
        out.push_back(c);
    }
    return out;
}

class EventMirror : public qorvane_test::SharedRedisTest {
  protected:
    void SetUp() override {
        // The server is shared between tests, so keys of an earlier one must go before a new
        // mirror looks at it; leftover records would shift the ids it hands out.
        s_redis->command({"FLUSHALL"});
        vyx_service::redisSrvInfo s;
        s.ip = "127.0.0.1";
        s.port = s_redis->port();
        m_mirror = std::make_unique<CRealEventThread>(std::vector<vyx_service::redisSrvInfo>{s});
        ASSERT_EQ(m_mirror->initialize(), 0);
    }

    // Connects as the supervisor's first period does, then watches.
    void connect() {
        ASSERT_EQ(m_mirror->realEvtRedisReconnect(), 0);
        ASSERT_EQ(m_mirror->webSrvToRedisAllSync(), 0);
        // Started after both calls, so whatever connecting sends stays out of the commands a test
        // compares.
        m_monitor = std::make_unique<MirrorMonitor>(s_redis->port());
    }

    void fullList(int count, int first = 0) {
        auto msg = eventList(count, first);
        m_mirror->handleAllEvtMsg(0, msg);
    }
    void add(int count, int first) {
        auto msg = eventList(count, first);
        m_mirror->handleAddEvtMsg(msg);
    }

    std::set<std::string> recordKeys() const {
        // The pattern wants a digit right after the prefix, which keeps the six indexes and keys
        // such as evt:in:note out of the set.
        const auto keys = s_redis->commandList({"KEYS", "evt:in:[0-9]*"});
        return std::set<std::string>(keys.begin(), keys.end());
    }
    // Both ends are included; a first above last gives the empty set.
    static std::set<std::string> keyRange(uint64_t first, uint64_t last) {
        std::set<std::string> keys;
        for (uint64_t id = first; id <= last; ++id)
            keys.insert("evt:in:" + std::to_string(id));
        return keys;
    }
    // Redis answers 0 for a key that does not exist, so a missing index reads as size 0 and raises
    // no error.
    int zcard(const std::string& key) const { return std::stoi(s_redis->command({"ZCARD", key})); }
    void expectIndexSizes(int size) const {
        for (const std::string& key : kIndexes)
            EXPECT_EQ(zcard(key), size) << key;
    }

    std::unique_ptr<CRealEventThread> m_mirror;
    std::unique_ptr<MirrorMonitor> m_monitor;
};

TEST_F(EventMirror, AFullListKeepsItsNewestThousandInOneTransaction) {
    connect();
    auto msg = eventList(2500);
    m_mirror->handleAllEvtMsg(0, msg);
    const auto cmds = m_monitor->sent(1);
    // SCAN, MULTI and DEL, then 1000 SETs, six ZADDs, PUBLISH and EXEC: 1011 commands at positions
    // 0 to 1010. SCAN has to precede MULTI, because inside a transaction its reply would arrive
    // only with EXEC, too late to choose keys to delete.
    ASSERT_EQ(cmds.size(), 1 + 1 + 1 + 1000 + 6 + 2u);
    EXPECT_EQ(cmds[0], (Cmd{"SCAN", "0", "MATCH", "evt:in:[0-9]*", "COUNT", "1000"}));
    EXPECT_EQ(cmds[1], Cmd{"MULTI"});
    Cmd del = {"DEL"};
    del.insert(del.end(), kIndexes.begin(), kIndexes.end());
    EXPECT_EQ(cmds[2], del);
    // Of events 0 to 2499 the last 1000 stay, 1500 to 2499. The dropped ones use up no ids, so
    // event 1500 + k becomes id k + 1.
    EXPECT_EQ(cmds[3], (Cmd{"SET", "evt:in:1", jsonOf(msg.evt_info(1500), 1)}));
    EXPECT_EQ(cmds[1002], (Cmd{"SET", "evt:in:1000", jsonOf(msg.evt_info(2499), 1000)}));
    for (size_t i = 0; i < kIndexes.size(); ++i) {
        const Cmd& zadd = cmds[1003 + i];
        EXPECT_EQ(zadd[0], "ZADD");
        EXPECT_EQ(zadd[1], kIndexes[i]);
        // The verb, the key and 1000 score and member pairs: one ZADD per index carries the whole
        // list.
        EXPECT_EQ(zadd.size(), 2 + 2 * 1000u);
    }
    EXPECT_EQ(cmds[1009], (Cmd{"PUBLISH", "changeNotice", "event"}));
    EXPECT_EQ(cmds[1010], Cmd{"EXEC"});

    EXPECT_EQ(m_mirror->evtCount(), 1000u);
    EXPECT_EQ(m_mirror->lastEvtId(), 1000u);
    EXPECT_EQ(recordKeys(), keyRange(1, 1000));
    expectIndexSizes(1000);
    // Event 1500 (id 1): device type 0, no key tag; event 1501 (id 2): no region.
    EXPECT_EQ(s_redis->command({"ZSCORE", "evt:in:devtype", "1"}), "0");
    EXPECT_EQ(s_redis->command({"ZSCORE", "evt:in:regionid", "2"}), "-1");  // odd: none
    EXPECT_EQ(s_redis->command({"ZSCORE", "evt:in:time", "1"}), "1650000001500");
    EXPECT_NE(s_redis->command({"GET", "evt:in:1"}).find(",\"\",\"\"]}"), std::string::npos);
}

TEST_F(EventMirror, AnEmptyFullListSendsOneFourCommandTransaction) {
    connect();
    fullList(0);
    // With no old records the DEL names just the six indexes. No ZADD may follow, since Redis
    // rejects one without a score and member.
    Cmd del = {"DEL"};
    del.insert(del.end(), kIndexes.begin(), kIndexes.end());
    EXPECT_EQ(m_monitor->sent(1),
              (std::vector<Cmd>{{"SCAN", "0", "MATCH", "evt:in:[0-9]*", "COUNT", "1000"},
                                {"MULTI"},
                                del,
                                {"PUBLISH", "changeNotice", "event"},
                                {"EXEC"}}));
    EXPECT_EQ(m_mirror->evtCount(), 0u);
}

TEST_F(EventMirror, AddsPushOutTheOldestBeyondAThousand) {
    struct Case {
        int before;
        int added;
        size_t pushedOut;
    };
    // The three cases are a full list that overflows, one with room to spare, and one that crosses
    // the limit midway: 998 + 5 = 1003 pushes out ids 1 to 3.
    for (const Case& c : {Case{1000, 3, 3}, Case{400, 5, 0}, Case{998, 5, 3}}) {
        SCOPED_TRACE(std::to_string(c.before) + " + " + std::to_string(c.added));
        // gtest has already run SetUp once; running it again per case empties Redis and brings a
        // fresh mirror, so ids start at 1 each time.
        SetUp();
        connect();
        fullList(c.before);
        m_monitor->sent(1);
        add(c.added, 5000);
        const auto cmds = m_monitor->sent(1);

        std::vector<Cmd> expected = {{"MULTI"}};
        Cmd removed;
        Cmd del = {"DEL"};
        for (size_t id = 1; id <= c.pushedOut; ++id) {
            removed.push_back(std::to_string(id));
            del.push_back("evt:in:" + std::to_string(id));
        }
        // Removals come before the new records: six ZREMs, then one DEL. If nothing is pushed out
        // both are left out, as neither command is valid without a member or key.
        if (c.pushedOut > 0) {
            for (const Cmd& z : onEachIndex("ZREM", removed))
                expected.push_back(z);
            expected.push_back(del);
        }
        // Scores are gathered per index while the SETs are listed per event, because the ZADDs
        // come after the last SET.
        std::vector<Cmd> scored(6);
        for (int k = 0; k < c.added; ++k) {
            const uint64_t id = static_cast<uint64_t>(c.before + 1 + k);
            const auto info = event(5000 + k);
            expected.push_back({"SET", "evt:in:" + std::to_string(id), jsonOf(info, id)});
            const std::string m = std::to_string(id);
            // An absent device type or region is indexed as -1, which keeps the event in all six
            // indexes and apart from a real value 0.
            const int dev = info.has_dev_type() ? info.dev_type() : -1;
            const int region = info.has_region_id() ? info.region_id() : -1;
            // Must follow the order of kIndexes, since position i here goes to index i. Event 5000
            // gives 2, 2, 0, 0, 2 and 1650000005000.
            const std::vector<std::string> scores = {std::to_string(info.priority()),
                                                     std::to_string(region),
                                                     std::to_string(info.location_id()),
                                                     std::to_string(info.alm_type()),
                                                     std::to_string(dev),
                                                     std::to_string(info.time_stamp())};
            for (size_t i = 0; i < 6; ++i) {
                // ZADD takes the score before its member.
                scored[i].push_back(scores[i]);
                scored[i].push_back(m);
            }
        }
        for (size_t i = 0; i < 6; ++i) {
            Cmd z = {"ZADD", kIndexes[i]};
            z.insert(z.end(), scored[i].begin(), scored[i].end());
            expected.push_back(z);
        }
        expected.push_back({"PUBLISH", "changeNotice", "evt"});
        expected.push_back({"EXEC"});
        EXPECT_EQ(cmds, expected);
        // Seven removal commands if any, one SET per added event, six ZADDs, and MULTI, PUBLISH
        // and EXEC: 19, 14 and 21 for the three cases.
        EXPECT_EQ(cmds.size(), (c.pushedOut > 0 ? 7u : 0u) + c.added + 6 + 3);

        const size_t kept = std::min<size_t>(1000, c.before + c.added);
        EXPECT_EQ(m_mirror->evtCount(), kept);
        EXPECT_EQ(recordKeys(), keyRange(c.pushedOut + 1, c.before + c.added));
        expectIndexSizes(static_cast<int>(kept));
        TearDown();
    }
}

TEST_F(EventMirror, AnAddOfMoreThanAThousandReplacesEverything) {
    connect();
    fullList(1000);
    m_monitor->sent(1);
    auto msg = eventList(1200, 3000);
    m_mirror->handleAddEvtMsg(msg);
    const auto cmds = m_monitor->sent(1);
    ASSERT_EQ(cmds.size(), 1 + 6 + 1 + 1000 + 6 + 2u);
    EXPECT_EQ(cmds[1].size(), 2 + 1000u);  // ZREM of every old id
    EXPECT_EQ(cmds[7].size(), 1 + 1000u);  // DEL of every old record
    // Only the last 1000 of the 1200 are stored, so entry 200 (event 3200) is the first. It takes
    // id 1001, right after the old list's 1000; the 200 skipped entries get no ids.
    EXPECT_EQ(cmds[8], (Cmd{"SET", "evt:in:1001", jsonOf(msg.evt_info(200), 1001)}));
    EXPECT_EQ(m_mirror->evtCount(), 1000u);
    EXPECT_EQ(m_mirror->lastEvtId(), 2000u);
    EXPECT_EQ(recordKeys(), keyRange(1001, 2000));
    expectIndexSizes(1000);
}

TEST_F(EventMirror, AnEmptyAddStillSendsTheNotice) {
    connect();
    fullList(2);
    m_monitor->sent(1);
    add(0, 0);
    EXPECT_EQ(m_monitor->sent(1),
              (std::vector<Cmd>{{"MULTI"}, {"PUBLISH", "changeNotice", "evt"}, {"EXEC"}}));
    EXPECT_EQ(recordKeys(), keyRange(1, 2));
}

TEST_F(EventMirror, ASecondFullListGivesNewIdsAndDeletesTheOldRecords) {
    connect();
    fullList(3);
    m_monitor->sent(1);
    fullList(3);
    const auto cmds = m_monitor->sent(1);
    ASSERT_GE(cmds.size(), 3u);
    // Position 2 holds the DEL because one SCAN round is enough for the nine keys present; a
    // longer scan would move it.
    Cmd del = cmds[2];
    ASSERT_EQ(del.size(), 1 + 6 + 3u);
    // SCAN promises no order, so the record names after the verb and the six indexes are sorted
    // before comparing.
    std::sort(del.begin() + 7, del.end());
    EXPECT_EQ(Cmd(del.begin() + 7, del.end()), (Cmd{"evt:in:1", "evt:in:2", "evt:in:3"}));
    EXPECT_EQ(recordKeys(), keyRange(4, 6));
    expectIndexSizes(3);
}

TEST_F(EventMirror, NegativeTimeStampsAreIndexedByTheirUnsignedBits) {
    connect();
    vyx_idlfile::SEvtCltAddEvt msg;
    vyx_idlfile::SEvtInfoToEvtClt e;
    e.set_time_stamp(-1);
    *msg.add_evt_info() = e;
    m_mirror->handleAllEvtMsg(0, msg);
    const auto cmds = m_monitor->sent(1);
    // Third from the end, ahead of PUBLISH and EXEC. The sent text is checked and not ZSCORE,
    // since Redis keeps scores as doubles and would round this value to 2^64.
    EXPECT_EQ(cmds[cmds.size() - 3], (Cmd{"ZADD", "evt:in:time", "18446744073709551615", "1"}));
    EXPECT_EQ(s_redis->command({"GET", "evt:in:1"}),
              R"({"event":[1,0,0,18446744073709551615,0,0,0,"",0,-1,-1,"",""]})");
}

// A full rewrite removes every event record of its namespace, also those no
// index lists (left by a rewrite cut short or by another writer), numbers
// its events above the highest id present, and leaves other keys alone.
TEST_F(EventMirror, AFullRewriteRemovesUnindexedRecordsAndNumbersAboveThem) {
    s_redis->command({"SET", "evt:in:5000", "left over"});
    s_redis->command({"SET", "evt:in:17", "left over"});
    s_redis->command({"SET", "evt:in:note", "not a record"});
    connect();
    fullList(3);
    // The highest number present is 5000, so the three events become 5001 to 5003, and both
    // leftovers, 17 and 5000, are gone.
    EXPECT_EQ(recordKeys(), keyRange(5001, 5003));
    EXPECT_EQ(s_redis->command({"GET", "evt:in:note"}), "not a record");
    expectIndexSizes(3);
    EXPECT_EQ(m_mirror->lastEvtId(), 5003u);
}

TEST_F(EventMirror, WhileDisconnectedTheMapChangesAndTheSupervisorRewritesLater) {
    LogCapture logs;
    EXPECT_EQ(m_mirror->webSrvToRedisAllSync(), 0);  // nothing due
    fullList(900);  // before the first connection: deferred quietly
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_ERROR, "向redis写入所有的事件存在失败"), 0);
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_INFO, "收到所有的事件，redis尚未连接，连接后写入"),
              1);
    EXPECT_TRUE(m_mirror->needAllSync());
    add(300, 900);
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_WARN, "实时事件增加，更新至redis存在失败"), 1);
    EXPECT_EQ(m_mirror->evtCount(), 1000u);
    // The return value tells the cases apart: 0 above when nothing was due, 1 here when a rewrite
    // is due but cannot be sent.
    EXPECT_EQ(m_mirror->webSrvToRedisAllSync(), 1);  // due, but no connection: no message
    EXPECT_EQ(logs.count(0, "外部线程开始对 [实时事件] 进行全同步"), 0);

    EXPECT_EQ(m_mirror->realEvtRedisReconnect(), 0);
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_INFO, "实时事件线程redis连接成功"), 1);
    EXPECT_EQ(m_mirror->webSrvToRedisAllSync(), 0);
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_INFO, "外部线程开始对 [实时事件] 进行全同步"), 1);
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_INFO, "本地事件信息同步到redis全部成功"), 1);
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_INFO, "外部线程对 [实时事件] 全同步至redis成功"),
              1);
    EXPECT_FALSE(m_mirror->needAllSync());
    // The 900 events took ids 1 to 900 and the 300 added offline 901 to 1200. The newest 1000
    // remain, and the late rewrite keeps the ids they already had.
    EXPECT_EQ(recordKeys(), keyRange(201, 1200));
    expectIndexSizes(1000);

    // A killed connection: the add fails, the next period rewrites, and the
    // records pushed out meanwhile go as well.
    s_redis->command({"CLIENT", "KILL", "TYPE", "normal"});
    add(10, 2000);
    EXPECT_TRUE(m_mirror->needAllSync());
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_WARN, "实时事件增加，更新至redis存在失败"), 2);
    EXPECT_EQ(m_mirror->realEvtRedisReconnect(), 0);
    EXPECT_EQ(m_mirror->webSrvToRedisAllSync(), 0);
    // Ids 1201 to 1210 came in while the connection was down and pushed 201 to 210 out of the map.
    // Those ten were still in Redis, so the rewrite has to delete them.
    EXPECT_EQ(recordKeys(), keyRange(211, 1210));
    expectIndexSizes(1000);
    add(1, 3000);
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_WARN, "实时事件增加，更新至redis全部成功"), 1);
}

TEST_F(EventMirror, ARestartedServerGetsTheNewestThousandBack) {
    connect();
    fullList(1500);
    // The monitor is tied to the server that is about to go down, so it is dropped first.
    m_monitor.reset();
    ASSERT_EQ(zcard("evt:in:time"), 1000);
    LogCapture logs;
    s_redis->restart();  // no persistence: it comes back empty
    ASSERT_EQ(zcard("evt:in:time"), 0);
    {
        // The block ends the supervisor before the final checks. Six seconds leave room for about
        // three of its two-second periods.
        SupervisorLoop supervisor(
            [this] {
                m_mirror->realEvtRedisReconnect();
                m_mirror->webSrvToRedisAllSync();
            },
            std::chrono::milliseconds(2000));
        EXPECT_TRUE(
            eventually([&] { return recordKeys() == keyRange(1, 1000); }, std::chrono::seconds(6)));
    }
    expectIndexSizes(1000);
    EXPECT_EQ(logs.countContaining(vyx_platform::LOG_LEVEL_WARN, "实时事件线程redis连接已失效"), 1);
    // Of 1500 events 500 to 1499 were kept as ids 1 to 1000, so id 1000 is event 1499. The rewrite
    // restores it under the same id.
    EXPECT_EQ(s_redis->command({"GET", "evt:in:1000"}), jsonOf(event(1499), 1000));
}

TEST_F(EventMirror, FollowsThePlatformEventServiceOnceResumed) {
    using vyx_platform::local::handleControlLine;
    auto& service = vyx_platform::local::CLocalEventService::instance();
    // The service is one instance for the whole process, so it is cleared here and again at the
    // end to keep events from passing between tests.
    service.clear();
    connect();
    EXPECT_EQ(handleControlLine(R"({"cmd":"event.add","events":[{"content":"first"}]})"),
              R"({"ok":true,"events":1})");
    m_mirror->resumeThread();
    // Takes the transaction for the first event, added before the mirror was resumed, so that the
    // next sent() belongs to the second event alone.
    m_monitor->sent(1);
    handleControlLine(R"({"cmd":"event.add","events":[{"content":"second","priority":3}]})");
    m_monitor->sent(1);
    EXPECT_EQ(recordKeys(), keyRange(1, 2));
    EXPECT_EQ(s_redis->command({"ZSCORE", "evt:in:priority", "2"}), "3");
    // Suspended before the clear, so the mirror no longer follows the service when its events
    // vanish.
    m_mirror->suspendThread(true);
    service.clear();
}

}  // namespace
