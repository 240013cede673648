// The bridge manager's redundancy switches: which workers are resumed or
// suspended, in which order, and what the process manager is told.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <tuple>
#include <vector>

#include "manager/CWebServerMng.h"
#include "platform/PlatformLog.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PlatformConfig.h"
#include "tests/support/RedisServer.h"

namespace vyx_service {
namespace {

// Drives redundantSwitch() on a CWebServerMng that talks to a Redis server on loopback and reports
// to a recording process manager. Each test judges the outcome by the exact INFO lines in the log,
// the state triples handed to the process manager, or both. The configuration directory is shared
// by the whole file, while server, recorder and manager are new for each test. SetUp() writes
// qorvane.xml with the port of that test's server, and this must happen before initialize().
qorvane_test::PlatformConfig g_config;

class RecordingProcMng : public vyx_platform::CProcMngInterface {
  public:
    int setCallback(vyx_platform::CProcessQuitInterface*) override { return 0; }
    int unregisterProcess() override { return 0; }
    int updateProcessInfo(bool running, bool master, bool slave) override {
        // Writer and reader take the same lock, so a report arriving on another thread cannot
        // reallocate the vector while reports() copies it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.emplace_back(running, master, slave);
        return 0;
    }
    std::vector<std::tuple<bool, bool, bool>> reports() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::tuple<bool, bool, bool>> m_reports;
};

// The INFO texts that name a worker switch or the relay's channel, in order.
std::vector<std::string> switchLines(const qorvane_test::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& t : logs.texts(vyx_platform::LOG_LEVEL_INFO)) {
        // find() accepts the switch text anywhere in a line, while rfind(text, 0) == 0 is a prefix
        // test, so "订阅通道:20" and "订阅通道:20成功" both pass.
        if (t.find("主备切换") != std::string::npos || t.rfind("订阅通道", 0) == 0 ||
            t.rfind("接收到冗余切换指令", 0) == 0) {
            out.push_back(t);
        }
    }
    return out;
}

class ManagerSwitch : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string path = g_config.dir() + "/qorvane.xml";
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before initialize() runs.
        std::ofstream(path) << "<config><redis_config><ip>127.0.0.1</ip><port>" << m_redis.port()
                            << "</port><con_timeout>500</con_timeout><need_passwd>false"
                               "</need_passwd><passwd></passwd></redis_config></config>";
        m_proc = std::make_shared<RecordingProcMng>();
        m_mng = std::make_unique<CWebServerMng>(m_proc);
        ASSERT_EQ(m_mng->initialize(), 0);
    }
    void TearDown() override {
        // The manager goes first, while the m_redis member is still running. After the destruction
        // test the pointer is already empty and this reset does nothing.
        m_mng.reset();
        std::remove((g_config.dir() + "/qorvane.xml").c_str());
    }

    qorvane_test::RedisServer m_redis;
    std::shared_ptr<RecordingProcMng> m_proc;
    std::unique_ptr<CWebServerMng> m_mng;
};

