// readPackageWire and readPackageParsed: see PackageReader.h.
#include "realtime/PackageReader.h"

#include <cstdint>
#include <cstring>

#include "platform/idl/RealTimeData.pb.h"

namespace vyx_service {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "fixed32 and fixed64 fields are copied as they lie in the bytes");

// The one-byte keys (field number << 3 | wire type) the reader takes.
constexpr uint8_t kTableKey = 0x0A;        // field 1, length-delimited
constexpr uint8_t kTagKey = 0x12;          // field 2, length-delimited
constexpr uint8_t kIntValueKey = 0x18;     // field 3, varint (digital, mix)
constexpr uint8_t kDoubleValueKey = 0x19;  // field 3, fixed64 (accumulator)
constexpr uint8_t kFloatValueKey = 0x1D;   // field 3, fixed32 (analog)
constexpr uint8_t kStatusKey = 0x20;       // field 4, varint
constexpr uint8_t kLengthDelimited = 2;    // wire type of the lists' records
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
