// Helpers of the end-to-end tests: the service's Redis layout read back the
// way a web client reads it, and the platform requests the tests send
// through the control socket.
//
//   ServiceProcess svc(cfg);
//   ASSERT_TRUE(ctlOk(svc, alarmAdd({alarmJson("u1", "Pump overload", 2)})));
//   EXPECT_TRUE(eventually([&] { return alarmContents(redis) == want; }, kE2eWait));
//
// Everything here is header-only and reads Redis on fresh connections.
#ifndef QORVANE_TESTS_SUPPORT_E2ESUPPORT_H
#define QORVANE_TESTS_SUPPORT_E2ESUPPORT_H

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/RedisServer.h"
#include "tests/support/ServiceProcess.h"

namespace qorvane_test {

// Upper bound of every wait on the service: generous, because under the
// sanitizers the service is several times slower. Waits end as soon as the
// state is reached.
constexpr std::chrono::seconds kE2eWait{15};

// The seven alarm indexes and the six event indexes, in the service's order.
inline const std::vector<std::string>& alarmIndexKeys() {
    static const std::vector<std::string> keys = {
        "alm:in:priority", "alm:in:regionid", "alm:in:locationid", "alm:in:alarmtype",
        "alm:in:devtype",  "alm:in:time",     "alm:in:status"};
    return keys;
}
inline const std::vector<std::string>& eventIndexKeys() {
    static const std::vector<std::string> keys = {"evt:in:priority",   "evt:in:regionid",
                                                  "evt:in:locationid", "evt:in:alarmtype",
                                                  "evt:in:devtype",    "evt:in:time"};
    return keys;
}

// An application name no other test process uses (the single-instance lock
// is machine-wide).
inline std::string e2eApp(const std::string& prefix, const std::string& tag) {
    return prefix + std::to_string(::getpid()) + "-" + tag;
}

// One control request; true when the service answered {"ok":true...}.
inline bool ctlOk(const ServiceProcess& svc, const std::string& json) {
    return svc.ctl(json).rfind("{\"ok\":true", 0) == 0;
}

// Stops the service with SIGTERM; true when it exits 0 and its standard
// error shows no sanitizer report (the sanitizer builds report races, leaks
// and memory errors there, some only at exit).
inline bool stopsCleanly(ServiceProcess& svc) {
    svc.terminate();
    const int code = svc.waitExit(static_cast<int>(kE2eWait.count()) * 1000);
    const std::string err = svc.stderrText();
    return code == 0 && err.find("Sanitizer") == std::string::npos &&
           err.find("runtime error") == std::string::npos;
}

inline std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// An alarm of an "alarm.add" request: raised, not confirmed.
inline std::string alarmJson(const std::string& uuid, const std::string& content, int priority,
                             long long timeStamp = 1700000000000LL) {
    return "{\"uuid_base64\":" + quoted(uuid) + ",\"content\":" + quoted(content) +
           ",\"priority\":" + std::to_string(priority) +
           ",\"logic_state\":0,\"alm_type\":1,\"location_id\":7,\"time_stamp\":" +
           std::to_string(timeStamp) + "}";
}
inline std::string alarmAdd(const std::vector<std::string>& alarms) {
    std::string out = "{\"cmd\":\"alarm.add\",\"alarms\":[";
    for (size_t i = 0; i < alarms.size(); ++i)
        out += (i == 0 ? "" : ",") + alarms[i];
    return out + "]}";
}

// An event of an "event.add" request.
inline std::string eventJson(const std::string& content, int priority,
                             long long timeStamp = 1700000000000LL) {
    return "{\"content\":" + quoted(content) + ",\"priority\":" + std::to_string(priority) +
           ",\"alm_type\":2,\"location_id\":7,\"time_stamp\":" + std::to_string(timeStamp) + "}";
}
inline std::string eventAdd(const std::vector<std::string>& events) {
    std::string out = "{\"cmd\":\"event.add\",\"events\":[";
    for (size_t i = 0; i < events.size(); ++i)
        out += (i == 0 ? "" : ",") + events[i];
    return out + "]}";
}

inline std::string pointSet(const std::string& table, const std::string& tag, double value,
                            unsigned status = 0) {
    return "{\"cmd\":\"point.set\",\"table\":" + quoted(table) + ",\"tag\":" + quoted(tag) +
           ",\"value\":" + std::to_string(value) + ",\"status\":" + std::to_string(status) + "}";
}

inline std::string roleSwitch(bool master, bool slave) {
    return std::string("{\"cmd\":\"role\",\"master\":") + (master ? "true" : "false") +
           ",\"slave\":" + (slave ? "true" : "false") + "}";
}

// Subscribers of a channel on the server (PUBSUB NUMSUB).
inline int subscriberCount(const RedisServer& redis, const std::string& channel) {
    const std::vector<std::string> r = redis.commandList({"PUBSUB", "NUMSUB", channel});
    return r.size() == 2 ? std::atoi(r[1].c_str()) : -1;
}

// How often `message` has come on "changeNotice" so far.
inline long noticeCount(const RedisStream& notices, const std::string& message) {
    const std::vector<std::string> m = notices.messages("changeNotice");
    return static_cast<long>(std::count(m.begin(), m.end(), message));
}

// Waits until a started service's mirrors have written their first full
// lists (an empty alarm list is rewritten in two transactions, each
// announcing "alarm"; an event list in one, announcing "event"): from then
// on both are connected to Redis. `notices` must have subscribed
// "changeNotice" before the service started.
inline bool mirrorsWroteFullLists(const RedisStream& notices) {
    return eventually(
        [&] { return noticeCount(notices, "alarm") >= 2 && noticeCount(notices, "event") >= 1; },
        kE2eWait);
}

// One node of a redundant pair on `redis`: the same application on every
// node, a node name each, the role platform.xml starts it in.
inline ServiceConfig pairNodeConfig(const RedisServer& redis, const std::string& app,
                                    const std::string& node, const std::string& role,
                                    const std::string& extraPlatformXml = "") {
    ServiceConfig cfg;
    cfg.app = app;
    cfg.nodeName = node;
    cfg.redisPorts = {redis.port()};
    cfg.role = role;
    cfg.extraPlatformXml = extraPlatformXml;
    return cfg;
}

// The node the owner key names; "" when there is none.
inline std::string ownerNode(const RedisServer& redis, const std::string& app) {
    const std::string text = redis.command({"GET", "qorvane:owner:" + app});
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("node") || !doc["node"].IsString())
        return "";
    return doc["node"].GetString();
}

