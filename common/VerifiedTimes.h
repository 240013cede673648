// When Redis was last found equal to the platform, per writer: the time of
// the last audit that found no difference, in ms since 1970 UTC (0: never).
// The writers set their own entry; the heartbeat reads all three into its
// record ("verified"), so that a client sees how fresh that knowledge is.
//
//   auto times = std::make_shared<verifiedTimes>();
//   times->alarms.store(wallClockMs());     // the alarm mirror's audit passed
//
// Every member is atomic: writers and the heartbeat run on their own
// threads.
#ifndef QORVANE_COMMON_VERIFIEDTIMES_H
#define QORVANE_COMMON_VERIFIEDTIMES_H

#include <atomic>
#include <cstdint>

namespace vyx_service {

struct verifiedTimes {
    std::atomic<int64_t> values{0};  // the relay: every booked value's key present
    std::atomic<int64_t> alarms{0};  // the alarm mirror: records and indexes equal the list
    std::atomic<int64_t> events{0};  // the event mirror: records and indexes equal the list
};

}  // namespace vyx_service

#endif  // QORVANE_COMMON_VERIFIEDTIMES_H
