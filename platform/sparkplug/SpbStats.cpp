// The platform interface's view of the Sparkplug B host's counters
// (platform/SparkplugStats.h), read from the process's host.
#include "platform/SparkplugStats.h"

#include "platform/sparkplug/SpbHost.h"

namespace vyx_platform {

int sparkplugStats(sparkplugCounters& out) {
    sparkplug::spbHostStats stats;
    if (sparkplug::platformSparkplugStats(stats) != 0) return 1;
    out.connected = stats.connected;
    out.edgeNodesOnline = stats.nodesOnline;
    out.devicesOnline = stats.devicesOnline;
    out.rebirthsRequested = stats.rebirths;
    out.payloadsRefused = stats.refusedPayloads;
    return 0;
}

}  // namespace vyx_platform
