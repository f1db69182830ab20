#include "platform/mock/core/board_noise.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>

namespace {

using platform::mock::core::Mt19937;
using platform::mock::core::PairedNormal;

// Seeds at the edges of the 32-bit range, std::mt19937's default, and clock-like ones
// (the board seeds from the monotonic clock).
constexpr std::uint32_t kSeeds[] = {0u, 1u, 5489u, 0x7fffffffu, 0x80000000u, 0xffffffffu, 123456789u, 2718281828u};

TEST(BoardNoise, GeneratorGivesStdMt19937sSequence) {
    for (const std::uint32_t seed : kSeeds) {
        std::mt19937 reference(seed);
        Mt19937 rng(seed);
        // Several refills, so that both halves of the twist and its wrap-around count.
        for (int i = 0; i < 5 * 624 + 7; ++i) {
            ASSERT_EQ(rng(), reference()) << "seed " << seed << ", output " << i;
        }
    }
}

TEST(BoardNoise, SamplesAreStdNormalDistributionsBitForBit) {
    struct Case {
        float mean;
        float stddev;
    };
    // The board's noise, a standard normal, and an offset one (the mean is added last).
    const Case cases[] = {{0.0f, 0.01f}, {0.0f, 1.0f}, {-3.5f, 0.25f}};
    for (const Case& c : cases) {
        for (const std::uint32_t seed : kSeeds) {
            std::mt19937 referenceRng(seed);
            std::normal_distribution<float> reference(c.mean, c.stddev);
            Mt19937 rng(seed);
            PairedNormal noise(c.mean, c.stddev);
            // Enough draws for rejected pairs, kept second values and many refills.
            for (int i = 0; i < 200000; ++i) {
                const float expected = reference(referenceRng);
                const float got = noise(rng);
                ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(expected))
                    << "mean " << c.mean << ", deviation " << c.stddev << ", seed " << seed << ", sample " << i << ": "
                    << got << " vs " << expected;
            }
            // Both generators are still in step afterwards.
            ASSERT_EQ(rng(), referenceRng());
        }
    }
}

}  // namespace