// Members of a sorted set in score order.
inline std::vector<std::string> members(const RedisServer& redis, const std::string& key) {
    return redis.commandList({"ZRANGE", key, "0", "-1"});
}

// Sorted texts taken from the records listed in `listKey`: for each member
// id, the record "<prefix><id>" parsed as JSON and read by `pick`; a missing
// or unparsable record gives "<bad id>" so that it shows in a comparison.
template <typename Pick>
std::vector<std::string> recordTexts(const RedisServer& redis, const std::string& listKey,
                                     const std::string& prefix, Pick pick) {
    std::vector<std::string> out;
    for (const std::string& id : members(redis, listKey)) {
        const std::string text = redis.command({"GET", prefix + id});
        rapidjson::Document doc;
        doc.Parse(text.c_str(), text.size());
        std::string value;
        if (doc.HasParseError() || !doc.IsObject() || !pick(doc, value)) value = "<bad " + id + ">";
        out.push_back(value);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Sorted contents of the alarms that alm:in:priority lists.
inline std::vector<std::string> alarmContents(const RedisServer& redis) {
    return recordTexts(redis, "alm:in:priority",
                       "alm:in:", [](const rapidjson::Document& d, std::string& out) {
                           if (!d.HasMember("content") || !d["content"].IsString()) return false;
                           out = d["content"].GetString();
                           return true;
                       });
}

// Sorted contents (position 7 of "event") of the events that evt:in:priority
// lists.
inline std::vector<std::string> eventContents(const RedisServer& redis) {
    return recordTexts(redis, "evt:in:priority",
                       "evt:in:", [](const rapidjson::Document& d, std::string& out) {
                           if (!d.HasMember("event") || !d["event"].IsArray() ||
                               d["event"].Size() != 13 || !d["event"][7].IsString())
                               return false;
                           out = d["event"][7].GetString();
                           return true;
                       });
}

// True when every index holds the same members as the first one, and no
// record under `prefix` exists beyond those members.
inline bool indexesAgree(const RedisServer& redis, const std::vector<std::string>& indexKeys,
                         const std::string& prefix) {
    std::vector<std::string> first = members(redis, indexKeys.front());
    std::sort(first.begin(), first.end());
    for (const std::string& key : indexKeys) {
        std::vector<std::string> m = members(redis, key);
        std::sort(m.begin(), m.end());
        if (m != first) return false;
    }
    std::vector<std::string> records;
    for (const std::string& key : redis.commandList({"KEYS", prefix + "*"})) {
        const std::string rest = key.substr(prefix.size());
        if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos)
            records.push_back(rest);
    }
    std::sort(records.begin(), records.end());
    return records == first;
}
inline bool alarmIndexesAgree(const RedisServer& redis) {
    return indexesAgree(redis, alarmIndexKeys(), "alm:in:");
}
inline bool eventIndexesAgree(const RedisServer& redis) {
    return indexesAgree(redis, eventIndexKeys(), "evt:in:");
}

// The "value" member of a value record, "" when the key is absent or not a
// value record.
inline std::string pointValue(const RedisServer& redis, const std::string& address) {
    const std::string text = redis.command({"GET", address});
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("value") ||
        !doc["value"].IsString())
        return "";
    return doc["value"].GetString();
}

// Sends ECHO <tag> and waits until MONITOR shows it; returns the number of
// monitored commands up to and including it. Every command the server ran
// before the marker lies before that index.
inline size_t markStream(const RedisServer& redis, const RedisStream& monitor,
                         const std::string& tag) {
    redis.command({"ECHO", tag});
    size_t at = 0;
    const bool seen = eventually(
        [&] {
            const auto cmds = monitor.commands();
            for (size_t i = 0; i < cmds.size(); ++i) {
                if (cmds[i].args.size() == 2 && cmds[i].args[0] == "ECHO" &&
                    cmds[i].args[1] == tag) {
                    at = i + 1;
                    return true;
                }
            }
            return false;
        },
        kE2eWait);
    EXPECT_TRUE(seen) << "marker " << tag << " not monitored";
    return at;
}

}  // namespace qorvane_test

#endif  // QORVANE_TESTS_SUPPORT_E2ESUPPORT_H
