// CPackageWriter: see PackageWriter.h.
#include "platform/local/PackageWriter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "platform/local/PointDatabase.h"

namespace vyx_platform {
namespace local {
namespace {

// Protocol Buffers stores fixed-width fields in little-endian order, so a plain memcpy is right
// only on such a machine.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "fixed32 and fixed64 fields are copied as they lie in memory");

size_t varintSize(uint64_t v) {
    // Seven bits go in each byte, and zero still takes one: 127 needs one byte, 300 needs two.
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Writes a varint at `p`; returns the end.
inline char* putVarint(char* p, uint64_t v) {
    // The lowest seven bits go first, with the high bit set while more follow: 300 becomes AC 02.
    while (v >= 0x80) {
        *p++ = static_cast<char>((v & 0x7Fu) | 0x80u);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
}

inline char* putText(char* p, char key, const char* text, size_t size) {
    *p++ = key;
    p = putVarint(p, size);
    std::memcpy(p, text, size);
    return p + size;
}

// The longest varint.
constexpr size_t kMaxVarint = 10;

// The list (field number - 1) of a table code; accumulator is the last.
int listOf(int code) {
    switch (code) {
        case POINT_ANALOG:
            return 0;
        case POINT_DIGITAL:
            return 1;
        case POINT_MIX:
            return 2;
        default:
            return 3;
    }
}

// The length of pointTableName(code), measured once.
size_t tableNameSize(int code) {
    static const auto sizes = [] {
        std::array<size_t, POINT_TABLE_COUNT> all{};
        for (int c = 0; c < POINT_TABLE_COUNT; ++c)
            all[static_cast<size_t>(c)] = std::strlen(pointTableName(c));
        return all;
    }();
    // A code outside the table counts as length 0, which add writes as an empty name.
    return code >= 0 && code < POINT_TABLE_COUNT ? sizes[static_cast<size_t>(code)] : 0;
}

}  // namespace

void CPackageWriter::add(int code, const std::string& tag, const PointState& state) {
    const int list = listOf(code);
    const char* table = pointTableName(code);
    const size_t tableSize = tableNameSize(code);
    // An int32 is written as its 64-bit sign extension: ten bytes when negative.
    const uint64_t integer =
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(state.value)));
    size_t valueSize = 0;
    switch (list) {
        case 0:
            valueSize = 1 + sizeof(float);
            break;
        case 3:
            valueSize = 1 + sizeof(double);
            break;
        default:
            valueSize = 1 + varintSize(integer);
            break;
    }
    // This length precedes the fields and must equal the bytes written below, so the two switches
    // must change together. A 2-byte table name, an 11-byte tag, an analog value and status 0 give
    // 4 + 13 + 5 + 2 = 24.
    const size_t body = 1 + varintSize(tableSize) + tableSize + 1 + varintSize(tag.size()) +
                        tag.size() + valueSize + 1 + varintSize(state.status);

    // The record is written in place: its bytes are known to fit.
    byteList& out = m_arrLists[list];
    // Reserves the longest possible length prefix rather than the exact one. It must come before
    // end(), as growing moves the buffer.
    out.ensure(1 + kMaxVarint + body);
    char* p = out.end();
    *p++ = static_cast<char>((list + 1) << 3 | 2);
    p = putVarint(p, body);
    p = putText(p, '\x0A', table, tableSize);
    p = putText(p, '\x12', tag.data(), tag.size());
    // The value is field 3 in each case; only the wire type differs: fixed32 for 0x1D, varint for
    // 0x18, fixed64 for 0x19.
    switch (list) {
        case 0: {
            const float f = static_cast<float>(state.value);
            *p++ = '\x1D';
            std::memcpy(p, &f, sizeof f);
            p += sizeof f;
            break;
        }
        case 3:
            *p++ = '\x19';
            std::memcpy(p, &state.value, sizeof state.value);
            p += sizeof state.value;
            break;
        default:
            *p++ = '\x18';
            p = putVarint(p, integer);
            break;
    }
    *p++ = '\x20';
    p = putVarint(p, state.status);
    // The new bytes count as part of the list only from here.
    out.size = static_cast<size_t>(p - out.data.get());
    ++m_nRecords;
}

void CPackageWriter::byteList::ensure(size_t more) {
    if (capacity - size >= more) return;
    // At least doubling keeps copying rare over many records: capacity 100, size 90 and 35 more
    // bytes give max(200, 125) = 200.
    const size_t want = std::max(capacity * 2, size + more);
    std::unique_ptr<char[]> grown(new char[want]);
    if (size != 0) std::memcpy(grown.get(), data.get(), size);
    data = std::move(grown);
    capacity = want;
}

void CPackageWriter::finish(std::string& out) const {
    size_t size = 0;
    for (const byteList& list : m_arrLists)
        size += list.size;
    out.clear();
    out.reserve(size);
    // Plain concatenation forms the whole message, since each record carries its own key and
    // length. The writer is left unchanged, so a second call gives the same bytes.
    for (const byteList& list : m_arrLists)
        out.append(list.data.get(), list.size);
}

void CPackageWriter::clear() {
    for (byteList& list : m_arrLists)
        list.size = 0;
    m_nRecords = 0;
}

}  // namespace local
}  // namespace vyx_platform
