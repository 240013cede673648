// CPackageWriter: see PackageWriter.h.
#include "platform/local/PackageWriter.h"

#include <cstdint>
#include <cstring>

#include "platform/local/PointDatabase.h"

namespace vyx_platform {
namespace local {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "fixed32 and fixed64 fields are copied as they lie in memory");

size_t varintSize(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

void appendVarint(std::string& out, uint64_t v) {
    char buf[10];
    size_t n = 0;
    while (v >= 0x80) {
        buf[n++] = static_cast<char>((v & 0x7Fu) | 0x80u);
        v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    out.append(buf, n);
}

void appendText(std::string& out, char key, const char* text, size_t size) {
    out.push_back(key);
    appendVarint(out, size);
    out.append(text, size);
}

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

}  // namespace

void CPackageWriter::add(int code, const std::string& tag, const PointState& state) {
    const int list = listOf(code);
    const char* table = pointTableName(code);
    const size_t tableSize = std::strlen(table);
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
    const size_t body = 1 + varintSize(tableSize) + tableSize + 1 + varintSize(tag.size()) +
                        tag.size() + valueSize + 1 + varintSize(state.status);

    std::string& out = m_strLists[list];
    out.push_back(static_cast<char>((list + 1) << 3 | 2));
    appendVarint(out, body);
    appendText(out, '\x0A', table, tableSize);
    appendText(out, '\x12', tag.data(), tag.size());
    switch (list) {
        case 0: {
            const float f = static_cast<float>(state.value);
            out.push_back('\x1D');
            out.append(reinterpret_cast<const char*>(&f), sizeof f);
            break;
        }
        case 3:
            out.push_back('\x19');
            out.append(reinterpret_cast<const char*>(&state.value), sizeof state.value);
            break;
        default:
            out.push_back('\x18');
            appendVarint(out, integer);
            break;
    }
    out.push_back('\x20');
    appendVarint(out, state.status);
    ++m_nRecords;
}

void CPackageWriter::finish(std::string& out) const {
    size_t size = 0;
    for (const std::string& list : m_strLists)
        size += list.size();
    out.clear();
    out.reserve(size);
    for (const std::string& list : m_strLists)
        out.append(list);
}

void CPackageWriter::clear() {
    for (std::string& list : m_strLists)
        list.clear();
    m_nRecords = 0;
}

}  // namespace local
}  // namespace vyx_platform
