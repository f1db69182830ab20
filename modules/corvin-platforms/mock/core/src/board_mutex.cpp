#include "platform/mock/core/board_mutex.hpp"

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace platform::mock::core {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex calls use the atomic's word itself");

// How long a sleeper sleeps before it looks again on its own; matters only where the
// kernel has no expedited membarrier.
constexpr long kRecheckNs = 5'000'000;

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, timeout, nullptr, 0);
}

// A full memory barrier on every running thread of the process. The process
// registers for it on its first contended lock (a forked child anew); where the
// kernel or a seccomp filter refuses, there is none.
void barrierOnEveryThread() {
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) {
        return;
    }
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0) {
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    }
}

void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void BoardMutex::lockContended() {
    // Critical sections on the board are short: the holder is likely gone soon.
    for (int spin = 0; spin < 100; ++spin) {
        if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) {
            return;
        }
        pause();
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    barrierOnEveryThread();
    const timespec recheck{0, kRecheckNs};
    // The kernel sleeps only while the word still reads "locked", so an unlock between
    // the attempt and the sleep is not missed.
    while (!try_lock()) {
        futex(state_, FUTEX_WAIT_PRIVATE, kLocked, &recheck);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void BoardMutex::wakeOne() {
    futex(state_, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

}  // namespace platform::mock::core
