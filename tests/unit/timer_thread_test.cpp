// The periodic thread base: suspended at creation, suspend waits for a
// running execute, quit joins and is harmless twice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/CTimerThreadBase.h"
#include "tests/support/RedisServer.h"

namespace vyx_platform {
namespace {

// Drives a periodic worker from the test thread with resume, suspend and quit, and judges it by
// two atomics that execute leaves behind. m_inside is true for the length of a run, and m_runs
// goes up near its end, after the optional sleep. Progress is polled for with eventually, while
// standstill is shown by watching for 200 ms that the count does not move.
class CountingThread : public CTimerThreadBase {
  public:
    explicit CountingThread(int periodMs, int workMs = 0)
        : CTimerThreadBase("counting", periodMs, 180000, true), m_workMs(workMs) {}
    // Quits in this destructor because the counters and the execute override belong to this class:
    // they are gone once it ends, so the thread must have stopped by then.
    ~CountingThread() override { quit(); }
    void execute() override {
        m_inside = true;
        if (m_workMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_workMs));
        ++m_runs;
        m_inside = false;
    }
    std::atomic<int> m_runs{0};
    std::atomic<bool> m_inside{false};

  private:
    const int m_workMs;
};

TEST(TimerThreadBase, RunsOnlyWhileResumed) {
    CountingThread t(5);
    EXPECT_TRUE(
        qorvane_test::staysFalse([&] { return t.m_runs != 0; }, std::chrono::milliseconds(200)))
        << "a new worker is suspended";
    t.resume();
    EXPECT_TRUE(qorvane_test::eventually([&] { return t.m_runs >= 3; }));
    t.suspend();
    const int after = t.m_runs;
    EXPECT_TRUE(qorvane_test::staysFalse([&] { return t.m_runs != after; },
                                         std::chrono::milliseconds(200)));
    t.resume();
    EXPECT_TRUE(qorvane_test::eventually([&] { return t.m_runs > after; }));
    EXPECT_EQ(t.quit(), 0);
    EXPECT_EQ(t.quit(), 0);
}

TEST(TimerThreadBase, SuspendAndQuitWaitForARunningExecute) {
    // With 100 ms of work per run there is time to call suspend or quit after m_inside is seen
    // true and before that run ends.
    CountingThread t(0, 100);
    t.resume();
    ASSERT_TRUE(qorvane_test::eventually([&] { return t.m_inside.load(); }));
    t.suspend();
    EXPECT_FALSE(t.m_inside) << "suspend returned while execute was still running";
    t.resume();
    ASSERT_TRUE(qorvane_test::eventually([&] { return t.m_inside.load(); }));
    t.quit();
    EXPECT_FALSE(t.m_inside);
}

TEST(TimerThreadBase, QuitWithoutEverRunningIsHarmless) {
    CountingThread t(10);
    EXPECT_EQ(t.quit(), 0);
    t.resume();  // no effect after quit
    EXPECT_TRUE(
        qorvane_test::staysFalse([&] { return t.m_runs != 0; }, std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace vyx_platform
