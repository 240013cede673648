// Metric values as point values: which point table a metric type belongs
// to, and the lossless conversion of a metric's value into the value a
// point of a table holds. No I/O.
//
//   double v = 0;
//   std::string why;
//   if (spbPointValue(metric, metric.datatype, 1 /*analog*/, v, why) != 0) { refuse: why }
//
// Point tables by code as the point database numbers them: 0 accumulator
// (double), 1 analog (float), 2 digital and 3 mix (signed 32-bit).
#ifndef QORVANE_PLATFORM_SPARKPLUG_SPBVALUE_H
#define QORVANE_PLATFORM_SPARKPLUG_SPBVALUE_H

#include <cstdint>
#include <string>

#include "platform/sparkplug/SpbPayload.h"

namespace vyx_platform {
namespace sparkplug {

// The table the by-name rule puts a metric of `datatype` in: Float and
// Double analog (1), Boolean digital (2), integers of up to 32 bits mix (3),
// Int64 and UInt64 counters accumulator (0); -1 for every other type.
int spbDefaultTable(uint32_t datatype);

// The metric's value as a point value of table `code`, given the metric's
// data type (from the metric or, for data messages that omit it, from the
// birth). 0 and `value` set when the value converts without loss; 1 with
// the reason otherwise: a type no point holds (strings, data sets, ...), a
// value field that does not match the type, or a value the table's type
// cannot hold exactly (an integer beyond 2^24 for analog or 2^53 for an
// accumulator, a fraction or out-of-range number for digital and mix, a
// non-finite or too large number). A Double into an analog point is
// rounded to float precision (analog points are float), never beyond its
// range. A null metric is refused too: the caller marks its point instead.
int spbPointValue(const spbMetric& metric, uint32_t datatype, int code, double& value,
                  std::string& reason);

}  // namespace sparkplug
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_SPARKPLUG_SPBVALUE_H
