// trimFreedMemory called from several threads at once, as the process's
// first trims. In the sanitizer builds glibc's heap is set up by the first
// trim itself (their allocator replaces glibc's), and two set-ups at once
// read a half-made arena list: the process crashes, as a service did when
// its alarm delivery and its mirror trimmed together. This test is an
// executable of its own, so that its trims are the process's first; the
// check is that the process lives through them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/MemoryTrim.h"

namespace {

TEST(MemoryTrim, FirstTrimsFromSeveralThreadsAtOnce) {
    constexpr int kThreads = 4;
    std::atomic<int> ready{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            vyx_service::trimFreedMemory();
            done.fetch_add(1);
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(done.load(), kThreads);
}

}  // namespace
