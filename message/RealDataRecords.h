// Records of the real-time relay: the points a web client asked for, and one
// value ready for Redis.
//
// A point is addressed on the web side (request strings and Redis keys) as
// A.B.N.C: the platform tag A.B.C with the table code N inserted, where
// N is 0 accuml, 1 analog, 2 digital, 3 mix.
#ifndef QORVANE_MESSAGE_REALDATARECORDS_H
#define QORVANE_MESSAGE_REALDATARECORDS_H

#include <cstdint>
#include <string>
#include <vector>

namespace vyx_service {

// One requested point. All four fields are empty when the request entry was
// rejected by the parser.
struct subItem {
    std::string table;   // "accuml", "analog", "digital" or "mix"
    std::string tag;     // platform tag A.B.C
    std::string column;  // "value" for every parsed entry
    std::string desc;    // description from the point database; filled by the relay
};

// One parsed request: exactly one entry per element of the request array, in
// request order, rejected entries included.
struct subInfo {
    std::vector<subItem> items;
};

// One value as it is written to Redis (see CRealDataSubJson::tiloItemToJson).
struct tiloItem {
    std::string tagName;    // Redis key and web address A.B.N.C
    int32_t type = 0;       // table code N (0 to 3)
    int32_t precision = 3;  // always 3
    std::string value;      // the value as text
    int64_t timestamp = 0;  // ms since 1970-01-01 00:00 UTC when the record was made
    uint32_t worth = 0;     // web status bits
    std::string desc;       // point description from the subscription book
};

}  // namespace vyx_service

#endif  // QORVANE_MESSAGE_REALDATARECORDS_H