TEST_F(ManagerSwitch, MasterThenSlaveThenBoth) {
    qorvane_test::LogCapture logs;
    EXPECT_EQ(m_mng->redundantSwitch(true, false), 0);
    // Comparing whole vectors fixes the order and also rules out extra lines. Becoming master
    // switches the alarm and event mirrors before the Redis connection thread.
    EXPECT_EQ(
        switchLines(logs),
        (std::vector<std::string>{"接收到冗余切换指令.Master=[1],Slave=[0]",
                                  "m_ptrAsyncRcvSubThread线程进行主备切换Master=[1],Slave=[0]",
                                  "m_ptrAsyncRcvSubThread线程进行主备切换成功Master=[1],Slave=[0]",
                                  "m_ptrRcvRDWrtRdsThread 线程进行主备切换Master=[1],Slave=[0]",
                                  "订阅通道:20", "订阅通道:20成功",
                                  "m_ptrRcvRDWrtRdsThread 线程进行主备切换成功Master=[1],Slave=[0]",
                                  "m_ptrCRealAlarmThread 线程进行主备切换Master=[1],Slave=[0]",
                                  "m_ptrCRealEventThread 线程进行主备切换Master=[1],Slave=[0]",
                                  "m_ptrRedisConnectThread 线程进行主备切换Master=[1],Slave=[0]"}));

    logs.clear();
    EXPECT_EQ(m_mng->redundantSwitch(false, true), 0);
    // As slave the Redis connection thread is switched ahead of the alarm and event mirrors, the
    // reverse of the master order, and no channel is subscribed.
    EXPECT_EQ(
        switchLines(logs),
        (std::vector<std::string>{"接收到冗余切换指令.Master=[0],Slave=[1]",
                                  "m_ptrAsyncRcvSubThread线程进行主备切换Master=[0],Slave=[1]",
                                  "m_ptrAsyncRcvSubThread线程进行主备切换成功Master=[0],Slave=[1]",
                                  "m_ptrRcvRDWrtRdsThread 线程进行主备切换Master=[0],Slave=[1]",
                                  "m_ptrRcvRDWrtRdsThread 线程进行主备切换成功Master=[0],Slave=[1]",
                                  "m_ptrRedisConnectThread 线程进行主备切换Master=[0],Slave=[1]",
                                  "m_ptrCRealAlarmThread 线程进行主备切换Master=[0],Slave=[1]",
                                  "m_ptrCRealEventThread 线程进行主备切换Master=[0],Slave=[1]"}));

    logs.clear();
    EXPECT_EQ(m_mng->redundantSwitch(true, true), 0);
    // With both flags set the command is logged and reported, but no worker logs a switch.
    EXPECT_EQ(switchLines(logs),
              (std::vector<std::string>{"接收到冗余切换指令.Master=[1],Slave=[1]"}));

    EXPECT_EQ(m_proc->reports(),
              (std::vector<std::tuple<bool, bool, bool>>{
                  {true, true, false}, {true, false, true}, {true, true, true}}));
}

TEST_F(ManagerSwitch, RepeatedMasterSwitchesRepeatTheSteps) {
    qorvane_test::LogCapture logs;
    m_mng->redundantSwitch(true, false);
    m_mng->redundantSwitch(true, false);
    // One master switch logs both "订阅通道:20" and the same text with 成功. Two switches give 2 because
    // count() compares whole lines; a substring match would give 4.
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_INFO, "订阅通道:20"), 2);
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_INFO,
                         "m_ptrRedisConnectThread 线程进行主备切换Master=[1],Slave=[0]"),
              2);
    EXPECT_EQ(m_mng->reportRunning(), 0);
    EXPECT_EQ(m_proc->reports().back(), std::make_tuple(true, true, false));
}

TEST_F(ManagerSwitch, DestructionSuspendsSilentlyAndReleasesEveryWorker) {
    m_mng->redundantSwitch(true, false);
    // The capture starts after the switch, so the check for no switch lines sees the destruction
    // alone.
    qorvane_test::LogCapture logs;
    m_mng.reset();
    const auto info = logs.texts(vyx_platform::LOG_LEVEL_INFO);
    // Gives the index of the first equal line, or info.size() if there is none. A line that must
    // stand before another therefore fails its check when it is absent.
    auto at = [&](const std::string& t) {
        return std::find(info.begin(), info.end(), t) - info.begin();
    };
    const auto n = static_cast<long>(info.size());
    ASSERT_LT(at("----------------------CWebServerMng 开始析构-------------------------"), n);
    EXPECT_LT(at("----------------------CWebServerMng 开始析构-------------------------"),
              at("web服务管理类线程退出"));
    // Reverse order of creation: supervisor, event mirror, alarm mirror, relay
    // thread, listener.
    EXPECT_LT(at("web服务管理类线程退出"), at("redis 连接线程退出"));
    EXPECT_LT(at("redis 连接线程退出"), at("实时事件线程退出"));
    EXPECT_LT(at("实时事件线程退出"), at("实时报警线程退出"));
    EXPECT_LT(at("实时报警线程退出"), at("接收实时数据写入redis线程退出"));
    EXPECT_LT(at("接收实时数据写入redis线程退出"), at("异步接收订阅线程退出"));
    EXPECT_EQ(switchLines(logs).size(), 0u) << "the final suspension logs no switch lines";
}

}  // namespace
}  // namespace vyx_service
