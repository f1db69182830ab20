#pragma once
// Futex calls on 32-bit words in shared mappings. Always the shared form (no
// process-private flag): the words live in files mapped by several processes, and a
// private wake never reaches a shared wait.

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace nimbat::futex {

// Sleeps while *word holds `expected`, at most timeout_us (relative; <= 0 returns at
// once). Returns 0 when woken, else the errno (EAGAIN, ETIMEDOUT, EINTR, ...).
int wait(uint32_t* word, uint32_t expected, int64_t timeout_us);

// Wakes every thread sleeping on *word, in any process.
void wakeAll(uint32_t* word);

struct WaitEntry {
    uint32_t* word;
    uint32_t expected;
};

inline constexpr std::size_t kMaxWaitEntries = 128;

// Sleeps until one of the words no longer holds its expected value, a wake, or the
// absolute CLOCK_MONOTONIC deadline. When the kernel refuses futex_waitv (too old,
// or a seccomp filter), it checks the words every millisecond instead of spinning.
void waitAny(const WaitEntry* entries, std::size_t count, const timespec& deadline);

// Now + us on CLOCK_MONOTONIC.
timespec monotonicDeadline(int64_t us);

}  // namespace nimbat::futex
