// JSON text of one mirrored alarm, as the web HMI reads it under
// "alm:in:<id>". Compact, members in this order:
//
//   {"content":"Pump 3 overload","soundFile":["alarm1.wav"],"keyIdTag":"pump3.ol",
//    "graphName":"station1","sourceTag":"",
//    "other":[id,alm_type,alm_status,status,time_stamp,domain_id,location_id,app_id,
//             priority,if_ack_on_rtn,del_act_on_ack,if_never_alm_on_rtn,if_water_alm,
//             dev_type,region_id]}
//
// Strings get standard JSON escaping (quote, backslash, control characters);
// every other byte passes through unchanged. "sourceTag" is always empty.
#ifndef QORVANE_MESSAGE_ALMJSONMSG_H
#define QORVANE_MESSAGE_ALMJSONMSG_H

#include <string>

#include "message/AlmRecord.h"

namespace vyx_service {

// Replaces `out` with the record's JSON text; true on success. On a
// serialisation failure `out` is left empty and the result is false.
bool almItemToJson(const almItem& item, std::string& out);

}  // namespace vyx_service

#endif  // QORVANE_MESSAGE_ALMJSONMSG_H
