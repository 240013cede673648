// almItem: one mirrored alarm as a plain record, the input of the alarm
// JSON builder (AlmJsonMsg.h). How records are made from the platform's
// alarms and changed on confirmation is the alarm mirror's business
// (alarm/AlmItem.h).
#ifndef QORVANE_MESSAGE_ALMRECORD_H
#define QORVANE_MESSAGE_ALMRECORD_H

#include <cstdint>
#include <string>
#include <vector>

namespace vyx_service {

struct almItem {
    uint64_t id = UINT64_MAX;             // mirror id of this version; drawn from the counter
    int32_t alm_type = -1;                // alarm type, as delivered
    int32_t alm_status = -1;              // alarm status, as delivered
    int32_t status = -1;                  // mirror status from the logic state (logicStateToStatus)
    int64_t time_stamp = -1;              // time stamp, as delivered
    int32_t domain_id = -1;               // domain, as delivered
    int32_t location_id = -1;             // location, as delivered
    int32_t app_id = -1;                  // application, as delivered
    std::string content;                  // alarm text, bytes as delivered
    int32_t priority = -1;                // priority, as delivered
    int32_t if_ack_on_rtn = -1;           // flag, as delivered
    int32_t del_act_on_ack = -1;          // flag, as delivered
    int32_t if_never_alm_on_rtn = -1;     // flag, as delivered
    int32_t if_water_alm = -1;            // flag, as delivered
    std::vector<std::string> sound_file;  // sound files in delivery order
    int32_t dev_type = -1;                // device type; -1 when the alarm has none
    int32_t region_id = -1;               // region; -1 when the alarm has none
    std::string key_id_tag;               // key tag; empty when the alarm has none
    std::string graph_name;               // graph name; empty when the alarm has none
    std::string uuid_base64;              // platform identity of the alarm; never changes
};

}  // namespace vyx_service

#endif  // QORVANE_MESSAGE_ALMRECORD_H
