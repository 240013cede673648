#include "message/RequestLimits.h"

#include <gtest/gtest.h>

#include <string>

namespace vyx_service {
namespace {

TEST(RequestLimits, CountsTopLevelEntriesOnly) {
    const struct {
        const char* text;
        size_t entries;
    } cases[] = {
        {"[]", 0},
        {"  [ ]", 0},
        {"[\"a\"]", 1},
        {"[\"a\",\"b\",\"c\"]", 3},
        {"[\"a,b\",\"c\\\",d\"]", 2},          // commas inside strings, escaped quote
        {"[[1,2,3],{\"k\":1,\"l\":2},3]", 3},  // commas inside nested values
        {"[1,2", 2},                           // unfinished: counted as far as it goes
        {"{\"a\":1,\"b\":2}", 0},              // no array
        {"", 0},
        {"\"x\"", 0},
        {"[\"\\\\\",1]", 2},  // an escaped backslash ends before the quote
    };
    for (const auto& c : cases)
        EXPECT_EQ(topLevelEntries(c.text, 1000), c.entries) << c.text;
    // Counting stops just above the bound.
    EXPECT_EQ(topLevelEntries("[1,2,3,4,5,6,7,8]", 3), 4u);
}

TEST(RequestLimits, RefusesOverEitherLimitWithItsReason) {
    std::string reason;
    std::string atLimit = "[";
    for (size_t i = 0; i + 1 < kSubRequestMaxEntries; ++i)
        atLimit += "1,";
    atLimit += "1]";
    EXPECT_TRUE(subRequestWithinLimits(atLimit, reason)) << reason;
    EXPECT_FALSE(subRequestWithinLimits("[1," + atLimit.substr(1), reason));
    EXPECT_EQ(reason, "more than 200000 entries");
    const std::string big = "[\"" + std::string(kSubRequestMaxBytes, 'x') + "\"]";
    EXPECT_FALSE(subRequestWithinLimits(big, reason));
    EXPECT_EQ(reason, std::to_string(big.size()) + " bytes, at most 8388608 allowed");
}

}  // namespace
}  // namespace vyx_service
