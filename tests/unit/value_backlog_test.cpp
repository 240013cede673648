// The relay's coalescing at its own seam: which values of waiting packages
// are written, and which the newer values of the same points supersede.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "realtime/ValueBacklog.h"

namespace {

using vyx_service::CValueBacklog;
using vyx_service::valueBatch;
using vyx_service::valueRef;

// A batch of booked values, one per slot given (in order); a negative slot
// stands for a value of an unbooked path (written as it is).
std::unique_ptr<valueBatch> batchOf(CValueBacklog& backlog, const std::vector<int>& slots) {
    std::unique_ptr<valueBatch> b = backlog.takeSpare();
    for (int slot : slots) {
        b->values.push_back(
            slot >= 0 ? vyx_service::bookedValue(1.0, 0, true, static_cast<uint32_t>(slot))
                      : vyx_service::madeValue(0));
    }
    return b;
}

// "w" for a value to write, "-" for a superseded one.
std::string fate(const valueBatch& b) {
    std::string out;
    for (const valueRef& v : b.values)
        out += v.superseded ? '-' : 'w';
    return out;
}

// The slots of the values to write: those not marked, or those listed.
std::vector<uint32_t> slotsOf(const std::vector<valueRef>& values, bool all) {
    std::vector<uint32_t> out;
    for (const valueRef& v : values) {
        if (all || !v.superseded) out.push_back(v.booked ? v.slot : ~0u);
    }
    return out;
}

TEST(ValueBacklog, NewerValuesSupersedeOlderOnesAcrossPackagesOnly) {
    struct Case {
        const char* name;
        std::vector<std::vector<int>> batches;  // slots, oldest first
        std::vector<std::string> fates;         // per batch, as popped
        std::vector<size_t> live;
    };
    const Case cases[] = {
        {"one package: every value, repeats included", {{1, 2, 1}}, {"www"}, {3}},
        {"a later package supersedes every earlier value of its points",
         {{1, 2, 1, 3}, {1}},
         {"-w-w", "w"},
         {2, 1}},
        {"a chain over three packages keeps only the newest",
         {{5}, {5, 6}, {5}},
         {"-", "-w", "w"},
         {0, 1, 1}},
        {"unbooked values are never superseded", {{-1, 4}, {-1, 4}}, {"w-", "ww"}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CValueBacklog backlog(16);
        for (const auto& slots : c.batches) {
            backlog.push(batchOf(backlog, slots));
        }
        ASSERT_EQ(backlog.size(), c.batches.size());
        for (size_t i = 0; i < c.fates.size(); ++i) {
            std::unique_ptr<valueBatch> b = backlog.popOldest();
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(fate(*b), c.fates[i]) << "batch " << i;
            EXPECT_EQ(b->live, c.live[i]) << "batch " << i;
            // What the encoder writes without looking at every value again:
            // listed where the batch was coalesced with another.
            EXPECT_EQ(b->liveListed, c.batches.size() > 1) << "batch " << i;
            if (b->liveListed) {
                EXPECT_EQ(slotsOf(b->liveValues, true), slotsOf(b->values, false)) << i;
            }
            backlog.recycle(std::move(b));
        }
        EXPECT_TRUE(backlog.empty());
        EXPECT_EQ(backlog.popOldest(), nullptr);
    }
}

// A written batch leaves the coalescing: a value that comes after it is
// not marked in it, nor does a recycled batch carry anything over.
TEST(ValueBacklog, WrittenAndDroppedBatchesLeaveNothingBehind) {
    CValueBacklog backlog(1);
    backlog.push(batchOf(backlog, {7}));
    backlog.push(batchOf(backlog, {8}));
    std::unique_ptr<valueBatch> first = backlog.popOldest();
    backlog.push(batchOf(backlog, {7}));  // the point of the popped batch again
    EXPECT_EQ(fate(*first), "w");
    EXPECT_EQ(first->live, 1u);
    backlog.recycle(std::move(first));

    std::unique_ptr<valueBatch> reused = backlog.takeSpare();
    EXPECT_TRUE(reused->values.empty());
    EXPECT_FALSE(reused->indexed);
    EXPECT_FALSE(reused->liveListed);

    // A new book: what waits was made from the old one and goes.
    backlog.follow(1);
    EXPECT_TRUE(backlog.empty());
    backlog.push(batchOf(backlog, {7}));
    backlog.push(batchOf(backlog, {7}));
    EXPECT_EQ(fate(*backlog.popOldest()), "-");
    backlog.drop();
    EXPECT_TRUE(backlog.empty());
    backlog.push(batchOf(backlog, {7}));
    backlog.push(batchOf(backlog, {9}));
    EXPECT_EQ(fate(*backlog.popOldest()), "w") << "the dropped batch's entry is gone";
}

}  // namespace
