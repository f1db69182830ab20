#pragma once
// The board's mutexes: mutual exclusion as std::mutex gives it (lock, try_lock,
// unlock; not recursive; unlocked by the thread that locked it), with the
// uncontended lock and unlock inline, one atomic instruction each. The control
// cycle takes the board's mutexes a dozen times or more per cycle, and a library
// mutex call costs about twice as much. A thread that finds the mutex taken spins
// briefly, then sleeps in the kernel (std::atomic wait/notify) until it is
// released. Taking it never fails.

#include <atomic>
#include <cstdint>

#ifndef PLATFORM_MOCK_API
#define PLATFORM_MOCK_API __attribute__((visibility("default")))
#endif

namespace platform::mock::core {

class PLATFORM_MOCK_API BoardMutex {
public:
    BoardMutex() = default;
    BoardMutex(const BoardMutex&) = delete;
    BoardMutex& operator=(const BoardMutex&) = delete;

    void lock() {
        std::uint32_t expected = kFree;
        if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
            lockContended();
        }
    }

    bool try_lock() {
        std::uint32_t expected = kFree;
        return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kContended) {
            state_.notify_one();
        }
    }

private:
    // Free, taken, or taken with (possibly) a thread asleep on it.
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kLocked = 1;
    static constexpr std::uint32_t kContended = 2;

    void lockContended();

    std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace platform::mock::core
