// The record of one mirrored alarm and the operations that make and change
// it.
//
// An almItem is one live alarm as the alarm mirror keeps it: the fields the
// platform delivers plus the mirror's own id (one id per version of the
// alarm in Redis; a confirmation makes a new version) and the status code
// derived from the platform's logic state. Records are plain values: the
// mirror's map owns one per live alarm, update lists hold copies.
//
//   almItem item;
//   fillAlmItem(info, ++counter, item);     // from the platform record
//   uint64_t oldId = 0;
//   if (cfmAlmItem(item, ++counter, oldId)) ... // confirmed: remove oldId, write item
//
// Redis layout of a record: key "alm:in:<id>", value almItemToJson (see
// message/AlmJsonMsg.h), one member "<id>" in each of the seven indexes
// listed by almIndexKeys().
#ifndef QORVANE_ALARM_ALMITEM_H
#define QORVANE_ALARM_ALMITEM_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/idl/AlarmEvent.pb.h"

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

// One record to write: its Redis key and its JSON text. Also used by the
// event mirror for its own records.
struct almKV {
    std::string key;
    std::string value;
};

// Record key prefix of alarms: the key of id 12 is "alm:in:12".
inline const std::string ALM_RECORD_PREFIX = "alm:in:";

// Number of alarm indexes.
constexpr size_t kAlmIndexCount = 7;

// The index keys in the order every index is handled: priority, regionid,
// locationid, alarmtype, devtype, time, status. The first one doubles as the
// list of alarm ids present in Redis.
const std::vector<std::string>& almIndexKeys();

// Status code of a platform logic state: 0->0, 1->2, 2->1, 3->3, else -1.
int logicStateToStatus(int logicState);

// True for logic states whose alarms never become records (4, 20..23).
bool isHiddenLogicState(int logicState);

// Fills `item` from the platform record with the given id. Optional fields
// that are absent give -1 (numbers) or "" (strings).
void fillAlmItem(const vyx_idlfile::SAlmInfoToAlmClt& info, uint64_t id, almItem& item);

// Confirm transition: status 0 becomes 2 and 1 becomes 3; the record takes
// `newId` and its previous id is handed out in `oldId`; returns true. Any
// other status leaves the record and `oldId` untouched and returns false.
bool cfmAlmItem(almItem& item, uint64_t newId, uint64_t& oldId);

// Appends ("alm:in:<id>", json) to `list`.
void addAlmKV(std::vector<almKV>& list, uint64_t id, std::string json);

}  // namespace vyx_service

#endif  // QORVANE_ALARM_ALMITEM_H
