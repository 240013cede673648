// What the writers' audit costs Redis, and how soon it repairs what changed
// behind the service's back. Against a private redis-server, or the one on
// 127.0.0.1:$QORVANE_BENCH_REDIS_PORT (bench/BenchServer.h).
//
//   ./build/bench/audit_bench
//
// BM_AuditRedisCpu: 10 000 alarms and 1000 events written by their mirrors,
//   and 10 000 value keys. Each iteration is one audit of each writer: both
//   mirrors through their supervisor entry (records read back with MGET,
//   every index read with its scores) and the relay's check of 10 000
//   booked keys (EXISTS in chunks of 1000, the commands the relay sends).
//   Counters: redis_cpu_ms = the server's own CPU time (INFO cpu, user +
//   system) per round of the three audits; share_pct = that time as a
//   share of one core at the default audit period of 10 s. Each audit must
//   find Redis equal (its verified time moves), or the run fails.
// BM_RepairAfterDelete: the same mirrors (1000 alarms, 1000 events), driven
//   by the real reconnect supervisor (every 2 s) with the default audit
//   period of 10 s. Each iteration deletes one alarm record, one event
//   index and one alarm index member at a random moment and waits until
//   the mirrors have put them back. Counter: repair_s = seconds from the
//   deletion to Redis equal again (mean over iterations); max_repair_s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alarm/CRealAlarmThread.h"
#include "bench/BenchAlarms.h"
#include "bench/BenchServer.h"
#include "common/VerifiedTimes.h"
#include "event/CRealEventThread.h"
#include "manager/CRedisConnectThread.h"

namespace {

using namespace std::chrono_literals;

// The server's CPU time so far in ms (user + system); -1 on failure.
double redisCpuMs(redisContext* c) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "INFO cpu"));
    double ms = -1;
    if (r != nullptr && r->type == REDIS_REPLY_STRING) {
        const std::string info(r->str, r->len);
        double total = 0;
        int found = 0;
        for (const char* field : {"used_cpu_user:", "used_cpu_sys:"}) {
            const size_t at = info.find(field);
            if (at == std::string::npos) continue;
            total += std::stod(info.substr(at + std::strlen(field)));
            ++found;
        }
        if (found == 2) ms = total * 1000.0;
    }
    if (r != nullptr) freeReplyObject(r);
    return ms;
}

// The mirrors of one run, connected and holding their full lists in Redis.
struct mirrors {
    vyx_service::CRealAlarmThread alarm{qorvane_bench::benchRedisServers()};
    vyx_service::CRealEventThread event{qorvane_bench::benchRedisServers()};
    std::shared_ptr<vyx_service::verifiedTimes> verified =
        std::make_shared<vyx_service::verifiedTimes>();

    bool setUp(int alarms, int events, std::chrono::milliseconds period) {
        if (alarm.initialize() != 0 || event.initialize() != 0) return false;
        alarm.setAudit(period, verified);
        event.setAudit(period, verified);
        if (alarm.realAlmRedisReconnect() != 0 || event.realEvtRedisReconnect() != 0) return false;
        auto alarmList = qorvane_bench::benchAlarmList(alarms, true);
        auto eventList = qorvane_bench::benchEventList(events);
        alarm.handleAllAlmMsg(0, alarmList);
        event.handleAllEvtMsg(0, eventList);
        // The connection raised a rewrite; let it run now.
        return alarm.webSrvToRedisAllSync() == 0 && event.webSrvToRedisAllSync() == 0 &&
               !alarm.needAllSync() && !event.needAllSync();
    }
};

