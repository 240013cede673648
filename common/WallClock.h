// Wall-clock time as the web side reads it: milliseconds since 1970-01-01
// UTC (value records, the heartbeat).
#ifndef QORVANE_COMMON_WALLCLOCK_H
#define QORVANE_COMMON_WALLCLOCK_H

#include <chrono>
#include <cstdint>

namespace vyx_service {

inline int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace vyx_service

#endif  // QORVANE_COMMON_WALLCLOCK_H
