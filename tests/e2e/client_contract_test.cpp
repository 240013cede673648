// What a client reads to know, without timing guesses, whether the lists it
// reads are consistent and whether anyone keeps them up to date: the state
// notices, the list versions and the rewrite marker, and the heartbeat's
// `writing` as of its `time`.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/E2eSupport.h"
#include "tests/support/RedisServer.h"
#include "tests/support/ServiceProcess.h"

namespace qorvane_test {
namespace {

using Texts = std::vector<std::string>;

rapidjson::Document parse(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    return doc;
}

// The notices seen so far with `event` and, when given, member `key` ==
// `value`, from `node`.
size_t noticesOf(const RedisStream& state, const std::string& channel, const char* event,
                 const std::string& node, const char* key = nullptr, const char* value = nullptr) {
    size_t n = 0;
    for (const std::string& text : state.messages(channel)) {
        const rapidjson::Document doc = parse(text);
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("event") ||
            !doc.HasMember("node") || !doc.HasMember("run"))
            continue;
        if (std::string(doc["event"].GetString()) != event || doc["node"].GetString() != node)
            continue;
        if (key != nullptr && (!doc.HasMember(key) || !doc[key].IsString() ||
                               std::string(doc[key].GetString()) != value))
            continue;
        ++n;
    }
    return n;
}

// The heartbeat's `writing`; -1 without a record.
int writing(const RedisServer& redis, const std::string& app, const std::string& node) {
    const rapidjson::Document doc =
        parse(redis.command({"GET", "qorvane:alive:" + app + ":" + node}));
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("writing")) return -1;
    return doc["writing"].GetBool() ? 1 : 0;
}

long long number(const RedisServer& redis, const std::string& key) {
    const std::string text = redis.command({"GET", key});
    return text == "(nil)" ? -1 : std::stoll(text);
}

