// serviceState: who this process is on the state channel, and the texts of
// its state notices (docs/web-hmi.md, "State notices").
//
//   auto state = std::make_shared<serviceState>(serviceState::make("web", "node-a", run));
//   con.runArgs(reply, {"PUBLISH", state->channel, state->notice("owner", {{"action",
//   "claimed"}})});
//   // {"event":"owner","node":"node-a","run":"3f9c...","action":"claimed"}
//
// Immutable once made: shared by every writer and the heartbeat.
#ifndef QORVANE_REDIS_SERVICESTATE_H
#define QORVANE_REDIS_SERVICESTATE_H

#include <initializer_list>
#include <string>
#include <utility>

namespace vyx_service {

struct serviceState {
    std::string channel;  // "qorvane:state:<application>"
    std::string node;     // node name
    std::string run;      // process run
    std::string token;    // the owner token {"node","run"}

    static serviceState make(const std::string& application, const std::string& node,
                             const std::string& run);
    // {"event":<event>,"node":..,"run":..,<fields in order>} (compact JSON;
    // field values are strings, numbers given as `number` fields below).
    std::string notice(const char* event,
                       std::initializer_list<std::pair<const char*, std::string>> fields) const;
    // The same with one numeric field last.
    std::string notice(const char* event,
                       std::initializer_list<std::pair<const char*, std::string>> fields,
                       const char* numberName, long long number) const;
};

}  // namespace vyx_service

#endif  // QORVANE_REDIS_SERVICESTATE_H
