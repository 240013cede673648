// The local data-change service behind CDpcdaForApp: which points the
// instances subscribed, and the flusher that publishes their changes.
//
// Changes come from the real-time database (RealTimeDb). A change of a point
// that at least one instance subscribed (any column) is collected once; a
// new subscription of an instance adds the point's current state (its
// initial image) in the same stream, so the image never overtakes a later
// change. Every flush window (platform.xml datachange/flush_ms, default
// 10 ms) the flusher publishes what was collected as SRealTimeDataPkg
// packages of at most 4000 changes each (message type 6, bus channel 20):
// every change in arrival order (within each of the four lists of a
// package, and from package to package), none coalesced. Changes collected while the
// flusher is not running wait for it; releaseGlobalThread discards them.
//
// These functions let the control socket and tests look inside.
#ifndef QORVANE_PLATFORM_LOCAL_DATACHANGESERVICE_H
#define QORVANE_PLATFORM_LOCAL_DATACHANGESERVICE_H

#include "platform/local/StandInOnly.h"

#include <cstddef>
#include <string>

namespace vyx_platform {
namespace local {

constexpr int DATA_CHANGE_CHANNEL = 20;  // bus channel of the packages
constexpr int DATA_CHANGE_MSG_TYPE = 6;  // message type of a package

// Points subscribed by at least one instance.
size_t subscribedPointCount();
bool isPointSubscribed(const std::string& table, const std::string& tag);

}  // namespace local
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_LOCAL_DATACHANGESERVICE_H
