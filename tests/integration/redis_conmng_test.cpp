// CRedisConMng against real redis-server processes: master discovery over a
// list, passwords, single commands, pipelined reply accounting, replies
// read element by element, lost connections and failover.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformLog.h"
#include "redis/CElementReader.h"
#include "redis/CRedisConMng.h"
#include "redis/CReplyChecker.h"
#include "redis/RedisReplyGuard.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SharedRedisTest.h"

namespace {

using qorvane_test::eventually;
using qorvane_test::LogCapture;
using qorvane_test::RedisServer;
using qorvane_test::RedisStream;
using vyx_service::CRedisConMng;
using vyx_service::RedisReplyGuard;
using vyx_service::redisSrvInfo;

// Runs CRedisConMng, CReplyChecker and CElementReader against redis-server processes and compares
// return codes, exact log lines and the data the server holds afterwards. Discovery, password and
// transport tests start their own servers, while RedisConMngTest shares one and flushes it in
// SetUp(). The usual path is connectMaster(), then either exeRedisCmd() for one command and its
// reply, or a run of redisAppendCmd() calls followed by redisGetReplyAll() with the number of
// commands. After a lost connection the tests call connectMaster() again before sending anything
// that should succeed.
constexpr int kError = vyx_platform::LOG_LEVEL_ERROR;
constexpr int kWarn = vyx_platform::LOG_LEVEL_WARN;
constexpr int kInfo = vyx_platform::LOG_LEVEL_INFO;

// The flag and the password are separate arguments, so a test can demand a password and still
// leave it blank.
redisSrvInfo server(int port, bool needPasswd = false, const std::string& passwd = "") {
    return qorvane_test::loopbackServer(port, needPasswd, passwd);
}

std::string P(int port) {
    return std::to_string(port);
}

// Connections the server has accepted so far (this query's own included).
long long connectionsReceived(const RedisServer& redis) {
    const std::string info = redis.command({"INFO", "stats"});
    const std::string field = "total_connections_received:";
    const size_t at = info.find(field);
    // stoll() stops at the line end after the digits. Since each call opens a connection of its
    // own, two calls with nothing between them differ by 1, for example 5 and then 6.
    return at == std::string::npos ? -1 : std::stoll(info.substr(at + field.size()));
}

// Normal clients connected to the server, the asking one included.
int normalClients(const RedisServer& redis) {
    // The list has one line per client, so counting newlines counts clients. TYPE normal leaves
    // out the replication link, which would otherwise be counted on a replica.
    const std::string list = redis.command({"CLIENT", "LIST", "TYPE", "normal"});
    int lines = 0;
    for (char ch : list)
        lines += ch == '\n' ? 1 : 0;
    return lines;
}

long long elapsedMs(std::chrono::steady_clock::time_point since) {
    // The cast truncates, so 1999.9 ms gives 1999 and a lower bound of 2000 is met only by the
    // full time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// These helpers build whole log lines. The tests compare them byte for byte, so the spacing and
// the mix of ASCII and full-width colons must stay as the manager writes them.
std::string writeRefused(int port, const std::string& reason) {
    return "向ip:127.0.0.1 port:" + P(port) + " 中写入key:test:key value:test:value失败，原因：" +
           reason;
}

std::string masterVerified(int port) {
    return "向IP : 127.0.0.1 port : " + P(port) +
           " 写入key ： test:key  value ： test:value 成功，验证Redis Master 成功";
}

// Expected at INFO after a successful connectMaster(), while the matching disconnect text below is
// expected at WARN.
std::string connectedLine(int port) {
    return "连接redis IP：127.0.0.1 port ：" + P(port) + "并且写入验证成功";
}

std::string disconnectedLine(int port) {
    return "断开连接连接redis IP：127.0.0.1 port ：" + P(port);
}

// The server's own error text without the leading '-' of the protocol, which hiredis strips. The
// manager logs it unchanged as the reason for a refused test write.
const char* const kReadOnly = "READONLY You can't write against a read only replica.";

// ---------------------------------------------------------------------------
// Master discovery

TEST(RedisConMngDiscovery, SkipsReplicaAndReleasesItsConnection) {
    RedisServer master;
    RedisServer replica({"--replicaof", "127.0.0.1", P(master.port())});
    LogCapture logs;

    // The replica stands first, so discovery has to try its test write there, be refused, and move
    // on to the second entry.
    CRedisConMng con({server(replica.port()), server(master.port())});
    ASSERT_EQ(con.connectMaster(), 0);
    EXPECT_TRUE(con.isRedisConnected());
    EXPECT_EQ(con.getMasterIp(), "127.0.0.1");
    EXPECT_EQ(con.getMasterPort(), master.port());
    EXPECT_EQ(logs.count(kWarn, writeRefused(replica.port(), kReadOnly)), 1);
    EXPECT_EQ(logs.count(kInfo, masterVerified(master.port())), 1);
    EXPECT_EQ(logs.count(kInfo, connectedLine(master.port())), 1);
    // "port : N 写入key" occurs in the success line alone; the refusal has "port:N 中写入key". Zero
    // matches means the replica was not reported as verified.
    EXPECT_EQ(logs.countContaining(0, "port : " + P(replica.port()) + " 写入key"), 0);
    // The probe's context to the replica is gone: only this query is left.
    EXPECT_TRUE(eventually([&] { return normalClients(replica) == 1; }));
    // The test write expires after 3 s.
    const std::string ttl = master.command({"TTL", "test:key"});
    // TTL answers -2 for a missing key and -1 for a key without expiry, so both a lost write and a
    // permanent one fail here.
    EXPECT_TRUE(ttl == "1" || ttl == "2" || ttl == "3") << ttl;
}

TEST(RedisConMngDiscovery, FirstMasterWinsLaterEntriesUntried) {
    RedisServer master;
    RedisServer replica({"--replicaof", "127.0.0.1", P(master.port())});
    const long long before = connectionsReceived(replica);

    // The master stands first and passes the test write, which ends the search. The replica's
    // connection counter then shows that it was not probed.
    CRedisConMng con({server(master.port()), server(replica.port())});
    ASSERT_EQ(con.connectMaster(), 0);
    EXPECT_EQ(con.getMasterPort(), master.port());
    EXPECT_EQ(connectionsReceived(replica), before + 1);  // only the second INFO query
}

TEST(RedisConMngDiscovery, NothingListeningFailsAfterOneSecondPerEntry) {
    const int port1 = qorvane_test::freeLoopbackPort();
    const int port2 = qorvane_test::freeLoopbackPort();
    LogCapture logs;

    CRedisConMng con({server(port1), server(port2)});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(con.connectMaster(), 1);
    // A refused loopback connect returns at once, so the time comes from the manager's own pacing:
    // two entries at one second each make at least 2000 ms.
    EXPECT_GE(elapsedMs(t0), 2000);
    EXPECT_FALSE(con.isRedisConnected());
    // With no master found, the address reads as an empty string and port -1.
    EXPECT_EQ(con.getMasterIp(), "");
    EXPECT_EQ(con.getMasterPort(), -1);
    for (int port : {port1, port2}) {
        EXPECT_GE(logs.count(kWarn, "redis 连接Ip：127.0.0.1 端口:" + P(port) + "失败"), 1);
    }

    // An empty list leaves nothing to try and counts as a failure, not as a connection.
    CRedisConMng none({});
    EXPECT_EQ(none.connectMaster(), 1);
    EXPECT_FALSE(none.isRedisConnected());
}

TEST(RedisConMngDiscovery, MisconfiguredEntriesSkippedWithoutTraffic) {
    RedisServer locked({"--requirepass", "s3cret"});
    RedisServer master;
    const long long before = connectionsReceived(locked);
    LogCapture logs;

    redisSrvInfo noIp = server(master.port());
    noIp.ip.clear();
    // A negative connect timeout would let hiredis wait without limit.
    redisSrvInfo negativeTimeout = server(master.port());
    negativeTimeout.timeout = timeval{-1, -500000};
    // The first three entries are dropped before any connect: no ip, port -1, and a required
    // password made of blanks. The fourth has its timeout replaced by one second and is used, so
    // the port found below comes from it.
    CRedisConMng con({noIp, server(-1), server(locked.port(), true, " \t  "), negativeTimeout});
    ASSERT_EQ(con.connectMaster(), 0);
    EXPECT_EQ(con.getMasterPort(), master.port());
    EXPECT_EQ(logs.count(kError, "redis Ip:[]或者port:[" + P(master.port()) + "]未初始化"), 1);
    EXPECT_EQ(logs.count(kError, "redis Ip:[127.0.0.1]或者port:[-1]未初始化"), 1);
    EXPECT_EQ(logs.count(kError, "redis Ip:[127.0.0.1] port:[" + P(locked.port()) +
                                     "]被设置了密码，却没有写入密码"),
              1);
    EXPECT_EQ(logs.count(kWarn, "redis Ip:[127.0.0.1] port:[" + P(master.port()) +
                                    "]连接超时时间无效(-1 s -500000 us)，改用1秒"),
              1);
    EXPECT_EQ(connectionsReceived(locked), before + 1);  // never contacted
}

// After a failover the new master is found wherever it stands in the list.
TEST(RedisConMngDiscovery, ReconnectFollowsPromotedReplica) {
    RedisServer first;
    RedisServer second({"--replicaof", "127.0.0.1", P(first.port())});
    CRedisConMng con({server(first.port()), server(second.port())});
    ASSERT_EQ(con.connectMaster(), 0);
    ASSERT_EQ(con.getMasterPort(), first.port());

    // Failover as Sentinel does it: promote, demote, drop the old master's clients.
    ASSERT_EQ(second.command({"REPLICAOF", "NO", "ONE"}), "OK");
    ASSERT_EQ(first.command({"REPLICAOF", "127.0.0.1", P(second.port())}), "OK");
    // This closes the manager's connection. CLIENT KILL spares the connection that sends it unless
    // told otherwise, so this command still gets its own answer.
    first.command({"CLIENT", "KILL", "TYPE", "normal"});

    LogCapture logs;
    redisReply* reply = nullptr;
    RedisReplyGuard guard(reply);
    // The manager learns of the drop through this failing command, which returns 1 and clears its
    // connected state.
    EXPECT_EQ(con.exeRedisCmd(reply, "SET after failover"), 1);
    EXPECT_FALSE(con.isRedisConnected());
    EXPECT_EQ(logs.count(kWarn, disconnectedLine(first.port())), 1);

    // The search starts again at the top of the list. The first server now refuses the test write
    // as a replica, and the second accepts it.
    ASSERT_EQ(con.connectMaster(), 0);
    EXPECT_EQ(con.getMasterPort(), second.port());
    EXPECT_EQ(logs.count(kWarn, writeRefused(first.port(), kReadOnly)), 1);
    EXPECT_EQ(logs.count(kInfo, connectedLine(second.port())), 1);
}

// ---------------------------------------------------------------------------
// Passwords

TEST(RedisConMngPassword, RightTrimmedWrongAndBlankPasswords) {
    RedisServer locked({"--requirepass", "s3cret"});
    const std::string port = P(locked.port());
    struct Case {
        const char* name;
        std::string passwd;
        int rc;
        std::string error;  // ERROR line expected ("" = none)
        bool paced;         // a failure after a connection attempt lasts >= 1 s
    };
    // "wrong" reaches the server and is refused there, so its failure is held to a second. "blank"
    // is rejected before any connect and is not paced.
    const std::vector<Case> cases = {
        {"right", "s3cret", 0, "", false},
        {"surrounding blanks", " \t s3cret \n", 0, "", false},
        {"wrong", "guess", 1,
         "redis ip:[127.0.0.1] ,port:[" + port +
             "]验证密码返回错误,错误:[WRONGPASS invalid username-password pair or user is "
             "disabled.]",
         true},
        {"blank", "    ", 1, "redis Ip:[127.0.0.1] port:[" + port + "]被设置了密码，却没有写入密码",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const long long before = connectionsReceived(locked);
        CRedisConMng con({server(locked.port(), true, c.passwd)});
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(con.connectMaster(), c.rc);
        EXPECT_EQ(con.isRedisConnected(), c.rc == 0);
        if (c.paced) {
            EXPECT_GE(elapsedMs(t0), 1000);
        }
        if (c.error.empty()) {
            // Without an expected text the whole ERROR log must be empty, not just free of
            // password messages.
            EXPECT_EQ(logs.texts(kError).size(), 0u);
        } else {
            EXPECT_EQ(logs.count(kError, c.error), 1);
        }
        if (c.rc == 0) {
            redisSrvInfo master;
            // For the case " \t s3cret \n" this also shows that the stored password is the trimmed
            // one.
            con.getMasterInfo(master);
            EXPECT_EQ(master.passwd, "s3cret");  // as sent, for other clients of the master
            EXPECT_TRUE(master.needPasswd);
            EXPECT_EQ(locked.command({"GET", "test:key"}), "test:value");
        }
        // True for the "blank" case only: the other passwords contain a character that is not a
        // space.
        if (c.passwd.find_first_not_of(" ") == std::string::npos) {
            EXPECT_EQ(connectionsReceived(locked), before + 1);  // no attempt at all
        }
    }
}

// ---------------------------------------------------------------------------
// Commands and pipelines on a shared master

class RedisConMngTest : public qorvane_test::SharedRedisTest {
  protected:
    void SetUp() override {
        // The server outlives a single test, so keys of the previous one are removed first.
        // connectMaster() then writes test:key again, so the database need not be empty when a
        // test body starts.
        s_redis->command({"FLUSHALL"});
        m_con = std::make_unique<CRedisConMng>(std::vector<redisSrvInfo>{server(s_redis->port())});
        ASSERT_EQ(m_con->connectMaster(), 0);
    }

    std::unique_ptr<CRedisConMng> m_con;
};

TEST_F(RedisConMngTest, ExeRedisCmdRunsOneLineAndHandsBackTheReply) {
    redisReply* reply = nullptr;
    {
        // The guard binds to the pointer variable, not to its current value, so it can be made
        // before the call fills it. After the block the pointer is null again and can be reused.
        RedisReplyGuard guard(reply);
        // Runs of spaces separate arguments; '%' is an ordinary byte.
        ASSERT_EQ(m_con->exeRedisCmd(reply, "  SET   k%d  100%s "), 0);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->type, REDIS_REPLY_STATUS);
    }
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(s_redis->command({"GET", "k%d"}), "100%s");
    {
        RedisReplyGuard guard(reply);
        // The return code speaks of the transport alone. The server's refusal still returns 0, so
        // a caller must look at reply->type to see it.
        ASSERT_EQ(m_con->exeRedisCmd(reply, "NOSUCHCMD a"), 0);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->type, REDIS_REPLY_ERROR);
        // Compared as a prefix because Redis appends the beginning of the arguments to this
        // message.
        EXPECT_EQ(std::string(reply->str).rfind("ERR unknown command 'NOSUCHCMD'", 0), 0u);
    }
    EXPECT_TRUE(m_con->isRedisConnected());  // an error reply is not a lost connection

    // An empty line would never be answered: refused before sending.
    redisReply* untouched = nullptr;
    EXPECT_EQ(m_con->exeRedisCmd(untouched, "   "), 1);
    EXPECT_EQ(untouched, nullptr);
    EXPECT_TRUE(m_con->isRedisConnected());
}

TEST_F(RedisConMngTest, NotConnectedRefusesWithoutTouchingTheReply) {
    // The address of a local object marks the pointer, so any write to it shows. No
    // RedisReplyGuard may be used here, as it would release memory that hiredis did not allocate.
    redisReply sentinel{};
    redisReply* reply = &sentinel;

    // This manager has a valid entry but connectMaster() was not called, and the command calls do
    // not connect by themselves.
    CRedisConMng fresh({server(s_redis->port())});
    EXPECT_EQ(fresh.exeRedisCmd(reply, "PING"), 1);
    EXPECT_EQ(reply, &sentinel);
    EXPECT_EQ(fresh.pipeExeRedisCmd({"PING"}), 1);

    // Marking the manager disconnected is enough for a refusal, although the server is still
    // running.
    m_con->setRedisDisConnected();
    EXPECT_EQ(m_con->exeRedisCmd(reply, "PING"), 1);
    EXPECT_EQ(reply, &sentinel);

    // After freeRedisCon nothing is held: appends fail cleanly, no crash.
    m_con->freeRedisCon();
    EXPECT_FALSE(m_con->isRedisConnected());
    LogCapture logs;
    // redisAppendCmd() returns the hiredis codes REDIS_OK (0) and REDIS_ERR (-1), not the 0 and 1
    // of exeRedisCmd(). Callers must not test it for 1.
    EXPECT_EQ(m_con->redisAppendCmd("PING"), REDIS_ERR);
    EXPECT_EQ(logs.count(kError, "redisAppendCommand() failed: err = 2, errstr = no connection"),
              1);
}

TEST_F(RedisConMngTest, GetReplyAllChecksEveryReplyOfTheBatch) {
    using Parts = std::vector<std::string>;
    struct Case {
        const char* name;
        std::vector<Parts> commands;  // 1, 2 or 3 parts: the matching redisAppendCmd form
        int rc;
        std::vector<std::string> errors;  // ERROR lines, in order
    };
    // A command refused while queuing is logged as 管道添加命令错误 and makes EXEC abort; one that fails
    // while EXEC runs is logged as 管道执行命令错误. In the repeated case three "SET t" get the same
    // refusal: the first is logged, EXECABORT follows, and the remaining 3 - 1 = 2 are summed up
    // in the last line.
    const std::vector<Case> cases = {
        {"transaction", {{"MULTI"}, {"SET", "t", "v"}, {"EXEC"}}, 0, {}},
        {"wrong arity inside MULTI",
         {{"MULTI"}, {"SET t"}, {"EXEC"}},
         1,
         {"管道添加命令错误:ERR wrong number of arguments for 'set' command",
          "管道添加命令错误:EXECABORT Transaction discarded because of previous errors."}},
        {"a refusal repeated: logged once, then counted",
         {{"MULTI"}, {"SET t"}, {"SET t"}, {"SET t"}, {"EXEC"}},
         1,
         {"管道添加命令错误:ERR wrong number of arguments for 'set' command",
          "管道添加命令错误:EXECABORT Transaction discarded because of previous errors.",
          "另有2条相同的命令错误"}},
        {"error inside EXEC",
         {{"MULTI"}, {"SET", "t", "text"}, {"INCR", "t"}, {"EXEC"}},
         1,
         {"管道执行命令错误：ERR value is not an integer or out of range"}},
        {"plain pipeline", {{"SET", "t", "v"}, {"GET", "t"}, {"DEL t"}}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        for (const Parts& p : c.commands) {
            // One part is a whole command line that is split at spaces, such as "SET t". Two or
            // three parts are sent as separate arguments without splitting.
            const int status = p.size() == 1   ? m_con->redisAppendCmd(p[0])
                               : p.size() == 2 ? m_con->redisAppendCmd(p[0], p[1])
                                               : m_con->redisAppendCmd(p[0], p[1], p[2]);
            ASSERT_EQ(status, REDIS_OK);
        }
        // Each command owes one reply, also inside MULTI, where it is the QUEUED status. The
        // transaction of MULTI, SET and EXEC therefore has three.
        EXPECT_EQ(m_con->redisGetReplyAll(c.commands.size()), c.rc);
        EXPECT_EQ(logs.texts(kError), c.errors);
        EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_DEBUG,
                             "redisGetReplyAll()size=" + std::to_string(c.commands.size())),
                  1);
        EXPECT_TRUE(m_con->isRedisConnected());
    }
    // Earlier cases leave t behind; the "DEL t" that ends the last case removes it.
    EXPECT_EQ(s_redis->command({"EXISTS", "t"}), "0");
}

