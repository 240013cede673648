// Named constants shared by every part of the service: the process name,
// the real-time tables and columns, the Redis channels and notice messages,
// and the keys of the sorted-set indexes of the alarm and event mirrors.
//
// The constants are inline globals, constructed before main() runs and
// destroyed after it returns, so any thread may read them at any time.
// Two constants may hold the same text (the alarm and the event channel):
// each side uses its own name.
#ifndef QORVANE_COMMON_WEBSRVCONST_H
#define QORVANE_COMMON_WEBSRVCONST_H

#include <string>

namespace vyx_service {

inline const std::string COLUMN_STATUS = "status";
inline const std::string COLUMN_VALUE = "value";
inline const std::string TABLE_ANALOG = "analog";
inline const std::string TABLE_DIGITAL = "digital";
inline const std::string TABLE_MIX = "mix";
inline const std::string TABLE_ACCUML = "accuml";
inline const std::string PROCESS_NAME = "qorvane";
inline const std::string ALARM_CHANGE_CHANNEL = "changeNotice";
inline const std::string ALARM_CHANGE_MESSAGE = "alarm";
inline const std::string NOTICE_COLLECTION_TOPIC = "notice:collection:topic";
inline const std::string NOTICE_WEB_TOPIC = "notice:web:topic";
inline const std::string EVENT_CHANGE_CHANNEL = "changeNotice";
inline const std::string EVENT_CHANGE_MESSAGE = "event";
inline const std::string ALM_IN_ALARMTYPE = "alm:in:alarmtype";
inline const std::string ALM_IN_DEVTYPE = "alm:in:devtype";
inline const std::string ALM_IN_LOCATIONID = "alm:in:locationid";
inline const std::string ALM_IN_PRIORITY = "alm:in:priority";
inline const std::string ALM_IN_REGIONID = "alm:in:regionid";
inline const std::string ALM_IN_STATUS = "alm:in:status";
inline const std::string ALM_IN_TIME = "alm:in:time";
inline const std::string EVT_IN_ALARMTYPE = "evt:in:alarmtype";
inline const std::string EVT_IN_DEVTYPE = "evt:in:devtype";
inline const std::string EVT_IN_LOCATIONID = "evt:in:locationid";
inline const std::string EVT_IN_PRIORITY = "evt:in:priority";
inline const std::string EVT_IN_REGIONID = "evt:in:regionid";
inline const std::string EVT_IN_TIME = "evt:in:time";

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
