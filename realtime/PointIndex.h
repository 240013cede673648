// CPointIndex: the relay's map from a booked point (table code, tag) to its
// slot in the book, made once per book and then only read.
//
// A data-change package names every point by its tag, and the relay looks
// each one up, booked or not, so the look-up is the relay's most frequent
// operation. The index keeps its entries in one flat array (open
// addressing, linear probing) and the tags in one contiguous text, so a
// look-up costs one hash of the tag, usually one probe and one compare of
// the tag's bytes, and touches neither the point nor any other allocation.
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
#include <string>
#include <string_view>
#include <vector>

namespace vyx_service {

class CPointIndex {
  public:
    // One indexed point.
    struct entry {
        uint32_t check;        // high half of the tag's hash; 0 in an empty entry
        uint32_t slot;         // the point's slot in the book
        uint32_t keyOff;       // where its table code and tag are in the key text
        uint32_t keyLen : 31;  // the tag's length
        uint32_t direct : 1;   // the caller's flag, given at insert
    };
    // Longest tag the index takes (a request is far smaller).
    static constexpr size_t kMaxTagLength = (1u << 31) - 1;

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
    uint64_t hashOf(int code, std::string_view tag) const;
    void prefetch(uint64_t hash) const;
    const entry* find(int code, std::string_view tag, uint64_t hash) const;
    size_t size() const { return m_nCount; }
    void clear();
    void swap(CPointIndex& other) noexcept;

  private:
    bool matches(const entry& e, uint32_t check, int code, std::string_view tag) const;
    // Doubles the table (or makes the first one) and re-enters every entry.
    void grow(size_t capacity);
    void place(const entry& e, uint64_t hash);

    std::vector<entry> m_vecTable;  // a power of two entries; empty: nothing indexed yet
    std::string m_strKeys;          // per entry: its table code (one byte), then its tag
    size_t m_nCount = 0;
    uint64_t m_ullSeed;
};

}  // namespace vyx_service

#endif  // QORVANE_REALTIME_POINTINDEX_H
