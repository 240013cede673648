/*
 * Builds and reads a book whose parts are tied together by slot number. add() takes the next slot
 * for a new point of the four known tables and writes its names to one block and its length record
 * and wire texts to another; the accessors find both again through 32-bit offsets. Entries of
 * other tables go to a nested map instead, so lookups and listings consult both stores. Slots are
 * never removed or reordered, and swap() has to exchange the index, vectors and blocks together.
 */
#include "realtime/ValueBook.h"

#include <charconv>
#include <cstring>

#include "common/HugePages.h"
#include "common/WebSrvConst.h"
#include "message/ValueJson.h"
#include "redis/RedisRespFormat.h"

namespace vyx_service {

// Counts dots only, so empty parts pass: ".." is accepted, "A.B" and "A.B.C.D" are not.
bool splitsIntoThree(const std::string& tag) {
    const size_t first = tag.find('.');
    const size_t second = first == std::string::npos ? first : tag.find('.', first + 1);
    return second != std::string::npos && tag.find('.', second + 1) == std::string::npos;
}

std::string pointKeyOf(const std::string& tag, int code) {
    std::string key;
    appendPointKey(key, tag, code);
    return key;
}

// The second dot is copied twice, once on each side of the code: "A.B.C" with code 1 gives "A.B."
// + "1" + ".C". With fewer than two dots the last substr throws std::out_of_range, so add() checks
// splitsIntoThree() first.
void appendPointKey(std::string& out, std::string_view tag, int code) {
    const size_t second = tag.find('.', tag.find('.') + 1);
    char text[16];
    const size_t n = static_cast<size_t>(std::to_chars(text, text + sizeof(text), code).ptr - text);
    out.reserve(out.size() + tag.size() + n + 1);
    out.append(tag.substr(0, second + 1)).append(text, n);
    out.append(tag.substr(second));
}

void CValueBook::reserve(size_t points, size_t textBytes) {
    m_objIndex.reserve(points);
    m_vecName.reserve(points);
    m_vecTextOff.reserve(points);
    m_strNames.reserve(textBytes);
    // The SET's lead, the JSON's head and the PUBLISH each hold the key,
    // the tail the description: each tag about three times, each
    // description about once, and some 110 bytes.
    m_strText.reserve(3 * textBytes + 112 * points + CWireText::kSlack);
    // Written whole while the request is booked.
    adviseHugePages(m_strText.data(), m_strText.capacity());
}

void CValueBook::add(const subItem& item) {
    const int code = tableCodeOf(item.table);
    if (code < 0) {
        // A repeated tag keeps its first description, and the count rises only on a real
        // insertion.
        if (m_mapOther[item.table].emplace(item.tag, item.desc).second) ++m_nOther;
        return;
    }
    const auto slot = static_cast<uint32_t>(m_vecName.size());
    // A tag that is not of three parts keeps no key: its values take the
    // general path, which reports the tag.
    const bool direct = splitsIntoThree(item.tag);
    // Inserting before anything is written means a duplicate leaves both blocks untouched and its
    // slot number free for the next point.
    if (!m_objIndex.insert(code, item.tag, slot, direct)) return;  // booked already
    const auto namesOff = static_cast<uint32_t>(m_strNames.size());
    m_strNames.append(item.tag).append(item.desc);
    // Offsets, not pointers, because m_strNames may move as it grows.
    m_vecName.push_back(slotName{namesOff, static_cast<uint32_t>(item.tag.size()),
                                 namesOff + static_cast<uint32_t>(item.tag.size()),
                                 static_cast<uint32_t>(item.desc.size()), code});
    ++m_arrTableCount[code];
    // The spare bytes at the block's end go, and come back after it.
    if (!m_strText.empty()) m_strText.resize(m_strText.size() - CWireText::kSlack);
    const size_t lengthsAt = m_strText.size();
    m_vecTextOff.push_back(static_cast<uint32_t>(lengthsAt));
    // Holds the place of the lengths, which are known only once the texts are written.
    m_strText.append(sizeof(pointText), '\0');
    pointText text;
    if (direct) {
        m_strKey.clear();
        appendPointKey(m_strKey, item.tag, code);
        makeValueJsonParts(m_strKey, code, kValuePrecision, item.desc, m_stParts);
        const size_t off = m_strText.size();
        appendRespHeader(m_strText, '$', m_strKey.size());
        // The last '$' opens the JSON's length, which depends on the value. key() steps back over
        // these 3 bytes: a 7-byte key gives a lead of 4 + 7 + 3 = 14 bytes, so the key starts at
        // 14 - 3 - 7 = 4.
        m_strText.append(m_strKey).append("\r\n$", 3);
        const size_t headAt = m_strText.size();
        m_strText.append(m_stParts.head).push_back('"');
        const size_t tailAt = m_strText.size();
        m_strText.append(m_stParts.tail);
        const size_t publishAt = m_strText.size();
        appendRespHeader(m_strText, '$', m_strKey.size());
        m_strText.append(m_strKey).append("\r\n", 2);
        text = pointText{
            static_cast<uint32_t>(headAt - off), static_cast<uint32_t>(m_strKey.size()),
            static_cast<uint32_t>(tailAt - headAt), static_cast<uint32_t>(publishAt - tailAt),
            static_cast<uint32_t>(m_strText.size() - publishAt)};
    }
    // Copied bytewise, as the record may lie at an unaligned offset; text() reads it the same way.
    std::memcpy(&m_strText[lengthsAt], &text, sizeof(text));
    m_strText.append(CWireText::kSlack, '\0');
}

size_t CValueBook::tablePointCount(int code) const {
    return code >= 0 && code < 4 ? m_arrTableCount[code] : 0;
}

// On false, desc keeps what the caller had in it.
bool CValueBook::find(const std::string& table, const std::string& tag, std::string& desc) const {
    const int code = tableCodeOf(table);
    if (code < 0) {
        auto t = m_mapOther.find(table);
        if (t == m_mapOther.end()) return false;
        auto p = t->second.find(tag);
        if (p == t->second.end()) return false;
        desc = p->second;
        return true;
    }
    const CPointIndex::entry* e = m_objIndex.find(code, tag);
    if (e == nullptr) return false;
    desc = this->desc(e->slot);
    return true;
}

std::vector<CValueBook::entryName> CValueBook::order() const {
    std::vector<entryName> names;
    names.reserve(pointCount());
    // Indexed by table code, so the order must match tableCodeOf().
    static const std::string* const kTables[4] = {&TABLE_ACCUML, &TABLE_ANALOG, &TABLE_DIGITAL,
                                                  &TABLE_MIX};
    for (uint32_t slot = 0; slot < m_vecName.size(); ++slot)
        names.emplace_back(*kTables[m_vecName[slot].code], tag(slot));
    for (const auto& table : m_mapOther) {
        for (const auto& point : table.second)
            names.emplace_back(table.first, point.first);
    }
    return names;
}

// The scratch members stay behind, since add() refills them before use.
void CValueBook::swap(CValueBook& other) noexcept {
    m_objIndex.swap(other.m_objIndex);
    m_vecName.swap(other.m_vecName);
    m_strNames.swap(other.m_strNames);
    m_vecTextOff.swap(other.m_vecTextOff);
    m_strText.swap(other.m_strText);
    std::swap(m_arrTableCount, other.m_arrTableCount);
    m_mapOther.swap(other.m_mapOther);
    std::swap(m_nOther, other.m_nOther);
}

}  // namespace vyx_service
