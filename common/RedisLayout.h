// Every Redis key, key prefix, channel and notice message qorvane uses, in
// the order of docs/web-hmi.md, which is their contract with web clients.
// The tests keep an independent copy of the layout as the contract check.
//
//   aliveKeyOf("web", "node-a")  -> "qorvane:alive:web:node-a"
//   ownerKeyOf("web")            -> "qorvane:owner:web"
//   requestKeyOf("web")          -> "qorvane:request:web"
//   stateChannelOf("web")        -> "qorvane:state:web"
//
// The constants are inline globals, constructed before main() runs and
// destroyed after it returns, so any thread may read them at any time. Two
// constants may hold the same text (the alarm and the event channel): each
// side uses its own name.
#ifndef QORVANE_COMMON_REDISLAYOUT_H
#define QORVANE_COMMON_REDISLAYOUT_H

#include <string>

namespace vyx_service {

// 1. Real-time values: requests come on the collection channel; a value is
// written to the key named by its point address "A.B.N.C" and announced on
// the web channel with that key as message.
inline const std::string NOTICE_COLLECTION_TOPIC = "notice:collection:topic";
inline const std::string NOTICE_WEB_TOPIC = "notice:web:topic";

// 2. Live alarms: records "alm:in:<id>", seven sorted-set indexes, and the
// notices on "changeNotice" ("yes": a change, "alarm": a full rewrite).
inline const std::string ALM_RECORD_PREFIX = "alm:in:";
inline const std::string ALM_IN_PRIORITY = "alm:in:priority";
inline const std::string ALM_IN_REGIONID = "alm:in:regionid";
inline const std::string ALM_IN_LOCATIONID = "alm:in:locationid";
inline const std::string ALM_IN_ALARMTYPE = "alm:in:alarmtype";
inline const std::string ALM_IN_DEVTYPE = "alm:in:devtype";
inline const std::string ALM_IN_TIME = "alm:in:time";
inline const std::string ALM_IN_STATUS = "alm:in:status";
inline const std::string ALARM_CHANGE_CHANNEL = "changeNotice";
inline const std::string ALARM_UPDATE_MESSAGE = "yes";
inline const std::string ALARM_CHANGE_MESSAGE = "alarm";

// 3. Newest events: records "evt:in:<id>", six indexes, and the notices
// ("evt": a change, "event": a full rewrite).
inline const std::string EVT_RECORD_PREFIX = "evt:in:";
inline const std::string EVT_IN_PRIORITY = "evt:in:priority";
inline const std::string EVT_IN_REGIONID = "evt:in:regionid";
inline const std::string EVT_IN_LOCATIONID = "evt:in:locationid";
inline const std::string EVT_IN_ALARMTYPE = "evt:in:alarmtype";
inline const std::string EVT_IN_DEVTYPE = "evt:in:devtype";
inline const std::string EVT_IN_TIME = "evt:in:time";
inline const std::string EVENT_CHANGE_CHANNEL = "changeNotice";
inline const std::string EVENT_UPDATE_MESSAGE = "evt";
inline const std::string EVENT_CHANGE_MESSAGE = "event";

// 5. Failover: the test write that tells a master from a replica, with a
// 3 s expiry.
inline const std::string MASTER_PROBE_KEY = "test:key";
inline const std::string MASTER_PROBE_VALUE = "test:value";

// 6. Service state.
// Every node's heartbeat record, written with an expiry.
inline const std::string ALIVE_KEY_PREFIX = "qorvane:alive:";
// The node that may write the application's data.
inline const std::string OWNER_KEY_PREFIX = "qorvane:owner:";
// The last subscription request the service accepted.
inline const std::string REQUEST_KEY_PREFIX = "qorvane:request:";
// The answers to requests that name their client: "<prefix><app>:<client>".
inline const std::string REPLY_KEY_PREFIX = "qorvane:reply:";
// The channel of the service's state notices.
inline const std::string STATE_CHANNEL_PREFIX = "qorvane:state:";
// Versions of the lists: incremented by every transaction that changes one.
inline const std::string ALARM_VERSION_KEY = "qorvane:version:alarms";
inline const std::string EVENT_VERSION_KEY = "qorvane:version:events";
// Present while a full rewrite of the alarm list is under way.
inline const std::string ALARM_REWRITING_KEY = "qorvane:rewriting:alarms";
// Seconds after which a rewrite marker left by a node that died goes.
constexpr int kRewritingExpirySeconds = 60;

// "qorvane:alive:<application>:" : the heartbeat keys of one application.
inline std::string aliveKeyPrefixOf(const std::string& application) {
    return ALIVE_KEY_PREFIX + application + ":";
}
inline std::string aliveKeyOf(const std::string& application, const std::string& node) {
    return aliveKeyPrefixOf(application) + node;
}
inline std::string ownerKeyOf(const std::string& application) {
    return OWNER_KEY_PREFIX + application;
}
inline std::string requestKeyOf(const std::string& application) {
    return REQUEST_KEY_PREFIX + application;
}
inline std::string stateChannelOf(const std::string& application) {
    return STATE_CHANNEL_PREFIX + application;
}

}  // namespace vyx_service

#endif  // QORVANE_COMMON_REDISLAYOUT_H