TEST(ClientContract, NoticesVersionsAndMarkerTellTheWritersState) {
    RedisServer redis;
    const std::string app = e2eApp("contract", "one");
    const std::string channel = "qorvane:state:" + app;
    RedisStream state(redis.port(), {"SUBSCRIBE", channel});
    RedisStream monitor(redis.port(), {"MONITOR"});
    ServiceProcess node(pairNodeConfig(redis, app, "node-a", "master"));
    ASSERT_TRUE(node.waitRunning());

    // The rewrites of a list announced so far, by phase.
    auto rewrites = [&](const char* list, const char* phase) {
        size_t n = 0;
        for (const std::string& text : state.messages(channel)) {
            const rapidjson::Document doc = parse(text);
            if (!doc.HasParseError() && doc.IsObject() && doc.HasMember("list") &&
                doc.HasMember("phase") && std::string(doc["list"].GetString()) == list &&
                std::string(doc["phase"].GetString()) == phase)
                ++n;
        }
        return n;
    };
    auto settled = [&] {
        return rewrites("alarms", "end") >= 1 && rewrites("events", "end") >= 1 &&
               rewrites("alarms", "begin") == rewrites("alarms", "end") &&
               rewrites("events", "begin") == rewrites("events", "end");
    };
    // Start: claimed, master, and each list rewritten whole (the full list
    // and the first connection may each bring one), every rewrite announced
    // with its beginning and its end.
    EXPECT_TRUE(eventually(
        [&] {
            return noticesOf(state, channel, "owner", "node-a", "action", "claimed") >= 1 &&
                   noticesOf(state, channel, "role", "node-a", "role", "master") >= 1 && settled();
        },
        kE2eWait))
        << ::testing::PrintToString(state.messages(channel));
    // A rewrite the first connection scheduled runs at the next supervisor
    // period (2 s): the versions are read once that has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(eventually(settled, kE2eWait));
    EXPECT_EQ(redis.command({"EXISTS", "qorvane:rewriting:alarms"}), "0");
    EXPECT_TRUE(eventually([&] { return writing(redis, app, "node-a") == 1; }, kE2eWait));

    // Every change moves its list's version by one transaction.
    const long long alarms = number(redis, "qorvane:version:alarms");
    const long long events = number(redis, "qorvane:version:events");
    ASSERT_GT(alarms, 0);
    ASSERT_GT(events, 0);
    ASSERT_TRUE(ctlOk(node, alarmAdd({alarmJson("u1", "first", 1)})));
    ASSERT_TRUE(ctlOk(node, alarmAdd({alarmJson("u2", "second", 2)})));
    ASSERT_TRUE(ctlOk(node, eventAdd({eventJson("one", 1)})));
    EXPECT_TRUE(eventually(
        [&] {
            return number(redis, "qorvane:version:alarms") == alarms + 2 &&
                   number(redis, "qorvane:version:events") == events + 1;
        },
        kE2eWait));

    // A full rewrite of the alarms: its first transaction sets the marker,
    // its last deletes it, each with its notice; every one moves the
    // version.
    monitor.clear();
    const size_t alarmRewrites = rewrites("alarms", "end");
    ASSERT_TRUE(ctlOk(node, R"({"cmd":"alarm.full"})"));
    EXPECT_TRUE(eventually([&] { return rewrites("alarms", "end") > alarmRewrites; }, kE2eWait));
    std::vector<std::vector<std::string>> txns;
    bool open = false;
    for (const auto& c : monitor.commands()) {
        if (c.args[0] == "MULTI") {
            txns.emplace_back();
            open = true;
        }
        if (open) txns.back().push_back(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        if (c.args[0] == "EXEC") open = false;
    }
    // The rewrite's transactions: those that moved the alarm version.
    std::vector<std::vector<std::string>> rewrite;
    for (const auto& t : txns)
        if (std::count(t.begin(), t.end(), "INCR qorvane:version:alarms") == 1)
            rewrite.push_back(t);
    ASSERT_GE(rewrite.size(), 3u);  // deletion, records, indexes
    EXPECT_EQ(
        std::count(rewrite.front().begin(), rewrite.front().end(), "SET qorvane:rewriting:alarms"),
        1);
    EXPECT_EQ(
        std::count(rewrite.back().begin(), rewrite.back().end(), "DEL qorvane:rewriting:alarms"),
        1);
    EXPECT_EQ(redis.command({"EXISTS", "qorvane:rewriting:alarms"}), "0");

    // Demotion: released, slave, not writing.
    ASSERT_TRUE(ctlOk(node, roleSwitch(false, true)));
    EXPECT_TRUE(eventually(
        [&] {
            return noticesOf(state, channel, "owner", "node-a", "action", "released") == 1 &&
                   noticesOf(state, channel, "role", "node-a", "role", "slave") == 1 &&
                   writing(redis, app, "node-a") == 0;
        },
        kE2eWait))
        << ::testing::PrintToString(state.messages(channel));
    EXPECT_TRUE(stopsCleanly(node));
}

// A crashed master's heartbeat stays for up to 10 s; the node that takes the
// writes over marks it as not writing at once.
TEST(ClientContract, ANewOwnerMarksADeadPredecessorNotWriting) {
    RedisServer redis;
    const std::string app = e2eApp("contract", "pair");
    ServiceProcess a(pairNodeConfig(redis, app, "node-a", "master"));
    ServiceProcess b(pairNodeConfig(redis, app, "node-b", "slave"));
    ASSERT_TRUE(a.waitRunning());
    ASSERT_TRUE(b.waitRunning());
    ASSERT_TRUE(eventually([&] { return writing(redis, app, "node-a") == 1; }, kE2eWait));
    a.signal(SIGKILL);
    EXPECT_EQ(a.waitExit(5000), 128 + SIGKILL);
    ASSERT_EQ(writing(redis, app, "node-a"), 1);  // as the dead node left it
    ASSERT_TRUE(ctlOk(b, roleSwitch(true, false)));
    // Long before the dead node's heartbeat expires.
    EXPECT_TRUE(eventually(
        [&] { return writing(redis, app, "node-a") == 0 && writing(redis, app, "node-b") == 1; },
        std::chrono::seconds(8)));
    EXPECT_TRUE(stopsCleanly(b));
}

// Two clients with their own point sets keep their values, whatever the
// other or an anonymous request asks; each is told what was refused; a
// lease that runs out unbooks its set; a kept set survives a restart.
TEST(ClientContract, ClientsKeepTheirOwnPointsUnderALease) {
    RedisServer redis;
    const std::string app = e2eApp("contract", "clients");
    ServiceConfig cfg = pairNodeConfig(redis, app, "node-a", "master");
    auto node = std::make_unique<ServiceProcess>(cfg);
    ASSERT_TRUE(node->waitRunning());
    ASSERT_TRUE(eventually([&] { return subscriberCount(redis, "notice:collection:topic") == 1; },
                           kE2eWait));
    const char* t101 = "S01.AI.1.T101";
    const char* p102 = "S01.AI.1.P102";
    redis.command({"PUBLISH", "notice:collection:topic",
                   R"({"client":"hmi-a","points":["S01.AI.1.T101","S01.AI.1.NOPE","bad"],)"
                   R"("lease_s":4})"});
    redis.command({"PUBLISH", "notice:collection:topic",
                   R"({"client":"hmi-b","points":["S01.AI.1.P102"],"lease_s":60})"});
    auto setBoth = [&](double v) {
        ASSERT_TRUE(ctlOk(*node, pointSet("analog", "S01.AI.T101", v)));
        ASSERT_TRUE(ctlOk(*node, pointSet("analog", "S01.AI.P102", v + 100)));
    };
    auto both = [&](double v) {
        return eventually(
            [&] {
                return pointValue(redis, t101) == std::to_string(v) &&
                       pointValue(redis, p102) == std::to_string(v + 100);
            },
            kE2eWait);
    };
    setBoth(11);
    EXPECT_TRUE(both(11)) << node->log();

    // hmi-a is told what it did not get, and why.
    const std::string replyKey = "qorvane:reply:" + app + ":hmi-a";
    EXPECT_TRUE(eventually([&] { return redis.command({"EXISTS", replyKey}) == "1"; }, kE2eWait));
    const rapidjson::Document reply = parse(redis.command({"GET", replyKey}));
    ASSERT_TRUE(reply.IsObject());
    EXPECT_EQ(reply["booked"].GetInt(), 1);
    ASSERT_TRUE(reply["refused"].IsArray());
    ASSERT_EQ(reply["refused"].Size(), 2u);
    EXPECT_STREQ(reply["refused"][0]["point"].GetString(), "S01.AI.1.NOPE");
    EXPECT_STREQ(reply["refused"][0]["reason"].GetString(), "unknown point");
    EXPECT_STREQ(reply["refused"][1]["point"].GetString(), "bad");

    // An anonymous request replaces only the anonymous set.
    redis.command({"PUBLISH", "notice:collection:topic", "[]"});
    setBoth(12);
    EXPECT_TRUE(both(12)) << node->log();

    // hmi-a's lease runs out (its kept set expires with it): its point is
    // unbooked, hmi-b's stays. The changes reach the relay in order, so
    // once P102's later one is in, T101's would be too, were it booked.
    EXPECT_TRUE(eventually(
        [&] {
            return redis.command({"EXISTS", "qorvane:request:" + app + ":hmi-a"}) == "0";
        },
        kE2eWait));
    ASSERT_TRUE(node->waitForLog("客户[hmi-a]的订阅租期已到", 5000));
    ASSERT_TRUE(ctlOk(*node, pointSet("analog", "S01.AI.T101", 50)));
    ASSERT_TRUE(ctlOk(*node, pointSet("analog", "S01.AI.P102", 150)));
    EXPECT_TRUE(
        eventually([&] { return pointValue(redis, p102) == std::to_string(150.0); }, kE2eWait));
    EXPECT_EQ(pointValue(redis, t101), std::to_string(12.0)) << node->log();

    // The kept set of hmi-b is booked again by a restarted service.
    ASSERT_EQ(redis.command({"EXISTS", "qorvane:request:" + app + ":hmi-b"}), "1");
    EXPECT_TRUE(stopsCleanly(*node));
    node = std::make_unique<ServiceProcess>(cfg);
    ASSERT_TRUE(node->waitRunning());
    EXPECT_TRUE(eventually(
        [&] {
            ctlOk(*node, pointSet("analog", "S01.AI.P102", 160));
            return pointValue(redis, p102) == std::to_string(160.0);
        },
        kE2eWait))
        << node->log();
    EXPECT_TRUE(stopsCleanly(*node));
}

// One command as an ACL user on a connection of its own: the reply as
// text, or "ERR:" and the error.
std::string asUser(const RedisServer& redis, const std::string& user, const std::string& pass,
                   const std::vector<std::string>& args) {
    RedisContextPtr c(redisConnect("127.0.0.1", redis.port()));
    if (!c || c->err != 0) return "ERR:connect";
    auto run = [&](const std::vector<std::string>& command) {
        std::vector<const char*> argv;
        std::vector<size_t> len;
        for (const std::string& a : command) {
            argv.push_back(a.c_str());
            len.push_back(a.size());
        }
        auto* r = static_cast<redisReply*>(
            redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), len.data()));
        std::string out = r == nullptr                     ? "ERR:no reply"
                          : r->type == REDIS_REPLY_ERROR   ? "ERR:" + std::string(r->str, r->len)
                          : r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer)
                          : r->str != nullptr              ? std::string(r->str, r->len)
                                                           : "";
        if (r != nullptr) freeReplyObject(r);
        return out;
    };
    const std::string auth = run({"AUTH", user, pass});
    if (auth.rfind("ERR:", 0) == 0) return auth;
    return run(args);
}

