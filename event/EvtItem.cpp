/*
 * Supplies the ordered list of event index keys, built once on first use, and fills an event
 * record entirely through the field filler shared with other records.
 */
#include "event/EvtItem.h"

#include "common/WebSrvConst.h"
#include "message/RecordFields.h"

namespace vyx_service {

const std::vector<std::string>& evtIndexKeys() {
    static const std::vector<std::string> keys = {EVT_IN_PRIORITY,   EVT_IN_REGIONID,
                                                  EVT_IN_LOCATIONID, EVT_IN_ALARMTYPE,
                                                  EVT_IN_DEVTYPE,    EVT_IN_TIME};
    return keys;
}

void fillEvtItem(const vyx_idlfile::SEvtInfoToEvtClt& info, uint64_t id, evtItem& item) {
    fillSharedFields(info, id, item);
}

}  // namespace vyx_service
