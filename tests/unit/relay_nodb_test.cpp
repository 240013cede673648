// Without its point database the platform still starts (with an empty
// real-time database) and the relay books nothing, saying why.
#include <gtest/gtest.h>

#include "platform/CDpcdaForApp.h"
#include "platform/PlatformLog.h"
#include "platform/local/RealTimeDb.h"
#include "realtime/CRcvRDWrtRdsThread.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PlatformConfig.h"

namespace {

// The path leads to no file, and both expected log lines quote it.
qorvane_test::PlatformConfig g_config("", "/nonexistent/qorvane/points.db");

TEST(RelayWithoutPointDatabase, StartsEmptyAndRefusesRequests) {
    qorvane_test::LogCapture logs;
    // Start-up reports success although the load fails; the failure shows only in the log and in
    // the point count of 0.
    ASSERT_TRUE(vyx_service::CDpcdaForApp::initGlobalThread(false));
    EXPECT_EQ(vyx_platform::local::RealTimeDb::instance().pointCount(), 0u);
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_ERROR,
                         "实时库加载失败，无法打开点库 /nonexistent/qorvane/points.db: "
                         "点库文件不存在: /nonexistent/qorvane/points.db"),
              1);
    // With no points loaded every tag is unknown, and setPoint says so in the text it returns.
    EXPECT_EQ(vyx_platform::local::RealTimeDb::instance().setPoint("analog", "S01.AI.T101", 1, 0),
              "unknown tag: analog S01.AI.T101");

    vyx_service::CRcvRDWrtRdsThread relay({});
    ASSERT_EQ(relay.initialize(), 0);
    relay.beforeMaster();
    relay.dealJsonAddSub(R"(["S01.AI.1.T101"])");
    EXPECT_EQ(relay.bookedPointCount(), 0u);
    // The request itself is well formed. Booking fails because the relay cannot open the point
    // database for the descriptions, and it logs the cause in a line of its own.
    EXPECT_EQ(
        logs.count(vyx_platform::LOG_LEVEL_ERROR,
                   "获取点描述,打开关系库连接失败: 点库文件不存在: /nonexistent/qorvane/points.db"),
        1);
    EXPECT_TRUE(vyx_service::CDpcdaForApp::releaseGlobalThread());
}

}  // namespace
