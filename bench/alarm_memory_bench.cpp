// Peak memory of the alarm mirror holding and fully rewriting a large alarm
// list: the process's VmHWM after the full list of N alarms has been taken
// into the map and rewritten into Redis, replacing N alarms already there
// (id read and deletes included), like a new full list from the alarm
// server.
//
//   ./build/bench/alarm_memory_bench --benchmark_filter=BM_AlarmRewritePeakRss/100000
//
// VmHWM is the peak of the whole process, so run exactly one benchmark per
// process (the filter above); bench/table.sh does. The process holds what
// the service's process holds for the alarm mirror: the delivered full list
// (the platform's message, alive while the handler runs), the mirror's map
// and whatever one rewrite needs meanwhile, and nothing else but the
// benchmark's own small probe connection.
//
// Counters (MB, 1 MB = 2^20 bytes):
//   peak_rss_mb   VmHWM at the end: the figure compared with the budget
//   base_rss_mb   VmHWM before the list was built (libraries, connection)
//   list_mb       resident growth from building the delivered list
//   held_rss_mb   VmRSS after the last rewrite (map and list still held)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "alarm/CRealAlarmThread.h"
#include "bench/BenchAlarms.h"
#include "bench/BenchServer.h"
#include "common/WebSrvConst.h"

namespace {

// One field ("VmHWM", "VmRSS") of /proc/self/status in MB; -1 when unreadable.
double statusMb(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1.0;
    char line[256];
    double mb = -1.0;
    const size_t len = std::strlen(field);
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
            mb = std::strtod(line + len + 1, nullptr) / 1024.0;  // the kernel reports kB
            break;
        }
    }
    std::fclose(f);
    return mb;
}

void BM_AlarmRewritePeakRss(benchmark::State& state) {
    const long long count = state.range(0);
    qorvane_test::RedisContextPtr probe = qorvane_bench::benchRedisConnect();
    if (!qorvane_bench::flushBenchRedis(probe.get())) {
        state.SkipWithError("cannot flush the benchmark server");
        return;
    }
    vyx_service::CRealAlarmThread mirror(qorvane_bench::benchRedisServers());
    if (mirror.initialize() != 0 || mirror.realAlmRedisReconnect() != 0 ||
        mirror.webSrvToRedisAllSync() != 0 || mirror.needAllSync()) {
        state.SkipWithError("the alarm mirror cannot connect");
        return;
    }
    const double base = statusMb("VmHWM");
    const double beforeList = statusMb("VmRSS");
    vyx_idlfile::SAlmCltAddAlm msg = qorvane_bench::benchAlarmList(static_cast<int>(count), true);
    const double list = statusMb("VmRSS") - beforeList;
    // The first list goes into an empty server; every timed one replaces it.
    mirror.handleAllAlmMsg(0, msg);
    bool ok = !mirror.needAllSync() &&
              qorvane_bench::zcard(probe.get(), vyx_service::ALM_IN_STATUS) == count;
    for (auto _ : state) {
        if (!ok) break;
        mirror.handleAllAlmMsg(0, msg);
        ok = !mirror.needAllSync() &&
             qorvane_bench::zcard(probe.get(), vyx_service::ALM_IN_STATUS) == count;
    }
    if (!ok) {
        state.SkipWithError("rewrite incomplete");
        return;
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["peak_rss_mb"] = statusMb("VmHWM");
    state.counters["base_rss_mb"] = base;
    state.counters["list_mb"] = list;
    state.counters["held_rss_mb"] = statusMb("VmRSS");
}
BENCHMARK(BM_AlarmRewritePeakRss)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
