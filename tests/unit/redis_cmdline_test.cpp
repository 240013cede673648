// CRedisCmdLine: how a one-text command line becomes Redis arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis/CRedisCmdLine.h"

namespace {

using vyx_service::CRedisCmdLine;

std::vector<std::string> split(const std::string& line) {
    CRedisCmdLine args(line);
    std::vector<std::string> out;
    for (int i = 0; i < args.argc(); ++i)
        out.emplace_back(args.argv()[i], args.argvlen()[i]);
    return out;
}

TEST(RedisCmdLine, SplitsAtRunsOfSpacesOnly) {
    struct Case {
        std::string line;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"    ", {}},
        {"EXEC", {"EXEC"}},
        {"  ZADD   alm:in:priority 3  id-1 ", {"ZADD", "alm:in:priority", "3", "id-1"}},
        {"SET k%d 100%s%%", {"SET", "k%d", "100%s%%"}},      // '%' is literal
        {"SET a\tb 温度\xff", {"SET", "a\tb", "温度\xff"}},  // only ' ' separates
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split(c.line), c.args);
    }
}

TEST(RedisCmdLine, LongLinesKeepEveryArgumentInOrder) {
    std::string line = "DEL";
    std::vector<std::string> expected = {"DEL"};
    for (int i = 0; i < 3 * CRedisCmdLine::kInlineArgs; ++i) {
        line += " key:" + std::to_string(i);
        expected.push_back("key:" + std::to_string(i));
    }
    EXPECT_EQ(split(line), expected);
}

}  // namespace
