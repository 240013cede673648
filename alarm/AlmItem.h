// The record of one mirrored alarm and the operations that make and change
// it.
//
// An almItem is one live alarm as the alarm mirror sees it: the fields the
// platform delivers plus the mirror's own id (one id per version of the
// alarm in Redis; a confirmation makes a new version) and the status code
// derived from the platform's logic state. Records are plain values; the
// mirror fills one from each alarm it receives and holds it packed
// (alarm/CPackedAlm.h), which writes the same JSON text.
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

#include "common/RedisLayout.h"
#include "message/AlmRecord.h"
#include "mirror/AlmKV.h"
#include "platform/idl/AlarmEvent.pb.h"

namespace vyx_service {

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
