// Full rewrite of the newest 1000 events into a redis-server (a private one,
// or the one on 127.0.0.1:$QORVANE_BENCH_REDIS_PORT, bench/BenchServer.h):
// the whole full-list handler (map rebuild, id read, deletes, JSON, records,
// indexes, notice, in its one transaction).
//
//   ./build/bench/event_rewrite_bench
//
// BM_EventFullRewrite/N: a full list of N events replaces the N already in
//   Redis (written once before timing): every iteration draws new ids, so it
//   reads the ids Redis holds, deletes those records and the six indexes and
//   writes N records and the indexes again, as a new full list from the
//   event server does.
// BM_EventRewriteClient/N: the server's limit for BM_EventFullRewrite/N. The
//   commands one such rewrite sends are recorded with MONITOR before timing,
//   and each iteration a minimal pipelined hiredis client sends exactly
//   those again from prebuilt arguments (bench/CommandReplay.h).
//
// items_per_second = events written per second of wall time. Every iteration
// is checked: the mirror must not have flagged a failed rewrite and the time
// index must hold all N members.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/BenchAlarms.h"
#include "bench/BenchServer.h"
#include "bench/CommandReplay.h"
#include "common/WebSrvConst.h"
#include "event/CRealEventThread.h"

namespace {

// One benchmark run: a mirror connected to the emptied benchmark server,
// the full list of state.range(0) events and a probe connection.
struct rewriteRun {
    vyx_service::CRealEventThread mirror{qorvane_bench::benchRedisServers()};
    vyx_idlfile::SEvtCltAddEvt msg;
    qorvane_test::RedisContextPtr probe;
    long long count = 0;

    // False (run marked failed) when the server or the mirror is not usable.
    bool setUp(benchmark::State& state) {
        count = state.range(0);
        probe = qorvane_bench::benchRedisConnect();
        if (!qorvane_bench::flushBenchRedis(probe.get())) {
            state.SkipWithError("cannot flush the benchmark server");
            return false;
        }
        if (mirror.initialize() != 0 || mirror.realEvtRedisReconnect() != 0) {
            state.SkipWithError("the event mirror cannot connect");
            return false;
        }
        // The connection schedules a rewrite of the (empty) local list; run
        // it now, so that the flag afterwards reports the timed rewrites.
        if (mirror.webSrvToRedisAllSync() != 0 || mirror.needAllSync()) {
            state.SkipWithError("the initial rewrite failed");
            return false;
        }
        msg = qorvane_bench::benchEventList(static_cast<int>(count));
        // Written once: every timed rewrite replaces a full Redis copy.
        mirror.handleAllEvtMsg(0, msg);
        return complete(state);
    }

    // Checks the rewrite just done (clock stopped by the caller).
    bool complete(benchmark::State& state) {
        if (mirror.needAllSync() ||
            qorvane_bench::zcard(probe.get(), vyx_service::EVT_IN_TIME) != count) {
            state.SkipWithError("rewrite incomplete");
            return false;
        }
        return true;
    }
};

void BM_EventFullRewrite(benchmark::State& state) {
    rewriteRun run;
    if (!run.setUp(state)) return;
    for (auto _ : state) {
        run.mirror.handleAllEvtMsg(0, run.msg);
        state.PauseTiming();
        if (!run.complete(state)) break;  // a failed run leaves the loop with the clock stopped
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * run.count);
}
BENCHMARK(BM_EventFullRewrite)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EventRewriteClient(benchmark::State& state) {
    rewriteRun run;
    if (!run.setUp(state)) return;
    const auto cmds =
        qorvane_bench::recordCommands([&] { run.mirror.handleAllEvtMsg(0, run.msg); });
    if (cmds.empty() || !run.complete(state)) {
        state.SkipWithError("no commands recorded");
        return;
    }
    const qorvane_bench::CReplay replay(cmds);
    qorvane_test::RedisContextPtr client = qorvane_bench::benchRedisConnect();
    for (auto _ : state) {
        if (!replay.run(client.get())) {
            state.SkipWithError("replay failed");
            break;
        }
        state.PauseTiming();
        if (qorvane_bench::zcard(run.probe.get(), vyx_service::EVT_IN_TIME) != run.count) {
            state.SkipWithError("replay incomplete");
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * run.count);
    state.counters["commands"] = static_cast<double>(cmds.size());
}
BENCHMARK(BM_EventRewriteClient)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
