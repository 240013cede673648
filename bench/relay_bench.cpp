// Throughput of the real-time relay against a redis-server: a private one,
// or the one on 127.0.0.1:$QORVANE_BENCH_REDIS_PORT (bench/BenchServer.h).
//
//   ./build/bench/relay_bench
//
// The platform stand-in finds its configuration beside the build
// (build/config: the sample points.db, default platform.xml values) unless
// QORVANE_CONFIG_DIR says otherwise. The bench points need no rows there.
//
// BM_RelayEndToEnd: the relay thread alone. Packages of 1000 analog values
//   go straight onto bus channel 20 (no simulator, no data-change flusher);
//   the relay converts them and writes one MULTI/EXEC transaction per
//   package. The bench points are not in the point database, so their
//   records carry the description "null" and are shorter than real ones.
//   Time runs until the last value of the last package is in Redis.
//   items_per_second = values relayed per second. The whole service on a
//   generated plant is measured by bench/service_bench.py (bench/table.sh).
// BM_BareClientTxn: the same transactions, prebuilt (keys and JSON made
//   before timing), sent by a bare hiredis connection. This measures a lean
//   client and the server together, not the server's limit: that is
//   redis-benchmark's figure in bench/table.sh.
// BM_ValueConversion: record key, status translation and value JSON of 1000
//   values, without Redis.
// BM_PackageIntake/N/P: what the relay spends on each change it takes off
//   the bus, before any is written: reading a package of 4000 analog
//   records (the platform writer's encoding) and converting those of booked
//   points into a batch, against a book of N points that all records hit;
//   P different packages taken in turn.
//   items_per_second = records taken per second; the inverse is the intake
//   cost of one offered change, which under overload is paid for every
//   change while only the newest values are written.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchServer.h"
#include "common/WebSrvConst.h"
#include "message/CRealDataSubJson.h"
#include "platform/CDpcdaForApp.h"
#include "platform/MsgBus.h"
#include "platform/idl/RealTimeData.pb.h"
#include "realtime/CRcvRDWrtRdsThread.h"
#include "realtime/PackageConverter.h"
#include "realtime/ValueBook.h"

namespace {

constexpr int kValuesPerPackage = 1000;
constexpr int kPackagesPerRun = 100;  // 100 000 values per iteration

std::string benchTag(int i) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "BENCH.AI.P%05d", i);
    return buf;
}

std::string benchKey(int i) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "BENCH.AI.1.P%05d", i);
    return buf;
}

bool exists(redisContext* c, const std::string& key) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "EXISTS %s", key.c_str()));
    const bool found = r != nullptr && r->type == REDIS_REPLY_INTEGER && r->integer == 1;
    if (r != nullptr) freeReplyObject(r);
    return found;
}

// One package of kValuesPerPackage analog values; the last package of a run
// also carries the end marker point (index kValuesPerPackage).
std::string makePackage(int p, bool last) {
    vyx_idlfile::SRealTimeDataPkg pkg;
    for (int i = 0; i < kValuesPerPackage + (last ? 1 : 0); ++i) {
        auto* r = pkg.add_stairtd();
        r->set_strtablename("analog");
        r->set_strtagname(benchTag(i));
        r->set_fvalue(static_cast<float>(p * 0.5 + i));
        r->set_ustatus(static_cast<uint32_t>((i % 7) << 2));
    }
    return pkg.SerializeAsString();
}

