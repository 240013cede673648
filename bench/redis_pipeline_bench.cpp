// Pipelined SET batches through CRedisConMng against a private redis-server,
// to compare with the server's own limit measured by redis-benchmark:
//
//   ./build/bench/redis_pipeline_bench
//   redis-benchmark -P 1000 -t set -n 1000000 -q -p PORT   (same kind of server)
//
// Keys and values are built before timing (as redis-benchmark does), so the
// figure covers appending, sending, reading and checking the replies.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "redis/CRedisConMng.h"
#include "tests/support/RedisServer.h"

namespace {

using vyx_service::CRedisConMng;
using vyx_service::redisSrvInfo;

qorvane_test::RedisServer& server() {
    static qorvane_test::RedisServer redis;
    return redis;
}

CRedisConMng* connectedManager(benchmark::State& state) {
    redisSrvInfo srv;
    srv.ip = "127.0.0.1";
    srv.port = server().port();
    auto* con = new CRedisConMng({srv});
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
    if (!con)
        return;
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
    if (!con)
        return;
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