TEST_F(RedisConMngTest, ReplyCheckerSummarisesWithoutObjectsAndHandsTheReaderBack) {
    // A plain hiredis context lets the checker be tested without the manager. The test owns it and
    // frees it at the end.
    redisContext* c = redisConnect("127.0.0.1", s_redis->port());
    ASSERT_TRUE(c != nullptr && c->err == 0);
    const std::vector<std::string> pipeline = {"SET t text", "GET missing", "MULTI",
                                               "INCR t",     "SET u 1",     "EXEC",
                                               "NOSUCH",     "LRANGE t 0 1"};
    for (const std::string& line : pipeline)
        ASSERT_EQ(redisAppendCommand(c, line.c_str()), REDIS_OK);
    {
        vyx_service::CReplyChecker checker(c);
        EXPECT_TRUE(checker.lean());
        using Errors = std::vector<std::pair<bool, std::string>>;
        // Entry i belongs to pipeline[i]. The flag is true for an error inside an array and false
        // when the reply itself is the error. INCR t is only queued at first, so its own reply is
        // a status and its failure shows up in the array of EXEC.
        const std::vector<std::pair<int, Errors>> expected = {
            {REDIS_REPLY_STATUS, {}},
            {REDIS_REPLY_NIL, {}},
            {REDIS_REPLY_STATUS, {}},
            {REDIS_REPLY_STATUS, {}},
            {REDIS_REPLY_STATUS, {}},
            {REDIS_REPLY_ARRAY, {{true, "ERR value is not an integer or out of range"}}},
            {REDIS_REPLY_ERROR,
             {{false, "ERR unknown command 'NOSUCH', with args beginning with: "}}},
            {REDIS_REPLY_ERROR,
             {{false, "WRONGTYPE Operation against a key holding the wrong kind of value"}}},
        };
        // One summary serves all calls, so next() has to replace its contents. Otherwise the error
        // from EXEC would still be there for NOSUCH.
        vyx_service::CReplyChecker::summary s;
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(checker.next(s), REDIS_OK) << pipeline[i];
            EXPECT_EQ(s.type, expected[i].first) << pipeline[i];
            EXPECT_EQ(s.errors, expected[i].second) << pipeline[i];
        }
    }
    // The reader makes objects again.
    auto* reply = static_cast<redisReply*>(redisCommand(c, "GET u"));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, REDIS_REPLY_STRING);
    EXPECT_EQ(std::string(reply->str, reply->len), "1");
    freeReplyObject(reply);

    // A reply half read when the checker starts belongs to the reader's own
    // functions: the checker reads it, and the rest, as objects.
    const std::string half = "*2\r\n$1\r\na\r\n";
    const std::string rest = "-ERR inside\r\n";
    ASSERT_EQ(redisReaderFeed(c->reader, half.data(), half.size()), REDIS_OK);
    void* none = nullptr;
    // Parsing stops for lack of data: REDIS_OK with a null reply means incomplete, not failed.
    ASSERT_EQ(redisGetReplyFromReader(c, &none), REDIS_OK);
    ASSERT_EQ(none, nullptr);
    {
        vyx_service::CReplyChecker checker(c);
        EXPECT_FALSE(checker.lean());
        ASSERT_EQ(redisReaderFeed(c->reader, rest.data(), rest.size()), REDIS_OK);
        vyx_service::CReplyChecker::summary s;
        // No command was sent for this reply, so it is built entirely from the bytes fed to the
        // reader: "a" from the first piece and the error from the second.
        ASSERT_EQ(checker.next(s), REDIS_OK);
        EXPECT_EQ(s.type, REDIS_REPLY_ARRAY);
        EXPECT_EQ(s.errors, (std::vector<std::pair<bool, std::string>>{{true, "ERR inside"}}));
    }
    redisFree(c);
}

