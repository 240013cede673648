// One alarm and one event object as a control client gives them in
// "alarm.add" and "event.add", through to the records the mirrors write;
// the packed alarm record the mirror holds must write the plain record's
// text, before and after confirmation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "alarm/AlmItem.h"
#include "alarm/CPackedAlm.h"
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
    std::string packedJson;
    uint64_t id = 1;
    for (const auto& info : alarms.alarms()) {
        vyx_service::almItem item;
        vyx_service::fillAlmItem(info, id++, item);
        vyx_service::almItemToJson(item, json);
        vyx_service::CPackedAlm packed(item);
        packed.json(packedJson);
        if (packedJson != json) std::abort();
        uint64_t oldId = 0;
        uint64_t packedOldId = 0;
        const bool confirmed = vyx_service::cfmAlmItem(item, id, oldId);
        if (packed.confirm(id++, packedOldId) != confirmed || packedOldId != oldId) std::abort();
        vyx_service::almItemToJson(item, json);
        packed.json(packedJson);
        if (packedJson != json) std::abort();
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
