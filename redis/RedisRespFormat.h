// formatRespCommand: encodes one Redis command in the wire protocol (RESP),
// exactly as hiredis's redisFormatCommandArgv does, but into a buffer the
// caller reuses, so queuing a command costs no allocation once the buffer
// has grown:
//
//   std::string buf;                        // kept across commands
//   formatRespCommand(buf, argc, argv, argvlen);
//   redisAppendFormattedCommand(ctx, buf.data(), buf.size());
//
// appendRespCommand appends instead, so that many commands can be encoded
// into one buffer and queued at once; appendRespHeader writes the parts'
// headers for a caller that encodes a command piece by piece. Both append
// to a std::string or to any buffer with append(std::string_view).
//
// Every argument is binary safe: any byte, spaces and '%' included.
#ifndef QORVANE_REDIS_REDISRESPFORMAT_H
#define QORVANE_REDIS_REDISRESPFORMAT_H

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace vyx_service {

// Appends "<kind><n>\r\n": '*' heads a command of n parts, '$' a part of
// n bytes. `Out` is std::string or any buffer with append(string_view).
template <typename Out>
void appendRespHeader(Out& out, char kind, size_t n) {
    char digits[24];
    digits[0] = kind;
    char* end = std::to_chars(digits + 1, digits + sizeof(digits) - 2, n).ptr;
    *end++ = '\r';
    *end++ = '\n';
    out.append(std::string_view(digits, static_cast<size_t>(end - digits)));
}

// Appends "*<argc>\r\n" followed by "$<len>\r\n<bytes>\r\n" for every
// argument.
template <typename Out>
void appendRespCommand(Out& out, int argc, const char* const* argv, const size_t* argvlen) {
    appendRespHeader(out, '*', static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        appendRespHeader(out, '$', argvlen[i]);
        out.append(std::string_view(argv[i], argvlen[i]));
        out.append(std::string_view("\r\n", 2));
    }
}

// Replaces the contents of `out` with the command.
inline void formatRespCommand(std::string& out, int argc, const char* const* argv,
                              const size_t* argvlen) {
    out.clear();
    appendRespCommand(out, argc, argv, argvlen);
}

}  // namespace vyx_service

#endif  // QORVANE_REDIS_REDISRESPFORMAT_H