// "ACL SETUSER <name> on <rules...> [selector]" from the rule text as
// docs/integrators.md gives it.
std::vector<std::string> aclUser(const std::string& rules, const std::string& selector = "") {
    std::vector<std::string> out = {"ACL", "SETUSER"};
    size_t at = 0;
    while (at < rules.size()) {
        const size_t end = rules.find(' ', at);
        out.push_back(rules.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (out.size() == 3) out.push_back("on");
        at = end == std::string::npos ? rules.size() : end + 1;
    }
    if (!selector.empty()) out.push_back(selector);
    return out;
}

// The least privileges docs/integrators.md gives: the service's user and a
// read-only HMI client's. The service runs as its user; the client can read
// everything it needs, publish a request, and write nothing.
TEST(ClientContract, TheServiceAndAClientRunWithTheDocumentedLeastPrivileges) {
    RedisServer redis;
    const std::string app = e2eApp("contract", "acl");
    // The rules, as the documentation gives them (the value keys of this
    // plant all start with "S01.").
    ASSERT_EQ(redis.command(aclUser(
                  "qorvane >svc-secret +ping +get +set +del +exists +incr +mget +zadd +zrem "
                  "+zrange +scan +pttl +publish +subscribe +multi +exec +watch +unwatch +role "
                  "~alm:in:* ~evt:in:* ~qorvane:* ~test:key ~S01.* &notice:collection:topic "
                  "&notice:web:topic &changeNotice &qorvane:*")),
              "OK");
    ASSERT_EQ(redis.command(aclUser(
                  "hmi >hmi-secret +ping +hello +client|setname +quit +get +mget +exists +zrange "
                  "+zrangebyscore +zrevrange +zcard +scan +subscribe +unsubscribe +psubscribe "
                  "+punsubscribe %R~* &notice:web:topic &changeNotice &qorvane:state:* "
                  "&qorvane:reply:*",
                  "(+publish &notice:collection:topic)")),
              "OK");
    ServiceConfig cfg = pairNodeConfig(redis, app, "node-a", "master");
    cfg.needPasswd = true;
    cfg.user = "qorvane";
    cfg.passwd = "svc-secret";
    ServiceProcess node(cfg);
    ASSERT_TRUE(node.waitRunning());
    ASSERT_TRUE(eventually([&] { return subscriberCount(redis, "notice:collection:topic") == 1; },
                           kE2eWait))
        << node.log();
    // The client asks for a value; the service, as its user, writes it and
    // the alarm list.
    EXPECT_EQ(asUser(redis, "hmi", "hmi-secret",
                     {"PUBLISH", "notice:collection:topic", R"(["S01.AI.1.T101"])"}),
              "1");
    ASSERT_TRUE(ctlOk(node, pointSet("analog", "S01.AI.T101", 42)));
    ASSERT_TRUE(ctlOk(node, alarmAdd({alarmJson("u1", "acl alarm", 1)})));
    EXPECT_TRUE(eventually(
        [&] {
            return asUser(redis, "hmi", "hmi-secret", {"GET", "S01.AI.1.T101"})
                           .find("\"value\":\"42.000000\"") != std::string::npos &&
                   alarmContents(redis) == Texts{"acl alarm"};
        },
        kE2eWait))
        << node.log();
    EXPECT_EQ(asUser(redis, "hmi", "hmi-secret", {"ZCARD", "alm:in:priority"}), "1");
    // Nothing the client may write.
    struct Refused {
        const char* what;
        std::vector<std::string> command;
    };
    const std::vector<Refused> refused = {
        {"a value", {"SET", "S01.AI.1.T101", "x"}},
        {"a record", {"SET", "alm:in:1", "x"}},
        {"an index", {"ZADD", "alm:in:priority", "1", "99"}},
        {"a deletion", {"DEL", "evt:in:priority"}},
        {"the owner key", {"SET", "qorvane:owner:" + app, "x"}},
        {"a notice", {"PUBLISH", "changeNotice", "alarm"}},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(asUser(redis, "hmi", "hmi-secret", r.command).rfind("ERR:NOPERM", 0), 0u);
    }
    EXPECT_EQ(node.log().find("NOPERM"), std::string::npos) << "the service lacked a privilege";
    EXPECT_TRUE(stopsCleanly(node));
}

}  // namespace
}  // namespace qorvane_test
