// Full rewrite of the alarm list into a redis-server (a private one, or the
// one on 127.0.0.1:$QORVANE_BENCH_REDIS_PORT, bench/BenchServer.h): the whole
// full-list handler (map rebuild, JSON, records, batched index transactions).
//
//   ./build/bench/alarm_rewrite_bench --benchmark_filter=/100000
//
// BM_AlarmFullRewrite/N: a full list of N alarms replaces a list of N already
//   in Redis (written once before timing), so every iteration also reads and
//   deletes the previous records and indexes: a new full list from the
//   alarm server.
// BM_AlarmRewriteOntoEmpty/N: the same list written into an emptied server
//   (flushed while the clock is stopped): the rewrite after a server came
//   back empty (its id read finds nothing to delete).
// BM_AlarmRewriteClient/N: the server's limit for BM_AlarmFullRewrite/N. The
//   commands one full rewrite sends (id read, deletes, records, indexes,
//   notices) are recorded with MONITOR before timing, and each iteration a
//   minimal hiredis client sends exactly those again from prebuilt
//   arguments: pipelined in windows of 10 000 commands, waiting for a reply
//   only where a client must (the next SCAN needs the cursor of the last).
//
// items_per_second = alarms written per second of wall time. Every iteration
// is checked: the mirror must not have flagged a failed rewrite and the last
// index written must hold all N members.
#include <benchmark/benchmark.h>

#include <string>

#include "alarm/CRealAlarmThread.h"
#include "bench/BenchAlarms.h"
#include "bench/BenchServer.h"
#include "bench/CommandReplay.h"
#include "common/WebSrvConst.h"

namespace {

// One benchmark run: a mirror connected to the emptied benchmark server,
// the full list of state.range(0) alarms and a probe connection.
struct rewriteRun {
    vyx_service::CRealAlarmThread mirror{qorvane_bench::benchRedisServers()};
    vyx_idlfile::SAlmCltAddAlm msg;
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
        if (mirror.initialize() != 0 || mirror.realAlmRedisReconnect() != 0) {
            state.SkipWithError("the alarm mirror cannot connect");
            return false;
        }
        // The connection schedules a rewrite of the (empty) local list; run
        // it now, so that the flag afterwards reports the timed rewrites.
        if (mirror.webSrvToRedisAllSync() != 0 || mirror.needAllSync()) {
            state.SkipWithError("the initial rewrite failed");
            return false;
        }
        msg = qorvane_bench::benchAlarmList(static_cast<int>(count), false);
        return true;
    }

    // Checks the rewrite just done (clock stopped by the caller).
    bool complete(benchmark::State& state) {
        if (mirror.needAllSync() ||
            qorvane_bench::zcard(probe.get(), vyx_service::ALM_IN_STATUS) != count) {
            state.SkipWithError("rewrite incomplete");
            return false;
        }
        return true;
    }
};

void BM_AlarmFullRewrite(benchmark::State& state) {
    rewriteRun run;
    if (!run.setUp(state)) return;
    run.mirror.handleAllAlmMsg(0, run.msg);
    if (!run.complete(state)) return;
    for (auto _ : state) {
        run.mirror.handleAllAlmMsg(0, run.msg);
        state.PauseTiming();
        if (!run.complete(state)) break;  // a failed run leaves the loop with the clock stopped
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * run.count);
}
BENCHMARK(BM_AlarmFullRewrite)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AlarmRewriteOntoEmpty(benchmark::State& state) {
    rewriteRun run;
    if (!run.setUp(state)) return;
    for (auto _ : state) {
        state.PauseTiming();
        if (!qorvane_bench::flushBenchRedis(run.probe.get())) {
            state.SkipWithError("cannot flush the benchmark server");
            break;
        }
        state.ResumeTiming();
        run.mirror.handleAllAlmMsg(0, run.msg);
        state.PauseTiming();
        if (!run.complete(state)) break;  // a failed run leaves the loop with the clock stopped
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * run.count);
}
BENCHMARK(BM_AlarmRewriteOntoEmpty)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AlarmRewriteClient(benchmark::State& state) {
    rewriteRun run;
    if (!run.setUp(state)) return;
    run.mirror.handleAllAlmMsg(0, run.msg);
    if (!run.complete(state)) return;
    const auto cmds =
        qorvane_bench::recordCommands([&] { run.mirror.handleAllAlmMsg(0, run.msg); });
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
        if (qorvane_bench::zcard(run.probe.get(), vyx_service::ALM_IN_STATUS) != run.count) {
            state.SkipWithError("replay incomplete");
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * run.count);
    state.counters["commands"] = static_cast<double>(cmds.size());
}
BENCHMARK(BM_AlarmRewriteClient)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
