// The platform writer's encoding of a data-change package, read off the
// bytes: the helpers behind realtime/PackageReader.h, inline because the
// relay reads every record of every package with them.
//
// A package is a sequence of records, each a one-byte key (list field 1 to
// 4, length-delimited), a length and the record's own fields: table and
// tag (length-delimited), the value (float, int32 varint or double,
// depending on the list) and the status word (varint), each behind a
// one-byte key. Anything else is declined and left to the generated
// parser (PackageReader.cpp checks these numbers against the schema).
#ifndef QORVANE_REALTIME_PACKAGEWIRE_H
#define QORVANE_REALTIME_PACKAGEWIRE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "realtime/PackageReader.h"

namespace vyx_service {
namespace wire {

// Wire types of the protobuf encoding.
constexpr uint8_t kVarint = 0;
constexpr uint8_t kFixed64 = 1;
constexpr uint8_t kLengthDelimited = 2;
constexpr uint8_t kFixed32 = 5;

constexpr uint8_t fieldKey(int field, uint8_t wireType) {
    return static_cast<uint8_t>((field << 3) | wireType);
}

// Field numbers of a record (the four record types share them).
constexpr int kTableField = 1;
constexpr int kTagField = 2;
constexpr int kValueField = 3;
constexpr int kStatusField = 4;

constexpr uint8_t kTableKey = fieldKey(kTableField, kLengthDelimited);
constexpr uint8_t kTagKey = fieldKey(kTagField, kLengthDelimited);
constexpr uint8_t kIntValueKey = fieldKey(kValueField, kVarint);
constexpr uint8_t kDoubleValueKey = fieldKey(kValueField, kFixed64);
constexpr uint8_t kFloatValueKey = fieldKey(kValueField, kFixed32);
constexpr uint8_t kStatusKey = fieldKey(kStatusField, kVarint);

constexpr int kMaxVarintBytes = 10;
constexpr int kMaxLengthBytes = 5;  // longer length encodings are left to the parser

// Reads a varint of at most `maxBytes` bytes and advances `p` past it;
// false when it runs past `end`, is longer or holds more than 64 bits.
inline bool readVarint(const char*& p, const char* end, uint64_t& value,
                       int maxBytes = kMaxVarintBytes) {
    uint64_t result = 0;
    for (int i = 0; i < maxBytes; ++i) {
        if (p == end) return false;
        const auto byte = static_cast<uint8_t>(*p++);
        if (i == kMaxVarintBytes - 1 && byte > 1) return false;
        result |= static_cast<uint64_t>(byte & 0x7Fu) << (7 * i);
        if (byte < 0x80) {
            value = result;
            return true;
        }
    }
    return false;
}

// Reads a length and checks that that many bytes follow.
inline bool readLength(const char*& p, const char* end, size_t& length) {
    uint64_t value = 0;
    if (!readVarint(p, end, value, kMaxLengthBytes)) return false;
    if (value > static_cast<uint64_t>(end - p)) return false;
    length = static_cast<size_t>(value);
    return true;
}

template <typename T>
inline bool readFixed(const char*& p, const char* end, T& value) {
    if (static_cast<size_t>(end - p) < sizeof(T)) return false;
    std::memcpy(&value, p, sizeof(T));
    p += sizeof(T);
    return true;
}

// The key of a package's list field (its number is the list's index + 1).
inline bool listOfKey(uint8_t key, int& list) {
    const unsigned field = key >> 3u;
    if ((key & 7u) != kLengthDelimited || field < 1 || field > kPackageLists) return false;
    list = static_cast<int>(field) - 1;
    return true;
}

// A record laid out as the platform writer lays it out: table, tag, value
// and status, each once, in that order, table and tag shorter than 128
// bytes. Read straight through, with no decision per field; false for any
// other layout (`r` is then partly written), which readRecord reads field
// by field.
inline bool readRecordInOrder(const char* p, const char* end, uint8_t valueKey, packageRecord& r) {
    // Table and tag: key, one-byte length, text; then the value's key.
    for (int field = 0; field < 2; ++field) {
        if (end - p < 3 || static_cast<uint8_t>(p[0]) != (field == 0 ? kTableKey : kTagKey)) {
            return false;
        }
        const auto length = static_cast<uint8_t>(p[1]);
        if (length >= 0x80 || static_cast<size_t>(end - p - 2) < length) return false;
        (field == 0 ? r.table : r.tag) = std::string_view(p + 2, length);
        p += 2 + length;
    }
    if (p == end || static_cast<uint8_t>(*p++) != valueKey) return false;
    uint64_t varint = 0;
    if (valueKey == kFloatValueKey) {
        float f = 0;
        if (!readFixed(p, end, f)) return false;
        r.value = static_cast<double>(f);
    } else if (valueKey == kDoubleValueKey) {
        if (!readFixed(p, end, r.value)) return false;
    } else {
        if (!readVarint(p, end, varint)) return false;
        r.value = static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(varint)));
    }
    if (p == end || static_cast<uint8_t>(*p++) != kStatusKey) return false;
    if (!readVarint(p, end, varint)) return false;
    r.status = static_cast<uint32_t>(varint);
    return p == end;
}

// The fields of one record of list `list`, from the bytes [p, end); a field
// repeated in it takes its last value, as the parser does.
inline bool readRecord(const char* p, const char* end, int list, packageRecord& r) {
    const uint8_t valueKey = list == kAnalogList        ? kFloatValueKey
                             : list == kAccumulatorList ? kDoubleValueKey
                                                        : kIntValueKey;
    if (readRecordInOrder(p, end, valueKey, r)) return true;
    r = packageRecord{{}, {}, 0.0, 0};
    while (p != end) {
        const auto key = static_cast<uint8_t>(*p++);
        uint64_t varint = 0;
        if (key == kTableKey || key == kTagKey) {
            size_t length = 0;
            if (!readLength(p, end, length)) return false;
            (key == kTableKey ? r.table : r.tag) = std::string_view(p, length);
            p += length;
        } else if (key == kStatusKey) {
            if (!readVarint(p, end, varint)) return false;
            r.status = static_cast<uint32_t>(varint);
        } else if (key != valueKey) {
            return false;  // another field or wire type: the parser's
        } else if (key == kIntValueKey) {
            if (!readVarint(p, end, varint)) return false;
            r.value = static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(varint)));
        } else if (key == kFloatValueKey) {
            float f = 0;
            if (!readFixed(p, end, f)) return false;
            r.value = static_cast<double>(f);
        } else {
            double d = 0;
            if (!readFixed(p, end, d)) return false;
            r.value = d;
        }
    }
    return true;
}

// Reads the record that starts at `p` (its key, checked by the scan, then
// its length) and advances `p` past it.
inline bool readNextRecord(const char*& p, const char* end, int list, packageRecord& r) {
    ++p;  // the key
    size_t length = 0;
    if (!readLength(p, end, length)) return false;
    const char* const body = p;
    p += length;
    return readRecord(body, p, list, r);
}

}  // namespace wire
}  // namespace vyx_service

#endif  // QORVANE_REALTIME_PACKAGEWIRE_H
