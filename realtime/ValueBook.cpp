#include "realtime/ValueBook.h"

#include <cstdio>

#include "common/WebSrvConst.h"
#include "message/ValueJson.h"

namespace vyx_service {

bool splitsIntoThree(const std::string& tag) {
    const size_t first = tag.find('.');
    const size_t second = first == std::string::npos ? first : tag.find('.', first + 1);
    return second != std::string::npos && tag.find('.', second + 1) == std::string::npos;
}

std::string pointKeyOf(const std::string& tag, int code) {
    const size_t second = tag.find('.', tag.find('.') + 1);
    char text[16];
    const int n = std::snprintf(text, sizeof(text), "%d", code);
    std::string key;
    key.reserve(tag.size() + static_cast<size_t>(n) + 1);
    key.append(tag, 0, second + 1).append(text, static_cast<size_t>(n));
    key.append(tag, second);
    return key;
}

void CValueBook::reserve(size_t points) {
    m_objIndex.reserve(points);
    m_vecDesc.reserve(points);
    m_vecText.reserve(points);
    m_vecOrder.reserve(points);
}

void CValueBook::add(const subItem& item) {
    auto table = m_mapTables.try_emplace(item.table).first;
    auto [point, added] = table->second.emplace(item.tag, item.desc);
    if (!added) return;
    m_vecOrder.emplace_back(&table->first, &point->first);
    const int code = tableCodeOf(item.table);
    if (code < 0) return;
    const auto slot = static_cast<uint32_t>(m_vecDesc.size());
    m_vecDesc.push_back(item.desc);
    pointText& text = m_vecText.emplace_back();
    // A tag that is not of three parts keeps no key: its values take the
    // general path, which reports the tag.
    const bool direct = splitsIntoThree(item.tag);
    if (direct) {
        const std::string key = pointKeyOf(item.tag, code);
        valueJsonParts json;
        makeValueJsonParts(key, code, kValuePrecision, item.desc, json);
        text = pointText{static_cast<uint32_t>(m_strText.size()), static_cast<uint32_t>(key.size()),
                         static_cast<uint32_t>(json.head.size()),
                         static_cast<uint32_t>(json.tail.size())};
        m_strText.append(key).append(json.head).append(json.tail);
    }
    m_objIndex.insert(code, item.tag, slot, direct);
}

size_t CValueBook::pointCount() const {
    size_t n = 0;
    for (const auto& table : m_mapTables)
        n += table.second.size();
    return n;
}

bool CValueBook::find(const std::string& table, const std::string& tag, std::string& desc) const {
    auto t = m_mapTables.find(table);
    if (t == m_mapTables.end()) return false;
    auto p = t->second.find(tag);
    if (p == t->second.end()) return false;
    desc = p->second;
    return true;
}

void CValueBook::swap(CValueBook& other) noexcept {
    m_mapTables.swap(other.m_mapTables);
    m_objIndex.swap(other.m_objIndex);
    m_vecDesc.swap(other.m_vecDesc);
    m_vecText.swap(other.m_vecText);
    m_strText.swap(other.m_strText);
    m_vecOrder.swap(other.m_vecOrder);
}

}  // namespace vyx_service
