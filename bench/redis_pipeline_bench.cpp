// Pipelined SET batches through CRedisConMng, to compare with the server's
// own limit measured by redis-benchmark on the same server (bench/table.sh
// runs both):
//
//   ./build/bench/redis_pipeline_bench            (private redis-server)
//   QORVANE_BENCH_REDIS_PORT=PORT ./build/bench/redis_pipeline_bench
//   redis-benchmark -p PORT -P 1000 -t set -r 1000 -n 2000000 -q -c 1
//
// Keys ("key:%012d", 1000 of them: the names redis-benchmark -r 1000 uses)
// and the 3-byte value are built before timing, as redis-benchmark does, so
// the figure covers appending, sending, reading and checking the replies.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchServer.h"
#include "redis/CRedisConMng.h"

namespace {

using vyx_service::CRedisConMng;

// A manager connected to the emptied benchmark server; null (run marked
// failed) when either step fails.
CRedisConMng* connectedManager(benchmark::State& state) {
    if (!qorvane_bench::flushBenchRedis(qorvane_bench::benchRedisConnect().get())) {
        state.SkipWithError("cannot flush the benchmark server");
        return nullptr;
    }
    auto* con = new CRedisConMng(qorvane_bench::benchRedisServers());
    if (con->connectMaster() != 0) {
        state.SkipWithError("no Redis master");
        delete con;
        return nullptr;
    }
    return con;
}

std::vector<std::string> makeKeys(int n) {
    std::vector<std::string> keys;
    keys.reserve(n);
    char buf[32];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof(buf), "key:%012d", i);
        keys.emplace_back(buf);
    }
    return keys;
}

// redisAppendCmd("SET", key, value) x batch, then one redisGetReplyAll.
void BM_PipelinedSet(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    std::unique_ptr<CRedisConMng> con(connectedManager(state));
    if (!con) return;
    const std::vector<std::string> keys = makeKeys(batch);
    const std::string value = "xxx";  // redis-benchmark's default 3-byte value
    for (auto _ : state) {
        for (const std::string& key : keys)
            con->redisAppendCmd("SET", key, value);
        if (con->redisGetReplyAll(static_cast<uint64_t>(batch)) != 0) {
            state.SkipWithError("batch failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PipelinedSet)->Arg(1000)->UseRealTime();

// The same batch given as one-text command lines ("SET key value").
void BM_PipelinedSetLine(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    std::unique_ptr<CRedisConMng> con(connectedManager(state));
    if (!con) return;
    std::vector<std::string> lines = makeKeys(batch);
    for (std::string& line : lines)
        line = "SET " + line + " xxx";
    for (auto _ : state) {
        for (const std::string& line : lines)
            con->redisAppendCmd(line);
        if (con->redisGetReplyAll(static_cast<uint64_t>(batch)) != 0) {
            state.SkipWithError("batch failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PipelinedSetLine)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