// A transaction far larger than one read of the socket: its replies are
// taken in pieces that end anywhere, mid-line among them, and the reply
// after it (not a plain line) is still the next one read.
TEST_F(RedisConMngTest, ReplyCheckerReadsATransactionSpreadOverManyReads) {
    redisContext* c = redisConnect("127.0.0.1", s_redis->port());
    ASSERT_TRUE(c != nullptr && c->err == 0);
    constexpr int kSets = 30000;
    ASSERT_EQ(redisAppendCommand(c, "SET text abc"), REDIS_OK);
    ASSERT_EQ(redisAppendCommand(c, "MULTI"), REDIS_OK);
    for (int i = 0; i < kSets; ++i) {
        ASSERT_EQ(redisAppendCommand(c, "SET k%d %d", i, i), REDIS_OK);
        // Placed in the middle of the transaction, so the one error lies deep inside a long EXEC
        // reply. It is queued like the rest and fails when it runs, because text holds "abc".
        if (i == kSets / 2) {
            ASSERT_EQ(redisAppendCommand(c, "INCR text"), REDIS_OK);
        }
    }
    ASSERT_EQ(redisAppendCommand(c, "EXEC"), REDIS_OK);
    ASSERT_EQ(redisAppendCommand(c, "GET k7"), REDIS_OK);
    {
        vyx_service::CReplyChecker checker(c);
        ASSERT_TRUE(checker.lean());
        vyx_service::CReplyChecker::summary s;
        // Status replies before the array: SET text, MULTI, 30000 queued SETs and the queued INCR,
        // which makes 30003, or kSets + 3.
        for (int i = 0; i < kSets + 3; ++i) {
            ASSERT_EQ(checker.next(s), REDIS_OK) << i;
            ASSERT_EQ(s.type, REDIS_REPLY_STATUS) << i;
            ASSERT_TRUE(s.errors.empty()) << i;
        }
        ASSERT_EQ(checker.next(s), REDIS_OK);
        EXPECT_EQ(s.type, REDIS_REPLY_ARRAY);
        EXPECT_EQ(s.errors, (std::vector<std::pair<bool, std::string>>{
                                {true, "ERR value is not an integer or out of range"}}));
        ASSERT_EQ(checker.next(s), REDIS_OK);
        EXPECT_EQ(s.type, REDIS_REPLY_STRING);
    }
    // Nothing is left over, and the reader makes objects again.
    auto* reply = static_cast<redisReply*>(redisCommand(c, "GET k%d", kSets - 1));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply->str, reply->len), std::to_string(kSets - 1));
    freeReplyObject(reply);
    redisFree(c);
}

