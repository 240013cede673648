// JSON text of one mirrored event, as the web HMI reads it under
// "evt:in:<id>": one member "event" holding a 13-element array, compact:
//
//   {"event":[17,3,1,1650000000000,1,12,4,"Pump 3 started",2,-1,-1,"pump3.run",""]}
//
//   position  0 id, 1 alm_type, 2 alm_status, 3 time_stamp (its 64 bits read
//   as unsigned), 4 domain_id, 5 location_id, 6 app_id, 7 content,
//   8 priority, 9 dev_type, 10 region_id, 11 key_id_tag, 12 always "".
//
// Strings get standard JSON escaping (quote, backslash, control characters);
// every other byte passes through unchanged.
#ifndef QORVANE_MESSAGE_EVTJSONMSG_H
#define QORVANE_MESSAGE_EVTJSONMSG_H

#include <string>

#include "message/EvtRecord.h"

namespace vyx_service {

// Replaces `out` with the record's JSON text; true on success. On a
// serialisation failure `out` is left empty and the result is false.
bool evtItemToJson(const evtItem& item, std::string& out);

}  // namespace vyx_service

#endif  // QORVANE_MESSAGE_EVTJSONMSG_H
