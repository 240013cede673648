// The relay's subscription book at its own seam: what an entry adds, what
// it skips, and that a book moves whole.
#include <gtest/gtest.h>

#include <string>

#include "common/WebSrvConst.h"
#include "realtime/ValueBook.h"

namespace {

using vyx_service::CValueBook;
using vyx_service::subItem;

// Fills small books and reads them back in three ways: find goes by table name and tag, the index
// by table code and tag, and key and text by the slot number that the index yields. The entries
// cover a repeat, a tag without dots and an unknown table, which differ in whether they count as a
// point, take a slot or get a key. The last test exchanges two filled books and looks into both.
subItem entry(const char* table, const char* tag, const char* desc) {
    return subItem{table, tag, "value", desc};
}

TEST(ValueBook, TableCodesOfTheFourTablesOnly) {
    using vyx_service::tableCodeOf;
    EXPECT_EQ(tableCodeOf(vyx_service::TABLE_ACCUML), 0);
    EXPECT_EQ(tableCodeOf(vyx_service::TABLE_ANALOG), 1);
    EXPECT_EQ(tableCodeOf(vyx_service::TABLE_DIGITAL), 2);
    EXPECT_EQ(tableCodeOf(vyx_service::TABLE_MIX), 3);
    for (const char* other : {"", "analo", "analogs", "Analog", "accumu", "digitax", "mi"})
        EXPECT_EQ(tableCodeOf(other), -1) << other;
    // The explicit length keeps the NUL in the view, so this is a four-character name. Built from
    // the plain literal it would end at "mix" and match.
    EXPECT_EQ(tableCodeOf(std::string_view("mix\0", 4)), -1);
}

TEST(ValueBook, EntriesTakeSlotsKeysAndFixedTexts) {
    CValueBook book;
    book.add(entry("analog", "S01.AI.T101", "Room \"A\""));
    book.add(entry("digital", "S01.DI.Q1", "Breaker"));
    book.add(entry("analog", "S01.AI.T101", "again"));  // a repeat is skipped
    book.add(entry("mix", "NoDots", "two parts"));      // a slot, no key
    book.add(entry("nosuch", "S01.X.Y", "unknown"));    // no slot
    // Of five adds the repeat leaves no trace, which makes 4 points; "nosuch" counts as a point
    // but takes no slot, which makes 3.
    EXPECT_EQ(book.pointCount(), 4u);
    EXPECT_EQ(book.slotCount(), 3u);
    ASSERT_EQ(book.order().size(), 4u);
    EXPECT_EQ(book.order()[1].second, "S01.DI.Q1");

    std::string desc;
    ASSERT_TRUE(book.find("analog", "S01.AI.T101", desc));
    EXPECT_EQ(desc, "Room \"A\"");  // the first entry's
    EXPECT_FALSE(book.find("digital", "S01.AI.T101", desc));

    const auto* first = book.index().find(1, "S01.AI.T101");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->slot, 0u);
    EXPECT_EQ(first->direct, 1u);
    // The fixed texts of the SET and PUBLISH of a value of the point.
    const auto& t = book.text(0);
    // The four pieces lie back to back, so each offset is the sum of the lengths before it. The
    // lead stops after "$" because the length of the JSON depends on the value, and the head stops
    // after the quote that opens the value. "$13" is the length of the key S01.AI.1.T101.
    const std::string fixed(book.textAt(0), t.leadLen + t.headLen + t.tailLen + t.publishLen);
    EXPECT_EQ(book.key(0), "S01.AI.1.T101");
    EXPECT_EQ(fixed.substr(0, t.leadLen), "$13\r\nS01.AI.1.T101\r\n$");
    EXPECT_EQ(fixed.substr(t.leadLen, t.headLen),
              R"({"tagName":"S01.AI.1.T101","type":1,"precision":3,"value":")");
    EXPECT_EQ(fixed.substr(t.leadLen + t.headLen, t.tailLen), R"(,"desc":"Room \"A\""})");
    EXPECT_EQ(fixed.substr(t.leadLen + t.headLen + t.tailLen), "$13\r\nS01.AI.1.T101\r\n");
    EXPECT_EQ(book.key(1), "S01.DI.2.Q1");

    const auto* noKey = book.index().find(3, "NoDots");
    ASSERT_NE(noKey, nullptr);
    EXPECT_EQ(noKey->direct, 0u);
    EXPECT_EQ(book.key(noKey->slot), "");
}

TEST(ValueBook, SwapMovesTheWholeBook) {
    CValueBook current;
    current.add(entry("analog", "S01.AI.T101", "old"));
    CValueBook next;
    next.add(entry("accuml", "S01.PI.E401", "new"));
    next.add(entry("analog", "S01.AI.T102", "new too"));
    current.swap(next);
    std::string desc;
    EXPECT_TRUE(current.find("accuml", "S01.PI.E401", desc));
    EXPECT_EQ(current.index().find(1, "S01.AI.T101"), nullptr);
    ASSERT_NE(current.index().find(0, "S01.PI.E401"), nullptr);
    EXPECT_EQ(current.key(0), "S01.PI.0.E401");
    EXPECT_EQ(next.pointCount(), 1u);
    EXPECT_TRUE(next.find("analog", "S01.AI.T101", desc));
    EXPECT_EQ(desc, "old");
}

}  // namespace