// What the element reader visits, as (index, type, bytes) per element.
struct visited {
    size_t index;
    int type;
    std::string text;
    bool operator==(const visited& o) const {
        return index == o.index && type == o.type && text == o.text;
    }
};

// Lets gtest print a mismatch in readable form; a string "a" at index 0 appears as 0:1:a.
std::ostream& operator<<(std::ostream& os, const visited& v) {
    return os << v.index << ":" << v.type << ":" << v.text;
}

// The top-level elements of a reply object, as the element reader visits them.
std::vector<visited> elementsOf(const redisReply* reply) {
    std::vector<visited> out;
    // A reply that is not an array has no elements to visit, so the expected list is empty for
    // strings, integers, errors and nil.
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) return out;
    for (size_t k = 0; k < reply->elements; ++k) {
        const redisReply* e = reply->element[k];
        const bool text = e->type == REDIS_REPLY_STRING || e->type == REDIS_REPLY_STATUS ||
                          e->type == REDIS_REPLY_ERROR;
        out.push_back({k, e->type, text ? std::string(e->str, e->len) : std::string()});
    }
    return out;
}

vyx_service::CElementReader::elementVisitor recordInto(std::vector<visited>& out) {
    // The vector is captured by reference and must outlive the visitor. The null check matters
    // because elements without bytes come with a null str, from which no string may be built.
    return [&out](size_t index, int type, const char* str, size_t len) {
        out.push_back({index, type, str != nullptr ? std::string(str, len) : std::string()});
    };
}

