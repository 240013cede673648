// A Redis command as its arguments, each one argument whatever bytes it
// holds (binary safe: no splitting, no escaping).
#ifndef QORVANE_REDIS_REDISCOMMAND_H
#define QORVANE_REDIS_REDISCOMMAND_H

#include <string>
#include <vector>

namespace vyx_service {

using redisCommand = std::vector<std::string>;

// The command as one line for the log: its arguments joined by spaces.
inline std::string commandText(const redisCommand& cmd) {
    std::string text;
    for (const std::string& arg : cmd) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

}  // namespace vyx_service

#endif  // QORVANE_REDIS_REDISCOMMAND_H
