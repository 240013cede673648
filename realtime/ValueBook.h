// CValueBook: one subscription book of the relay: the points web clients
// asked for, each with its description, and what writing a value of one
// needs: its slot, its Redis key A.B.N.C, and the fixed parts of the SET and
// PUBLISH that write a value of it (message/ValueJson.h has the JSON's).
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
// value reads a few cache lines of it; tags and descriptions lie in
// another. The block ends in CWireText::kSlack spare bytes, so that a
// point's texts can be copied in whole blocks (realtime/WireText.h). A book
// of 100 000 points is a handful of allocations.
//
// Not thread-safe: the relay uses its book under its own lock.
#ifndef QORVANE_REALTIME_VALUEBOOK_H
#define QORVANE_REALTIME_VALUEBOOK_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message/RealDataRecords.h"
#include "message/ValueJson.h"
#include "realtime/PointIndex.h"
#include "realtime/WireText.h"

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
// The same appended to `out`.
void appendPointKey(std::string& out, std::string_view tag, int code);

class CValueBook {
  public:
    // The lengths of a point's fixed texts, which follow them in the
    // book's text block, one after the other:
    //   lead     $<key length>\r\n<key>\r\n$
    //   head     {"tagName":"<key>","type":<T>,"precision":<P>,"value":"
    //   tail     ,"desc":"<desc>"}
    //   publish  $<key length>\r\n<key>\r\n
    // A value's SET and PUBLISH are then: *3 $3 SET, lead, the JSON's
    // length and \r\n, head, the value, the batch's stamp (the value's
    // closing quote to "worth":), the worth, tail, \r\n with *3 $7 PUBLISH
    // $16 notice:web:topic, and publish. All lengths are 0 for a tag not of
    // three parts (its values take the relay's general path). Kept in the
    // block, a point's lengths and texts are one or two fetches from
    // memory, not two in a row.
    struct pointText {
        uint32_t leadLen = 0;
        uint32_t keyLen = 0;
        uint32_t headLen = 0;
        uint32_t tailLen = 0;
        uint32_t publishLen = 0;
    };
    // One entry: its table and tag.
    using entryName = std::pair<std::string_view, std::string_view>;

    // Room for `points` entries whose tags and descriptions add up to
    // about `textBytes`, without growing.
    void reserve(size_t points, size_t textBytes = 0);
    // Adds one entry; a (table, tag) already in the book is skipped.
    void add(const subItem& item);

    bool empty() const { return pointCount() == 0; }
    // Entries of every table (points of an unknown table included).
    size_t pointCount() const { return m_vecName.size() + m_nOther; }
    // Entries of one of the four point tables (table code 0 to 3).
    size_t tablePointCount(int code) const;
    // True with the description when the point is in the book.
    bool find(const std::string& table, const std::string& tag, std::string& desc) const;

    // By slot, for the conversion.
    const CPointIndex& index() const { return m_objIndex; }
    size_t slotCount() const { return m_vecName.size(); }
    std::string_view desc(uint32_t slot) const {
        const slotName& n = m_vecName[slot];
        return std::string_view(m_strNames.data() + n.descOff, n.descLen);
    }
    std::string_view tag(uint32_t slot) const {
        const slotName& n = m_vecName[slot];
        return std::string_view(m_strNames.data() + n.tagOff, n.tagLen);
    }
    int code(uint32_t slot) const { return m_vecName[slot].code; }
    pointText text(uint32_t slot) const {
        pointText t;
        std::memcpy(&t, m_strText.data() + m_vecTextOff[slot], sizeof(t));
        return t;
    }
    // Where a slot's texts begin (its lengths just before); readable
    // CWireText::kSlack bytes past their end.
    const char* textAt(uint32_t slot) const {
        return m_strText.data() + m_vecTextOff[slot] + sizeof(pointText);
    }
    // Where the slot's place in the text block is noted (for prefetching).
    const uint32_t* textOffsetAt(uint32_t slot) const { return &m_vecTextOff[slot]; }
    // The point's Redis key (inside its lead); empty without one.
    std::string_view key(uint32_t slot) const {
        const pointText t = text(slot);
        if (t.keyLen == 0) return {};
        return std::string_view(textAt(slot) + t.leadLen - 3 - t.keyLen, t.keyLen);
    }

    // Every entry once, in the order they are subscribed in: the points of
    // the four tables in slot order (the order they were added), then
    // those of other tables. Views into the book, valid until it changes.
    std::vector<entryName> order() const;

    void swap(CValueBook& other) noexcept;

  private:
    // A slot's tag and description in m_strNames, and its table code.
    struct slotName {
        uint32_t tagOff;
        uint32_t tagLen;
        uint32_t descOff;
        uint32_t descLen;
        int code;
    };

    CPointIndex m_objIndex;              // (table code, tag) -> slot; `direct` when it has a key
    std::vector<slotName> m_vecName;     // by slot
    std::string m_strNames;              // every slot's tag and description
    std::vector<uint32_t> m_vecTextOff;  // by slot: its lengths' place in m_strText
    std::string m_strText;               // the points' fixed texts
    size_t m_arrTableCount[4] = {};      // slots per table code
    // Entries of tables other than the four (table -> tag -> description):
    // they take no slot, and a relay books none of them.
    std::map<std::string, std::map<std::string, std::string>> m_mapOther;
    size_t m_nOther = 0;
    valueJsonParts m_stParts;  // scratch of add(), kept for its memory
    std::string m_strKey;      // scratch of add()
};

}  // namespace vyx_service

#endif  // QORVANE_REALTIME_VALUEBOOK_H
