// Sparkplug B payloads as plain records: decoding what edge nodes send and
// encoding what the host (and the tests' edge nodes) send. No I/O.
//
//   spbPayload p;
//   std::string why;
//   if (decodeSpbPayload(data, size, p, why) != 0) { refuse and count; }
//   for (const spbMetric& m : p.metrics) ...
//
// Decoding keeps what a host needs of each metric: name, alias, time stamp,
// data type, the null flag and the scalar value. Values that are not
// scalars (data sets, templates, bytes, extensions) are kept as
// SPB_VALUE_OTHER and refused where a point value is needed.
#ifndef QORVANE_PLATFORM_SPARKPLUG_SPBPAYLOAD_H
#define QORVANE_PLATFORM_SPARKPLUG_SPBPAYLOAD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyx_platform {
namespace sparkplug {

// Metric data types (the schema's DataType).
enum ESpbDataType : uint32_t {
    SPB_UNKNOWN = 0,
    SPB_INT8 = 1,
    SPB_INT16 = 2,
    SPB_INT32 = 3,
    SPB_INT64 = 4,
    SPB_UINT8 = 5,
    SPB_UINT16 = 6,
    SPB_UINT32 = 7,
    SPB_UINT64 = 8,
    SPB_FLOAT = 9,
    SPB_DOUBLE = 10,
    SPB_BOOLEAN = 11,
    SPB_STRING = 12,
    SPB_DATETIME = 13,
    SPB_TEXT = 14,
};

// Which value field of the metric was set.
enum ESpbValueKind : int {
    SPB_VALUE_NONE = 0,  // no value field
    SPB_VALUE_INT,       // int_value (32 bits, in `u`)
    SPB_VALUE_LONG,      // long_value (64 bits, in `u`)
    SPB_VALUE_FLOAT,     // float_value (in `d`)
    SPB_VALUE_DOUBLE,    // double_value (in `d`)
    SPB_VALUE_BOOL,      // boolean_value (in `b`)
    SPB_VALUE_STRING,    // string_value (in `s`)
    SPB_VALUE_OTHER,     // bytes, data set, template or extension
};

struct spbMetric {
    bool hasName = false;
    std::string name;
    bool hasAlias = false;
    uint64_t alias = 0;
    bool hasTimestamp = false;
    uint64_t timestamp = 0;  // ms since 1970 UTC
    bool hasDatatype = false;
    uint32_t datatype = SPB_UNKNOWN;
    bool isNull = false;
    ESpbValueKind kind = SPB_VALUE_NONE;
    uint64_t u = 0;  // SPB_VALUE_INT, SPB_VALUE_LONG
    double d = 0.0;  // SPB_VALUE_FLOAT, SPB_VALUE_DOUBLE
    bool b = false;  // SPB_VALUE_BOOL
    std::string s;   // SPB_VALUE_STRING
};

struct spbPayload {
    bool hasTimestamp = false;
    uint64_t timestamp = 0;  // ms since 1970 UTC
    bool hasSeq = false;
    uint64_t seq = 0;
    std::vector<spbMetric> metrics;
};

// 0 and `out` filled when `data` is a valid payload; 1 with the reason
// otherwise (`out` is then cleared).
int decodeSpbPayload(const void* data, size_t size, spbPayload& out, std::string& reason);

// The payload's wire bytes. Each metric's value goes into the field its
// `kind` names.
std::string encodeSpbPayload(const spbPayload& payload);

// A metric with a value of the given type in the field the type uses:
// integers of up to 32 bits in int_value (signed ones as two's complement),
// 64-bit integers and DateTime in long_value, Float, Double, Boolean and
// the string types in their own fields.
spbMetric spbIntMetric(const std::string& name, uint32_t datatype, int64_t value);
spbMetric spbUIntMetric(const std::string& name, uint32_t datatype, uint64_t value);
spbMetric spbFloatMetric(const std::string& name, float value);
spbMetric spbDoubleMetric(const std::string& name, double value);
spbMetric spbBoolMetric(const std::string& name, bool value);

// The metric an NBIRTH and an NDEATH carry their birth/death sequence in.
extern const char* const kSpbBdSeqMetric;  // "bdSeq"
// The metric of the rebirth request (NCMD) and of an NBIRTH's rebirth flag.
extern const char* const kSpbRebirthMetric;  // "Node Control/Rebirth"

// Encoded NCMD that asks an edge node to publish its births again.
std::string encodeSpbRebirthRequest(uint64_t nowMs);

}  // namespace sparkplug
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_SPARKPLUG_SPBPAYLOAD_H
