#pragma once
// The board's mutexes: mutual exclusion as std::mutex gives it (lock, try_lock,
// unlock; not recursive; unlocked by the thread that locked it), with the
// uncontended lock and unlock inline. Unlike a std::mutex, one must not be destroyed
// while another thread may still be inside unlock(), which reads the mutex once more
// after freeing it (the board's mutexes live as long as the board). The control cycle takes the board's mutexes
// about ten times per cycle, and on this kind of machine every atomic
// read-modify-write costs about as much as a dozen plain instructions: a lock is one
// compare-exchange, an unlock only a plain store and a load. A thread that finds the
// mutex taken spins briefly, then sleeps in the kernel (a futex) until an unlock
// wakes it. Taking it never fails.
//
// Why an unlock without a read-modify-write wakes every sleeper: the unlock stores
// "free", then looks whether anyone sleeps. Without a fence the store may still be
// on its way when it looks (store-load reordering). A thread about to sleep therefore
// first counts itself as a sleeper and then makes every other thread of the process
// pass a full memory barrier (membarrier(2), expedited): afterwards either the
// unlock's store is visible to it (it takes the mutex instead of sleeping), or the
// unlock's look comes after the barrier and sees the sleeper (and wakes it). The
// expensive half runs only on the contended path. Where the kernel lacks that
// barrier, sleepers also look again every few milliseconds, so a missed wake-up
// costs at most that long.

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
        if (!try_lock()) {
            lockContended();
        }
    }

    bool try_lock() {
        std::uint32_t expected = kFree;
        return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void unlock() {
        state_.store(kFree, std::memory_order_release);
        // Keeps the compiler from reading the count before the store; the
        // processor's reordering is answered by the sleeper's barrier (above).
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_relaxed) != 0) {
            wakeOne();
        }
    }

private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kLocked = 1;

    void lockContended();
    void wakeOne();

    std::atomic<std::uint32_t> state_{kFree};
    // Threads between counting themselves and taking the mutex on the slow path.
    std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace platform::mock::core
