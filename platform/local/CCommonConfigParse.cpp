/*
 * Reads typed settings from an XML file laid out as root, section, key; the root's own name does
 * not matter. After a successful load(), the getters return 0 with the result set, or 1 with the
 * caller's variable left as it was, so a default can be put there beforehand. The integer and
 * boolean getters work on trimmed text, which in turn comes from the plain string lookup.
 */
#include "platform/CCommonConfigParse.h"

#include <pugixml.hpp>

#include <strings.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vyx_platform {

struct CCommonConfigParse::Impl {
    pugi::xml_document doc;
    bool loaded = false;

    // The key element, or an empty node when the section or key is missing.
    pugi::xml_node keyNode(const std::string& section, const std::string& key) const {
        if (!loaded) return pugi::xml_node();
        // In pugixml, child() on an empty node gives another empty node, so a missing section
        // needs no check of its own. With duplicate names the first one is used.
        return doc.document_element().child(section.c_str()).child(key.c_str());
    }
};

CCommonConfigParse::CCommonConfigParse() : m_ptrImpl(std::make_unique<Impl>()) {}
CCommonConfigParse::~CCommonConfigParse() = default;

int CCommonConfigParse::load(const std::string& path) {
    // Cleared first, so after a failed reload lookups find nothing instead of values from a
    // half-read document.
    m_ptrImpl->loaded = false;
    pugi::xml_parse_result result = m_ptrImpl->doc.load_file(path.c_str());
    if (!result || !m_ptrImpl->doc.document_element()) return 1;
    m_ptrImpl->loaded = true;
    return 0;
}

bool CCommonConfigParse::hasSection(const std::string& section) const {
    return m_ptrImpl->loaded && m_ptrImpl->doc.document_element().child(section.c_str());
}

int CCommonConfigParse::getStringValue(const std::string& section, const std::string& key,
                                       std::string& out) const {
    pugi::xml_node node = m_ptrImpl->keyNode(section, key);
    if (!node) return 1;
    // An element without text counts as found and gives an empty string.
    out = node.child_value();
    return 0;
}

int CCommonConfigParse::getIntValue(const std::string& section, const std::string& key,
                                    int& out) const {
    std::string text;
    // Success means at least one character, so text[0] below exists. A lone "-" gives i = 1, equal
    // to the size, and is refused.
    if (getTrimmedValue(section, key, text) != 0) return 1;
    // Whole text, optional sign, decimal digits only.
    const size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i >= text.size()) return 1;
    for (size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') return 1;
    }
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // 2147483648 fits a long long but exceeds INT_MAX, so it is refused; longer numbers that
    // overflow strtoll set ERANGE.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX || end == nullptr || *end != '\0') return 1;
    out = static_cast<int>(v);
    return 0;
}

int CCommonConfigParse::getBoolValue(const std::string& section, const std::string& key,
                                     bool& out) const {
    std::string text;
    if (getTrimmedValue(section, key, text) != 0) return 1;
    static const char* const kTrue[] = {"true", "1", "yes"};
    static const char* const kFalse[] = {"false", "0", "no"};
    for (const char* t : kTrue) {
        // Case is ignored, so "Yes" is true; a word in neither table, such as "on", is an error
        // and not false.
        if (strcasecmp(text.c_str(), t) == 0) {
            out = true;
            return 0;
        }
    }
    for (const char* f : kFalse) {
        if (strcasecmp(text.c_str(), f) == 0) {
            out = false;
            return 0;
        }
    }
    return 1;
}

int CCommonConfigParse::getTrimmedValue(const std::string& section, const std::string& key,
                                        std::string& out) const {
    std::string text;
    if (getStringValue(section, key, text) != 0) return 1;
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return 1;
    const size_t last = text.find_last_not_of(" \t\r\n");
    // For "  42\n" first is 2 and last is 3, so two characters are kept: "42".
    out = text.substr(first, last - first + 1);
    return 0;
}

}  // namespace vyx_platform