TEST_F(RedisConMngTest, ElementReaderVisitsWhatTheReplyObjectHolds) {
    // The length 4 is given because the member contains a NUL, where the plain constructor would
    // stop. Together with its CR and LF it shows that elements are taken by length, not by
    // terminator.
    s_redis->command({"ZADD", "z", "1", "a", "-2.5", "b", "1e300", std::string("c\0\r\n", 4)});
    s_redis->command({"ZADD", "z", "0", ""});
    s_redis->command({"SET", "s", "text"});
    const std::vector<std::vector<std::string>> table = {
        {"ZRANGE", "z", "0", "-1", "WITHSCORES"},     // the audit's read
        {"ZRANGE", "none", "0", "-1", "WITHSCORES"},  // empty array
        {"GET", "missing"},                           // nil
        {"GET", "s"},                                 // string
        {"INCR", "s"},                                // error
        {"ZCARD", "z"},                               // integer
        {"SCAN", "0", "COUNT", "100"},                // nested array: not visited inside
    };
    // Each command is sent twice, read once as an object and once by elements, and the two results
    // must agree. That works because none of them changes data; INCR fails on the text in s. For
    // SCAN the visitor sees the cursor at index 0 and the inner array at index 1 with empty text.
    for (const auto& cmd : table) {
        redisReply* reply = nullptr;
        RedisReplyGuard guard(reply);
        ASSERT_EQ(m_con->runArgs(reply, cmd), 0) << cmd[0];
        ASSERT_NE(reply, nullptr);
        std::vector<visited> seen;
        // Neither -1 nor 99 can be a right answer for these commands, so an output left unassigned
        // is noticed.
        int type = -1;
        size_t elements = 99;
        ASSERT_EQ(m_con->runArgsElements(cmd, recordInto(seen), type, elements), 0) << cmd[0];
        EXPECT_EQ(type, reply->type) << cmd[0];
        EXPECT_EQ(elements, reply->type == REDIS_REPLY_ARRAY ? reply->elements : 0u) << cmd[0];
        EXPECT_EQ(seen, elementsOf(reply)) << cmd[0];
    }
    // The reader makes objects again afterwards.
    redisReply* reply = nullptr;
    RedisReplyGuard guard(reply);
    ASSERT_EQ(m_con->runArgs(reply, {"ZCARD", "z"}), 0);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, REDIS_REPLY_INTEGER);
    // Three members from the first ZADD and the empty string from the second.
    EXPECT_EQ(reply->integer, 4);
}

