// Helpers for tests of the alarm and event mirrors (header only).
//
//   MirrorMonitor monitor(redis.port());          // MONITOR on a connection of its own
//   mirror.handleAllAlmMsg(0, msg);
//   auto cmds = monitor.sent(9);                  // the mirror's commands, once 9 EXECs came
//   auto txns = splitTransactions(cmds);          // MULTI ... EXEC blocks
//
//   SupervisorLoop loop([&] { mirror.realAlmRedisReconnect(); mirror.webSrvToRedisAllSync(); },
//                       std::chrono::seconds(2));  // as the reconnect supervisor calls them
#ifndef QORVANE_TESTS_SUPPORT_MIRRORTESTSUPPORT_H
#define QORVANE_TESTS_SUPPORT_MIRRORTESTSUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RedisServer.h"

namespace qorvane_test {

using Cmd = std::vector<std::string>;

// Watches the commands a mirror sends. The mirror is the one client that
// sends EXEC; the test's own reads come from other connections and are left
// out.
class MirrorMonitor {
  public:
    explicit MirrorMonitor(int port) : m_stream(port, Cmd{"MONITOR"}) {}

    // The mirror's commands since the last call, once `execs` EXECs arrived.
    std::vector<Cmd> sent(size_t execs) {
        EXPECT_TRUE(eventually([&] { return execCount() >= execs; }));
        std::string client;
        for (const auto& c : m_stream.commands()) {
            if (c.args[0] == "EXEC") client = c.client;
        }
        std::vector<Cmd> out;
        for (const auto& c : m_stream.commands()) {
            if (c.client == client) out.push_back(c.args);
        }
        m_stream.clear();
        return out;
    }
    // Every command seen since the last call, without waiting.
    std::vector<Cmd> all() const {
        std::vector<Cmd> out;
        for (const auto& c : m_stream.commands())
            out.push_back(c.args);
        return out;
    }

  private:
    size_t execCount() const {
        size_t n = 0;
        for (const auto& c : m_stream.commands())
            n += c.args[0] == "EXEC" ? 1 : 0;
        return n;
    }
    RedisStream m_stream;
};

// Splits commands into MULTI ... EXEC blocks (commands outside are dropped).
inline std::vector<std::vector<Cmd>> splitTransactions(const std::vector<Cmd>& cmds) {
    std::vector<std::vector<Cmd>> out;
    bool open = false;
    for (const Cmd& c : cmds) {
        if (c[0] == "MULTI") {
            out.emplace_back();
            open = true;
        }
        if (open) out.back().push_back(c);
        if (c[0] == "EXEC") open = false;
    }
    return out;
}

// Runs `period` on a thread of its own every `interval` until destroyed.
class SupervisorLoop {
  public:
    SupervisorLoop(std::function<void()> period, std::chrono::milliseconds interval)
        : m_thread([this, period, interval] {
              std::unique_lock<std::mutex> lock(m_mutex);
              while (!m_stop) {
                  lock.unlock();
                  period();
                  lock.lock();
                  m_cv.wait_for(lock, interval, [this] { return m_stop; });
              }
          }) {}
    ~SupervisorLoop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    SupervisorLoop(const SupervisorLoop&) = delete;
    SupervisorLoop& operator=(const SupervisorLoop&) = delete;

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;  // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace qorvane_test

#endif  // QORVANE_TESTS_SUPPORT_MIRRORTESTSUPPORT_H
