// The Redis server's own limit for a writer's work: record the commands the
// writer sends (MONITOR), then send exactly those again from a minimal
// pipelined hiredis client.
//
//   const auto cmds = qorvane_bench::recordCommands([&] { mirror.handleAllAlmMsg(0, msg); });
//   qorvane_bench::CReplay replay(cmds);
//   for (auto _ : state) if (!replay.run(client.get())) ...;
//
// The replay pipelines in windows of 10 000 commands and waits for a reply
// only where a client must: after a SCAN, since the next SCAN needs its
// cursor. Only the benchmark's main thread calls these (recordCommands runs
// its reader on a thread of its own and joins it).
#ifndef QORVANE_BENCH_COMMANDREPLAY_H
#define QORVANE_BENCH_COMMANDREPLAY_H

#include <hiredis/hiredis.h>
#include <strings.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/BenchServer.h"
#include "tests/support/RedisServer.h"

namespace qorvane_bench {

using CommandList = std::vector<std::vector<std::string>>;

// The commands `write` sends to the benchmark server, as MONITOR sees them
// (from every client: run nothing else meanwhile); empty on failure.
template <typename Write>
CommandList recordCommands(Write write) {
    CommandList out;
    qorvane_test::RedisContextPtr monitor = benchRedisConnect();
    qorvane_test::RedisContextPtr marker = benchRedisConnect();
    if (!monitor || !marker || !runSimple(monitor.get(), "MONITOR")) return out;
    static const std::string kEnd = "qorvane-bench-record-end";
    std::thread reader([&] {
        qorvane_test::MonitoredCommand cmd;
        for (;;) {
            void* r = nullptr;
            if (redisGetReply(monitor.get(), &r) != REDIS_OK || r == nullptr) return;
            auto* reply = static_cast<redisReply*>(r);
            const std::string line(reply->str != nullptr ? reply->str : "", reply->len);
            freeReplyObject(reply);
            if (!qorvane_test::parseMonitorLine(line, cmd)) continue;
            if (cmd.args.size() == 2 && cmd.args[0] == "ECHO" && cmd.args[1] == kEnd) return;
            out.push_back(cmd.args);
        }
    });
    write();
    runSimple(marker.get(), ("ECHO " + kEnd).c_str());
    reader.join();
    return out;
}

// A recorded command list prepared for sending: argument pointers and
// lengths built once, outside the timed loop. Borrows `cmds`, which must
// outlive it.
class CReplay {
  public:
    explicit CReplay(const CommandList& cmds)
        : m_cmds(cmds), m_argv(cmds.size()), m_argl(cmds.size()) {
        for (size_t i = 0; i < cmds.size(); ++i) {
            for (const std::string& a : cmds[i]) {
                m_argv[i].push_back(a.data());
                m_argl[i].push_back(a.size());
            }
        }
    }

    // Sends every command pipelined; false on a transport error or an error
    // reply.
    bool run(redisContext* c) const {
        constexpr size_t kWindow = 10000;
        size_t pending = 0;
        auto drain = [&] {
            for (; pending > 0; --pending) {
                void* r = nullptr;
                if (redisGetReply(c, &r) != REDIS_OK) return false;
                const bool error = static_cast<redisReply*>(r)->type == REDIS_REPLY_ERROR;
                freeReplyObject(r);
                if (error) return false;
            }
            return true;
        };
        for (size_t i = 0; i < m_cmds.size(); ++i) {
            redisAppendCommandArgv(c, static_cast<int>(m_argv[i].size()),
                                   const_cast<const char**>(m_argv[i].data()), m_argl[i].data());
            ++pending;
            if (pending >= kWindow || strcasecmp(m_cmds[i][0].c_str(), "SCAN") == 0) {
                if (!drain()) return false;
            }
        }
        return drain();
    }

  private:
    const CommandList& m_cmds;                     // borrowed
    std::vector<std::vector<const char*>> m_argv;  // argument pointers per command
    std::vector<std::vector<size_t>> m_argl;       // argument lengths per command
};

}  // namespace qorvane_bench

#endif  // QORVANE_BENCH_COMMANDREPLAY_H