TEST_F(RedisConMngTest, ElementReaderReadsAHalfReadReplyAsAnObject) {
    redisContext* c = redisConnect("127.0.0.1", s_redis->port());
    ASSERT_TRUE(c != nullptr && c->err == 0);
    // An array of three with only its first element complete. The rest supplies an integer and an
    // error.
    const std::string half = "*3\r\n$1\r\na\r\n";
    const std::string rest = ":7\r\n-ERR inside\r\n";
    ASSERT_EQ(redisReaderFeed(c->reader, half.data(), half.size()), REDIS_OK);
    void* none = nullptr;
    ASSERT_EQ(redisGetReplyFromReader(c, &none), REDIS_OK);
    ASSERT_EQ(none, nullptr);
    {
        vyx_service::CElementReader reader(c);
        ASSERT_EQ(redisReaderFeed(c->reader, rest.data(), rest.size()), REDIS_OK);
        std::vector<visited> seen;
        int type = 0;
        size_t elements = 0;
        ASSERT_EQ(reader.next(recordInto(seen), type, elements), REDIS_OK);
        EXPECT_EQ(type, REDIS_REPLY_ARRAY);
        EXPECT_EQ(elements, 3u);
        // The element parsed before the CElementReader was made is still visited, as index 0. The
        // integer reports its type but not the value 7.
        EXPECT_EQ(seen, (std::vector<visited>{{0, REDIS_REPLY_STRING, "a"},
                                              {1, REDIS_REPLY_INTEGER, ""},
                                              {2, REDIS_REPLY_ERROR, "ERR inside"}}));
    }
    redisFree(c);
}

TEST_F(RedisConMngTest, LeftoverRepliesAreDrainedBeforeTheNewBatch) {
    for (const char* line : {"SET a 1", "SET b 2", "SET c 3"})
        ASSERT_EQ(m_con->redisAppendCmd(line), REDIS_OK);
    ASSERT_EQ(m_con->redisGetReplyAll(1), 0);  // two replies stay behind

    LogCapture logs;
    ASSERT_EQ(m_con->redisAppendCmd("NOSUCHCMD"), REDIS_OK);
    // The batch's own reply (an error) is read, not a leftover OK.
    EXPECT_EQ(m_con->redisGetReplyAll(1), 1);
    EXPECT_EQ(logs.count(kWarn, "有残留reply，说明之前有不对应的情况，检查程序！"), 2);
    EXPECT_EQ(logs.countContaining(kError, "管道添加命令错误:ERR unknown command 'NOSUCHCMD'"), 1);
    EXPECT_TRUE(m_con->isRedisConnected());

    ASSERT_EQ(m_con->redisAppendCmd("GET", "a"), REDIS_OK);
    EXPECT_EQ(m_con->redisGetReplyAll(1), 0);
    // Still 2, so nothing was left over this time and the count of owed replies is in step again.
    EXPECT_EQ(logs.count(kWarn, "有残留reply，说明之前有不对应的情况，检查程序！"), 2);
}

TEST_F(RedisConMngTest, PartsArriveAsSingleArgumentsByteForByte) {
    // Mixes spaces, quotes, multibyte text, printf sequences, a control byte and bytes that are
    // not valid UTF-8. Splitting at spaces would tear the value apart, and use as a format string
    // would change it.
    const std::string json =
        std::string(R"({"desc": "泵 1 出口压力", "q": "\"on\"", "fmt": "100%s %d %%",)") +
        " \"raw\": \"\xff\xfe\x01\t\"}";
    const std::string key = "S01.AI.1.T101";
    const std::string spaced = "key with  spaces";
    ASSERT_EQ(m_con->redisAppendCmd("SET", key, json), REDIS_OK);
    ASSERT_EQ(m_con->redisAppendCmd("SET", spaced, json), REDIS_OK);
    // PUBLISH is answered with the number of receivers, even when that is zero, so it counts as
    // the third reply below.
    ASSERT_EQ(m_con->redisAppendCmd("PUBLISH", "notice:web:topic", key), REDIS_OK);
    ASSERT_EQ(m_con->redisGetReplyAll(3), 0);
    EXPECT_EQ(s_redis->command({"GET", key}), json);
    EXPECT_EQ(s_redis->command({"GET", spaced}), json);

    ASSERT_EQ(m_con->redisAppendCmd("DEL", spaced), REDIS_OK);
    ASSERT_EQ(m_con->redisGetReplyAll(1), 0);
    EXPECT_EQ(s_redis->command({"EXISTS", spaced}), "0");
}

TEST_F(RedisConMngTest, PipeExeRedisCmdSendsNothingForAnEmptyList) {
    redisReply* reply = nullptr;
    std::string addr;
    {
        RedisReplyGuard guard(reply);
        ASSERT_EQ(m_con->exeRedisCmd(reply, "CLIENT INFO"), 0);
        ASSERT_NE(reply, nullptr);
        const std::string info(reply->str, reply->len);
        const size_t at = info.find("addr=");
        ASSERT_NE(at, std::string::npos);
        addr = info.substr(at + 5, info.find(' ', at) - at - 5);
    }
    // Started after CLIENT INFO, so that command is not in the stream. MONITOR shows every
    // client's commands, hence the filter by address in mine().
    RedisStream monitor(s_redis->port(), {"MONITOR"});
    auto mine = [&] {
        std::vector<std::vector<std::string>> out;
        for (const auto& cmd : monitor.commands())
            if (cmd.client == addr) out.push_back(cmd.args);
        return out;
    };

    EXPECT_EQ(m_con->pipeExeRedisCmd({}), 0);
    LogCapture logs;
    // The refused third command makes the whole call return 1, yet the first two have taken
    // effect: p is set to 1 and raised to 2.
    EXPECT_EQ(m_con->pipeExeRedisCmd({"SET p 1", "INCR p", "NOSUCHCMD x"}), 1);
    EXPECT_EQ(logs.countContaining(kError, "管道添加命令错误:ERR unknown command 'NOSUCHCMD'"), 1);
    EXPECT_EQ(s_redis->command({"GET", "p"}), "2");
    // NOSUCHCMD is missing here because MONITOR shows commands that are executed, and an unknown
    // one is rejected before that.
    const std::vector<std::vector<std::string>> expected = {{"SET", "p", "1"}, {"INCR", "p"}};
    EXPECT_TRUE(eventually([&] { return mine().size() >= expected.size(); }));
    EXPECT_EQ(mine(), expected);  // nothing came before them
}

