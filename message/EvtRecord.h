// evtItem: one mirrored event as a plain record, the input of the event
// JSON builder (EvtJsonMsg.h). How records are made from the platform's
// events is the event mirror's business (event/EvtItem.h).
#ifndef QORVANE_MESSAGE_EVTRECORD_H
#define QORVANE_MESSAGE_EVTRECORD_H

#include <cstdint>
#include <string>

namespace vyx_service {

struct evtItem {
    uint64_t id = UINT64_MAX;  // mirror id, drawn from the counter
    int32_t alm_type = -1;     // alarm type, as delivered
    int32_t alm_status = -1;   // alarm status, as delivered
    int64_t time_stamp = -1;   // time stamp, as delivered
    int32_t domain_id = -1;    // domain, as delivered
    int32_t location_id = -1;  // location, as delivered
    int32_t app_id = -1;       // application, as delivered
    std::string content;       // event text, bytes as delivered
    int32_t priority = -1;     // priority, as delivered
    int32_t dev_type = -1;     // device type; -1 when the event has none
    int32_t region_id = -1;    // region; -1 when the event has none
    std::string key_id_tag;    // key tag; empty when the event has none
};

}  // namespace vyx_service

#endif  // QORVANE_MESSAGE_EVTRECORD_H