void BM_RelayEndToEnd(benchmark::State& state) {
    vyx_net::initMsgBus("qorvane", "qorvane -a bench", true);
    vyx_service::CRcvRDWrtRdsThread relay(qorvane_bench::benchRedisServers());
    if (relay.initialize() != 0) {
        state.SkipWithError("relay initialisation failed");
        return;
    }
    std::string request = "[";
    for (int i = 0; i <= kValuesPerPackage; ++i) {
        request += (i ? ",\"" : "\"") + benchKey(i) + "\"";
    }
    request += "]";
    relay.dealJsonAddSub(request);
    relay.beforeMaster();
    relay.resume();

    std::vector<std::string> payloads;
    for (int p = 0; p < kPackagesPerRun; ++p)
        payloads.push_back(makePackage(p, p + 1 == kPackagesPerRun));
    qorvane_test::RedisContextPtr probe = qorvane_bench::benchRedisConnect();
    if (!probe) {
        state.SkipWithError("no connection to the benchmark server");
        return;
    }
    const std::string endKey = benchKey(kValuesPerPackage);

    for (auto _ : state) {
        state.PauseTiming();
        if (!qorvane_bench::flushBenchRedis(probe.get())) {
            state.SkipWithError("cannot flush the benchmark server");
            return;
        }
        state.ResumeTiming();
        for (const std::string& payload : payloads)
            vyx_net::CMbCommunicator::sendMsg(20, 6, payload);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!exists(probe.get(), endKey)) {
            if (std::chrono::steady_clock::now() > deadline) {
                state.SkipWithError("the relay did not finish within 60 s");
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    state.SetItemsProcessed(state.iterations() * kPackagesPerRun * kValuesPerPackage);
    state.counters["bus_dropped"] = static_cast<double>(vyx_net::droppedMessages());
}
BENCHMARK(BM_RelayEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

// The relay's command mix sent by bare hiredis from prebuilt arguments.
void BM_BareClientTxn(benchmark::State& state) {
    qorvane_test::RedisContextPtr c = qorvane_bench::benchRedisConnect();
    if (!c || !qorvane_bench::flushBenchRedis(c.get())) {
        state.SkipWithError("no connection to the benchmark server");
        return;
    }
    vyx_service::CRcvRDWrtRdsThread helper({});
    helper.initialize();
    std::vector<std::string> keys, jsons;
    vyx_service::CRealDataSubJson writer;
    for (int i = 0; i < kValuesPerPackage; ++i) {
        vyx_service::tiloItem item;
        helper.initTiloItem(item, benchTag(i), 1);
        item.value = "123.500000";
        item.desc = "null";
        std::string json;
        writer.tiloItemToJson(item, json);
        keys.push_back(item.tagName);
        jsons.push_back(json);
    }
    const std::string& channel = vyx_service::NOTICE_WEB_TOPIC;
    for (auto _ : state) {
        for (int p = 0; p < kPackagesPerRun; ++p) {
            redisAppendCommand(c.get(), "MULTI");
            for (int i = 0; i < kValuesPerPackage; ++i) {
                redisAppendCommand(c.get(), "SET %b %b", keys[i].data(), keys[i].size(),
                                   jsons[i].data(), jsons[i].size());
                redisAppendCommand(c.get(), "PUBLISH %b %b", channel.data(), channel.size(),
                                   keys[i].data(), keys[i].size());
            }
            redisAppendCommand(c.get(), "EXEC");
            for (int n = 0; n < 2 * kValuesPerPackage + 2; ++n) {
                void* reply = nullptr;
                if (redisGetReply(c.get(), &reply) != REDIS_OK) {
                    state.SkipWithError("transport error");
                    return;
                }
                freeReplyObject(reply);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kPackagesPerRun * kValuesPerPackage);
}
BENCHMARK(BM_BareClientTxn)->Unit(benchmark::kMillisecond)->UseRealTime();

// Key, status bits and value JSON of one package, no I/O.
void BM_ValueConversion(benchmark::State& state) {
    vyx_service::CRcvRDWrtRdsThread helper({});
    helper.initialize();
    vyx_service::CRealDataSubJson writer;
    std::vector<std::string> tags;
    for (int i = 0; i < kValuesPerPackage; ++i)
        tags.push_back(benchTag(i));
    std::string json;
    char value[64];
    for (auto _ : state) {
        for (int i = 0; i < kValuesPerPackage; ++i) {
            vyx_service::tiloItem item;
            helper.initTiloItem(item, tags[i], 1);
            item.worth = helper.getAnalogWorth(static_cast<uint32_t>((i % 7) << 2));
            item.value.assign(
                value, static_cast<size_t>(std::snprintf(value, sizeof(value), "%f", i * 0.5)));
            item.desc = "1号站 室内温度";
            writer.tiloItemToJson(item, json);
            benchmark::DoNotOptimize(json.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kValuesPerPackage);
}
BENCHMARK(BM_ValueConversion);

void BM_PackageIntake(benchmark::State& state) {
    const auto points = static_cast<int>(state.range(0));
    constexpr int kRecords = 4000;
    vyx_service::CValueBook book;
    book.reserve(static_cast<size_t>(points));
    for (int i = 0; i < points; ++i) {
        vyx_service::subItem item;
        item.table = vyx_service::TABLE_ANALOG;
        item.tag = benchTag(i);
        item.column = vyx_service::COLUMN_VALUE;
        item.desc = "1号站 室内温度";
        book.add(item);
    }
    // Records in a scattered order, as a plant's changes come; `packages`
    // different packages taken in turn, so that the records' index entries
    // and book slots are not all in the cache already.
    const auto packages = static_cast<int>(state.range(1));
    std::vector<std::string> bytes;
    uint64_t x = 88172645463325252ull;
    for (int p = 0; p < packages; ++p) {
        vyx_idlfile::SRealTimeDataPkg pkg;
        for (int i = 0; i < kRecords; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            auto* r = pkg.add_stairtd();
            r->set_strtablename(vyx_service::TABLE_ANALOG);
            r->set_strtagname(benchTag(static_cast<int>(x % static_cast<uint64_t>(points))));
            r->set_fvalue(static_cast<float>(i) * 0.25f);
            r->set_ustatus(i % 16 == 0 ? 1u : 0u);
        }
        bytes.push_back(pkg.SerializeAsString());
    }
    vyx_service::CPackageConverter converter;
    vyx_service::valueBatch batch;
    size_t next = 0;
    for (auto _ : state) {
        batch.values.clear();
        const std::string& package = bytes[next];
        next = (next + 1) % bytes.size();
        if (!converter.read(package.data(), package.size())) {
            state.SkipWithError("the package was not read");
            return;
        }
        for (int l = 0; l < vyx_service::kPackageLists; ++l)
            converter.convertList(static_cast<vyx_service::packageList>(l), book, batch);
        if (batch.values.size() != kRecords) {
            state.SkipWithError("not every record was converted");
            return;
        }
        benchmark::DoNotOptimize(batch.values.data());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_PackageIntake)->Args({10000, 1})->Args({10000, 64})->Args({100000, 64});

}  // namespace

BENCHMARK_MAIN();
