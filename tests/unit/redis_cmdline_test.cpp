// How commands become Redis arguments (CRedisCmdLine) and wire bytes
// (formatRespCommand).
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <string>
#include <vector>

#include "redis/CRedisCmdLine.h"
#include "redis/RedisRespFormat.h"

namespace {

using vyx_service::CRedisCmdLine;
using vyx_service::formatRespCommand;

// Copies each argument by pointer and length, so the comparison does not rely on a terminating
// NUL. The copies are made while args and line are both alive, and the result needs neither.
std::vector<std::string> split(const std::string& line) {
    CRedisCmdLine args(line);
    std::vector<std::string> out;
    for (int i = 0; i < args.argc(); ++i)
        out.emplace_back(args.argv()[i], args.argvlen()[i]);
    return out;
}

// Leading, trailing and repeated spaces make no empty arguments, so a line of blanks has none at
// all.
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

// With DEL this makes 3 * kInlineArgs + 1 arguments, well past that constant, and each must keep
// its text and its place.
TEST(RedisCmdLine, LongLinesKeepEveryArgumentInOrder) {
    std::string line = "DEL";
    std::vector<std::string> expected = {"DEL"};
    for (int i = 0; i < 3 * CRedisCmdLine::kInlineArgs; ++i) {
        line += " key:" + std::to_string(i);
        expected.push_back("key:" + std::to_string(i));
    }
    EXPECT_EQ(split(line), expected);
}

// The reused-buffer encoding must produce exactly hiredis's own bytes.
TEST(RedisRespFormat, MatchesHiredisFormatting) {
    // The empty key must still be sent, as an argument of length 0. The explicit 9 keeps the bytes
    // after the NUL.
    const std::vector<std::vector<std::string>> commands = {
        {"EXEC"},
        {"SET", "S01.AI.1.T101", R"({"v": "1 %s", "q": "\"x\""})"},
        {"SET", "", std::string("nul\0byte\xff", 9)},
        {"ZADD", "alm:in:time", "1700000000123", std::string(300, 'k')},
    };
    std::string buf = "stale contents are replaced";
    for (const auto& cmd : commands) {
        std::vector<const char*> argv;
        std::vector<size_t> argvlen;
        for (const auto& a : cmd) {
            argv.push_back(a.data());
            argvlen.push_back(a.size());
        }
        char* expected = nullptr;
        const int len = redisFormatCommandArgv(&expected, static_cast<int>(cmd.size()), argv.data(),
                                               argvlen.data());
        // Ends the test on a failed format, since a negative length would become a huge size_t
        // below.
        ASSERT_GT(len, 0);
        formatRespCommand(buf, static_cast<int>(cmd.size()), argv.data(), argvlen.data());
        EXPECT_EQ(buf, std::string(expected, static_cast<size_t>(len)));
        // hiredis allocated this text, so its own function has to free it, once for each command.
        redisFreeCommand(expected);
    }
}

}  // namespace
