// Records what the real service sends to Redis in one scripted scenario, in a
// form that two builds can be compared by: scripts/monitor-compare.sh runs it
// against an earlier build (QORVANE_E2E_BUILD_DIR) and the current one and
// byte-compares the outputs, so a restructuring step shows that it changed
// nothing on the wire.
//
// The scenario: node A (master) and node B (slave) of one application on one
// Redis; a web request for three points, value changes, alarms added,
// confirmed and deleted, events added, then a takeover (A to slave, B to
// master), which brings B's full alarm and event rewrites.
//
// The output is the sorted set of distinct units the service sent (a MULTI
// ... EXEC transaction of one connection as a whole, or one command outside
// a transaction): how often a periodic command runs (heartbeats, fence
// checks, renewals), which connection a writer happens to use after a
// reconnect, and in which order two racing writers' units arrive depend on
// time; the bytes of each unit do not. Times, run tokens and process ids are
// masked.
//
// usage: monitor_scenario OUTPUT-FILE
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/RedisLayout.h"
#include "tests/support/E2eSupport.h"
#include "tests/support/RedisServer.h"
#include "tests/support/ServiceProcess.h"

using namespace qorvane_test;
using namespace std::chrono_literals;

namespace {

int fail(const std::string& what) {
    std::cerr << "monitor_scenario: " << what << "\n";
    return 1;
}

// One argument as it is printed: quoted, with its bytes escaped.
std::string printed(const std::string& arg) {
    std::string out = "\"";
    for (unsigned char c : arg) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Times (10 to 13 digits: seconds and milliseconds since 1970), run tokens
// (hex runs of 16 or more) and the node's process id are masked.
std::string normalised(const std::string& line) {
    static const std::regex times(R"(\b1[0-9]{9}([0-9]{3})?(\.[0-9]+)?\b)");
    static const std::regex tokens(R"(\b[0-9a-f]{16,}\b)");
    static const std::regex pids(R"(("pid\\?":)[0-9]+)");
    // A heartbeat samples the node's role and whether it writes at the
    // moment it beats.
    static const std::regex beat(R"((\\"role\\":\\")[a-z]+(\\",.*\\"writing\\":)[a-z]+)");
    std::string out = std::regex_replace(line, times, "<t>");
    out = std::regex_replace(out, tokens, "<token>");
    if (out.find("qorvane:alive:") != std::string::npos)
        out = std::regex_replace(out, beat, "$1<role>$2<w>");
    return std::regex_replace(out, pids, "$1<pid>");
}

std::string lineOf(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args)
        line += (line.empty() ? "" : " ") + printed(arg);
    return line;
}

// PING is sent only when a connection has been idle for a while, and a
// node that starts as slave may or may not announce the role "none" it has
// before its platform names its role: whether they show depends on time.
bool ignored(const std::vector<std::string>& args) {
    if (args.empty() || args[0] == "PING") return true;
    return args[0] == "PUBLISH" && args.size() == 3 &&
           args[2].find("\"event\":\"role\"") != std::string::npos &&
           args[2].find("\"role\":\"none\"") != std::string::npos;
}

bool waitValue(const RedisServer& redis, const std::string& key, const std::string& part) {
    return eventually(
        [&] {
            return redis.command({"GET", key}).find(part) != std::string::npos;
        },
        kE2eWait);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: monitor_scenario OUTPUT-FILE\n";
        return 2;
    }
    RedisServer redis;
    RedisStream monitor(redis.port(), {"MONITOR"});
    RedisStream notices(redis.port(), {"SUBSCRIBE", "changeNotice"});
    if (!monitor.waitForCount(1, 5s)) return fail("MONITOR did not start");

    const std::string app = "monscenario";  // fixed: it is part of the keys compared
    const std::string audit = "<audit><period_s>0</period_s></audit>";
    ServiceConfig cfgA = pairNodeConfig(redis, app, "nodeA", "master");
    cfgA.extraQorvaneXml = audit;
    ServiceProcess a(cfgA);
    if (!mirrorsWroteFullLists(notices)) return fail("node A wrote no full lists");
    ServiceConfig cfgB = pairNodeConfig(redis, app, "nodeB", "slave");
    cfgB.extraQorvaneXml = audit;
    ServiceProcess b(cfgB);
    if (!b.waitRunning()) return fail("node B did not start");

    // A web request and value changes, each waited for, so coalescing
    // cannot merge them differently from one run to the next.
    redis.command({"PUBLISH", "notice:collection:topic",
                   R"(["S01.AI.1.T101","S01.DI.2.Q1","S02.MI.3.M301"])"});
    if (!eventually([&] { return redis.command({"EXISTS", "S01.AI.1.T101"}) == "1"; }, kE2eWait))
        return fail("the requested value was not written");
    const double values[] = {21.5, 22.25, 23.0};
    for (double v : values) {
        if (!ctlOk(a, pointSet("analog", "S01.AI.T101", v))) return fail("point.set refused");
        char text[32];
        std::snprintf(text, sizeof(text), "%g", v);
        if (!waitValue(redis, "S01.AI.1.T101", text)) return fail("value not written");
    }
    if (!ctlOk(a, pointSet("digital", "S01.DI.Q1", 1, 3))) return fail("point.set refused");
    std::this_thread::sleep_for(500ms);

