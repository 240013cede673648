/*
 * Converts a metric in two steps: readNumber checks the value field against the data type and
 * yields an exact integer or a floating value, then spbPointValue tests that number against what
 * the point table can hold. Integers stay 64-bit until their limit is checked, so turning them
 * into a double loses nothing. spbDefaultTable is independent of this path: the caller chooses the
 * table code.
 */
#include "platform/sparkplug/SpbValue.h"

#include <cfloat>
#include <climits>
#include <cmath>

namespace vyx_platform {
namespace sparkplug {
namespace {

constexpr int kAccuml = 0;
constexpr int kAnalog = 1;
constexpr int kDigital = 2;
constexpr int kMix = 3;

// A number read from the metric: exact integer (signed or unsigned) or a
// floating value.
struct number {
    // Sign and magnitude are kept apart so that the full ranges of Int64 and UInt64 fit one form.
    bool integral = false;
    bool negative = false;   // integral only
    uint64_t magnitude = 0;  // integral only: |value|
    double real = 0.0;       // floating only
};

// Expects a freshly built `n`: the unsigned, Boolean and floating cases set only the members they
// need and rely on the defaults for the others.
int readNumber(const spbMetric& m, uint32_t datatype, number& n, std::string& reason) {
    auto wrongField = [&]() {
        reason = "value field does not match data type " + std::to_string(datatype);
        return 1;
    };
    switch (datatype) {
        case SPB_INT8:
        case SPB_INT16:
        case SPB_INT32: {
            if (m.kind != SPB_VALUE_INT) return wrongField();
            // The low 32 bits are read as two's complement: an Int8 of -5 sent as 0xFFFFFFFB
            // becomes -5 here.
            const uint32_t bits = static_cast<uint32_t>(m.u);
            int64_t v = static_cast<int32_t>(bits);
            const int width = datatype == SPB_INT8 ? 8 : datatype == SPB_INT16 ? 16 : 32;
            const int64_t lo = -(int64_t{1} << (width - 1));
            const int64_t hi = (int64_t{1} << (width - 1)) - 1;
            if (v < lo || v > hi) {
                // Some edge nodes zero-extend instead of sign-extending.
                if (width < 32 && bits < (uint32_t{1} << width)) {
                    // An Int8 of -5 sent as 0xFB reads as 251, above 127 but below 256, so 251 -
                    // 256 gives -5. An Int8 of 300 does not fit 8 bits and is refused.
                    v = bits >= (uint32_t{1} << (width - 1))
                            ? static_cast<int64_t>(bits) - (int64_t{1} << width)
                            : static_cast<int64_t>(bits);
                } else {
                    reason = "value outside its data type's range";
                    return 1;
                }
            }
            n.integral = true;
            n.negative = v < 0;
            // Negating in 64 bits keeps the lowest Int32 valid: -2147483648 gives 2147483648.
            n.magnitude = v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
            return 0;
        }
        case SPB_UINT8:
        case SPB_UINT16:
        case SPB_UINT32: {
            // Either integer field is accepted; the limit below catches a value too wide for its
            // type.
            if (m.kind != SPB_VALUE_INT && m.kind != SPB_VALUE_LONG) return wrongField();
            const uint64_t limit = datatype == SPB_UINT8    ? 0xffULL
                                   : datatype == SPB_UINT16 ? 0xffffULL
                                                            : 0xffffffffULL;
            if (m.u > limit) {
                reason = "value outside its data type's range";
                return 1;
            }
            n.integral = true;
            n.magnitude = m.u;
            return 0;
        }
        case SPB_INT64:
            if (m.kind != SPB_VALUE_LONG) return wrongField();
            n.integral = true;
            n.negative = static_cast<int64_t>(m.u) < 0;
            // Unsigned negation is defined even for the lowest Int64, giving 2^63, where negating
            // the signed value would overflow.
            n.magnitude = n.negative ? (~m.u + 1) : m.u;
            return 0;
        case SPB_UINT64:
        case SPB_DATETIME:
            if (m.kind != SPB_VALUE_LONG) return wrongField();
            n.integral = true;
            n.magnitude = m.u;
            return 0;
        case SPB_FLOAT:
            if (m.kind != SPB_VALUE_FLOAT) return wrongField();
            n.real = m.d;
            return 0;
        case SPB_DOUBLE:
            if (m.kind != SPB_VALUE_DOUBLE) return wrongField();
            n.real = m.d;
            return 0;
        case SPB_BOOLEAN:
            if (m.kind != SPB_VALUE_BOOL) return wrongField();
            n.integral = true;
            n.magnitude = m.b ? 1 : 0;
            return 0;
        default:
            reason = "data type " + std::to_string(datatype) + " has no point value";
            return 1;
    }
}

}  // namespace

int spbDefaultTable(uint32_t datatype) {
    switch (datatype) {
        case SPB_FLOAT:
        case SPB_DOUBLE:
            return kAnalog;
        case SPB_BOOLEAN:
            return kDigital;
        case SPB_INT8:
        case SPB_INT16:
        case SPB_INT32:
        case SPB_UINT8:
        case SPB_UINT16:
        case SPB_UINT32:
            return kMix;
        case SPB_INT64:
        case SPB_UINT64:
            return kAccuml;
        default:
            // DateTime ends here too, so it gets no default table, though spbPointValue converts
            // it when the caller names one.
            return -1;
    }
}

int spbPointValue(const spbMetric& metric, uint32_t datatype, int code, double& value,
                  std::string& reason) {
    if (code < kAccuml || code > kMix) {
        reason = "unknown point table";
        return 1;
    }
    // Tested before the value field is read, so that the reason names the null.
    if (metric.isNull) {
        reason = "null value";
        return 1;
    }
    number n;
    if (readNumber(metric, datatype, n, reason) != 0) return 1;
    if (n.integral) {
        // Exactly representable: 2^24 for float, 2^53 for double, int32 range.
        uint64_t limit = 0;
        if (code == kAnalog) {
            // A float has 24 significant bits: 16777217 would become 16777216. Larger integers
            // that happen to fit, such as 2^25, are refused as well.
            limit = uint64_t{1} << 24;
        } else if (code == kAccuml) {
            limit = uint64_t{1} << 53;
        } else {
            // The negative side reaches one further: -2147483648 passes, 2147483648 does not.
            limit = n.negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
        }
        if (n.magnitude > limit) {
            reason = "integer does not fit the point without loss";
            return 1;
        }
        const double mag = static_cast<double>(n.magnitude);
        value = n.negative ? -mag : mag;
        return 0;
    }
    // Must come before the range tests: NaN compares false with everything and would pass the
    // analog check.
    if (!std::isfinite(n.real)) {
        reason = "value is not a finite number";
        return 1;
    }
    if (code == kAnalog) {
        // Checked before the cast, since converting a double beyond float's range is undefined.
        if (std::fabs(n.real) > FLT_MAX) {
            reason = "value out of range of an analog point";
            return 1;
        }
        value = static_cast<double>(static_cast<float>(n.real));
        return 0;
    }
    if (code == kAccuml) {
        value = n.real;
        return 0;
    }
    // 3.0 passes, 3.5 fails the trunc test and 2147483648.0 the upper bound; both bounds are exact
    // as doubles.
    if (n.real != std::trunc(n.real) || n.real < INT_MIN || n.real > INT_MAX) {
        reason = "value is not a 32-bit integer";
        return 1;
    }
    value = n.real;
    return 0;
}

}  // namespace sparkplug
}  // namespace vyx_platform
