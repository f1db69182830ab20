#include "corvin/foundation/cycle_block.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using corvin::foundation::CycleBlockAllocator;
using corvin::foundation::giveBackCycleBlock;
using corvin::foundation::kCycleBlockBytes;
using corvin::foundation::takeCycleBlock;

using Entries = std::vector<double, CycleBlockAllocator<double>>;

TEST(CycleBlock, ADroppedBlockIsHandedOutAgainAndASecondLiveOneIsItsOwn) {
    void* first = takeCycleBlock();
    std::memset(first, 0xab, kCycleBlockBytes);  // the whole block is usable
    giveBackCycleBlock(first);
    void* again = takeCycleBlock();
    EXPECT_EQ(again, first);
    void* second = takeCycleBlock();  // while the kept one is out: a block of its own
    EXPECT_NE(second, again);
    std::memset(second, 0xcd, kCycleBlockBytes);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % alignof(std::max_align_t), 0u);
    // Two drops: one is kept, the other freed (a leak or a double free would show
    // in the sanitizer build).
    giveBackCycleBlock(again);
    giveBackCycleBlock(second);
}

TEST(CycleBlock, VectorsOfEveryLengthKeepTheirValues) {
    // Up to eight doubles come from the kept block, longer ones from the heap; a
    // vector that grows moves from one to the other.
    for (std::size_t n : {0u, 1u, 2u, 4u, 8u, 9u, 100u}) {
        Entries entries;
        for (std::size_t i = 0; i < n; ++i) {
            entries.push_back(static_cast<double>(i) + 0.5);
        }
        Entries copy = entries;
        ASSERT_EQ(copy.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(copy[i], static_cast<double>(i) + 0.5) << n << " " << i;
        }
        Entries moved = std::move(copy);
        EXPECT_EQ(moved, entries);
    }
}

TEST(CycleBlock, ThreadsTakingAndDroppingAtOnceNeverShareABlockAndEachKeepsItsOwn) {
    // Every thread gets its dropped block back at its next request, whatever the
    // others do meanwhile, and never sees another thread's marks in it. The blocks
    // kept when the threads end are freed with them (a leak would show in the
    // sanitizer build).
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    std::vector<int> changed(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures, &changed] {
            const auto mark = static_cast<unsigned char>(t + 1);
            void* previous = nullptr;
            for (int i = 0; i < kRounds; ++i) {
                auto* block = static_cast<unsigned char*>(takeCycleBlock());
                changed[t] += previous != nullptr && block != previous ? 1 : 0;
                std::memset(block, mark, kCycleBlockBytes);
                for (std::size_t b = 0; b < kCycleBlockBytes; ++b) {
                    failures[t] += block[b] != mark ? 1 : 0;
                }
                giveBackCycleBlock(block);
                previous = block;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        EXPECT_EQ(changed[t], 0) << "thread " << t;
    }
}

}  // namespace
