// CValueBook: one subscription book of the relay: the points web clients
// asked for, each with its description, and what writing a value of one
// needs: its slot, its Redis key A.B.N.C and the fixed head and tail of its
// value JSON (message/ValueJson.h).
//
// A book is made whole outside the relay's lock and then exchanged with the
// current one under it (swap), so the lock is held only for the exchange:
//
//   CValueBook book;
//   book.reserve(info.items.size());
//   for (const subItem& item : info.items) book.add(item);   // valid entries
//   { lock; current.swap(book); }                             // old one in `book`
//
// Slots number the points of the four point tables in the order they were
// added (0, 1, ...); the coalescing and the audit index by slot. The fixed
// texts of all points lie in one block, in slot order, so that writing a
// value reads one or two cache lines of it.
//
// Not thread-safe: the relay uses its book under its own lock.
#ifndef QORVANE_REALTIME_VALUEBOOK_H
#define QORVANE_REALTIME_VALUEBOOK_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message/RealDataRecords.h"
#include "realtime/PointIndex.h"

namespace vyx_service {

// Table code of a point table name (0 accuml, 1 analog, 2 digital, 3 mix);
// -1 for any other name. Inline: the relay asks it for every record.
inline int tableCodeOf(std::string_view table) {
    // By length first: only analog and accuml share theirs.
    switch (table.size()) {
        case 6:
            return table == "analog" ? 1 : table == "accuml" ? 0 : -1;
        case 7:
            return table == "digital" ? 2 : -1;
        case 3:
            return table == "mix" ? 3 : -1;
        default:
            return -1;
    }
}
// True when the tag has exactly three dot-separated parts A.B.C.
bool splitsIntoThree(const std::string& tag);
// The precision every value record carries.
constexpr int32_t kValuePrecision = 3;
// The Redis key of a point: the tag A.B.C with the table code N inserted,
// A.B.N.C (the tag must be of three parts).
std::string pointKeyOf(const std::string& tag, int code);

class CValueBook {
  public:
    // table -> tag -> description.
    using tableMap = std::map<std::string, std::map<std::string, std::string>>;
    // Where a point's fixed texts are in the book's text block: its key,
    // then the head and the tail of its value JSON. All lengths are 0 for a
    // tag not of three parts (its values take the relay's general path).
    struct pointText {
        uint32_t off = 0;
        uint32_t keyLen = 0;
        uint32_t headLen = 0;
        uint32_t tailLen = 0;
    };

    void reserve(size_t points);
    // Adds one entry; a (table, tag) already in the book is skipped.
    void add(const subItem& item);

    bool empty() const { return m_mapTables.empty(); }
    // Entries of every table (points of an unknown table included).
    size_t pointCount() const;
    const tableMap& tables() const { return m_mapTables; }
    // True with the description when the point is in the book.
    bool find(const std::string& table, const std::string& tag, std::string& desc) const;

    // By slot, for the conversion.
    const CPointIndex& index() const { return m_objIndex; }
    size_t slotCount() const { return m_vecDesc.size(); }
    const std::string& desc(uint32_t slot) const { return m_vecDesc[slot]; }
    const pointText& text(uint32_t slot) const { return m_vecText[slot]; }
    // The point's key, head and tail, one after the other.
    std::string_view fixedText(uint32_t slot) const {
        const pointText& t = m_vecText[slot];
        return std::string_view(m_strText.data() + t.off, size_t{t.keyLen} + t.headLen + t.tailLen);
    }
    // Where a slot's texts begin (for prefetching).
    const char* textAt(uint32_t slot) const { return m_strText.data() + m_vecText[slot].off; }

    // The entries in the order they were added, each once (table, tag: the
    // keys of tables()), the order they are subscribed in. Valid until the
    // book changes; dropped once subscribed.
    const std::vector<std::pair<const std::string*, const std::string*>>& order() const {
        return m_vecOrder;
    }
    void clearOrder() { m_vecOrder.clear(); }

    void swap(CValueBook& other) noexcept;

  private:
    tableMap m_mapTables;
    CPointIndex m_objIndex;              // (table code, tag) -> slot; `direct` when it has a key
    std::vector<std::string> m_vecDesc;  // by slot
    std::vector<pointText> m_vecText;    // by slot
    std::string m_strText;               // the points' fixed texts
    std::vector<std::pair<const std::string*, const std::string*>> m_vecOrder;
};

}  // namespace vyx_service

#endif  // QORVANE_REALTIME_VALUEBOOK_H
