#include "event/EvtItem.h"

#include "common/WebSrvConst.h"

namespace vyx_service {

const std::vector<std::string>& evtIndexKeys() {
    static const std::vector<std::string> keys = {EVT_IN_PRIORITY,   EVT_IN_REGIONID,
                                                  EVT_IN_LOCATIONID, EVT_IN_ALARMTYPE,
                                                  EVT_IN_DEVTYPE,    EVT_IN_TIME};
    return keys;
}

void fillEvtItem(const vyx_idlfile::SEvtInfoToEvtClt& info, uint64_t id, evtItem& item) {
    item.id = id;
    item.alm_type = info.alm_type();
    item.alm_status = info.alm_status();
    item.time_stamp = info.time_stamp();
    item.domain_id = info.domain_id();
    item.location_id = info.location_id();
    item.app_id = info.app_id();
    item.content = info.content();
    item.priority = info.priority();
    item.dev_type = info.has_dev_type() ? info.dev_type() : -1;
    item.region_id = info.has_region_id() ? info.region_id() : -1;
    item.key_id_tag = info.has_key_id_tag() ? info.key_id_tag() : std::string();
}

}  // namespace vyx_service
