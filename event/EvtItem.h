// The record of one mirrored event and how it is made.
//
// An evtItem is one event as the event mirror keeps it: the fields the
// platform delivers plus the mirror's own id, drawn in arrival order, so
// ascending ids are the arrival order. Records are plain values.
//
// Redis layout of a record: key "evt:in:<id>", value evtItemToJson (see
// message/EvtJsonMsg.h), one member "<id>" in each of the six indexes
// listed by evtIndexKeys().
#ifndef QORVANE_EVENT_EVTITEM_H
#define QORVANE_EVENT_EVTITEM_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/RedisLayout.h"
#include "message/EvtRecord.h"
#include "platform/idl/AlarmEvent.pb.h"

namespace vyx_service {

// Number of event indexes (there is no status index for events).
constexpr size_t kEvtIndexCount = 6;

// The index keys in the order every index is handled: priority, regionid,
// locationid, alarmtype, devtype, time. The first one doubles as the list of
// event ids present in Redis.
const std::vector<std::string>& evtIndexKeys();

// Fills `item` from the platform record with the given id. Optional fields
// that are absent give -1 (numbers) or "" (strings).
void fillEvtItem(const vyx_idlfile::SEvtInfoToEvtClt& info, uint64_t id, evtItem& item);

}  // namespace vyx_service

#endif  // QORVANE_EVENT_EVTITEM_H
