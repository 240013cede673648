// Subscription request parsing and the value JSON of one record.
#include <gtest/gtest.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "message/CRealDataSubJson.h"
#include "message/ValueJson.h"
#include "platform/PlatformLog.h"
#include "tests/support/LogCapture.h"

namespace {

using vyx_platform::LOG_LEVEL_ERROR;
using vyx_platform::LOG_LEVEL_INFO;
using vyx_service::CRealDataSubJson;
using vyx_service::subInfo;
using vyx_service::subItem;
using vyx_service::tiloItem;

// One request and the outcome parse must give for it. The items are compared by position, so a
// refused element still needs its own empty entry in the list, while a request refused as a whole
// has result false and no items at all.
struct ParseCase {
    const char* name;
    std::string request;
    bool result;
    std::vector<subItem> items;       // expected entries (table, tag, column, desc)
    std::vector<std::string> errors;  // expected ERROR lines, in order
};

// Builds the entry an accepted element must yield. The tag is the request text without its third
// part, which is the code and selects the table: "S01.AI.1.T101" gives table analog and tag
// "S01.AI.T101".
subItem ok(const std::string& table, const std::string& tag) {
    return subItem{table, tag, "value", ""};
}
// Stands for a refused element. It keeps its place in the result, so entry i belongs to element i
// of the request.
const subItem kEmpty{};

// The result only tells whether the text as a whole is a JSON array. A bad element inside the
// array costs one ERROR line and an empty entry, and the result stays true.
TEST(CRealDataSubJson, ParseCases) {
    // Parts are counted with the empty ones. "..1." splits into "", "", "1" and "": four parts,
    // code 1, and the other three joined again give the tag "..". "a..1" has only three parts and
    // is refused.
    const std::vector<ParseCase> cases = {
        {"one analog point", R"(["S01.AI.1.T101"])", true, {ok("analog", "S01.AI.T101")}, {}},
        {"all four codes",
         R"(["A.B.0.C","A.B.1.C","A.B.2.C","A.B.3.C"])",
         true,
         {ok("accuml", "A.B.C"), ok("analog", "A.B.C"), ok("digital", "A.B.C"), ok("mix", "A.B.C")},
         {}},
        // A code must be exactly one of the digits 0-3: nothing is read
        // as another point's code.
        {"code without digits", R"(["S01.AI.x.T101"])", true, {kEmpty}, {"非四遥表 S01.AI.x.T101"}},
        {"blanks and sign before the code",
         R"(["S.A. +2x.T"])",
         true,
         {kEmpty},
         {"非四遥表 S.A. +2x.T"}},
        {"digit followed by more", R"(["S.A.1x.T"])", true, {kEmpty}, {"非四遥表 S.A.1x.T"}},
        {"leading zero", R"(["S.A.01.T"])", true, {kEmpty}, {"非四遥表 S.A.01.T"}},
        {"empty code", R"(["S.A..T"])", true, {kEmpty}, {"非四遥表 S.A..T"}},
        {"code 7", R"(["S01.AI.7.T101"])", true, {kEmpty}, {"非四遥表 S01.AI.7.T101"}},
        {"code -1", R"(["S01.AI.-1.T101"])", true, {kEmpty}, {"非四遥表 S01.AI.-1.T101"}},
        {"huge code",
         R"(["S.A.99999999999999999999.T"])",
         true,
         {kEmpty},
         {"非四遥表 S.A.99999999999999999999.T"}},
        {"two parts", R"(["S01.T101"])", true, {kEmpty}, {"解析字符串S01.T101出错"}},
        {"five parts", R"(["a.b.c.d.e"])", true, {kEmpty}, {"解析字符串a.b.c.d.e出错"}},
        {"empty parts count", R"(["a..1"])", true, {kEmpty}, {"解析字符串a..1出错"}},
        {"empty parts make four", R"(["..1."])", true, {ok("analog", "..")}, {}},
        {"one bad among three",
         R"(["S01.AI.1.T101","bad","S01.DI.2.Q12"])",
         true,
         {ok("analog", "S01.AI.T101"), kEmpty, ok("digital", "S01.DI.Q12")},
         {"解析字符串bad出错"}},
        {"non-string elements",
         R"([12,null,{"a":1},["S01.AI.1.T101"],"S01.AI.1.T101"])",
         true,
         {kEmpty, kEmpty, kEmpty, kEmpty, ok("analog", "S01.AI.T101")},
         {"解析字符串12出错", "解析字符串null出错", "解析字符串{\"a\":1}出错",
          "解析字符串[\"S01.AI.1.T101\"]出错"}},
        {"SQL text is just a tag",
         R"(["S01.AI.1.x' OR '1'='1"])",
         true,
         {ok("analog", "S01.AI.x' OR '1'='1")},
         {}},
        {"percent sign in a tag", R"(["S%s.AI.1.T%n"])", true, {ok("analog", "S%s.AI.T%n")}, {}},
        {"empty array", "[]", true, {}, {}},
        {"object", R"({"a":1})", false, {}, {}},
        {"lone string", R"("S01.AI.1.T101")", false, {}, {}},
        {"not JSON", "S01.AI.1.T101", false, {}, {}},
        {"trailing garbage", R"(["S01.AI.1.T101"] x)", false, {}, {}},
        {"empty text", "", false, {}, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so the ERROR lines compared at the end come from this request
        // alone.
        qorvane_test::LogCapture logs;
        subInfo info;
        info.items.resize(3);  // stale content must be cleared
        std::string error = "stale";
        EXPECT_EQ(CRealDataSubJson().parse(c.request, info, error), c.result);
        // Broken JSON, an object and a lone string all give this one text, and a successful parse
        // must empty the old error.
        EXPECT_EQ(error, c.result ? "" : "类型错误: 类型不是 Array");
        // The loop below indexes both lists, so a difference in length has to end the test here
        // instead of reading past the shorter one.
        ASSERT_EQ(info.items.size(), c.items.size());
        for (size_t i = 0; i < c.items.size(); ++i) {
            EXPECT_EQ(info.items[i].table, c.items[i].table) << i;
            EXPECT_EQ(info.items[i].tag, c.items[i].tag) << i;
            EXPECT_EQ(info.items[i].column, c.items[i].column) << i;
            EXPECT_EQ(info.items[i].desc, "") << i;
        }
        // Comparing the whole list fixes the number and order of the lines. It also requires that
        // requests refused as a whole log no ERROR line, since their rows expect none.
        EXPECT_EQ(logs.texts(LOG_LEVEL_ERROR), c.errors);
    }
}

TEST(CRealDataSubJson, ParseLogsEachAcceptedPointAndTheEmptyRequest) {
    // One capture spans both requests, so the count of 1 for the empty request also shows that the
    // first request did not log that line.
    qorvane_test::LogCapture logs;
    subInfo info;
    std::string error;
    ASSERT_TRUE(CRealDataSubJson().parse(R"(["S01.AI.1.T101"])", info, error));
    EXPECT_EQ(
        logs.count(LOG_LEVEL_INFO, "订阅的点table:analog , tag : S01.AI.T101 , column : value "),
        1);
    ASSERT_TRUE(CRealDataSubJson().parse("[]", info, error));
    EXPECT_EQ(logs.count(LOG_LEVEL_INFO, "解析json:无订阅"), 1);
}

// A client controls the nesting of its request: parsing and logging must not
// recurse once per level (the parse runs on the listener thread's stack).
TEST(CRealDataSubJson, DeeplyNestedRequestsAreRefusedWithoutCrashing) {
    qorvane_test::LogCapture logs;
    subInfo info;
    std::string error;
    // These brackets are never closed, so the text is no finished array and must end in the
    // ordinary type error.
    const std::string deep(2000000, '[');
    EXPECT_FALSE(CRealDataSubJson().parse(deep, info, error));
    EXPECT_EQ(error, "类型错误: 类型不是 Array");

    // This one is well formed: an outer array with a single element that is itself nested 500000
    // levels deep. The parse must succeed and treat that element like any other that is not a
    // string.
    const std::string nestedElement =
        "[" + std::string(500000, '[') + std::string(500000, ']') + "]";
    ASSERT_TRUE(CRealDataSubJson().parse(nestedElement, info, error));
    ASSERT_EQ(info.items.size(), 1u);
    EXPECT_EQ(info.items[0].table, "");
    // The log line shortens the element to [...]. Its full text would be a million characters, and
    // writing it out would mean walking through every level.
    EXPECT_EQ(logs.count(LOG_LEVEL_ERROR, "解析字符串[...]出错"), 1);
}

TEST(CRealDataSubJson, ValueJsonByteForByte) {
    struct Case {
        tiloItem item;
        std::string json;
    };
    // A worth of 0x80000000 must come out as 2147483648, which a signed conversion would make
    // negative. The last description is built with its length, 5, because the NUL after "a" would
    // otherwise end it. Slashes and UTF-8 text go out unescaped.
    const std::vector<Case> cases = {
        {{"S01.AI.1.T101", 1, 3, "21.500000", 1700000000123, 0, "Room temperature"},
         R"({"tagName":"S01.AI.1.T101","type":1,"precision":3,"value":"21.500000","timestamp":1700000000123,"worth":0,"desc":"Room temperature"})"},
        {{"S01.DI.2.Q12", 2, 3, "1", 1, 0x80000000u, "1号站 断路器"},
         "{\"tagName\":\"S01.DI.2.Q12\",\"type\":2,\"precision\":3,\"value\":\"1\","
         "\"timestamp\":1,\"worth\":2147483648,\"desc\":\"1号站 断路器\"}"},
        {{"A.B.0.C", 0, 3, "-0.250000", 0, 4, "Pump \"P-1\" at 50% \\ ok\n"},
         "{\"tagName\":\"A.B.0.C\",\"type\":0,\"precision\":3,\"value\":\"-0.250000\","
         "\"timestamp\":0,\"worth\":4,\"desc\":\"Pump \\\"P-1\\\" at 50% \\\\ ok\\n\"}"},
        {{"A.B.3.C", 3, 3, "0", 0, 0, std::string("a\0b/\x01", 5)},
         "{\"tagName\":\"A.B.3.C\",\"type\":3,\"precision\":3,\"value\":\"0\","
         "\"timestamp\":0,\"worth\":0,\"desc\":\"a\\u0000b/\\u0001\"}"},
    };
    CRealDataSubJson writer;
    // The same string takes every result, so tiloItemToJson has to replace what the string held
    // and not append to it.
    std::string json = "stale";
    for (const Case& c : cases) {
        ASSERT_TRUE(writer.tiloItemToJson(c.item, json));
        EXPECT_EQ(json, c.json);
    }
}

// The hand-written value JSON against RapidJSON's compact Writer, which it
// replaced: every byte value in the strings, extreme numbers, and the
// per-point parts joined with the per-value ones.
TEST(ValueJson, SameBytesAsTheRapidJsonWriter) {
    auto byWriter = [](const tiloItem& item) {
        rapidjson::StringBuffer buf;
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        // Passes the length explicitly: everyByte starts with a NUL, and a call that takes a C
        // string would stop there.
        auto str = [&](const std::string& s) {
            w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
        };
        w.StartObject();
        w.Key("tagName");
        str(item.tagName);
        w.Key("type");
        w.Int(item.type);
        w.Key("precision");
        w.Int(item.precision);
        w.Key("value");
        str(item.value);
        w.Key("timestamp");
        w.Int64(item.timestamp);
        w.Key("worth");
        w.Uint(item.worth);
        w.Key("desc");
        str(item.desc);
        w.EndObject();
        return std::string(buf.GetString(), buf.GetSize());
    };
    std::string everyByte;
    // The counter is an int because 256 does not fit in an 8-bit char, and the loop would then
    // never end.
    for (int c = 0; c < 256; ++c)
        everyByte.push_back(static_cast<char>(c));
    // INT_MIN is written as a subtraction because 2147483648 alone does not fit in an int. The
    // bytes of everyByte from 0x80 up are not valid UTF-8, and both writers must pass them through
    // unchanged.
    const std::vector<tiloItem> items = {
        {"S01.AI.1.T101", 1, 3, "21.500000", 1700000000123, 0, "Room temperature"},
        {"A\\B.\"x\".1.C", -2147483647 - 1, 2147483647, "-inf", INT64_MIN, 0xFFFFFFFFu, everyByte},
        {everyByte, 0, 0, everyByte, INT64_MAX, 1, ""},
        {"", 3, 3, "", -1, 0, "1号站 \u2028 温度 ℃"},
    };
    CRealDataSubJson writer;
    for (const tiloItem& item : items) {
        const std::string expected = byWriter(item);
        std::string json;
        ASSERT_TRUE(writer.tiloItemToJson(item, json));
        EXPECT_EQ(json, expected);
        vyx_service::valueJsonParts parts;
        // The parts hold what stays the same for a point: tag, type, precision and description.
        // Value, timestamp and worth are supplied for each value.
        vyx_service::makeValueJsonParts(item.tagName, item.type, item.precision, item.desc, parts);
        // Unlike tiloItemToJson, appendValueJson must keep what is already in the string, so the
        // prefix has to survive.
        json = "kept:";
        vyx_service::appendValueJson(json, parts, item.value, item.timestamp, item.worth);
        EXPECT_EQ(json, "kept:" + expected);
    }
}

// "%f" without printf: the same text as snprintf for values of every
// magnitude, halfway cases, floats widened to double and the non-finite.
TEST(ValueJson, FixedTextMatchesPrintf) {
    // Values such as 0.0000005 lie next to a halfway point of the sixth decimal, where the exact
    // binary value decides the rounding. 9007199254740993.0 is 2^53 + 1, which a double cannot
    // hold, so it is stored as ...992.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  21.5,
                                  -0.25,
                                  1e10,
                                  0.0000005,
                                  0.0000015,
                                  2.5e-7,
                                  1.0 / 3,
                                  123456.7890125,
                                  DBL_MAX,
                                  -DBL_MAX,
                                  DBL_MIN,
                                  FLT_MAX,
                                  9007199254740993.0,
                                  static_cast<double>(24.175f)};
    // The fixed seed repeats the same values on every run of a build, so a failure can be
    // reproduced.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> exponent(-12, 20);
    for (int i = 0; i < 2000; ++i) {
        // Drawing the exponent spreads the values evenly over the magnitudes from 1e-12 to 1e20.
        // Drawing the value itself would put nearly all of them near the top.
        const double v = std::pow(10.0, exponent(rng)) * (i % 2 ? -1 : 1);
        values.push_back(v);
        values.push_back(static_cast<double>(static_cast<float>(v)));
    }
    // The longest text is that of -DBL_MAX: a sign, 309 digits, the point, six decimals and the
    // final NUL, 318 bytes in all.
    char buf[400];
    for (double v : values) {
        std::snprintf(buf, sizeof(buf), "%f", v);
        std::string out;
        vyx_service::appendFixed6(out, v);
        EXPECT_EQ(out, buf) << v;
    }
    // Fixed texts serve as the reference here because printf may print a NaN with its sign, as
    // "-nan", while appendFixed6 must give "nan" for both.
    const std::pair<double, const char*> nonFinite[] = {
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [v, text] : nonFinite) {
        std::string out;
        vyx_service::appendFixed6(out, v);
        EXPECT_EQ(out, text);
    }
}

}  // namespace
