#include "platform/mock/core/board_mutex.hpp"

namespace platform::mock::core {

void BoardMutex::lockContended() {
    // Critical sections on the board are short: the holder is likely gone soon.
    for (int spin = 0; spin < 100; ++spin) {
        std::uint32_t expected = kFree;
        if (state_.load(std::memory_order_relaxed) == kFree &&
            state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    // Marked contended, so that the holder's unlock wakes a sleeper. Whoever takes it
    // this way leaves it marked: at worst one unlock wakes nobody in vain.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
        state_.wait(kContended, std::memory_order_relaxed);
    }
}

}  // namespace platform::mock::core
