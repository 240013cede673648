// The relay's point index: (table code, tag) -> slot, with its flag.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "realtime/PointIndex.h"

namespace {

using vyx_service::CPointIndex;

TEST(PointIndex, FindsWhatWasInsertedAndNothingElse) {
    CPointIndex index;
    EXPECT_EQ(index.find(1, "S01.AI.T101"), nullptr) << "an empty index finds nothing";
    ASSERT_TRUE(index.insert(1, "S01.AI.T101", 0, true));
    ASSERT_TRUE(index.insert(2, "S01.AI.T101", 1, true)) << "the same tag in another table";
    ASSERT_TRUE(index.insert(1, "S01.T101", 2, false));
    ASSERT_TRUE(index.insert(3, "", 3, false)) << "an empty tag is a tag";
    // Exactly as long as an entry's head, and longer than it.
    ASSERT_TRUE(index.insert(1, "S0001.AI.P000001", 4, true));
    ASSERT_TRUE(index.insert(1, "S0001.AI.P000001.EXTRA.A", 5, true));
    EXPECT_FALSE(index.insert(1, "S01.AI.T101", 9, false)) << "a pair is indexed once";
    EXPECT_EQ(index.size(), 6u);

    struct Case {
        int code;
        std::string tag;
        bool found;
        uint32_t slot;
        bool direct;
    };
    const std::vector<Case> cases = {
        {1, "S01.AI.T101", true, 0, true},
        {2, "S01.AI.T101", true, 1, true},
        {1, "S01.T101", true, 2, false},
        {3, "", true, 3, false},
        {0, "S01.AI.T101", false, 0, false},
        {1, "S01.AI.T10", false, 0, false},
        {1, "S01.AI.T1011", false, 0, false},
        {1, "s01.AI.T101", false, 0, false},
        {1, std::string("S01.AI.T101\0", 12), false, 0, false},
        {1, "S01.AI.T1O1", false, 0, false},  // a byte where the compared words overlap
        {1, "S0001.AI.P000001", true, 4, true},
        {1, "S0001.AX.P000001", false, 0, false},
        {1, "S0001.AI.P000001.EXTRA.A", true, 5, true},
        {1, "S0001.AI.P000001.EXTRA.B", false, 0, false},  // differs after the head
        {1, "S0001.AI.P000001.EXTRA.", false, 0, false},
    };
    for (const Case& c : cases) {
        const CPointIndex::entry* e = index.find(c.code, c.tag);
        ASSERT_EQ(e != nullptr, c.found) << c.code << " " << c.tag;
        if (e == nullptr) continue;
        EXPECT_EQ(e->slot, c.slot) << c.tag;
        EXPECT_EQ(e->direct != 0, c.direct) << c.tag;
    }
}

TEST(PointIndex, GrowingKeepsEveryEntry) {
    // Tags of every length around the 8-byte steps of the hash, many more
    // than the first table holds, without a reserve.
    CPointIndex index;
    std::vector<std::string> tags;
    for (int i = 0; i < 20000; ++i)
        tags.push_back(std::string(static_cast<size_t>(i % 19), 'x') + std::to_string(i));
    for (size_t i = 0; i < tags.size(); ++i)
        ASSERT_TRUE(index.insert(static_cast<int>(i % 4), tags[i], static_cast<uint32_t>(i), i % 2))
            << tags[i];
    for (size_t i = 0; i < tags.size(); ++i) {
        const CPointIndex::entry* e = index.find(static_cast<int>(i % 4), tags[i]);
        ASSERT_NE(e, nullptr) << tags[i];
        EXPECT_EQ(e->slot, i);
        EXPECT_EQ(e->direct, i % 2);
        EXPECT_EQ(index.find(static_cast<int>((i + 1) % 4), tags[i]), nullptr) << tags[i];
    }
    CPointIndex other;
    other.swap(index);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.find(0, tags[0]), nullptr);
    ASSERT_NE(other.find(0, tags[0]), nullptr) << "a swapped index keeps its seed and entries";
    other.clear();
    EXPECT_EQ(other.find(0, tags[0]), nullptr);
}

TEST(PointIndex, EntriesOfALargeTableKeepTheirAlignment) {
    // A table of 100 000 points is 8 MiB, advised as huge pages: its
    // entries, aligned to half a cache line, must still be aligned.
    CPointIndex index;
    index.reserve(100000);
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_TRUE(index.insert(1, "S01.AI.P" + std::to_string(i), i, true));
    for (uint32_t i = 0; i < 1000; ++i) {
        const CPointIndex::entry* e = index.find(1, "S01.AI.P" + std::to_string(i));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(e) % alignof(CPointIndex::entry), 0u);
        EXPECT_EQ(e->slot, i);
    }
}

}  // namespace
