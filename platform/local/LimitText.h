// Texts of analog limit alarms and of their return events, as the platform
// words them, shared by the simulator and the Sparkplug host's limit checks:
//
//   limitAlarmText("1号站 1#电压 (kV)", 1, 11.62)  -> "1号站 1#电压 (kV) 越上限 当前值11.620"
//   limitReturnText("1号站 1#电压 (kV)", 11.2)     -> "1号站 1#电压 (kV) 越限恢复 当前值11.200"
//
// A point's label is its description, or its tag when that is empty.
#ifndef QORVANE_PLATFORM_LOCAL_LIMITTEXT_H
#define QORVANE_PLATFORM_LOCAL_LIMITTEXT_H

#include "platform/local/StandInOnly.h"

#include <cstdio>
#include <string>

namespace vyx_platform {
namespace local {

// Alarm status of each limit kind (the alarm's alm_status, alarm type 1).
constexpr int kLimitHigh = 1;
constexpr int kLimitLow = 2;
constexpr int kLimitHighHigh = 3;
constexpr int kLimitLowLow = 4;

// Text of a limit kind by its alarm status; "" for any other status.
inline const char* limitKindText(int status) {
    static const char* const kKinds[] = {"越上限", "越下限", "越上上限", "越下下限"};
    return status >= kLimitHigh && status <= kLimitLowLow ? kKinds[status - 1] : "";
}

// The value as the texts show it: three decimals.
inline std::string limitValueText(double value) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.3f", value);
    return buf;
}

// "<label> <kind> 当前值<value>"
inline std::string limitAlarmText(const std::string& label, int status, double value) {
    return label + " " + limitKindText(status) + " 当前值" + limitValueText(value);
}

// "<label> 越限恢复 当前值<value>"
inline std::string limitReturnText(const std::string& label, double value) {
    return label + " 越限恢复 当前值" + limitValueText(value);
}

}  // namespace local
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_LOCAL_LIMITTEXT_H
