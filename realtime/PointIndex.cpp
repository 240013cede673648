#include "realtime/PointIndex.h"

#include <chrono>
#include <cstring>

namespace vyx_service {
namespace {

constexpr uint64_t kMul1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMul2 = 0xBF58476D1CE4E5B9ull;
constexpr uint64_t kMul3 = 0x94D049BB133111EBull;

uint64_t finalMix(uint64_t h) {
    h ^= h >> 31;
    h *= kMul2;
    h ^= h >> 29;
    h *= kMul3;
    return h ^ (h >> 32);
}

// The check of an entry: never 0, which marks an empty entry.
uint32_t checkOf(uint64_t hash) {
    return static_cast<uint32_t>(hash >> 32) | 1u;
}

}  // namespace

CPointIndex::CPointIndex() {
    // A per-index seed: the time and where the index lives.
    const auto now =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    m_ullSeed = finalMix(now ^ (reinterpret_cast<uintptr_t>(this) * kMul1));
}

uint64_t CPointIndex::hashOf(int code, std::string_view tag) const {
    const char* p = tag.data();
    size_t n = tag.size();
    uint64_t h = m_ullSeed ^ (static_cast<uint64_t>(n) * kMul1) ^ static_cast<uint64_t>(code);
    while (n >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * kMul2;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        uint64_t word = 0;
        std::memcpy(&word, p, n);
        h = (h ^ word) * kMul3;
    }
    return finalMix(h);
}

bool CPointIndex::matches(const entry& e, uint32_t check, int code, std::string_view tag) const {
    return e.check == check && e.keyLen == tag.size() &&
           static_cast<unsigned char>(m_strKeys[e.keyOff]) == code &&
           std::memcmp(m_strKeys.data() + e.keyOff + 1, tag.data(), tag.size()) == 0;
}

void CPointIndex::reserve(size_t points) {
    size_t capacity = 16;
    while (capacity < points * 2)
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
    std::vector<entry> old(capacity, entry{0, 0, 0, 0, 0});
    old.swap(m_vecTable);
    for (const entry& e : old) {
        if (e.check == 0) continue;
        const int code = static_cast<unsigned char>(m_strKeys[e.keyOff]);
        place(e, hashOf(code, std::string_view(m_strKeys.data() + e.keyOff + 1, e.keyLen)));
    }
}

bool CPointIndex::insert(int code, std::string_view tag, uint32_t slot, bool direct) {
    if (tag.size() > kMaxTagLength || code < 0 || code > 255) return false;
    // Offsets into the key text are 32 bits.
    if (m_strKeys.size() + tag.size() + 1 > UINT32_MAX) return false;
    if (find(code, tag) != nullptr) return false;
    // At most half full, so that probe runs stay short.
    if ((m_nCount + 1) * 2 > m_vecTable.size()) {
        grow(m_vecTable.empty() ? 16 : m_vecTable.size() * 2);
    }
    const uint64_t hash = hashOf(code, tag);
    entry e{checkOf(hash), slot, static_cast<uint32_t>(m_strKeys.size()),
            static_cast<uint32_t>(tag.size()), direct ? 1u : 0u};
    m_strKeys.push_back(static_cast<char>(code));
    m_strKeys.append(tag);
    place(e, hash);
    ++m_nCount;
    return true;
}

void CPointIndex::prefetch(uint64_t hash) const {
    if (m_vecTable.empty()) return;
    __builtin_prefetch(&m_vecTable[static_cast<size_t>(hash) & (m_vecTable.size() - 1)]);
}

const CPointIndex::entry* CPointIndex::find(int code, std::string_view tag) const {
    return find(code, tag, hashOf(code, tag));
}

const CPointIndex::entry* CPointIndex::find(int code, std::string_view tag, uint64_t hash) const {
    if (m_nCount == 0) return nullptr;
    const uint32_t check = checkOf(hash);
    const size_t mask = m_vecTable.size() - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
        const entry& e = m_vecTable[i];
        if (e.check == 0) return nullptr;
        if (matches(e, check, code, tag)) return &e;
    }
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
