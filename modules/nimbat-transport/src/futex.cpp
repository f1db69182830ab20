/*
 * Puts threads to sleep on shared 32-bit words and wakes them, through raw system calls. A single
 * word uses a relative timeout; several words share one absolute deadline, which the polling
 * fallback keeps as well. waitAny does not report why it returned, so its callers have to look at
 * the words again.
 */
#include "futex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace nimbat::futex {
namespace {

#ifndef SYS_futex_waitv
constexpr long kSysFutexWaitv = 449;  // the same number on every 64-bit architecture we build for
#else
constexpr long kSysFutexWaitv = SYS_futex_waitv;
#endif

// The kernel's struct futex_waitv, declared here so that older kernel headers build too.
struct KernelWaitv {
    uint64_t val;
    uint64_t uaddr;
    uint32_t flags;
    uint32_t reserved;
};
static_assert(sizeof(KernelWaitv) == 24);
constexpr uint32_t kWaitv32BitShared = 2;  // FUTEX2_SIZE_U32, without FUTEX2_PRIVATE

constexpr long kNanosPerSecond = 1'000'000'000;

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool anyChanged(const WaitEntry* entries, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Acquire makes the data written before a release store of the new value visible to the
        // thread that sees it.
        if (std::atomic_ref<uint32_t>(*entries[i].word).load(std::memory_order_acquire) != entries[i].expected) {
            return true;
        }
    }
    return false;
}

// Without futex_waitv: look at the words every millisecond. Near idle, and a change
// is seen within about a millisecond of being made.
void pollUntil(const WaitEntry* entries, std::size_t count, const timespec& deadline) {
    for (;;) {
        // The words are checked before the clock, so even a deadline already past gets one look.
        if (anyChanged(entries, count)) {
            return;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!before(now, deadline)) {
            return;
        }
        timespec next = now;
        next.tv_nsec += 1'000'000;
        // Keeps tv_nsec below one second, as the sleep call requires: 999,500,000 plus 1,000,000
        // becomes 500,000 in the next second.
        if (next.tv_nsec >= kNanosPerSecond) {
            next.tv_nsec -= kNanosPerSecond;
            next.tv_sec += 1;
        }
        if (before(deadline, next)) {
            next = deadline;
        }
        // A signal may end this sleep early; the loop then simply looks at the words sooner.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

}  // namespace

timespec monotonicDeadline(int64_t us) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // A negative duration counts as zero, giving a deadline of now.
    if (us < 0) {
        us = 0;
    }
    t.tv_sec += static_cast<time_t>(us / 1'000'000);
    t.tv_nsec += static_cast<long>(us % 1'000'000) * 1000;
    if (t.tv_nsec >= kNanosPerSecond) {
        t.tv_nsec -= kNanosPerSecond;
        t.tv_sec += 1;
    }
    return t;
}

int wait(uint32_t* word, uint32_t expected, int64_t timeout_us) {
    if (timeout_us <= 0) {
        return ETIMEDOUT;
    }
    timespec relative{static_cast<time_t>(timeout_us / 1'000'000), static_cast<long>(timeout_us % 1'000'000) * 1000};
    // The kernel compares the word with expected before sleeping, so a change made since the
    // caller read it gives EAGAIN instead of a missed wake.
    if (syscall(SYS_futex, word, FUTEX_WAIT, expected, &relative, nullptr, 0) == 0) {
        return 0;
    }
    return errno;
}

void wakeAll(uint32_t* word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void waitAny(const WaitEntry* entries, std::size_t count, const timespec& deadline) {
    // The upper bound protects the fixed array below; a count outside the range returns without
    // sleeping.
    if (count == 0 || count > kMaxWaitEntries) {
        return;
    }
    KernelWaitv waitv[kMaxWaitEntries];
    for (std::size_t i = 0; i < count; ++i) {
        waitv[i] = {entries[i].expected, reinterpret_cast<uintptr_t>(entries[i].word), kWaitv32BitShared, 0};
    }
    timespec absolute = deadline;
    if (syscall(kSysFutexWaitv, waitv, static_cast<unsigned>(count), 0u, &absolute, CLOCK_MONOTONIC) >= 0) {
        return;
    }
    const int err = errno;
    // Ordinary ends of a wait: a word had already changed, the deadline passed, or a signal
    // arrived.
    if (err == EAGAIN || err == ETIMEDOUT || err == EINTR) {
        return;
    }
    // Refused (ENOSYS on an old kernel, EPERM/ENOSYS from a seccomp filter, ...).
    pollUntil(entries, count, deadline);
}

}  // namespace nimbat::futex
