// The in-process message bus: delivery by channel subscription, and the
// bounded queue that drops its oldest message and counts the drop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/MsgBus.h"
#include "platform/PlatformLog.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PlatformConfig.h"

namespace {

qorvane_test::PlatformConfig g_config("<bus><queue_limit>5</queue_limit></bus>");

using vyx_net::CMbCommunicator;
using vyx_net::CMbMessage;

std::vector<std::string> drain(CMbCommunicator& endpoint) {
    std::vector<std::string> payloads;
    CMbMessage msg;
    while (endpoint.recvMsg(msg, 0)) {
        payloads.emplace_back(msg.getDataPtr(), msg.getDataSize());
    }
    return payloads;
}

TEST(MsgBus, FullQueueDropsOldestAndCountsEveryDrop) {
    qorvane_test::LogCapture logs;
    CMbCommunicator endpoint(nullptr, nullptr);
    ASSERT_TRUE(endpoint.addSub(0, 7));
    const uint64_t before = vyx_net::droppedMessages();
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(CMbCommunicator::sendMsg(7, 6, std::to_string(i)));
    }
    EXPECT_EQ(vyx_net::droppedMessages() - before, 3u);
    EXPECT_EQ(drain(endpoint), (std::vector<std::string>{"3", "4", "5", "6", "7"}));
    // The first drop is logged (later ones every thousandth, not each).
    EXPECT_EQ(logs.countContaining(vyx_platform::LOG_LEVEL_WARN, "丢弃最旧的消息"), 1);
}

TEST(MsgBus, DeliversByChannelAndStopsAfterDelSub) {
    CMbCommunicator a(nullptr, nullptr);
    CMbCommunicator b(nullptr, nullptr);
    ASSERT_TRUE(a.addSub(0, 20));
    ASSERT_TRUE(a.addSub(0, 20));  // twice is harmless: still one copy per message
    ASSERT_TRUE(b.addSub(0, 21));
    ASSERT_TRUE(CMbCommunicator::sendMsg(20, 6, "to-a"));
    ASSERT_TRUE(CMbCommunicator::sendMsg(21, 1, "to-b"));
    ASSERT_TRUE(CMbCommunicator::sendMsg(22, 1, "nobody"));

    CMbMessage msg;
    ASSERT_TRUE(a.recvMsg(msg, 1000));
    EXPECT_EQ(msg.getChannelID(), 20);
    EXPECT_EQ(msg.getMsgType(), 6);
    EXPECT_EQ(std::string(msg.getDataPtr(), msg.getDataSize()), "to-a");
    EXPECT_FALSE(a.recvMsg(msg, 0));
    EXPECT_EQ(drain(b), std::vector<std::string>{"to-b"});

    // Removing a channel also discards what is still queued for it.
    ASSERT_TRUE(CMbCommunicator::sendMsg(20, 6, "queued"));
    ASSERT_TRUE(a.delSub(0, 20));
    ASSERT_TRUE(CMbCommunicator::sendMsg(20, 6, "after"));
    EXPECT_FALSE(a.recvMsg(msg, 20));

    // Channel 0 removes every channel.
    ASSERT_TRUE(b.delSub(0, 0));
    ASSERT_TRUE(CMbCommunicator::sendMsg(21, 1, "after"));
    EXPECT_TRUE(drain(b).empty());
    EXPECT_FALSE(a.addSub(0, -1));
}

}  // namespace
