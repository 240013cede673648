/*
 * Turns a value into a limit level with hysteresis, and checks a set of limits for use. No level
 * is stored here: the caller passes in the current one and keeps the one returned, so each result
 * feeds the next call. The level rules count on limits that spbLimitsProblem accepts, but do not
 * call it themselves.
 */
#include "platform/sparkplug/SpbLimit.h"

#include <cmath>
#include <vector>

namespace vyx_platform {
namespace sparkplug {
namespace {

// Low-side levels rank 0, so the high-side deadband holds only a point that already stands high.
int highRank(ESpbLimitLevel level) {
    return level == ESpbLimitLevel::HighHigh ? 2 : level == ESpbLimitLevel::High ? 1 : 0;
}

int lowRank(ESpbLimitLevel level) {
    return level == ESpbLimitLevel::LowLow ? 2 : level == ESpbLimitLevel::Low ? 1 : 0;
}

}  // namespace

ESpbLimitLevel spbLimitLevel(const spbLimits& l, ESpbLimitLevel current, double value) {
    // NaN fails every comparison below and would come out as Normal.
    if (!std::isfinite(value)) return current;
    const int up = highRank(current);
    const int down = lowRank(current);
    const double band = l.deadband > 0.0 ? l.deadband : 0.0;
    // With highHigh 90, high 80 and deadband 2, a point at HighHigh stays there at 89 (above 88);
    // at 88 it becomes High, being still over 80.
    const bool keepHighHigh = up >= 2 && l.hasHighHigh && value > l.highHigh - band;
    const bool keepLowLow = down >= 2 && l.hasLowLow && value < l.lowLow + band;
    // Beyond a limit: that limit's level, the more severe one first.
    if (l.hasHighHigh && value > l.highHigh) return ESpbLimitLevel::HighHigh;
    if (l.hasLowLow && value < l.lowLow) return ESpbLimitLevel::LowLow;
    if (l.hasHigh && value > l.high)
        return keepHighHigh ? ESpbLimitLevel::HighHigh : ESpbLimitLevel::High;
    if (l.hasLow && value < l.low) return keepLowLow ? ESpbLimitLevel::LowLow : ESpbLimitLevel::Low;
    // Inside every limit: a level is kept while the value is within the
    // deadband of its limit.
    if (keepHighHigh) return ESpbLimitLevel::HighHigh;
    // Also catches a fall from HighHigh past both limits: with high 80 and deadband 2, 79 gives
    // High and 78 gives Normal.
    if (up >= 1 && l.hasHigh && value > l.high - band) return ESpbLimitLevel::High;
    if (keepLowLow) return ESpbLimitLevel::LowLow;
    if (down >= 1 && l.hasLow && value < l.low + band) return ESpbLimitLevel::Low;
    return ESpbLimitLevel::Normal;
}

int spbLimitAlarmStatus(ESpbLimitLevel level) {
    switch (level) {
        case ESpbLimitLevel::High:
            return 1;
        case ESpbLimitLevel::Low:
            return 2;
        case ESpbLimitLevel::HighHigh:
            return 3;
        case ESpbLimitLevel::LowLow:
            return 4;
        default:
            return 0;
    }
}

const char* spbLimitsProblem(const spbLimits& l) {
    if (!std::isfinite(l.deadband) || l.deadband < 0.0) return "deadband not a number >= 0";
    std::vector<double> order;  // present limits from low-low up to high-high
    if (l.hasLowLow) order.push_back(l.lowLow);
    if (l.hasLow) order.push_back(l.low);
    if (l.hasHigh) order.push_back(l.high);
    if (l.hasHighHigh) order.push_back(l.highHigh);
    // Must come before the order test, which NaN would pass.
    for (double v : order) {
        if (!std::isfinite(v)) return "a limit is not a finite number";
    }
    for (size_t i = 1; i < order.size(); ++i) {
        if (order[i] < order[i - 1])
            return "limits out of order (low-low <= low < high <= high-high)";
    }
    // The loop lets neighbours be equal, but a low limit may not equal a high one: low-low 10 and
    // high-high 10 alone pass the loop and fail here.
    if ((l.hasLow || l.hasLowLow) && (l.hasHigh || l.hasHighHigh)) {
        const double lowest = l.hasHigh ? l.high : l.highHigh;
        const double highest = l.hasLow ? l.low : l.lowLow;
        if (highest >= lowest) return "limits out of order (low-low <= low < high <= high-high)";
    }
    return "";
}

}  // namespace sparkplug
}  // namespace vyx_platform
