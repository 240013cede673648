// The value JSON of one record, written by hand: the same bytes RapidJSON's
// compact Writer gives for
//   {"tagName":K,"type":T,"precision":P,"value":V,"timestamp":S,"worth":W,"desc":D}
// (strings as UTF-8 bytes as they are, only '"', '\\' and the control
// characters escaped: \b \f \n \r \t, the others as \u00XX), without a
// Writer's per-token state. The parts that depend only on the point (key,
// type, precision, description) can be made once per point:
//
//   valueJsonParts parts;
//   makeValueJsonParts("S01.AI.1.T101", 1, 3, "Room temperature", parts);
//   std::string json;
//   appendValueJson(json, parts, "21.500000", 1700000000123, 0);
//
// Stateless; any thread.
#ifndef QORVANE_MESSAGE_VALUEJSON_H
#define QORVANE_MESSAGE_VALUEJSON_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyx_service {

// The labels between the value and the time stamp and between the time
// stamp and the worth; an encoder that writes those parts itself takes
// them from here, so that the bytes are spelt in one place.
constexpr std::string_view kJsonTimestampLabel = ",\"timestamp\":";
constexpr std::string_view kJsonWorthLabel = ",\"worth\":";

// The point's fixed parts of its value JSON.
struct valueJsonParts {
    std::string head;  // {"tagName":"<key>","type":<T>,"precision":<P>,"value":
    std::string tail;  // ,"desc":"<desc>"}
};

// Appends `s` as a JSON string (quotes included).
void appendJsonString(std::string& out, std::string_view s);
// Appends the decimal text of a number.
void appendJsonInt(std::string& out, int64_t value);
// Appends the "%f" text of a value: six digits after the point, no
// exponent, correctly rounded as printf does; NaN reads "nan", the
// infinities "inf" and "-inf".
void appendFixed6(std::string& out, double value);
// The longest such text: DBL_MAX takes 309 digits, the point and 6 more.
constexpr size_t kFixed6MaxChars = 400;
// The same text written at `buf` (kFixed6MaxChars bytes); returns its length.
size_t formatFixed6(char* buf, double value);

void makeValueJsonParts(std::string_view tagName, int32_t type, int32_t precision,
                        std::string_view desc, valueJsonParts& parts);
// Appends one whole value JSON.
void appendValueJson(std::string& out, const valueJsonParts& parts, std::string_view value,
                     int64_t timestamp, uint32_t worth);
// The same from the parts' texts kept elsewhere.
void appendValueJson(std::string& out, std::string_view head, std::string_view tail,
                     std::string_view value, int64_t timestamp, uint32_t worth);

}  // namespace vyx_service

#endif  // QORVANE_MESSAGE_VALUEJSON_H