TEST_F(RedisConMngTest, SendQueuedOverSendsOnlyPastItsThresholdAndTheRepliesStayOwed) {
    constexpr size_t kThreshold = size_t{1} << 20;
    ASSERT_EQ(m_con->redisAppendCmd("SET", "small", "1"), REDIS_OK);
    // The queue holds a few dozen bytes against a threshold of 1048576, so nothing is sent. The
    // result is 0 all the same and does not tell whether data went out.
    EXPECT_EQ(m_con->sendQueuedOver(kThreshold), 0);
    EXPECT_EQ(s_redis->command({"EXISTS", "small"}), "0");  // still queued here

    // 1000 bytes over the threshold, so this one value takes the queue past it, and the small SET
    // waiting in front leaves with it.
    const std::string big(kThreshold + 1000, 'x');
    ASSERT_EQ(m_con->redisAppendCmd("SET", "big", big), REDIS_OK);
    EXPECT_EQ(m_con->sendQueuedOver(kThreshold), 0);
    // Both went out, in order, before any reply was read.
    EXPECT_TRUE(eventually([&] { return s_redis->command({"EXISTS", "big"}) == "1"; }));
    EXPECT_EQ(s_redis->command({"GET", "small"}), "1");
    EXPECT_EQ(s_redis->command({"STRLEN", "big"}), std::to_string(big.size()));

    LogCapture logs;
    ASSERT_EQ(m_con->redisAppendCmd("INCR", "small"), REDIS_OK);
    // Sending early does not settle any reply. All three must be asked for; asking for 1 would
    // treat the two SETs as leftovers.
    EXPECT_EQ(m_con->redisGetReplyAll(3), 0);  // the two SETs and the INCR
    EXPECT_EQ(logs.countContaining(kWarn, "有残留reply"), 0);
    EXPECT_EQ(s_redis->command({"GET", "small"}), "2");
    EXPECT_TRUE(m_con->isRedisConnected());
}

TEST_F(RedisConMngTest, SendQueuedOverToAClosedConnectionFailsAtTheRead) {
    long long id = -1;
    {
        redisReply* reply = nullptr;
        RedisReplyGuard guard(reply);
        ASSERT_EQ(m_con->exeRedisCmd(reply, "CLIENT ID"), 0);
        ASSERT_EQ(reply->type, REDIS_REPLY_INTEGER);
        id = reply->integer;
    }
    // Sent over another connection, so the manager has no sign yet that its own has been closed.
    s_redis->command({"CLIENT", "KILL", "ID", std::to_string(id)});
    const std::string big(size_t{4} << 20, 'x');
    ASSERT_EQ(m_con->redisAppendCmd("SET", "k1", big), REDIS_OK);
    m_con->sendQueuedOver(0);  // may still be taken by the socket buffers
    ASSERT_EQ(m_con->redisAppendCmd("SET", "k2", big), REDIS_OK);
    // By now the peer has closed the connection, so writing another 4 MiB fails and the error is
    // reported.
    EXPECT_EQ(m_con->sendQueuedOver(0), 1);
    EXPECT_EQ(m_con->sendQueuedOver(0), 1);  // the context stays failed

    LogCapture logs;
    EXPECT_EQ(m_con->redisGetReplyAll(2), 1);
    // Neither reply can arrive, so both commands count as errors. The disconnected state is
    // checked after this read, not after the failed send.
    EXPECT_EQ(logs.count(kError, "错误总数：2"), 1);
    EXPECT_FALSE(m_con->isRedisConnected());
    EXPECT_EQ(s_redis->command({"EXISTS", "k1"}), "0");
    ASSERT_EQ(m_con->connectMaster(), 0);
}

// ---------------------------------------------------------------------------
// Lost connections

TEST(RedisConMngTransport, DropDuringBatchCountsEveryUnreadReply) {
    RedisServer redis;
    CRedisConMng con({server(redis.port())});
    ASSERT_EQ(con.connectMaster(), 0);
    long long id = -1;
    {
        redisReply* reply = nullptr;
        RedisReplyGuard guard(reply);
        ASSERT_EQ(con.exeRedisCmd(reply, "CLIENT ID"), 0);
        ASSERT_EQ(reply->type, REDIS_REPLY_INTEGER);
        id = reply->integer;
    }

    // The server answers the first two, then closes this connection.
    LogCapture logs;
    // SKIPME no is needed because the connection kills itself. Replies one and two arrive; the
    // three SETs after the kill are not executed, which gives the error total of 3 and leaves t2
    // absent.
    const std::vector<std::string> batch = {"SET t1 1",
                                            "CLIENT KILL ID " + std::to_string(id) + " SKIPME no",
                                            "SET t2 2", "SET t3 3", "SET t4 4"};
    for (const std::string& line : batch)
        ASSERT_EQ(con.redisAppendCmd(line), REDIS_OK);
    EXPECT_EQ(con.redisGetReplyAll(batch.size()), 1);
    // Error 3 is the hiredis code for a connection closed by the peer.
    EXPECT_EQ(logs.countContaining(kError, "第一个错误，err = 3, errno = "), 1);
    EXPECT_EQ(logs.countContaining(kError, "第一个错误"), 1);
    EXPECT_EQ(logs.count(kError, "错误总数：3"), 1);
    EXPECT_EQ(logs.count(kWarn, disconnectedLine(redis.port())), 1);
    EXPECT_FALSE(con.isRedisConnected());
    EXPECT_EQ(redis.command({"GET", "t1"}), "1");
    EXPECT_EQ(redis.command({"EXISTS", "t2"}), "0");

    redisReply* reply = nullptr;
    EXPECT_EQ(con.exeRedisCmd(reply, "PING"), 1);  // disconnected: no traffic
    ASSERT_EQ(con.connectMaster(), 0);
}