void BM_AuditRedisCpu(benchmark::State& state) {
    constexpr int kPoints = 10000;
    constexpr size_t kChunk = 1000;
    auto probe = qorvane_bench::benchRedisConnect();
    if (!qorvane_bench::flushBenchRedis(probe.get())) {
        state.SkipWithError("cannot flush the benchmark server");
        return;
    }
    mirrors run;
    if (!run.setUp(10000, 1000, 1ms)) {
        state.SkipWithError("the mirrors cannot write their lists");
        return;
    }
    // The booked points' value keys, as the relay writes them.
    std::vector<std::string> keys;
    for (int n = 0; n < kPoints; ++n) {
        keys.push_back("S01.AI.1.P" + std::to_string(n));
        redisAppendCommand(probe.get(), "SET %s %s", keys.back().c_str(),
                           "{\"key\":\"x\",\"value\":\"1.000000\",\"status\":0}");
    }
    for (int n = 0; n < kPoints; ++n) {
        void* r = nullptr;
        if (redisGetReply(probe.get(), &r) != REDIS_OK) {
            state.SkipWithError("cannot write the value keys");
            return;
        }
        freeReplyObject(r);
    }
    // The relay's audit: EXISTS over the booked keys, a chunk at a time.
    auto relayAudit = [&]() {
        long long present = 0;
        for (size_t at = 0; at < keys.size(); at += kChunk) {
            std::vector<const char*> argv{"EXISTS"};
            std::vector<size_t> len{6};
            for (size_t i = at; i < std::min(keys.size(), at + kChunk); ++i) {
                argv.push_back(keys[i].c_str());
                len.push_back(keys[i].size());
            }
            auto* r = static_cast<redisReply*>(redisCommandArgv(
                probe.get(), static_cast<int>(argv.size()), argv.data(), len.data()));
            if (r != nullptr && r->type == REDIS_REPLY_INTEGER) present += r->integer;
            if (r != nullptr) freeReplyObject(r);
        }
        return present;
    };

    double cpuMs = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        const int64_t alarmsBefore = run.verified->alarms.load();
        const int64_t eventsBefore = run.verified->events.load();
        std::this_thread::sleep_for(2ms);  // the audits are due again
        const double before = redisCpuMs(probe.get());
        run.alarm.webSrvToRedisAllSync();
        run.event.webSrvToRedisAllSync();
        const long long present = relayAudit();
        const double after = redisCpuMs(probe.get());
        if (before < 0 || after < 0 || present != kPoints) {
            state.SkipWithError("the server's figures or keys are missing");
            return;
        }
        cpuMs += after - before;
        ++rounds;
        // Verified times are in ms: an audit within the same ms as the last
        // one keeps it; two in a row must not both keep it.
        if (rounds > 1 && run.verified->alarms.load() <= alarmsBefore &&
            run.verified->events.load() <= eventsBefore) {
            state.SkipWithError("an audit found a difference");
            return;
        }
    }
    if (run.verified->alarms.load() == 0 || run.verified->events.load() == 0) {
        state.SkipWithError("no audit found Redis equal");
        return;
    }
    const double perRound = rounds > 0 ? cpuMs / static_cast<double>(rounds) : 0;
    state.counters["redis_cpu_ms"] = perRound;
    state.counters["share_pct"] = perRound / 10000.0 * 100.0;
}
BENCHMARK(BM_AuditRedisCpu)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RepairAfterDelete(benchmark::State& state) {
    auto probe = qorvane_bench::benchRedisConnect();
    if (!qorvane_bench::flushBenchRedis(probe.get())) {
        state.SkipWithError("cannot flush the benchmark server");
        return;
    }
    auto alarm =
        std::make_shared<vyx_service::CRealAlarmThread>(qorvane_bench::benchRedisServers());
    auto event =
        std::make_shared<vyx_service::CRealEventThread>(qorvane_bench::benchRedisServers());
    auto verified = std::make_shared<vyx_service::verifiedTimes>();
    if (alarm->initialize() != 0 || event->initialize() != 0) {
        state.SkipWithError("the mirrors cannot start");
        return;
    }
    alarm->setAudit(10000ms, verified);
    event->setAudit(10000ms, verified);
    auto alarmList = qorvane_bench::benchAlarmList(1000, true);
    auto eventList = qorvane_bench::benchEventList(1000);
    alarm->handleAllAlmMsg(0, alarmList);
    event->handleAllEvtMsg(0, eventList);
    vyx_service::CRedisConnectThread supervisor(alarm, event);
    supervisor.resume();
    auto count = [&](const char* key) { return qorvane_bench::zcard(probe.get(), key); };
    auto exists = [&](const std::string& key) {
        auto* r = static_cast<redisReply*>(redisCommand(probe.get(), "EXISTS %s", key.c_str()));
        const bool yes = r != nullptr && r->type == REDIS_REPLY_INTEGER && r->integer == 1;
        if (r != nullptr) freeReplyObject(r);
        return yes;
    };
    const auto start = std::chrono::steady_clock::now();
    while (!(count("alm:in:status") == 1000 && count("evt:in:time") == 1000)) {
        if (std::chrono::steady_clock::now() - start > 30s) {
            state.SkipWithError("the mirrors did not write their lists");
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::mt19937 random(42);
    double total = 0;
    double worst = 0;
    int64_t n = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10000));
        const std::string record = "alm:in:" + std::to_string(1 + random() % 1000);
        if (!exists(record)) {
            state.SkipWithError("the record to delete is not there");
            break;
        }
        redisCommand(probe.get(), "DEL %s evt:in:regionid", record.c_str());
        redisCommand(probe.get(), "ZREM alm:in:time %s", record.c_str() + 7);
        const auto deleted = std::chrono::steady_clock::now();
        // Repaired: a rewrite renumbers nothing here (the ids stay), so the
        // deleted record and the index come back in full.
        while (!(count("evt:in:regionid") == 1000 && count("alm:in:time") == 1000 &&
                 count("alm:in:priority") == 1000 &&
                 exists("alm:in:" + std::string(record.c_str() + 7)))) {
            if (std::chrono::steady_clock::now() - deleted > 60s) {
                state.SkipWithError("not repaired within 60 s");
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - deleted).count();
        total += seconds;
        worst = std::max(worst, seconds);
        ++n;
    }
    supervisor.quit();
    state.counters["repair_s"] = n > 0 ? total / static_cast<double>(n) : 0;
    state.counters["max_repair_s"] = worst;
}
BENCHMARK(BM_RepairAfterDelete)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
