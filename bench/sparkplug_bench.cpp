// Metric changes per second from MQTT into the real-time database: the
// platform's Sparkplug B host (in this process) on Debian's mosquitto (a
// private broker on a free loopback port), fed by a raw edge node that
// publishes NDATA of `metrics` alias-only Double metrics each, as fast as
// the broker takes them (QoS 0, the publisher throttled when its socket
// backs up), over the analog points of the sample point database.
//
//   ./build/bench/sparkplug_bench
//
// changes_per_s: point changes the host wrote into the real-time database
// per second of the window; broker_cpu: the broker's CPU time as a share of
// one core over the same window (publisher and broker run on this machine).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/local/RealTimeDb.h"
#include "platform/sparkplug/SpbHost.h"
#include "platform/sparkplug/SpbPayload.h"
#include "tests/sparkplug/SparkplugPeers.h"
#include "tests/support/PlatformConfig.h"

namespace {

using namespace vyx_platform;
using namespace vyx_platform::sparkplug;

// CPU seconds (user + system) of a process.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_SparkplugMetricChanges(benchmark::State& state) {
    static qorvane_test::PlatformConfig config;
    const int perMessage = static_cast<int>(state.range(0));
    const std::vector<std::string> tags = local::RealTimeDb::instance().tagsOf(local::POINT_ANALOG);
    if (tags.empty()) {
        state.SkipWithError("no analog points (build the sample point database)");
        return;
    }
    qorvane_test::MosquittoBroker broker;
    spbConfig cfg;
    cfg.enabled = true;
    cfg.port = broker.port();
    cfg.hostId = "bench";
    cfg.clientId = "qorvane-bench";
    cfg.groups = {"bench"};
    cfg.mapByName = true;
    CSpbHost host(cfg);
    if (host.start() != 0) {
        state.SkipWithError("host did not start");
        return;
    }
    qorvane_test::eventually([&] { return host.stats().connected; }, std::chrono::seconds(5));

    qorvane_test::RawEdge edge(broker.port(), "bench-edge");
    spbPayload birth;
    birth.hasSeq = true;
    birth.hasTimestamp = true;
    birth.timestamp = 1;
    birth.metrics.push_back(spbUIntMetric("bdSeq", SPB_UINT64, 0));
    for (size_t i = 0; i < tags.size(); ++i) {
        spbMetric m = spbDoubleMetric(tags[i], 1.0);
        m.hasAlias = true;
        m.alias = i + 1;
        birth.metrics.push_back(m);
    }
    edge.publish("spBv1.0/bench/NBIRTH/e", encodeSpbPayload(birth));
    qorvane_test::eventually([&] { return host.stats().nodesOnline == 1; },
                             std::chrono::seconds(5));

    // Pre-encoded NDATA with every seq, so that the loop only publishes.
    std::vector<std::string> messages(256);
    for (int seq = 0; seq < 256; ++seq) {
        spbPayload p;
        p.hasSeq = true;
        p.seq = static_cast<uint64_t>(seq);
        for (int i = 0; i < perMessage; ++i) {
            spbMetric m;
            m.hasAlias = true;
            m.alias = 1 + static_cast<uint64_t>((seq * perMessage + i) % tags.size());
            m.kind = SPB_VALUE_DOUBLE;
            m.d = seq + i * 0.5;
            p.metrics.push_back(m);
        }
        messages[static_cast<size_t>(seq)] = encodeSpbPayload(p);
    }
    int seq = 1;
    for (auto _ : state) {
        const spbHostStats before = host.stats();
        const double brokerBefore = cpuSeconds(broker.pid());
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            if (edge.busy()) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            for (int burst = 0; burst < 16; ++burst) {
                edge.publish("spBv1.0/bench/NDATA/e", messages[static_cast<size_t>(seq)], false, 0);
                seq = (seq + 1) % 256;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const spbHostStats after = host.stats();
        state.SetIterationTime(seconds);
        state.counters["changes_per_s"] =
            static_cast<double>(after.metricChanges - before.metricChanges) / seconds;
        state.counters["broker_cpu"] = (cpuSeconds(broker.pid()) - brokerBefore) / seconds;
        state.counters["rebirths"] = static_cast<double>(after.rebirths);
    }
    host.stop();
}
BENCHMARK(BM_SparkplugMetricChanges)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
