// Child processes of the ring tests that must run under a seccomp filter of their own.
//
//   ring_test_child publish-without-syscalls CHANNEL COUNT [self-check]
//     Creates the ring, then traps every system call and publishes COUNT messages.
//     Exit status 0 proves that publishing made none while nobody waited; with
//     self-check it makes one on purpose and must die of SIGSYS.
//   ring_test_child wait-without-waitv CHANNEL ERRNO EXPECTED TIMEOUT_MS [transport]
//     futex_waitv fails with ERRNO from now on. Waits in a loop (50 ms at a time) on
//     the channel plus a control word (with "transport": a Transport subscribed to
//     the channel, spinOnce(50)) until EXPECTED messages arrived or TIMEOUT_MS
//     passed, checking their order; prints "ready" once waiting, then
//     "delivered N in_order B cpu_us C wall_us W".
//   ring_test_child wake-control CONTROL_FILE RING_CHANNEL
//     Once a reader sleeps on the ring, adds 1 to the 32-bit word at the start of
//     CONTROL_FILE and wakes its waiters with a shared FUTEX_WAKE, as another process
//     stopping a transport would.
//   ring_test_child create-on-full-shm
//     In a mount namespace of its own, with a 64 KiB tmpfs on /dev/shm: a ring that
//     does not fit must give null, one that fits must work. Exit 0 when both hold,
//     77 when namespaces are not available here.
//   ring_test_child grow-on-full-shm
//     The same with a 256 KiB tmpfs: a Transport publishes 100 bytes, then 100000
//     (its ring cannot grow that far), then 100 again on the channel "grow", with its
//     standard error sent to standard output; prints "first F grown G afresh A" (the
//     three results, 1 or 0). Exit 0, or 77 as above.

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nimbat/transport.hpp"
#include "nimbat/vxl_ring.h"
#include "seccomp_filter.hpp"
#include "test_payload.hpp"

namespace {

int publishWithoutSyscalls(const char* channel, long count, bool selfCheck) {
    vxl_writer_t* w = vxl_writer_create(channel, 16, 256);
    if (w == nullptr) {
        return 3;
    }
    unsigned char payload[64];
    nimbat::test::fillPayload(payload, sizeof payload, 1);
    if (!corvin::test::trapEverySyscall()) {
        return 4;
    }
    for (long k = 0; k < count; ++k) {
        if (vxl_writer_publish(w, payload, sizeof payload) != 0) {
            syscall(SYS_exit_group, 5);
        }
    }
    if (selfCheck) {
        getppid();
    }
    syscall(SYS_exit_group, 0);
    return 0;
}

struct Order {
    uint64_t delivered = 0;
    uint64_t last = 0;
    bool inOrder = true;

    static int take(std::size_t, const void* data, std::size_t len, void* user) {
        auto* self = static_cast<Order*>(user);
        uint64_t index = 0;
        if (!nimbat::test::payloadIntact(static_cast<const unsigned char*>(data), len, &index) ||
            index != self->last + 1) {
            self->inOrder = false;
        }
        self->last = index;
        ++self->delivered;
        return 0;
    }
};

long long cpuMicros() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

int waitWithoutWaitv(const char* channel, int error, uint64_t expected, long timeoutMs, bool viaTransport) {
    Order order;
    vxl_reader_t* r = nullptr;
    nimbat::Transport transport;
    if (viaTransport) {
        if (!transport.subscribeRaw(channel, [&order](const void* data, int len) {
                Order::take(0, data, static_cast<std::size_t>(len), &order);
            })) {
            return 3;
        }
    } else {
        r = vxl_reader_open(channel);
    }
    if ((!viaTransport && r == nullptr) || !corvin::test::refuseSyscall(SYS_futex_waitv, error)) {
        return 3;
    }
    uint32_t control = 0;
    std::puts("ready");
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const long long cpuStart = cpuMicros();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    while (order.delivered < expected && std::chrono::steady_clock::now() < deadline) {
        if (viaTransport) {
            transport.spinOnce(50);
        } else {
            vxl_reader_recv_wait_many_with_control(&r, 1, &control, 0, Order::take, &order, 50'000);
        }
    }
    const long long wall =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("delivered %llu in_order %d cpu_us %lld wall_us %lld\n",
                static_cast<unsigned long long>(order.delivered), order.inOrder ? 1 : 0, cpuMicros() - cpuStart, wall);
    std::fflush(stdout);
    vxl_reader_close(r);
    return 0;
}

int wakeControl(const char* controlFile, const char* channel) {
    char path[512];
    if (vxl_channel_to_path(channel, path, sizeof path) != 0) {
        return 3;
    }
    const int ringFd = open(path, O_RDONLY);
    const int controlFd = open(controlFile, O_RDWR);
    if (ringFd < 0 || controlFd < 0) {
        return 3;
    }
    void* control = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, controlFd, 0);
    if (control == MAP_FAILED) {
        return 3;
    }
    uint32_t waiters = 0;
    while (pread(ringFd, &waiters, 4, 24) == 4 && waiters == 0) {
        usleep(1000);
    }
    auto* word = static_cast<uint32_t*>(control);
    __atomic_fetch_add(word, 1, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, word, FUTEX_WAKE, 0x7FFFFFFF, nullptr, nullptr, 0);
    return 0;
}

// Moves into a mount namespace of its own with a tmpfs of `size` on /dev/shm.
bool enterSmallShm(const char* size) {
    const std::string options = std::string("size=") + size;
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/dev/shm", "tmpfs", 0, options.c_str()) == 0;
}

int createOnFullShm() {
    if (!enterSmallShm("64k")) {
        return 77;
    }
    if (vxl_writer_create("full", 64, 2048) != nullptr) {
        std::fprintf(stderr, "a 132 KiB ring was created on a 64 KiB /dev/shm\n");
        return 1;
    }
    vxl_writer_t* small = vxl_writer_create("fits", 4, 64);
    const bool published = small != nullptr && vxl_writer_publish(small, "x", 1) == 0;
    vxl_writer_destroy(small);
    if (!published) {
        std::fprintf(stderr, "a small ring failed on a 64 KiB /dev/shm\n");
        return 1;
    }
    return 0;
}

int growOnFullShm() {
    if (!enterSmallShm("256k")) {
        return 77;
    }
    dup2(STDOUT_FILENO, STDERR_FILENO);
    nimbat::Transport transport;
    const std::string small(100, 's');
    const std::string large(100000, 'l');
    const bool first = transport.publishRaw("grow", small.data(), static_cast<int>(small.size()));
    const bool grown = transport.publishRaw("grow", large.data(), static_cast<int>(large.size()));
    const bool afresh = transport.publishRaw("grow", small.data(), static_cast<int>(small.size()));
    std::printf("first %d grown %d afresh %d\n", first, grown, afresh);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "publish-without-syscalls" && argc >= 4) {
        return publishWithoutSyscalls(argv[2], std::atol(argv[3]), argc > 4 && std::strcmp(argv[4], "self-check") == 0);
    }
    if (mode == "wait-without-waitv" && (argc == 6 || argc == 7)) {
        return waitWithoutWaitv(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10), std::atol(argv[5]),
                                argc == 7 && std::strcmp(argv[6], "transport") == 0);
    }
    if (mode == "wake-control" && argc == 4) {
        return wakeControl(argv[2], argv[3]);
    }
    if (mode == "create-on-full-shm") {
        return createOnFullShm();
    }
    if (mode == "grow-on-full-shm") {
        return growOnFullShm();
    }
    std::fprintf(stderr, "usage: see the comment at the top of ring_test_child.cpp\n");
    return 2;
}