// A batch larger than the socket buffers written to a killed server fails
// with EPIPE: reported as a lost connection, the process lives on.
TEST(RedisConMngTransport, ServerKilledBeforeReadThenRestarted) {
    RedisServer redis;
    CRedisConMng con({server(redis.port())});
    ASSERT_EQ(con.connectMaster(), 0);

    const std::string value(4096, 'v');
    const int n = 2000;
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(con.redisAppendCmd("SET", "big:" + std::to_string(i), value), REDIS_OK);
    redis.kill();

    LogCapture logs;
    EXPECT_EQ(con.redisGetReplyAll(n), 1);
    EXPECT_EQ(logs.countContaining(kError, "第一个错误"), 1);
    // None of the 2000 replies arrives and each counts as an error, while the details are logged
    // for the first one only.
    EXPECT_EQ(logs.count(kError, "错误总数：" + std::to_string(n)), 1);
    EXPECT_FALSE(con.isRedisConnected());

    redis.start();
    ASSERT_EQ(con.connectMaster(), 0);
    // The capture began after the first connectMaster(), so the single line belongs to the
    // reconnect.
    EXPECT_EQ(logs.count(kInfo, connectedLine(redis.port())), 1);
    redisReply* reply = nullptr;
    RedisReplyGuard guard(reply);
    ASSERT_EQ(con.exeRedisCmd(reply, "SET again 1"), 0);
    EXPECT_EQ(reply->type, REDIS_REPLY_STATUS);
}

// The SIGPIPE of a write to a dropped connection stays blocked in the
// writing thread, however often it comes: two batches to a killed server
// from a fresh thread both fail as lost connections, and the process lives.
TEST(RedisConMngTransport, EveryWriteToAKilledServerFailsWithoutEndingTheProcess) {
    RedisServer redis;
    // Plain variables are enough: join() orders the thread's writes before the checks that read
    // them.
    int failed = 0;
    bool pipeBlocked = false;
    std::thread writer([&] {
        CRedisConMng con({server(redis.port())});
        const std::string value(4096, 'v');
        for (int round = 0; round < 2; ++round) {
            // The first round finds the server running; the second has to start it again after the
            // kill that ended the first.
            if (round > 0) redis.start();
            // Leaving early keeps pipeBlocked false and failed below 2, so a failed connect shows
            // up in the checks after join().
            if (con.connectMaster() != 0) return;
            for (int i = 0; i < 2000; ++i)
                con.redisAppendCmd("SET", "big:" + std::to_string(i), value);
            redis.kill();
            failed += con.redisGetReplyAll(2000) == 1 && !con.isRedisConnected() ? 1 : 0;
        }
        sigset_t mask;
        sigemptyset(&mask);
        pipeBlocked =
            pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGPIPE) == 1;
    });
    writer.join();
    EXPECT_EQ(failed, 2);
    EXPECT_TRUE(pipeBlocked);
}

// A reply nested deeper than hiredis can parse sets a protocol error on the
// context; hiredis refuses the context from then on, so the manager must
// report itself disconnected for its owner to reconnect.
TEST(RedisConMngTransport, ProtocolErrorCountsAsLostConnection) {
    RedisServer redis;
    CRedisConMng con({server(redis.port())});
    // The script contains no spaces because the line is split at them; the 0 is the number of keys
    // that EVAL expects. Its result is nested deeper than the 7 levels hiredis accepts.
    const std::string deep = "EVAL return{{{{{{{{{1}}}}}}}}} 0";
    const std::string port = P(redis.port());

    ASSERT_EQ(con.connectMaster(), 0);
    {
        LogCapture logs;
        redisReply* reply = nullptr;
        RedisReplyGuard guard(reply);
        EXPECT_EQ(con.exeRedisCmd(reply, deep), 1);
        EXPECT_FALSE(con.isRedisConnected());
        EXPECT_EQ(logs.count(kWarn, "连接ip：127.0.0.1 port ：" + port + "执行命令" + deep +
                                        "出错：No support for nested multi bulk replies with "
                                        "depth > 7"),
                  1);
        EXPECT_EQ(logs.count(kWarn, disconnectedLine(redis.port())), 1);
    }

    // The failed context cannot be used again, so the pipelined form of the same error needs a new
    // connection.
    ASSERT_EQ(con.connectMaster(), 0);
    {
        LogCapture logs;
        ASSERT_EQ(con.redisAppendCmd(deep), REDIS_OK);
        ASSERT_EQ(con.redisAppendCmd("SET after 1"), REDIS_OK);
        EXPECT_EQ(con.redisGetReplyAll(2), 1);
        EXPECT_EQ(logs.countContaining(kError, "第一个错误，err = 4, errno = "), 1);
        // The first reply cannot be parsed and the one to the SET behind it can no longer be read,
        // so both are counted.
        EXPECT_EQ(logs.count(kError, "错误总数：2"), 1);
        EXPECT_FALSE(con.isRedisConnected());
    }

    ASSERT_EQ(con.connectMaster(), 0);
    redisReply* reply = nullptr;
    RedisReplyGuard guard(reply);
    // After the reconnect an ordinary reply is parsed again, so the protocol error stayed with the
    // old context.
    ASSERT_EQ(con.exeRedisCmd(reply, "PING"), 0);
    EXPECT_EQ(reply->type, REDIS_REPLY_STATUS);
}

}  // namespace
