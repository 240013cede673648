#include "realtime/PointIndex.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vyx_service {

CPointIndex::CPointIndex() {
    // A per-index seed: the time and where the index lives.
    const auto now =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    m_ullSeed = mix(now ^ kMul1, reinterpret_cast<uintptr_t>(this) ^ kMul2);
}

namespace {

// Entries of the largest table that is kept at most a quarter full; larger
// ones are kept at most half full. In a quarter-full table nearly every tag
// is in the first entry its hash names; a tag in the next one costs a
// mispredicted branch, about a tenth of the intake of 10 000 points at half
// full. Beyond some 16 000 points the look-ups miss the cache whatever the
// fill, and the table's memory weighs more.
constexpr size_t kQuarterFullEntries = 64 * 1024;

// Whether a table of `capacity` entries holds `count` without growing.
bool roomFor(size_t count, size_t capacity) {
    return capacity <= kQuarterFullEntries ? count * 4 <= capacity : count * 2 <= capacity;
}

}  // namespace

void CPointIndex::reserve(size_t points) {
    size_t capacity = 16;
    while (!roomFor(points, capacity))
        capacity *= 2;
    if (capacity > m_vecTable.size()) grow(capacity);
}

void CPointIndex::place(const entry& e, uint64_t hash) {
    const size_t mask = m_vecTable.size() - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    while (m_vecTable[i].check != 0)
        i = (i + 1) & mask;
    m_vecTable[i] = e;
}

void CPointIndex::grow(size_t capacity) {
    std::vector<entry, hugePageAllocator<entry>> old(capacity, entry{});
    old.swap(m_vecTable);
    for (const entry& e : old) {
        if (e.check == 0) continue;
        place(e, hashOf(static_cast<int>(e.code),
                        std::string_view(m_strKeys.data() + e.keyOff, e.keyLen)));
    }
}

bool CPointIndex::insert(int code, std::string_view tag, uint32_t slot, bool direct) {
    if (tag.size() > kMaxTagLength || code < 0 || code > 255) return false;
    // Offsets into the key text are 32 bits.
    if (m_strKeys.size() + tag.size() > UINT32_MAX) return false;
    const uint64_t hash = hashOf(code, tag);
    if (find(code, tag, hash) != nullptr) return false;
    // Probe runs stay short (roomFor).
    if (!roomFor(m_nCount + 1, m_vecTable.size())) {
        grow(m_vecTable.empty() ? 16 : m_vecTable.size() * 2);
    }
    entry e{};
    e.check = checkOf(hash);
    e.slot = slot;
    e.keyOff = static_cast<uint32_t>(m_strKeys.size());
    e.keyLen = static_cast<uint32_t>(tag.size());
    e.code = static_cast<uint32_t>(code);
    e.direct = direct ? 1u : 0u;
    std::memcpy(e.head, tag.data(), std::min(tag.size(), kHeadBytes));
    m_strKeys.append(tag);
    place(e, hash);
    ++m_nCount;
    return true;
}

const CPointIndex::entry* CPointIndex::find(int code, std::string_view tag) const {
    return find(code, tag, hashOf(code, tag));
}

void CPointIndex::clear() {
    m_vecTable.clear();
    m_strKeys.clear();
    m_nCount = 0;
}

void CPointIndex::swap(CPointIndex& other) noexcept {
    m_vecTable.swap(other.m_vecTable);
    m_strKeys.swap(other.m_strKeys);
    std::swap(m_nCount, other.m_nCount);
    std::swap(m_ullSeed, other.m_ullSeed);
}

}  // namespace vyx_service
