// Named constants shared by every part of the service: the process name and
// the real-time tables and columns. The Redis keys, channels and messages
// are in common/RedisLayout.h (included here for the code that reads both).
//
// The constants are inline globals, constructed before main() runs and
// destroyed after it returns, so any thread may read them at any time.
#ifndef QORVANE_COMMON_WEBSRVCONST_H
#define QORVANE_COMMON_WEBSRVCONST_H

#include <string>

#include "common/RedisLayout.h"

namespace vyx_service {

inline const std::string COLUMN_STATUS = "status";
inline const std::string COLUMN_VALUE = "value";
inline const std::string TABLE_ANALOG = "analog";
inline const std::string TABLE_DIGITAL = "digital";
inline const std::string TABLE_MIX = "mix";
inline const std::string TABLE_ACCUML = "accuml";
inline const std::string PROCESS_NAME = "qorvane";

// Table name of a real-time table code as carried in a point address
// A.B.N.C: 0 accuml, 1 analog, 2 digital, 3 mix. Any other code gives "".
// Note that the codes do not follow the order of the constants above.
inline std::string tableNameOfType(int type) {
    switch (type) {
        case 0:
            return TABLE_ACCUML;
        case 1:
            return TABLE_ANALOG;
        case 2:
            return TABLE_DIGITAL;
        case 3:
            return TABLE_MIX;
        default:
            return std::string();
    }
}

}  // namespace vyx_service

#endif  // QORVANE_COMMON_WEBSRVCONST_H
