/*
 * Turns a platform alarm into an almItem, moves it through confirmation and queues finished
 * records as Redis key/value pairs. fillAlmItem() leaves the common fields to fillSharedFields()
 * and derives the status with logicStateToStatus(); cfmAlmItem() later advances that status under
 * a new id. Filling does not filter hidden states, so the alarm thread asks isHiddenLogicState()
 * first.
 */
#include "alarm/AlmItem.h"

#include "common/WebSrvConst.h"
#include "message/RecordFields.h"

namespace vyx_service {

const std::vector<std::string>& almIndexKeys() {
    // CPackedAlm::indexScores() is matched to these keys by position, so both orders must change
    // together.
    static const std::vector<std::string> keys = {
        ALM_IN_PRIORITY, ALM_IN_REGIONID, ALM_IN_LOCATIONID, ALM_IN_ALARMTYPE,
        ALM_IN_DEVTYPE,  ALM_IN_TIME,     ALM_IN_STATUS};
    return keys;
}

int logicStateToStatus(int logicState) {
    switch (logicState) {
        case 0:
            return 0;
        case 1:
            return 2;  // states 1 and 2 swap places
        case 2:
            return 1;
        case 3:
            return 3;
        default:
            return -1;
    }
}

bool isHiddenLogicState(int logicState) {
    return logicState == 4 || (logicState >= 20 && logicState <= 23);
}

void fillAlmItem(const vyx_idlfile::SAlmInfoToAlmClt& info, uint64_t id, almItem& item) {
    fillSharedFields(info, id, item);
    item.status = logicStateToStatus(info.logic_state());
    item.if_ack_on_rtn = info.if_ack_on_rtn();
    item.del_act_on_ack = info.del_act_on_ack();
    item.if_never_alm_on_rtn = info.if_never_alm_on_rtn();
    item.if_water_alm = info.if_water_alm();
    // The handlers reuse one item for many alarms; without this the previous alarm's sound files
    // would stay in front.
    item.sound_file.clear();
    item.sound_file.reserve(static_cast<size_t>(info.sound_file_size()));
    for (int i = 0; i < info.sound_file_size(); ++i) {
        item.sound_file.push_back(info.sound_file(i));
    }
    item.graph_name = info.has_graph_name() ? info.graph_name() : std::string();
    item.uuid_base64 = info.uuid_base64();
}

bool cfmAlmItem(almItem& item, uint64_t newId, uint64_t& oldId) {
    if (item.status != 0 && item.status != 1) {
        return false;
    }
    oldId = item.id;
    item.id = newId;
    item.status = item.status == 0 ? 2 : 3;
    return true;
}

void addAlmKV(std::vector<almKV>& list, uint64_t id, std::string json) {
    almKV kv;
    // Room for 20 digits, the length of the largest uint64_t, 18446744073709551615.
    kv.key.reserve(ALM_RECORD_PREFIX.size() + 20);
    kv.key = ALM_RECORD_PREFIX;
    kv.key += std::to_string(id);
    kv.value = std::move(json);
    list.push_back(std::move(kv));
}

}  // namespace vyx_service
