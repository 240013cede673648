/*
 * Publishes the counters of the platform's Sparkplug B host as sampled metrics, if such a host
 * answers at registration. A table pairs each series with a small function that picks one field,
 * and each row becomes a closure that fetches the counters anew whenever it is called. No values
 * are kept between samples.
 */
#include "app/SparkplugMetrics.h"

#include "metrics/QvMetrics.h"
#include "platform/SparkplugStats.h"

namespace vyx_service {

namespace {

using counterRead = double (*)(const vyx_platform::sparkplugCounters&);

struct spbSeries {
    // Plain pointers suffice because the table is filled with string literals, which outlive it.
    const char* name;
    const char* help;
    metrics::sampledKind kind;
    counterRead read;
};

}  // namespace

void registerSparkplugMetrics() {
    vyx_platform::sparkplugCounters probe;
    // Decided once: without a host no series is registered at all, rather than series stuck at 0,
    // and a host that appears later is not picked up.
    if (vyx_platform::sparkplugStats(probe) != 0) return;
    using c = vyx_platform::sparkplugCounters;
    // The lambdas must stay without captures, or they would not convert to the function pointer
    // type.
    const spbSeries series[] = {
        {"qorvane_sparkplug_connected",
         "1 while the platform's Sparkplug B host is connected to its MQTT broker",
         metrics::sampledKind::gauge, [](const c& s) { return s.connected ? 1.0 : 0.0; }},
        {"qorvane_sparkplug_edge_nodes_online",
         "Edge nodes the platform's Sparkplug B host holds online (born and not dead)",
         metrics::sampledKind::gauge,
         [](const c& s) { return static_cast<double>(s.edgeNodesOnline); }},
        {"qorvane_sparkplug_devices_online",
         "Devices the platform's Sparkplug B host holds online (born and not dead)",
         metrics::sampledKind::gauge,
         [](const c& s) { return static_cast<double>(s.devicesOnline); }},
        {"qorvane_sparkplug_rebirths_requested_total",
         "Rebirth requests the platform's Sparkplug B host sent to edge nodes",
         metrics::sampledKind::counter,
         [](const c& s) { return static_cast<double>(s.rebirthsRequested); }},
        {"qorvane_sparkplug_payloads_refused_total",
         "Sparkplug messages the platform's host refused (foreign topics, malformed payloads, "
         "protocol breaks)",
         metrics::sampledKind::counter,
         [](const c& s) { return static_cast<double>(s.payloadsRefused); }},
    };
    for (const spbSeries& one : series) {
        // Copied so the closure can capture the pointer by value; the table and the loop reference
        // are gone by the time it is called.
        const counterRead read = one.read;
        metrics::addSampled(one.name, one.help, one.kind, [read] {
            vyx_platform::sparkplugCounters now;
            // A failed read gives 0.0, so the connected gauge then shows 0. Each series takes its
            // own snapshot, so values sampled together may stem from slightly different moments.
            return vyx_platform::sparkplugStats(now) == 0 ? read(now) : 0.0;
        });
    }
}

}  // namespace vyx_service
