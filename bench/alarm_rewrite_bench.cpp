// Full rewrite of the alarm list into a private redis-server: the whole
// full-list handler (map rebuild, JSON, records, batched index transactions).
//
//   ./build/bench/alarm_rewrite_bench --benchmark_filter=/100000
#include <benchmark/benchmark.h>

#include "alarm/CRealAlarmThread.h"
#include "tests/support/RedisServer.h"

namespace {

vyx_idlfile::SAlmCltAddAlm fullList(int count) {
    vyx_idlfile::SAlmCltAddAlm msg;
    for (int n = 0; n < count; ++n) {
        auto* a = msg.add_alm_info();
        a->set_uuid_base64("uuid-" + std::to_string(n));
        a->set_content("Station " + std::to_string(n % 50) + " pump " + std::to_string(n) +
                       " overload, current above limit");
        a->set_key_id_tag("S01.AI." + std::to_string(n));
        a->set_graph_name("station" + std::to_string(n % 50));
        a->add_sound_file("alarm1.wav");
        a->set_alm_type(n % 8);
        a->set_alm_status(1);
        a->set_domain_id(1);
        a->set_location_id(n % 40);
        a->set_app_id(4);
        a->set_priority(n % 4);
        a->set_region_id(n % 12);
        a->set_time_stamp(1650000000000LL + n);
        a->set_logic_state(vyx_idlfile::ALS_ACTIVE_UNACKED);
    }
    return msg;
}

void BM_AlarmFullRewrite(benchmark::State& state) {
    qorvane_test::RedisServer redis;
    vyx_service::redisSrvInfo server;
    server.ip = "127.0.0.1";
    server.port = redis.port();
    vyx_service::CRealAlarmThread mirror({server});
    if (mirror.initialize() != 0 || mirror.realAlmRedisReconnect() != 0) {
        state.SkipWithError("no redis");
        return;
    }
    auto msg = fullList(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        mirror.handleAllAlmMsg(0, msg);
    }
    if (mirror.needAllSync() && mirror.webSrvToRedisAllSync() != 0) {
        state.SkipWithError("rewrite failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AlarmFullRewrite)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
