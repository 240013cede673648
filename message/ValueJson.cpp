/*
 * Builds the value JSON by appending text to the caller's string. makeValueJsonParts renders what
 * is fixed for a point into a head and a tail, and appendValueJson puts the changing value, time
 * stamp and worth between them, so the fixed strings are escaped once and not for every value. The
 * number helpers format into stack buffers and append the result.
 */
#include "message/ValueJson.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vyx_service {
namespace {

// What a byte becomes inside a JSON string: 0 as it is, 'u' as \u00XX,
// else the letter after the backslash.
struct escapeTable {
    char code[256] = {};
    constexpr escapeTable() {
        // Marks the whole control range first; the assignments below then overwrite the five that
        // have a short escape.
        for (int c = 0; c < 0x20; ++c)
            code[c] = 'u';
        code[static_cast<unsigned char>('\b')] = 'b';
        code[static_cast<unsigned char>('\f')] = 'f';
        code[static_cast<unsigned char>('\n')] = 'n';
        code[static_cast<unsigned char>('\r')] = 'r';
        code[static_cast<unsigned char>('\t')] = 't';
        code[static_cast<unsigned char>('"')] = '"';
        code[static_cast<unsigned char>('\\')] = '\\';
    }
};
constexpr escapeTable kEscape;

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
    out.push_back('"');
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < s.size(); ++i) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise give a
        // negative index.
        const char e = kEscape.code[static_cast<unsigned char>(s[i])];
        if (e == 0) continue;
        // Plain bytes are copied in runs. For a, newline, b this appends "a" at i = 1, moves run
        // to 2, writes \n, and the append after the loop adds "b".
        out.append(s.data() + run, i - run);
        run = i + 1;
        out.push_back('\\');
        out.push_back(e);
        if (e == 'u') {
            static const char kHex[] = "0123456789ABCDEF";
            const unsigned char c = static_cast<unsigned char>(s[i]);
            out.append("00", 2);
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void appendJsonInt(std::string& out, int64_t value) {
    // The longest int64_t text has 20 characters including the sign, so the conversion cannot run
    // out of room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof(buf), value);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
}

size_t formatFixed6(char* buf, double value) {
    std::string_view special;
    if (std::isnan(value)) {
        special = "nan";
    } else if (std::isinf(value)) {
        special = value < 0 ? "-inf" : "inf";
    }
    if (!special.empty()) {
        std::memcpy(buf, special.data(), special.size());
        return special.size();
    }
    // Writes no terminating null, so callers must use the returned length: 21.5 gives "21.500000"
    // and 9.
    const auto r = std::to_chars(buf, buf + kFixed6MaxChars, value, std::chars_format::fixed, 6);
    return static_cast<size_t>(r.ptr - buf);
}

void appendFixed6(std::string& out, double value) {
    char buf[kFixed6MaxChars];
    out.append(buf, formatFixed6(buf, value));
}

void makeValueJsonParts(std::string_view tagName, int32_t type, int32_t precision,
                        std::string_view desc, valueJsonParts& parts) {
    // One allocation each: the texts below plus the escaped strings
    // (escapes make them longer only rarely).
    parts.head.reserve(64 + tagName.size());
    parts.tail.reserve(12 + desc.size());
    // assign, here and for the tail, lets a used parts object be filled again without keeping its
    // old text.
    parts.head.assign("{\"tagName\":");
    appendJsonString(parts.head, tagName);
    parts.head.append(",\"type\":");
    appendJsonInt(parts.head, type);
    parts.head.append(",\"precision\":");
    appendJsonInt(parts.head, precision);
    parts.head.append(",\"value\":");
    parts.tail.assign(",\"desc\":");
    appendJsonString(parts.tail, desc);
    parts.tail.push_back('}');
}

void appendValueJson(std::string& out, const valueJsonParts& parts, std::string_view value,
                     int64_t timestamp, uint32_t worth) {
    appendValueJson(out, parts.head, parts.tail, value, timestamp, worth);
}

void appendValueJson(std::string& out, std::string_view head, std::string_view tail,
                     std::string_view value, int64_t timestamp, uint32_t worth) {
    out.append(head);
    appendJsonString(out, value);
    out.append(kJsonTimestampLabel);
    appendJsonInt(out, timestamp);
    out.append(kJsonWorthLabel);
    appendJsonInt(out, worth);
    out.append(tail);
}

}  // namespace vyx_service