    // Alarms and events on node A; node B gets the same, as a pair's
    // platforms both see them.
    for (ServiceProcess* node : {&a, &b}) {
        if (!ctlOk(*node, alarmAdd({alarmJson("u1", "Pump overload", 2),
                                    alarmJson("u2", "Valve stuck", 1, 1700000001000LL)})))
            return fail("alarm.add refused");
    }
    if (!eventually([&] { return alarmContents(redis).size() == 2; }, kE2eWait))
        return fail("alarms not written");
    for (ServiceProcess* node : {&a, &b}) {
        if (!ctlOk(*node, R"({"cmd":"alarm.confirm","items":[{"uuid_base64":"u1"}]})"))
            return fail("alarm.confirm refused");
    }
    std::this_thread::sleep_for(500ms);
    for (ServiceProcess* node : {&a, &b}) {
        if (!ctlOk(*node, R"({"cmd":"alarm.delete","uuids":["u2"]})"))
            return fail("alarm.delete refused");
    }
    if (!eventually([&] { return alarmContents(redis).size() == 1; }, kE2eWait))
        return fail("alarm not deleted");
    for (ServiceProcess* node : {&a, &b}) {
        if (!ctlOk(*node,
                   eventAdd({eventJson("Breaker opened", 2), eventJson("Breaker closed", 3)})))
            return fail("event.add refused");
    }
    if (!eventually([&] { return eventContents(redis).size() == 2; }, kE2eWait))
        return fail("events not written");
    std::this_thread::sleep_for(500ms);

    // The takeover: B becomes master and rewrites both lists.
    const long alarmsBefore = noticeCount(notices, "alarm");
    // A releases the writes before B is promoted, so that B always finds
    // the owner key free (which claim B makes would otherwise race).
    if (!ctlOk(a, roleSwitch(false, true))) return fail("role switch refused");
    if (!eventually([&] { return ownerNode(redis, app).empty(); }, kE2eWait))
        return fail("node A did not release the writes");
    if (!ctlOk(b, roleSwitch(true, false))) return fail("role switch refused");
    if (!eventually([&] { return ownerNode(redis, app) == "nodeB"; }, kE2eWait))
        return fail("node B did not take over");
    if (!eventually([&] { return noticeCount(notices, "alarm") > alarmsBefore; }, kE2eWait))
        return fail("node B did not rewrite");
    // An alarm rewrite of several transactions has ended once its marker
    // key is gone; a loaded machine may take longer than the pause below.
    if (!eventually(
            [&] {
                return redis.command({"EXISTS", vyx_service::ALARM_REWRITING_KEY}) == "0";
            },
            kE2eWait))
        return fail("node B's alarm rewrite did not end");
    std::this_thread::sleep_for(1500ms);
    if (!stopsCleanly(a) || !stopsCleanly(b)) return fail("a node did not stop cleanly");
    std::this_thread::sleep_for(300ms);

    // The recorder's own reads and its request come on short connections of
    // one command each and are left out.
    std::map<std::string, std::vector<std::vector<std::string>>> byClient;
    for (const MonitoredCommand& cmd : monitor.commands())
        byClient[cmd.client].push_back(cmd.args);
    static const std::set<std::string> recorderVerbs = {"GET",    "EXISTS", "KEYS",
                                                        "ZRANGE", "PUBSUB", "PUBLISH"};
    std::set<std::string> units;
    for (const auto& entry : byClient) {
        const auto& cmds = entry.second;
        if (cmds.size() == 1 && !cmds[0].empty() && recorderVerbs.count(cmds[0][0]) != 0) continue;
        // Units: a MULTI ... EXEC transaction as a whole, or one command.
        // A value write (SET of a key and its PUBLISH on the value channel)
        // is a unit of its own: how many of them one transaction of the
        // relay carries depends on when the changes came.
        std::string unit;
        bool inTxn = false;
        for (size_t i = 0; i < cmds.size(); ++i) {
            const auto& args = cmds[i];
            if (ignored(args)) continue;
            if (args[0] == "SET" && args.size() == 3 && i + 1 < cmds.size() &&
                cmds[i + 1].size() == 3 && cmds[i + 1][0] == "PUBLISH" &&
                cmds[i + 1][1] == "notice:web:topic" && cmds[i + 1][2] == args[1]) {
                units.insert(normalised(lineOf(args)) + "\n" + normalised(lineOf(cmds[i + 1])) +
                             "\n");
                const std::string marker = "<value writes>\n";
                if (unit.size() < marker.size() ||
                    unit.compare(unit.size() - marker.size(), marker.size(), marker) != 0)
                    unit += marker;
                ++i;
                continue;
            }
            unit += normalised(lineOf(args)) + "\n";
            if (args[0] == "MULTI") inTxn = true;
            if (args[0] == "EXEC" || args[0] == "DISCARD") inTxn = false;
            if (!inTxn) {
                units.insert(unit);
                unit.clear();
            }
        }
        if (!unit.empty()) units.insert(unit);
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    for (const std::string& u : units)
        out << "-- unit\n" << u;
    if (!out) return fail(std::string("cannot write ") + argv[1]);
    std::cout << "monitor_scenario: " << units.size() << " distinct units of "
              << monitor.commands().size() << " commands -> " << argv[1] << "\n";
    return 0;
}
