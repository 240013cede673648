// The limits of an analog point and the level its value stands at, with
// the deadband's hysteresis. Pure logic, no I/O.
//
//   spbLimits l;  l.hasHigh = true; l.high = 80; l.deadband = 2;
//   ESpbLimitLevel level = ESpbLimitLevel::Normal;
//   level = spbLimitLevel(l, level, 81);   // High
//   level = spbLimitLevel(l, level, 79);   // still High: not 2 below the limit
//   level = spbLimitLevel(l, level, 78);   // Normal
//
// A value beyond a limit (strictly above a high one, below a low one)
// enters its level; a level is left once the value is back inside by at
// least the deadband, so a value chattering at a limit stays at one level.
// High-high outranks high, low-low outranks low; a missing limit is never
// crossed. A non-finite value leaves the level as it is.
#ifndef QORVANE_PLATFORM_SPARKPLUG_SPBLIMIT_H
#define QORVANE_PLATFORM_SPARKPLUG_SPBLIMIT_H

namespace vyx_platform {
namespace sparkplug {

struct spbLimits {
    bool hasHighHigh = false;
    bool hasHigh = false;
    bool hasLow = false;
    bool hasLowLow = false;
    double highHigh = 0.0;
    double high = 0.0;
    double low = 0.0;
    double lowLow = 0.0;
    double deadband = 0.0;  // not negative
};

enum class ESpbLimitLevel { Normal, High, HighHigh, Low, LowLow };

// The level of `value` for a point now at `current`.
ESpbLimitLevel spbLimitLevel(const spbLimits& limits, ESpbLimitLevel current, double value);

// The alarm status of a level as the platform numbers limit alarms: high 1,
// low 2, high-high 3, low-low 4; 0 for Normal.
int spbLimitAlarmStatus(ESpbLimitLevel level);

// "" when the limits are usable; else what is wrong with them (a negative
// deadband, limits out of order: low-low <= low < high <= high-high among
// those present, non-finite numbers).
const char* spbLimitsProblem(const spbLimits& limits);

}  // namespace sparkplug
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_SPARKPLUG_SPBLIMIT_H
