// The platform's Sparkplug B host in the service's metrics:
//
//   registerSparkplugMetrics();  // after CDpcdaForApp::initGlobalThread, before the exposer
//
// qorvane_sparkplug_connected, _edge_nodes_online, _devices_online,
// _rebirths_requested_total and _payloads_refused_total, read through
// vyx_platform::sparkplugStats at each scrape. They exist only when the
// platform runs a host when this is called: the host starts with the
// data-change service's global thread and stops after the exposer, so on
// a node with a host every series is there from the first scrape, with the
// counters at 0 and connected at 0 until the broker accepts the host; on a
// node without one no Sparkplug series appears.
#ifndef QORVANE_APP_SPARKPLUGMETRICS_H
#define QORVANE_APP_SPARKPLUGMETRICS_H

namespace vyx_service {

// Registers the series when a host runs; nothing otherwise.
void registerSparkplugMetrics();

}  // namespace vyx_service

#endif  // QORVANE_APP_SPARKPLUGMETRICS_H
