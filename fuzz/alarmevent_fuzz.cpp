// One alarm and one event object as a control client gives them in
// "alarm.add" and "event.add", through to the records the mirrors write.
#include <cstddef>
#include <cstdint>
#include <string>

#include "alarm/AlmItem.h"
#include "event/EvtItem.h"
#include "message/AlmJsonMsg.h"
#include "message/EvtJsonMsg.h"
#include "platform/local/AlarmService.h"
#include "platform/local/EventService.h"
#include "platform/local/LocalPlatform.h"

using vyx_platform::local::CLocalAlarmService;
using vyx_platform::local::CLocalEventService;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CLocalAlarmService& alarms = CLocalAlarmService::instance();
    static CLocalEventService& events = CLocalEventService::instance();
    const std::string object(reinterpret_cast<const char*>(data), size);
    vyx_platform::local::handleControlLine("{\"cmd\":\"alarm.add\",\"alarms\":[" + object + "]}");
    vyx_platform::local::handleControlLine("{\"cmd\":\"event.add\",\"events\":[" + object + "]}");
    std::string json;
    uint64_t id = 1;
    for (const auto& info : alarms.alarms()) {
        vyx_service::almItem item;
        vyx_service::fillAlmItem(info, id++, item);
        vyx_service::almItemToJson(item, json);
        uint64_t oldId = 0;
        vyx_service::cfmAlmItem(item, id++, oldId);
        vyx_service::almItemToJson(item, json);
    }
    for (const auto& info : events.events()) {
        vyx_service::evtItem item;
        vyx_service::fillEvtItem(info, id++, item);
        vyx_service::evtItemToJson(item, json);
    }
    alarms.clear();
    events.clear();
    return 0;
}
