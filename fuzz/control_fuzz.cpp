// One request line of the control socket, with the alarm and event services
// registered (their requests are parsed and applied).
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/local/AlarmService.h"
#include "platform/local/EventService.h"
#include "platform/local/LocalPlatform.h"

using vyx_platform::local::CLocalAlarmService;
using vyx_platform::local::CLocalEventService;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CLocalAlarmService& alarms = CLocalAlarmService::instance();
    static CLocalEventService& events = CLocalEventService::instance();
    const std::string line(reinterpret_cast<const char*>(data), size);
    vyx_platform::local::handleControlLine(line);
    // Every input starts from empty lists.
    alarms.clear();
    events.clear();
    return 0;
}
