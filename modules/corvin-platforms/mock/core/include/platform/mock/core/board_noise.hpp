#pragma once
// The board's noise source: a 32-bit Mersenne Twister (MT19937) and a normal
// distribution of float that makes its values in pairs (the polar method) and keeps
// the second for the next draw.
//
// Both produce exactly what std::mt19937 and the GNU library's
// std::normal_distribution<float> produce from the same seed, sample for sample and
// bit for bit (tests compare them). They exist because the board draws three samples
// in every control cycle (one per gyro axis): the standard generator keeps 64-bit
// words and refills them one at a time, and its distribution is reached through
// several out-of-line layers; here the refill runs four words at a time and a draw
// is inlined into the reading. Not thread-safe: the board draws under its state
// mutex.

#include <array>
#include <cmath>
#include <cstdint>

namespace platform::mock::core {

class Mt19937 {
public:
    // Seeds as std::mt19937(seed) does.
    explicit Mt19937(std::uint32_t seed) {
        words_[0] = seed;
        for (std::uint32_t i = 1; i < kWords; ++i) {
            words_[i] = 1812433253u * (words_[i - 1] ^ (words_[i - 1] >> 30)) + i;
        }
        next_ = kWords;
    }

    // The next 32-bit output.
    std::uint32_t operator()() {
        if (next_ >= kWords) {
            refill();
        }
        std::uint32_t z = words_[next_++];
        z ^= z >> 11;
        z ^= (z << 7) & 0x9d2c5680u;
        z ^= (z << 15) & 0xefc60000u;
        z ^= z >> 18;
        return z;
    }

private:
    static constexpr std::uint32_t kWords = 624;
    static constexpr std::uint32_t kShift = 397;

    // The twist of one word from its upper bit, the next word's lower bits and the
    // word kShift places on; branch-free so that the compiler can vectorise the refill.
    static std::uint32_t twist(std::uint32_t word, std::uint32_t next, std::uint32_t far) {
        const std::uint32_t y = (word & 0x80000000u) | (next & 0x7fffffffu);
        return far ^ (y >> 1) ^ ((0u - (y & 1u)) & 0x9908b0dfu);
    }

    // Out of line: it runs once per 624 outputs.
    __attribute__((noinline)) void refill() {
        // The first words take their far word from the old state, the others from
        // words already renewed (kWords - kShift places back).
        for (std::uint32_t k = 0; k < kWords - kShift; ++k) {
            words_[k] = twist(words_[k], words_[k + 1], words_[k + kShift]);
        }
        for (std::uint32_t k = kWords - kShift; k < kWords - 1; ++k) {
            words_[k] = twist(words_[k], words_[k + 1], words_[k + kShift - kWords]);
        }
        words_[kWords - 1] = twist(words_[kWords - 1], words_[0], words_[kShift - 1]);
        next_ = 0;
    }

    std::array<std::uint32_t, kWords> words_{};
    std::uint32_t next_ = kWords;
};

class PairedNormal {
public:
    PairedNormal(float mean, float stddev) : mean_(mean), stddev_(stddev) {}

    // One sample. The arithmetic, its types and its order are the standard
    // library's, so that the samples are the same bits.
    float operator()(Mt19937& rng) {
        float sample = 0.0f;
        if (saved_available_) {
            saved_available_ = false;
            sample = saved_;
        } else {
            float x = 0.0f;
            float y = 0.0f;
            float r2 = 0.0f;
            do {
                // The subtraction is in double, as there. It is exact in double
                // (not always in float), so the float it becomes is its one rounding.
                x = static_cast<float>(2.0f * uniform(rng) - 1.0);
                y = static_cast<float>(2.0f * uniform(rng) - 1.0);
                r2 = x * x + y * y;
            } while (r2 > 1.0f || r2 == 0.0f);
            const float mult = std::sqrt(-2.0f * std::log(r2) / r2);
            saved_ = x * mult;
            saved_available_ = true;
            sample = y * mult;
        }
        return sample * stddev_ + mean_;
    }

private:
    // A float in [0, 1) from one output, as std::generate_canonical<float, 24>
    // makes it from a 32-bit generator: the output rounded to float, divided by 2^32
    // (exact), and an output that rounded up to 2^32 taken as the float below 1.
    static float uniform(Mt19937& rng) {
        const float u = static_cast<float>(rng()) / 4294967296.0f;
        return u >= 1.0f ? 0x1.fffffep-1f : u;
    }

    float mean_;
    float stddev_;
    float saved_ = 0.0f;
    bool saved_available_ = false;
};

}  // namespace platform::mock::core
