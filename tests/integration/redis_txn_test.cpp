// The writers' one transaction helper against a real server: what each
// outcome reports, and that the connection stays in step after each (the
// next reply read is the next command's).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "redis/CRedisConMng.h"
#include "redis/CRedisTxn.h"
#include "redis/RedisReplyGuard.h"
#include "redis/RedisRespFormat.h"
#include "tests/support/SharedRedisTest.h"

namespace {

using vyx_service::CRedisConMng;
using vyx_service::CRedisTxn;
using vyx_service::writeResult;

class RedisTxn : public qorvane_test::SharedRedisTest {
  protected:
    void SetUp() override {
        s_redis->command({"FLUSHALL"});
        m_con = std::make_unique<CRedisConMng>(
            std::vector<vyx_service::redisSrvInfo>{qorvane_test::loopbackServer(s_redis->port())});
        ASSERT_EQ(m_con->connectMaster(), 0);
    }
    // The next command's reply on the manager's connection.
    std::string get(const std::string& key) {
        redisReply* reply = nullptr;
        vyx_service::RedisReplyGuard guard(reply);
        if (m_con->runArgs(reply, {"GET", key}) != 0 || reply == nullptr) return "(failed)";
        return reply->type == REDIS_REPLY_STRING ? std::string(reply->str, reply->len) : "(nil)";
    }
    std::unique_ptr<CRedisConMng> m_con;
};

TEST_F(RedisTxn, ReportsEachOutcomeAndKeepsTheConnectionInStep) {
    // done: arguments with blanks, quotes and '%' stay one argument each.
    {
        CRedisTxn txn(*m_con);
        txn.set("k", "a \"b\" %s c");
        txn.add({"SET", "k2", "x y"});
        EXPECT_EQ(txn.commit(), writeResult::done);
        EXPECT_EQ(txn.queued(), 4u);
    }
    EXPECT_EQ(get("k"), "a \"b\" %s c");
    EXPECT_EQ(get("k2"), "x y");

    // failed: a command the server refuses inside EXEC; the others ran.
    s_redis->command({"SET", "text", "not a number"});
    {
        CRedisTxn txn(*m_con);
        txn.add({"INCR", "text"});
        txn.add({"SET", "after", "1"});
        EXPECT_EQ(txn.commit(), writeResult::failed);
    }
    EXPECT_TRUE(m_con->isRedisConnected());
    EXPECT_EQ(get("after"), "1");

    // fenced: a watched key changed by another client before EXEC.
    {
        redisReply* reply = nullptr;
        vyx_service::RedisReplyGuard guard(reply);
        ASSERT_EQ(m_con->runArgs(reply, {"WATCH", "owner"}), 0);
    }
    s_redis->command({"SET", "owner", "someone else"});
    {
        CRedisTxn txn(*m_con);
        txn.set("fenced", "1");
        EXPECT_EQ(txn.commit(), writeResult::fenced);
    }
    EXPECT_EQ(get("fenced"), "(nil)");
}

// The relay's way: encoded commands, EXEC sent now, the replies read later,
// with a command queued behind it whose reply stays for its own reader.
TEST_F(RedisTxn, ClosedNowFinishedLaterLeavesLaterRepliesOwed) {
    std::string wire;
    const char* argv[] = {"SET", "v1", "10"};
    const size_t lens[] = {3, 2, 2};
    vyx_service::appendRespCommand(wire, 3, argv, lens);
    const char* argv2[] = {"PUBLISH", "chan", "v1"};
    const size_t lens2[] = {7, 4, 2};
    vyx_service::appendRespCommand(wire, 3, argv2, lens2);

    CRedisTxn txn(*m_con);
    txn.addEncoded(wire.data(), wire.size(), 2);
    txn.close();
    ASSERT_TRUE(txn.complete());
    ASSERT_EQ(m_con->redisAppendArgs({"GET", "v1"}), 0);  // queued behind EXEC
    ASSERT_EQ(m_con->sendQueuedOver(0), 0);

    CRedisTxn moved = std::move(txn);
    EXPECT_EQ(moved.finish(), writeResult::done);
    EXPECT_EQ(moved.finish(), writeResult::failed) << "a transaction is read once";
    redisReply* reply = nullptr;
    vyx_service::RedisReplyGuard guard(reply);
    ASSERT_EQ(m_con->redisGetOneReply(reply), 0);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply->str, reply->len), "10");
}

}  // namespace
