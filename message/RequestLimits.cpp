/*
 * Refuses an oversized subscription request before it reaches a parser. The byte count is checked
 * first, which also bounds the scan that follows; one pass over the characters then counts the
 * top-level entries, tracking only string state and nesting depth. Nothing is validated here, so
 * malformed JSON can pass both limits.
 */
#include "message/RequestLimits.h"

namespace vyx_service {

size_t topLevelEntries(std::string_view text, size_t stopAbove) {
    size_t i = 0;
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    if (i >= text.size() || text[i] != '[') return 0;
    ++i;
    size_t depth = 0;
    bool inString = false;
    bool any = false;
    size_t commas = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                any = true;
                break;
            case '[':
            case '{':
                ++depth;
                any = true;
                break;
            case ']':
            case '}':
                // An empty array gives 0 because any stayed false, while [1,[2,3]] gives 2: its
                // inner comma is met at depth 1 and not counted.
                if (depth == 0) return any ? commas + 1 : 0;  // the end of the array
                --depth;
                break;
            case ',':
                // With stopAbove 3, the third top-level comma stands for a fourth entry, so 4 is
                // returned and the rest stays unread.
                if (depth == 0 && ++commas >= stopAbove) return commas + 1;
                break;
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                break;
            default:
                any = true;
                break;
        }
    }
    return any ? commas + 1 : 0;
}

bool subRequestWithinLimits(std::string_view request, std::string& reason) {
    if (request.size() > kSubRequestMaxBytes) {
        reason = std::to_string(request.size()) + " bytes, at most " +
                 std::to_string(kSubRequestMaxBytes) + " allowed";
        return false;
    }
    const size_t entries = topLevelEntries(request, kSubRequestMaxEntries);
    if (entries > kSubRequestMaxEntries) {
        reason = "more than " + std::to_string(kSubRequestMaxEntries) + " entries";
        return false;
    }
    return true;
}

}  // namespace vyx_service
