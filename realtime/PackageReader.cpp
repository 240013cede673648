// readPackageWire and readPackageParsed: see PackageReader.h.
#include "realtime/PackageReader.h"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "platform/idl/RealTimeData.pb.h"

namespace vyx_service {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "fixed32 and fixed64 fields are copied as they lie in the bytes");

using vyx_idlfile::SAiRealTimeData;
using vyx_idlfile::SDiRealTimeData;
using vyx_idlfile::SMiRealTimeData;
using vyx_idlfile::SPiRealTimeData;
using vyx_idlfile::SRealTimeDataPkg;

// Wire types of the protobuf encoding.
constexpr uint8_t kVarint = 0;
constexpr uint8_t kFixed64 = 1;
constexpr uint8_t kLengthDelimited = 2;
constexpr uint8_t kFixed32 = 5;

constexpr uint8_t fieldKey(int field, uint8_t wireType) {
    return static_cast<uint8_t>((field << 3) | wireType);
}

// The one-byte keys (field number << 3 | wire type) the reader takes, from
// the generated code's field numbers. The four record types share their
// numbering; the checks below stop the build when the packages' schema
// numbers or types a field otherwise, instead of letting the reader
// mislabel records.
constexpr uint8_t kTableKey = fieldKey(SAiRealTimeData::kStrtablenameFieldNumber, kLengthDelimited);
constexpr uint8_t kTagKey = fieldKey(SAiRealTimeData::kStrtagnameFieldNumber, kLengthDelimited);
constexpr uint8_t kIntValueKey = fieldKey(SDiRealTimeData::kNvalueFieldNumber, kVarint);
constexpr uint8_t kDoubleValueKey = fieldKey(SPiRealTimeData::kDvalueFieldNumber, kFixed64);
constexpr uint8_t kFloatValueKey = fieldKey(SAiRealTimeData::kFvalueFieldNumber, kFixed32);
constexpr uint8_t kStatusKey = fieldKey(SAiRealTimeData::kUstatusFieldNumber, kVarint);

// Field numbers are anonymous enums of each message: compared as ints.
constexpr int number(int field) {
    return field;
}
template <typename Record>
constexpr bool sharesNumbering() {
    return number(Record::kStrtablenameFieldNumber) ==
               number(SAiRealTimeData::kStrtablenameFieldNumber) &&
           number(Record::kStrtagnameFieldNumber) ==
               number(SAiRealTimeData::kStrtagnameFieldNumber) &&
           number(Record::kUstatusFieldNumber) == number(SAiRealTimeData::kUstatusFieldNumber);
}
static_assert(sharesNumbering<SDiRealTimeData>() && sharesNumbering<SMiRealTimeData>() &&
                  sharesNumbering<SPiRealTimeData>(),
              "every record type numbers table, tag and status alike");
static_assert(number(SMiRealTimeData::kNvalueFieldNumber) ==
                  number(SDiRealTimeData::kNvalueFieldNumber),
              "digital and mix values share their field");
static_assert(SAiRealTimeData::kFvalueFieldNumber < 16 &&
                  SPiRealTimeData::kDvalueFieldNumber < 16 &&
                  SDiRealTimeData::kNvalueFieldNumber < 16 &&
                  SAiRealTimeData::kUstatusFieldNumber < 16,
              "the reader takes one-byte keys only");
// The wire types above follow from the field types.
static_assert(std::is_same_v<decltype(std::declval<SAiRealTimeData>().fvalue()), float>);
static_assert(std::is_same_v<decltype(std::declval<SPiRealTimeData>().dvalue()), double>);
static_assert(std::is_same_v<decltype(std::declval<SDiRealTimeData>().nvalue()), int32_t>);
static_assert(std::is_same_v<decltype(std::declval<SMiRealTimeData>().nvalue()), int32_t>);
static_assert(std::is_same_v<decltype(std::declval<SAiRealTimeData>().ustatus()), uint32_t>);
// A list's field number is its index + 1 (readPackageWire).
static_assert(number(SRealTimeDataPkg::kStairtdFieldNumber) == number(kAnalogList) + 1 &&
                  number(SRealTimeDataPkg::kStdirtdFieldNumber) == number(kDigitalList) + 1 &&
                  number(SRealTimeDataPkg::kStmirtdFieldNumber) == number(kMixList) + 1 &&
                  number(SRealTimeDataPkg::kStpirtdFieldNumber) == number(kAccumulatorList) + 1,
              "the package's lists are fields 1 to 4 in list order");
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

// One record of list `list` from the bytes [p, end); a field repeated in
// it takes its last value, as the parser does.
bool readRecord(const char* p, const char* end, int list, packageRecord& r) {
    const uint8_t valueKey = list == kAnalogList        ? kFloatValueKey
                             : list == kAccumulatorList ? kDoubleValueKey
                                                        : kIntValueKey;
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

template <typename Records, typename ValueOf>
void viewList(const Records& records, std::vector<packageRecord>& out, ValueOf valueOf) {
    out.reserve(static_cast<size_t>(records.size()));
    for (const auto& r : records)
        out.push_back(packageRecord{r.strtablename(), r.strtagname(), valueOf(r), r.ustatus()});
}

}  // namespace

void packageLists::clear() {
    for (auto& l : list)
        l.clear();
}

bool readPackageWire(const char* data, size_t size, packageLists& out) {
    out.clear();
    if (size > static_cast<size_t>(INT32_MAX)) return false;
    const char* p = data;
    const char* const end = data + size;
    while (p != end) {
        const auto key = static_cast<uint8_t>(*p++);
        const unsigned field = key >> 3u;
        if ((key & 7u) != kLengthDelimited || field < 1 || field > kPackageLists) return false;
        size_t length = 0;
        if (!readLength(p, end, length)) return false;
        const int list = static_cast<int>(field) - 1;
        std::vector<packageRecord>& records = out.list[list];
        records.emplace_back();
        if (!readRecord(p, p + length, list, records.back())) return false;
        p += length;
    }
    return true;
}

void readPackageParsed(const vyx_idlfile::SRealTimeDataPkg& pkg, packageLists& out) {
    out.clear();
    viewList(pkg.stairtd(), out.list[kAnalogList],
             [](const vyx_idlfile::SAiRealTimeData& r) { return static_cast<double>(r.fvalue()); });
    viewList(pkg.stdirtd(), out.list[kDigitalList],
             [](const vyx_idlfile::SDiRealTimeData& r) { return static_cast<double>(r.nvalue()); });
    viewList(pkg.stmirtd(), out.list[kMixList],
             [](const vyx_idlfile::SMiRealTimeData& r) { return static_cast<double>(r.nvalue()); });
    viewList(pkg.stpirtd(), out.list[kAccumulatorList],
             [](const vyx_idlfile::SPiRealTimeData& r) { return r.dvalue(); });
}

}  // namespace vyx_service
