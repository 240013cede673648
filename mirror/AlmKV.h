// almKV: one record a mirror writes, its Redis key and its JSON text. Both
// mirrors (alarms and events) collect their writes as lists of these, in the
// order they are written.
#ifndef QORVANE_MIRROR_ALMKV_H
#define QORVANE_MIRROR_ALMKV_H

#include <string>

namespace vyx_service {

struct almKV {
    std::string key;    // record key, e.g. "alm:in:12"
    std::string value;  // the record's JSON text
};

}  // namespace vyx_service

#endif  // QORVANE_MIRROR_ALMKV_H
