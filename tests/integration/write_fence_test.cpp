// The write fence's probe: the WATCH and GET of the owner key queued behind
// a transaction and read by the next acquire(). Against a real server, with
// a second client standing for the other node.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redis/CRedisConMng.h"
#include "redis/CRedisTxn.h"
#include "redis/CWriteFence.h"
#include "redis/RedisReplyGuard.h"
#include "tests/support/SharedRedisTest.h"

namespace {

using qorvane_test::RedisServer;
using vyx_service::CRedisConMng;
using vyx_service::CWriteFence;
using vyx_service::fenceResult;
using vyx_service::writeResult;

const std::string kKey = vyx_service::ownerKey("fence");
const std::string kOurs = vyx_service::ownerToken("node-a", "run-a");
const std::string kTheirs = vyx_service::ownerToken("node-b", "run-b");

class WriteFenceProbe : public qorvane_test::SharedRedisTest {
  protected:
    void SetUp() override {
        s_redis->command({"FLUSHALL"});
        m_con = std::make_unique<CRedisConMng>(
            std::vector<vyx_service::redisSrvInfo>{qorvane_test::loopbackServer(s_redis->port())});
        ASSERT_EQ(m_con->connectMaster(), 0);
        m_fence.promote();
        uint64_t generation = 0;
        ASSERT_EQ(m_fence.acquire(*m_con, generation), fenceResult::owned);
        fenceRelease();
    }
    void fenceRelease() { vyx_service::fenceRelease(*m_con, &m_fence); }
    // WATCH commands the server has run so far.
    static long long watchCalls() {
        const std::string stats = s_redis->command({"INFO", "commandstats"});
        const std::string field = "cmdstat_watch:calls=";
        const size_t at = stats.find(field);
        return at == std::string::npos ? 0 : std::stoll(stats.substr(at + field.size()));
    }
    // MULTI, SET v <value>, EXEC on the fenced connection; the EXEC's fate.
    writeResult transaction(const std::string& value) {
        vyx_service::CRedisTxn txn(*m_con);
        txn.set("v", value);
        return txn.commit();
    }

    std::unique_ptr<CRedisConMng> m_con;
    CWriteFence m_fence{kKey, kOurs};
};

// Both ways of following a probe: acquire() reads it and the transaction
// comes after; or the transaction is queued behind the probe first (the
// relay's way), and readProbe() decides whether it is executed or left
// (DISCARD) for acquire() to decide afresh.
TEST_F(WriteFenceProbe, DecidesLikeAFreshCheckAndLeavesNoReplyOwed) {
    const std::string kGone = "(gone)";  // the key deleted (a flush)
    struct Case {
        const char* name;
        bool master;
        std::string ownerBeforeProbe;  // "" : as it is (ours)
        std::string ownerAfterProbe;   // "" : unchanged; set by the other node after the GET
        fenceResult result;
        bool written;  // the transaction following an owned gate took effect
    };
    const std::vector<Case> cases = {
        {"ours throughout", true, "", "", fenceResult::owned, true},
        {"taken before the probe", true, kTheirs, "", fenceResult::notOwner, false},
        {"taken after the probe: the watched transaction is discarded", true, "", kTheirs,
         fenceResult::owned, false},
        {"demoted since the probe", false, "", "", fenceResult::notOwner, false},
        {"flushed before the probe: claimed again", true, kGone, "", fenceResult::owned, true},
    };
    for (const bool queuedAhead : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (queuedAhead ? " (queued ahead)" : ""));
            s_redis->command({"SET", kKey, kOurs});
            s_redis->command({"DEL", "v"});
            if (c.ownerBeforeProbe == kGone) {
                s_redis->command({"DEL", kKey});
            } else if (!c.ownerBeforeProbe.empty()) {
                s_redis->command({"SET", kKey, c.ownerBeforeProbe});
            }
            const long long watches = watchCalls();
            ASSERT_EQ(m_fence.sendProbe(*m_con), 0);
            std::optional<vyx_service::CRedisTxn> ahead;
            if (queuedAhead) {
                ahead.emplace(*m_con, true);
                ahead->set("v", "1");
            }
            ASSERT_EQ(m_con->sendQueuedOver(0), 0);
            // The other node acts once the server has run the probe (its
            // WATCH and GET arrive in one write and run together).
            ASSERT_TRUE(qorvane_test::eventually([&] { return watchCalls() > watches; }));
            if (!c.ownerAfterProbe.empty()) s_redis->command({"SET", kKey, c.ownerAfterProbe});
            if (!c.master) m_fence.demote();
            uint64_t generation = 0;
            fenceResult result = fenceResult::error;
            if (!queuedAhead) {
                result = m_fence.acquire(*m_con, generation, true);
            } else {
                result = m_fence.readProbe(*m_con, generation);
                if (result == fenceResult::notOwner) {
                    ASSERT_EQ(ahead->discard(), writeResult::done);
                    ahead.reset();
                    result = m_fence.acquire(*m_con, generation);
                }
            }
            EXPECT_EQ(result, c.result);
            if (result == fenceResult::owned) {
                EXPECT_EQ(ahead ? ahead->commit() : transaction("1"),
                          c.written ? writeResult::done : writeResult::fenced);
            }
            EXPECT_EQ(s_redis->command({"EXISTS", "v"}), c.written ? "1" : "0");
            // Every reply was read: the next command gets its own.
            redisReply* pong = nullptr;
            vyx_service::RedisReplyGuard guard(pong);
            ASSERT_EQ(m_con->exeRedisCmd(pong, "ECHO next"), 0);
            ASSERT_NE(pong, nullptr);
            EXPECT_EQ(std::string(pong->str, pong->len), "next");
            if (!c.master) m_fence.promote();
        }
    }
}

TEST_F(WriteFenceProbe, DroppedProbeClearsItsWatch) {
    ASSERT_EQ(m_fence.sendProbe(*m_con), 0);
    ASSERT_EQ(m_fence.dropProbe(*m_con), 0);
    // Were the key still watched, the other node's write would discard this
    // transaction.
    s_redis->command({"SET", kKey, kTheirs});
    EXPECT_EQ(transaction("1"), writeResult::done);
    EXPECT_EQ(s_redis->command({"GET", "v"}), "1");
}

// After a flush two writers of the process find the key gone at once: the
// first claims it, the second's NX is refused. One claim, one generation:
// a second would send every writer into another rewrite and cut short a
// rewrite that began under the first.
TEST_F(WriteFenceProbe, RacingClaimsAfterAFlushStartOneGeneration) {
    CRedisConMng other(
        std::vector<vyx_service::redisSrvInfo>{qorvane_test::loopbackServer(s_redis->port())});
    ASSERT_EQ(other.connectMaster(), 0);
    s_redis->command({"DEL", kKey});
    // The second writer reads the key gone before the first claims it.
    const long long watches = watchCalls();
    ASSERT_EQ(m_fence.sendProbe(other), 0);
    ASSERT_EQ(other.sendQueuedOver(0), 0);
    ASSERT_TRUE(qorvane_test::eventually([&] { return watchCalls() > watches; }));
    uint64_t first = 0;
    ASSERT_EQ(m_fence.acquire(*m_con, first), fenceResult::owned);
    fenceRelease();
    uint64_t second = 0;
    ASSERT_EQ(m_fence.acquire(other, second, true), fenceResult::owned);
    vyx_service::fenceRelease(other, &m_fence);
    EXPECT_EQ(second, first);
    EXPECT_EQ(s_redis->command({"GET", kKey}), kOurs);
}

}  // namespace
