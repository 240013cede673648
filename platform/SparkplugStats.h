// The counters of the platform's Sparkplug B host, an optional data source
// of the node that feeds the real-time database from MQTT edge nodes:
//
//   vyx_platform::sparkplugCounters c;
//   if (vyx_platform::sparkplugStats(c) == 0) { ... c.edgeNodesOnline ... }
//
// The host is started with the data-change service's global thread
// (CDpcdaForApp::initGlobalThread) when the platform configures it, and
// stopped with it.
#ifndef QORVANE_PLATFORM_SPARKPLUGSTATS_H
#define QORVANE_PLATFORM_SPARKPLUGSTATS_H

#include <cstdint>

namespace vyx_platform {

struct sparkplugCounters {
    bool connected = false;          // the host's broker connection is up
    uint64_t edgeNodesOnline = 0;    // edge nodes born and not dead
    uint64_t devicesOnline = 0;      // devices born and not dead
    uint64_t rebirthsRequested = 0;  // rebirth requests sent since the host started
    uint64_t payloadsRefused = 0;    // messages refused since the host started: foreign
                                     // topics, malformed payloads, protocol breaks
};

// 0 with `out` filled while a host runs; 1 (and `out` untouched) when none
// runs. Safe from any thread; cheap enough for every metrics scrape.
int sparkplugStats(sparkplugCounters& out);

}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_SPARKPLUGSTATS_H
