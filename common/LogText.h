// Text that came from a client, made fit for a log line.
//
// A web client may publish anything, of any size. Logged as it came, one
// request of a megabyte would be one log line of a megabyte; cut, it still
// shows the operator what arrived:
//
//   LOG_ERROR("解析字符串%s出错", clientTextForLog(s).c_str());
#ifndef QORVANE_COMMON_LOGTEXT_H
#define QORVANE_COMMON_LOGTEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace vyx_service {

// Longest client text written into a log line, in bytes.
constexpr size_t kClientTextLogMax = 256;

// `text` unchanged when it has at most `max` bytes; else its first bytes up
// to `max`, cut before a UTF-8 sequence that would not fit whole, followed
// by "...(N bytes)" with the full size.
inline std::string clientTextForLog(std::string_view text, size_t max = kClientTextLogMax) {
    if (text.size() <= max) return std::string(text);
    size_t cut = max;
    // Back up over continuation bytes (10xxxxxx) to the start of the
    // sequence that crosses the limit, which is then left out whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut)) + "...(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace vyx_service

#endif  // QORVANE_COMMON_LOGTEXT_H
