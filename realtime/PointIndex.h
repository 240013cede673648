// CPointIndex: the relay's map from a booked point (table code, tag) to its
// slot in the book, made once per book and then only read.
//
// A data-change package names every point by its tag, and the relay looks
// each one up, booked or not, so the look-up is the relay's most frequent
// operation. The index keeps its entries in one flat array (open
// addressing, linear probing), each entry one half of a cache line with the
// first 16 bytes of its tag, and the whole tags in one contiguous text. A
// look-up costs one hash of the tag and usually one probe, which for a tag
// of up to 16 bytes reads nothing but that entry; the hot calls are inline.
// The hash is seeded per index, so a request cannot be crafted to make its
// tags collide.
//
//   CPointIndex index;
//   index.reserve(2);
//   index.insert(1, "S01.AI.T101", 0, true);
//   const CPointIndex::entry* e = index.find(1, "S01.AI.T101");  // e->slot == 0
//
// Not thread-safe: the relay reads it under its own lock.
#ifndef QORVANE_REALTIME_POINTINDEX_H
#define QORVANE_REALTIME_POINTINDEX_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/HugePages.h"

namespace vyx_service {

class CPointIndex {
  public:
    // Bytes of a tag kept in its entry.
    static constexpr size_t kHeadBytes = 16;
    // One indexed point.
    struct alignas(32) entry {
        uint32_t check;         // high half of the tag's hash; 0 in an empty entry
        uint32_t slot;          // the point's slot in the book
        uint32_t keyOff;        // where its tag is in the key text
        uint32_t keyLen : 23;   // the tag's length
        uint32_t code : 8;      // its table code
        uint32_t direct : 1;    // the caller's flag, given at insert
        char head[kHeadBytes];  // the tag's first bytes, zeros after its end
    };
    // Longest tag the index takes (a request is far smaller).
    static constexpr size_t kMaxTagLength = (1u << 23) - 1;

    CPointIndex();

    // Room for `points` entries without growing.
    void reserve(size_t points);
    // Adds (code, tag) with its slot and flag; false when the pair is
    // already indexed (nothing changes) or the tag is too long.
    bool insert(int code, std::string_view tag, uint32_t slot, bool direct);
    // The entry of (code, tag); null when the pair is not indexed.
    const entry* find(int code, std::string_view tag) const;
    // The same in two steps, for a caller looking up many tags: the hash of
    // each first, with the entry its look-up starts from fetched into the
    // cache meanwhile (prefetch), then the look-ups.
    uint64_t hashOf(int code, std::string_view tag) const {
        const char* p = tag.data();
        const size_t n = tag.size();
        // The tag's bytes in two words, multiplied with the seed and table
        // code into 128 bits, whose halves are mixed once more: a tag of up
        // to 16 bytes (nearly every one) costs two multiplications.
        uint64_t s = m_ullSeed ^ static_cast<uint64_t>(code);
        uint64_t a = 0;
        uint64_t b = 0;
        if (n > 16) {
            // Every 16 bytes but the last folded into the seed.
            size_t left = n;
            while (left > 16) {
                s = mix(word(p) ^ kMul1, word(p + 8) ^ s);
                p += 16;
                left -= 16;
            }
            a = word(p + left - 16);
            b = word(p + left - 8);
        } else if (n >= 8) {
            a = word(p);
            b = word(p + n - 8);
        } else if (n > 0) {
            a = shortWord(p, n);
        }
        const unsigned __int128 product = static_cast<unsigned __int128>(a ^ kMul1) * (b ^ s);
        return mix(static_cast<uint64_t>(product) ^ kMul2 ^ static_cast<uint64_t>(n),
                   static_cast<uint64_t>(product >> 64) ^ kMul1);
    }
    void prefetch(uint64_t hash) const {
        if (!m_vecTable.empty())
            __builtin_prefetch(&m_vecTable[static_cast<size_t>(hash) & (m_vecTable.size() - 1)]);
    }
    const entry* find(int code, std::string_view tag, uint64_t hash) const {
        if (m_nCount == 0) return nullptr;
        const uint32_t check = checkOf(hash);
        const size_t mask = m_vecTable.size() - 1;
        for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
            const entry& e = m_vecTable[i];
            if (e.check == 0) return nullptr;
            if (matches(e, check, code, tag)) return &e;
        }
    }
    size_t size() const { return m_nCount; }
    void clear();
    void swap(CPointIndex& other) noexcept;

  private:
    static constexpr uint64_t kMul1 = 0x9E3779B97F4A7C15ull;
    static constexpr uint64_t kMul2 = 0xBF58476D1CE4E5B9ull;
    // The low and the high half of the 128-bit product, folded.
    static uint64_t mix(uint64_t a, uint64_t b) {
        const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
        return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
    }
    static uint64_t word(const char* p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    // A tag of n (1 to 7) bytes as a little-endian word, zeros above it.
    // Read with whole loads kept in registers: a word assembled byte by byte
    // in memory and then loaded whole stalls the load.
    static uint64_t shortWord(const char* p, size_t n) {
        if (n >= 4) {
            uint32_t lo, hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + n - 4, 4);
            return lo | (static_cast<uint64_t>(hi) << (8 * (n - 4)));
        }
        const auto byte = [p](size_t i) {
            return static_cast<uint64_t>(static_cast<uint8_t>(p[i]));
        };
        return byte(0) | (byte(n / 2) << (8 * (n / 2))) | (byte(n - 1) << (8 * (n - 1)));
    }
    // The check of an entry: never 0, which marks an empty entry.
    static uint32_t checkOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 32) | 1u; }
    bool matches(const entry& e, uint32_t check, int code, std::string_view tag) const {
        const size_t n = tag.size();
        if (e.check != check || e.keyLen != n || e.code != static_cast<uint32_t>(code)) {
            return false;
        }
        if (n > kHeadBytes) {
            return std::memcmp(e.head, tag.data(), kHeadBytes) == 0 &&
                   std::memcmp(m_strKeys.data() + e.keyOff + kHeadBytes, tag.data() + kHeadBytes,
                               n - kHeadBytes) == 0;
        }
        if (n < 8) return std::memcmp(e.head, tag.data(), n) == 0;
        // 8 to 16 bytes: the first and the last eight, which overlap.
        uint64_t a, b, c, d;
        std::memcpy(&a, e.head, 8);
        std::memcpy(&b, tag.data(), 8);
        std::memcpy(&c, e.head + n - 8, 8);
        std::memcpy(&d, tag.data() + n - 8, 8);
        return a == b && c == d;
    }
    // Doubles the table (or makes the first one) and re-enters every entry.
    void grow(size_t capacity);
    void place(const entry& e, uint64_t hash);

    // A power of two entries; empty: nothing indexed yet. Zeroed whole
    // when made: large ones are advised as huge pages.
    std::vector<entry, hugePageAllocator<entry>> m_vecTable;
    std::string m_strKeys;  // every entry's tag
    size_t m_nCount = 0;
    uint64_t m_ullSeed;
};

}  // namespace vyx_service

#endif  // QORVANE_REALTIME_POINTINDEX_H
