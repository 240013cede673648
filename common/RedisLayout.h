// The service-state keys qorvane writes beside the data (docs/web-hmi.md,
// "Service state"): who is alive, who owns the writes, which request is
// kept. The data keys and channels themselves are in common/WebSrvConst.h.
//
//   aliveKeyOf("web", "node-a")  -> "qorvane:alive:web:node-a"
//   ownerKeyOf("web")            -> "qorvane:owner:web"
//   requestKeyOf("web")          -> "qorvane:request:web"
//   stateChannelOf("web")        -> "qorvane:state:web"
#ifndef QORVANE_COMMON_REDISLAYOUT_H
#define QORVANE_COMMON_REDISLAYOUT_H

#include <string>

namespace vyx_service {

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
