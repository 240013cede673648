// formatRespCommand: encodes one Redis command in the wire protocol (RESP),
// exactly as hiredis's redisFormatCommandArgv does, but into a buffer the
// caller reuses, so queuing a command costs no allocation once the buffer
// has grown:
//
//   std::string buf;                        // kept across commands
//   formatRespCommand(buf, argc, argv, argvlen);
//   redisAppendFormattedCommand(ctx, buf.data(), buf.size());
//
// Every argument is binary safe: any byte, spaces and '%' included.
#ifndef QORVANE_REDIS_REDISRESPFORMAT_H
#define QORVANE_REDIS_REDISRESPFORMAT_H

#include <charconv>
#include <cstddef>
#include <string>

namespace vyx_service {

// Replaces the contents of `out` with "*<argc>\r\n" followed by
// "$<len>\r\n<bytes>\r\n" for every argument.
inline void formatRespCommand(std::string& out, int argc, const char* const* argv,
                              const size_t* argvlen) {
    auto appendHeader = [&out](char kind, size_t n) {
        char digits[24];
        digits[0] = kind;
        char* end = std::to_chars(digits + 1, digits + sizeof(digits) - 2, n).ptr;
        *end++ = '\r';
        *end++ = '\n';
        out.append(digits, static_cast<size_t>(end - digits));
    };
    out.clear();
    appendHeader('*', static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        appendHeader('$', argvlen[i]);
        out.append(argv[i], argvlen[i]);
        out.append("\r\n", 2);
    }
}

}  // namespace vyx_service

#endif  // QORVANE_REDIS_REDISRESPFORMAT_H
