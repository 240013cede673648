/*
 * Translates between the generated protobuf messages and the plain spbPayload and spbMetric
 * records, in both directions. Decoding copies a field together with its presence flag, and
 * encoding writes an optional field when its flag is set, so a name or alias without its flag is
 * lost on the wire. A metric's value travels separately: its kind selects the field to write. The
 * metric builders set flag, data type, kind and value to match each other, and the rebirth request
 * is made with one of them and goes through the same encoder. No state is kept between calls.
 */
#include "platform/sparkplug/SpbPayload.h"

#include <climits>

#include "sparkplug/sparkplug_b.pb.h"

namespace vyx_platform {
namespace sparkplug {

const char* const kSpbBdSeqMetric = "bdSeq";
const char* const kSpbRebirthMetric = "Node Control/Rebirth";

namespace {

// An absent field reads as its protobuf default, so callers must test the has flag to tell, say,
// alias 0 from no alias.
void copyMetric(const qv_spb::Payload_Metric& in, spbMetric& m) {
    m.hasName = in.has_name();
    m.name = in.name();
    m.hasAlias = in.has_alias();
    m.alias = in.alias();
    m.hasTimestamp = in.has_timestamp();
    m.timestamp = in.timestamp();
    m.hasDatatype = in.has_datatype();
    m.datatype = in.datatype();
    m.isNull = in.is_null();
    switch (in.value_case()) {
        case qv_spb::Payload_Metric::kIntValue:
            m.kind = SPB_VALUE_INT;
            m.u = in.int_value();
            break;
        case qv_spb::Payload_Metric::kLongValue:
            m.kind = SPB_VALUE_LONG;
            m.u = in.long_value();
            break;
        case qv_spb::Payload_Metric::kFloatValue:
            m.kind = SPB_VALUE_FLOAT;
            m.d = in.float_value();
            break;
        case qv_spb::Payload_Metric::kDoubleValue:
            m.kind = SPB_VALUE_DOUBLE;
            m.d = in.double_value();
            break;
        case qv_spb::Payload_Metric::kBooleanValue:
            m.kind = SPB_VALUE_BOOL;
            m.b = in.boolean_value();
            break;
        case qv_spb::Payload_Metric::kStringValue:
            m.kind = SPB_VALUE_STRING;
            m.s = in.string_value();
            break;
        case qv_spb::Payload_Metric::VALUE_NOT_SET:
            m.kind = SPB_VALUE_NONE;
            break;
        // The kind is all that is recorded here; the content of such a value is not copied, and
        // `s` stays empty.
        default:
            m.kind = SPB_VALUE_OTHER;
            break;
    }
}

}  // namespace

int decodeSpbPayload(const void* data, size_t size, spbPayload& out, std::string& reason) {
    // Cleared before the first check, so that neither failure leaves metrics of an earlier decode
    // behind. `reason` is not touched on success.
    out = spbPayload();
    // ParseFromArray takes its size as an int; without this check the cast below could turn a huge
    // size negative or cut it short.
    if (size > static_cast<size_t>(INT_MAX)) {
        reason = "payload too large";
        return 1;
    }
    qv_spb::Payload p;
    if (!p.ParseFromArray(data, static_cast<int>(size))) {
        reason = "not a Sparkplug B payload";
        return 1;
    }
    out.hasTimestamp = p.has_timestamp();
    out.timestamp = p.timestamp();
    out.hasSeq = p.has_seq();
    out.seq = p.seq();
    // Sized once up front, so each metric is filled in place and keeps its index from the message.
    out.metrics.resize(static_cast<size_t>(p.metrics_size()));
    for (int i = 0; i < p.metrics_size(); ++i)
        copyMetric(p.metrics(i), out.metrics[static_cast<size_t>(i)]);
    return 0;
}

std::string encodeSpbPayload(const spbPayload& payload) {
    qv_spb::Payload p;
    if (payload.hasTimestamp) p.set_timestamp(payload.timestamp);
    if (payload.hasSeq) p.set_seq(payload.seq);
    for (const spbMetric& m : payload.metrics) {
        qv_spb::Payload_Metric* out = p.add_metrics();
        if (m.hasName) out->set_name(m.name);
        if (m.hasAlias) out->set_alias(m.alias);
        if (m.hasTimestamp) out->set_timestamp(m.timestamp);
        if (m.hasDatatype) out->set_datatype(m.datatype);
        // The null flag does not suppress the value: a record with isNull set and a kind other
        // than SPB_VALUE_NONE sends both.
        if (m.isNull) out->set_is_null(true);
        switch (m.kind) {
            case SPB_VALUE_INT:
                out->set_int_value(static_cast<uint32_t>(m.u));
                break;
            case SPB_VALUE_LONG:
                out->set_long_value(m.u);
                break;
            case SPB_VALUE_FLOAT:
                // The narrowing loses nothing for a value that began as a float, because a double
                // holds every float exactly.
                out->set_float_value(static_cast<float>(m.d));
                break;
            case SPB_VALUE_DOUBLE:
                out->set_double_value(m.d);
                break;
            case SPB_VALUE_BOOL:
                out->set_boolean_value(m.b);
                break;
            case SPB_VALUE_STRING:
                out->set_string_value(m.s);
                break;
            case SPB_VALUE_OTHER:
                out->set_bytes_value(m.s);
                break;
            case SPB_VALUE_NONE:
                break;
        }
    }
    return p.SerializeAsString();
}

namespace {
// An empty name leaves hasName false, so the encoder writes no name and the caller has to set an
// alias to identify the metric.
spbMetric namedMetric(const std::string& name, uint32_t datatype) {
    spbMetric m;
    m.hasName = !name.empty();
    m.name = name;
    m.hasDatatype = true;
    m.datatype = datatype;
    return m;
}
}  // namespace

spbMetric spbIntMetric(const std::string& name, uint32_t datatype, int64_t value) {
    spbMetric m = namedMetric(name, datatype);
    const bool wide = datatype == SPB_INT64 || datatype == SPB_UINT64 || datatype == SPB_DATETIME;
    m.kind = wide ? SPB_VALUE_LONG : SPB_VALUE_INT;
    // The step through 32 bits keeps the sign extension out of the upper half of `u`: -1 as
    // SPB_INT32 gives 4294967295, while as SPB_INT64 it gives 18446744073709551615. The range is
    // not checked, so a value too big for 32 bits loses its upper bits.
    m.u = wide ? static_cast<uint64_t>(value)
               : static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(value)));
    return m;
}

