// The fields an alarm record and an event record share, copied from the
// platform's alarm or event message: both messages and both records name
// them alike. Optional platform fields that are absent become -1 (numbers)
// or "" (texts).
#ifndef QORVANE_MESSAGE_RECORDFIELDS_H
#define QORVANE_MESSAGE_RECORDFIELDS_H

#include <cstdint>
#include <string>

namespace vyx_service {

template <typename Info, typename Item>
void fillSharedFields(const Info& info, uint64_t id, Item& item) {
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

#endif  // QORVANE_MESSAGE_RECORDFIELDS_H
