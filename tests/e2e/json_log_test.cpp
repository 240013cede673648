// The JSON-lines log (platform.xml log/format json): every line of the log
// file is one valid JSON object (strict UTF-8) with time, level, thread
// name, message, file, line and function, also for a text that spans
// several lines (as hiredis error texts do) and for client bytes with
// quotes, backslashes, control characters and bytes that are no UTF-8
// (shown as U+FFFD).
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/E2eSupport.h"
#include "tests/support/RedisServer.h"
#include "tests/support/ServiceProcess.h"

namespace qorvane_test {
namespace {

struct logRecord {
    std::string level;
    std::string thread;
    std::string message;
    std::string file;
    int line = 0;
    std::string function;
};

// Parses every line of `text`; a line that is not a valid record is
// reported in `bad`.
std::vector<logRecord> parseRecords(const std::string& text, std::string& bad) {
    std::vector<logRecord> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str(), line.size());
        if (doc.HasParseError()) {
            bad +=
                std::string(rapidjson::GetParseError_En(doc.GetParseError())) + ": " + line + "\n";
            continue;
        }
        const char* const texts[] = {"time", "level", "thread", "message", "file", "function"};
        bool ok = doc.IsObject() && doc.MemberCount() == 7 && doc.HasMember("line") &&
                  doc["line"].IsInt();
        for (const char* key : texts)
            ok = ok && doc.HasMember(key) && doc[key].IsString();
        if (!ok) {
            bad += "not a record: " + line + "\n";
            continue;
        }
        logRecord r;
        r.level = doc["level"].GetString();
        r.thread = doc["thread"].GetString();
        r.message.assign(doc["message"].GetString(), doc["message"].GetStringLength());
        r.file = doc["file"].GetString();
        r.line = doc["line"].GetInt();
        r.function = doc["function"].GetString();
        out.push_back(std::move(r));
    }
    return out;
}

const logRecord* findRecord(const std::vector<logRecord>& records, const std::string& part) {
    for (const logRecord& r : records)
        if (r.message.find(part) != std::string::npos) return &r;
    return nullptr;
}

TEST(JsonLog, EveryLineIsOneRecordWithItsTextEscaped) {
    RedisServer redis;
    RedisStream notices(redis.port(), {"SUBSCRIBE", "changeNotice"});
    ServiceConfig cfg;
    cfg.app = e2eApp("jsonlog", "a");
    cfg.redisPorts = {redis.port()};
    cfg.extraPlatformXml = "<log><format>json</format></log>";
    ServiceProcess svc(cfg);
    ASSERT_TRUE(svc.waitRunning());
    ASSERT_TRUE(mirrorsWroteFullLists(notices)) << svc.log();
    ASSERT_TRUE(eventually([&] { return subscriberCount(redis, "notice:collection:topic") == 1; },
                           kE2eWait));

    // A request whose entries are refused and logged one by one: a quote,
    // a backslash and control characters; a byte that is no UTF-8; line
    // breaks; a three-byte character cut by the 256-byte limit of client
    // texts.
    const std::string longEntry = std::string(255, 'x') + "\xe2\x82\xac";
    const std::string request =
        "[\"q\\\"b\\\\s\\u0001\\t.\", \"bad\xff.\", "
        "\"two\\n  lines\\r\\nand a third\", \"" +
        longEntry + "\"]";
    EXPECT_EQ(redis.command({"PUBLISH", "notice:collection:topic", request}), "1");
    ASSERT_TRUE(svc.waitForLog("(258 bytes)", 10000)) << svc.log();

    // Writes blocked on a hung Redis fail when the stop cuts their
    // connections: the error texts of the client library join the log.
    redis.pause();
    ASSERT_TRUE(ctlOk(svc, alarmAdd({alarmJson("json-1", "to a hung server", 1)})));
    ASSERT_TRUE(ctlOk(svc, eventAdd({eventJson("to a hung server", 1)})));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool stopped = stopsCleanly(svc);
    redis.resume();
    EXPECT_TRUE(stopped) << svc.stderrText();

    std::string bad;
    const std::vector<logRecord> records = parseRecords(svc.log(), bad);
    EXPECT_EQ(bad, "");
    ASSERT_GT(records.size(), 20u);

    const logRecord* escaped = findRecord(records, "解析字符串q");
    ASSERT_NE(escaped, nullptr);
    EXPECT_EQ(escaped->message, "解析字符串q\"b\\s\x01\t.出错");
    EXPECT_EQ(escaped->thread, "AsyncRcvSubThre");  // the listener delivers requests
    EXPECT_EQ(escaped->file, "CRealDataSubJson.cpp");
    // Bytes that are no UTF-8 stay visible as U+FFFD, the rest unchanged.
    const logRecord* invalid = findRecord(records, "解析字符串bad");
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->message, "解析字符串bad\xef\xbf\xbd.出错");
    const logRecord* cut = findRecord(records, "(258 bytes)");
    ASSERT_NE(cut, nullptr);
    EXPECT_NE(cut->message.find(std::string(255, 'x')), std::string::npos) << cut->message;

    for (const logRecord& r : records)
        EXPECT_EQ(r.message.find_first_of("\r\n"), std::string::npos) << r.message;
    // A text with line breaks (as hiredis error texts have) is one line:
    // each break and the blanks around it became one space.
    const logRecord* folded = findRecord(records, "解析字符串two");
    ASSERT_NE(folded, nullptr);
    EXPECT_EQ(folded->message, "解析字符串two lines and a third出错");
    EXPECT_EQ(folded->level, "ERROR");
    EXPECT_GT(folded->line, 0);
    EXPECT_NE(folded->function.find("CRealDataSubJson::parse"), std::string::npos)
        << folded->function;
    const logRecord* cutLine = findRecord(records, "进程停止: 切断仍未完成的redis连接");
    ASSERT_NE(cutLine, nullptr);
    EXPECT_EQ(cutLine->level, "WARN");

    const logRecord* stop = findRecord(records, "释放业务资源");
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->level, "INFO");
    EXPECT_EQ(stop->file, "CWebSrvApp.cpp");
}

}  // namespace
}  // namespace qorvane_test