spbMetric spbUIntMetric(const std::string& name, uint32_t datatype, uint64_t value) {
    spbMetric m = namedMetric(name, datatype);
    const bool wide = datatype == SPB_INT64 || datatype == SPB_UINT64 || datatype == SPB_DATETIME;
    m.kind = wide ? SPB_VALUE_LONG : SPB_VALUE_INT;
    // A narrow type keeps the low 32 bits: 4294967303 becomes 7.
    m.u = wide ? value : (value & 0xffffffffULL);
    return m;
}

spbMetric spbFloatMetric(const std::string& name, float value) {
    spbMetric m = namedMetric(name, SPB_FLOAT);
    m.kind = SPB_VALUE_FLOAT;
    m.d = value;
    return m;
}

spbMetric spbDoubleMetric(const std::string& name, double value) {
    spbMetric m = namedMetric(name, SPB_DOUBLE);
    m.kind = SPB_VALUE_DOUBLE;
    m.d = value;
    return m;
}

spbMetric spbBoolMetric(const std::string& name, bool value) {
    spbMetric m = namedMetric(name, SPB_BOOLEAN);
    m.kind = SPB_VALUE_BOOL;
    m.b = value;
    return m;
}

// Payload and metric carry the same time stamp. hasSeq stays false, so the command goes out
// without a seq.
std::string encodeSpbRebirthRequest(uint64_t nowMs) {
    spbPayload p;
    p.hasTimestamp = true;
    p.timestamp = nowMs;
    spbMetric m = spbBoolMetric(kSpbRebirthMetric, true);
    m.hasTimestamp = true;
    m.timestamp = nowMs;
    p.metrics.push_back(m);
    return encodeSpbPayload(p);
}

}  // namespace sparkplug
}  // namespace vyx_platform
