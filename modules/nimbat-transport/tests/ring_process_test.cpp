// Rings between processes: the publisher program (or a helper under a seccomp
// filter) on one side, this test on the other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nimbat/vxl_ring.h"
#include "ring_test_support.hpp"
#include "test_payload.hpp"

namespace {

using namespace std::chrono_literals;
using nimbat::test::ChildProgram;
using nimbat::test::exitedWith;
using nimbat::test::TestChannel;
using Clock = std::chrono::steady_clock;

// Builds the argument list for the publisher program, with the caller's options after the fixed
// ones. NIMBAT_PUBLISHER has to be defined by the build as the path of that program.
std::vector<std::string> publisher(const TestChannel& ch, std::vector<std::string> options) {
    std::vector<std::string> args{NIMBAT_PUBLISHER, "raw", "--channel", ch.name()};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

// What a reader saw of the test messages.
struct Seen {
    // Indices of the intact messages, in order of arrival. A torn message has no reliable index
    // and is only counted.
    std::vector<uint64_t> indices;
    uint64_t torn = 0;

    void take(const unsigned char* data, std::size_t len) {
        uint64_t index = 0;
        if (nimbat::test::payloadIntact(data, len, &index)) {
            indices.push_back(index);
        } else {
            ++torn;
        }
    }
    // Gaps are allowed, but a repeated or older index is not. An empty list also passes, so a test
    // that needs messages must check for them separately.
    bool strictlyIncreasing() const {
        for (std::size_t i = 1; i < indices.size(); ++i) {
            if (indices[i] <= indices[i - 1]) {
                return false;
            }
        }
        return true;
    }
};

// Both ends are included: range(7, 10) gives 7, 8, 9, 10.
std::vector<uint64_t> range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t n = from; n <= to; ++n) {
        v.push_back(n);
    }
    return v;
}

// Receives until `count` messages came or a minute passed.
void receive(vxl_reader_t* r, Seen& seen, std::size_t count) {
    std::vector<unsigned char> buf(4096);
    const auto deadline = Clock::now() + 60s;
    // Torn messages count towards the total, so a damaged one shows up in the caller's checks
    // instead of stalling the loop until the deadline. Running out of time is not reported here;
    // the caller sees it as missing indices.
    while (seen.indices.size() + seen.torn < count && Clock::now() < deadline) {
        std::size_t len = 0;
        // The wait is cut into slices of 100 ms so that the deadline is looked at even when
        // nothing arrives.
        if (vxl_reader_recv_wait(r, buf.data(), buf.size(), &len, 100'000) == 0) {
            seen.take(buf.data(), len);
        }
    }
}

// Reads the ring's count of waiting readers straight from its file, as a 4-byte word at offset 24.
// This must follow the ring's header layout. A file that cannot be opened or is too short gives 0,
// which a polling caller takes as nobody waiting yet.
uint32_t sleepingReaders(const std::string& path) {
    uint32_t waiters = 0;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0 && pread(fd, &waiters, 4, 24) != 4) {
        waiters = 0;
    }
    close(fd);
    return waiters;
}

TEST(RingAcrossProcesses, EveryMessageArrivesInOrderAndIntact) {
    TestChannel ch("xproc");
    vxl_reader_t* r = vxl_reader_open(ch.name());  // before any writer exists
    // With 1024 slots for 500 messages nothing is overwritten even if the reader lags, which is
    // why the exact sequence can be expected.
    ChildProgram pub(publisher(
        ch, {"--slots", "1024", "--max-payload", "512", "--count", "500", "--size", "300", "--interval-us", "200"}));
    Seen seen;
    receive(r, seen, 500);
    EXPECT_EQ(seen.torn, 0u);
    EXPECT_EQ(seen.indices, range(1, 500));
    EXPECT_TRUE(exitedWith(pub.wait(), 0));
    vxl_reader_close(r);
}

TEST(RingAcrossProcesses, ALateReaderReplaysOldestFirstOrSeeksToTheNewest) {
    TestChannel ch("xproc_late");
    ChildProgram pub(publisher(ch, {"--slots", "4", "--count", "10", "--size", "32"}));
    // Waiting for the exit first fixes the ring's content: after 10 messages in 4 slots, 7 to 10
    // are left.
    ASSERT_TRUE(exitedWith(pub.wait(), 0));
    vxl_reader_t* replay = vxl_reader_open(ch.name());
    vxl_reader_t* newest = vxl_reader_open(ch.name());
    // Seeking leaves the newest message still to be read, so this reader gets 10 without anything
    // further being published.
    ASSERT_EQ(vxl_reader_seek_to_latest(newest), 0);
    Seen fromOldest, fromNewest;
    receive(replay, fromOldest, 4);
    receive(newest, fromNewest, 1);
    EXPECT_EQ(fromOldest.indices, range(7, 10));
    EXPECT_EQ(fromNewest.indices, range(10, 10));
    vxl_reader_close(replay);
    vxl_reader_close(newest);
}

TEST(RingAcrossProcesses, ASlowReaderSkipsButNeverGoesBackOrTears) {
    TestChannel ch("xproc_slow");
    vxl_reader_t* r = vxl_reader_open(ch.name());
    // The publisher runs without a pause over 8 slots while the reader sleeps after each message,
    // so the reader is meant to be overtaken. Payloads fill the whole slot, giving an overwrite
    // during a read the most bytes to damage.
    ChildProgram pub(publisher(ch, {"--slots", "8", "--max-payload", "1024", "--count", "30000", "--size", "1024"}));
    Seen seen;
    std::vector<unsigned char> buf(1024);
    bool finished = false;
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline) {
        std::size_t len = 0;
        const int rc = vxl_reader_recv_wait(r, buf.data(), buf.size(), &len, 10'000);
        if (rc == 0) {
            seen.take(buf.data(), len);
            std::this_thread::sleep_for(50us);
        } else if (finished) {
            // The first wait without a message after index 30000 only sets finished; the second
            // one ends the loop. That leaves time for a wrongly repeated or older message to
            // appear and be caught.
            break;
        } else if (!seen.indices.empty() && seen.indices.back() == 30000) {
            finished = true;
        }
    }
    EXPECT_EQ(seen.torn, 0u);
    EXPECT_TRUE(seen.strictlyIncreasing());
    ASSERT_FALSE(seen.indices.empty());
    EXPECT_EQ(seen.indices.back(), 30000u);
    EXPECT_TRUE(exitedWith(pub.wait(), 0));
    vxl_reader_close(r);
}

TEST(RingAcrossProcesses, AReaderOutlivesAKilledPublisherAndFollowsTheNextOne) {
    TestChannel ch("xproc_killed");
    vxl_reader_t* r = vxl_reader_open(ch.name());
    {
        // At 100 us apart, 100000000 messages would take hours, so the publisher is still busy
        // when it is killed.
        ChildProgram pub(
            publisher(ch, {"--slots", "64", "--count", "100000000", "--size", "64", "--interval-us", "100"}));
        Seen before;
        receive(r, before, 300);
        pub.killNow();
        // Reaps the child, so it is certainly gone before the ring is drained. Its status is not
        // checked because it ends by a signal.
        pub.wait();
        EXPECT_EQ(before.torn, 0u);
        EXPECT_TRUE(before.strictlyIncreasing());
    }
    Seen leftovers;
    std::vector<unsigned char> buf(256);
    std::size_t len = 0;
    // Takes what was published between the last receive and the kill. Without this, old indices
    // would mix into the sequence expected from the next publisher. It also shows that a message
    // cut off by the kill is not delivered as a whole one.
    while (vxl_reader_recv(r, buf.data(), buf.size(), &len) == 0) {
        leftovers.take(buf.data(), len);
    }
    EXPECT_EQ(leftovers.torn, 0u);

    ChildProgram next(publisher(ch, {"--slots", "64", "--count", "20", "--size", "64", "--first", "1"}));
    Seen after;
    receive(r, after, 20);
    EXPECT_EQ(after.indices, range(1, 20)) << "the restarted sequence is followed from its start";
    EXPECT_TRUE(exitedWith(next.wait(), 0));
    vxl_reader_close(r);
}

TEST(RingAcrossProcesses, ABlockedReaderWakesWhenAnotherProcessRecreatesTheRing) {
    TestChannel ch("xproc_reinit");
    ChildProgram first(publisher(ch, {"--slots", "16", "--count", "3", "--size", "64"}));
    ASSERT_TRUE(exitedWith(first.wait(), 0));
    vxl_reader_t* r = vxl_reader_open(ch.name());
    Seen seen;
    receive(r, seen, 3);
    ASSERT_EQ(seen.indices.size(), 3u);

    std::thread restarter([&] {
        // The ring is recreated only once the reader is registered as waiting; earlier, the test
        // would not show that a blocked reader is woken.
        while (sleepingReaders(ch.path()) == 0) {
            std::this_thread::sleep_for(1ms);
        }
        // A count of 0 sets the ring up again without publishing, so the reader has no message to
        // receive and its wait must return 1, not 0.
        ChildProgram again(publisher(ch, {"--slots", "16", "--count", "0", "--size", "64"}));
        again.wait();
    });
    std::vector<unsigned char> buf(256);
    std::size_t len = 0;
    const auto start = Clock::now();
    EXPECT_EQ(vxl_reader_recv_wait(r, buf.data(), buf.size(), &len, 60'000'000), 1);
    EXPECT_LT(Clock::now() - start, 30s) << "woken by the re-initialisation, not the timeout";
    restarter.join();
    vxl_reader_close(r);
}

void waitWithoutWaitv(const std::string& how, int error);

TEST(RingSyscalls, PublishingMakesNoSystemCallWhileNobodyWaits) {
    TestChannel ch("nosyscall");
    // Exit code 0 means the child got through 10000 publishes without the filter stopping it.
    ChildProgram quiet({NIMBAT_RING_CHILD, "publish-without-syscalls", ch.name(), "10000"});
    EXPECT_TRUE(exitedWith(quiet.wait(), 0));
    // The filter does trap: the same child making one system call dies of it.
    ChildProgram check({NIMBAT_RING_CHILD, "publish-without-syscalls", ch.name(), "10", "self-check"});
    const int status = check.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << status;
}

TEST(RingSyscalls, WithoutFutexWaitvTheWaitPollsAndStaysNearIdle) {
    // The multi-ring wait itself, and a Transport's spinOnce(50) loop on top of it.
    for (const char* how : {"ring", "transport"}) {
        // ENOSYS is what a kernel without the call returns, and EPERM is a common answer from a
        // sandbox filter. Both must lead to the polling fallback.
        for (const int error : {ENOSYS, EPERM}) {
            SCOPED_TRACE(std::string(how) + ", errno " + std::to_string(error));
            waitWithoutWaitv(how, error);
        }
    }
}

// Returns void because the ASSERT macros leave the function with a plain return. The 256 slots
// hold all 100 messages, so a slow child cannot lose any by being overtaken.
void waitWithoutWaitv(const std::string& how, int error) {
    {
        TestChannel ch("nowaitv");
        vxl_writer_t* w = vxl_writer_create(ch.name(), 256, 64);
        ASSERT_NE(w, nullptr);
        ChildProgram child(
            {NIMBAT_RING_CHILD, "wait-without-waitv", ch.name(), std::to_string(error), "100", "60000", how});
        // Nothing is published until the child reports that it is ready.
        ASSERT_EQ(child.readLine(), "ready");
        unsigned char payload[64];
        for (uint64_t k = 1; k <= 100; ++k) {
            nimbat::test::fillPayload(payload, sizeof payload, k);
            ASSERT_EQ(vxl_writer_publish(w, payload, sizeof payload), 0);
            // The pauses stretch the run to at least half a second, mostly idle, so that the CPU
            // share measured by the child means something.
            std::this_thread::sleep_for(5ms);
        }
        std::istringstream report(child.readLine());
        std::string word;
        long long delivered = 0, inOrder = 0, cpuUs = 0, wallUs = 0;
        // The report is one line of four label and number pairs, and the labels are skipped. If
        // the line is missing or malformed the remaining numbers are 0, and the checks below fail.
        report >> word >> delivered >> word >> inOrder >> word >> cpuUs >> word >> wallUs;
        EXPECT_EQ(delivered, 100) << "errno " << error;
        EXPECT_EQ(inOrder, 1) << "errno " << error;
        // A busy loop would burn the whole wall time; polling every millisecond costs
        // a few per cent.
        EXPECT_LT(cpuUs * 4, wallUs) << "errno " << error << ": cpu " << cpuUs << " us in " << wallUs << " us";
        EXPECT_TRUE(exitedWith(child.wait(), 0));
        vxl_writer_destroy(w);
    }
}

TEST(RingAcrossProcesses, AnotherProcessWakesTheControlWord) {
    // The control word sits in a file mapping, as it would when shared between
    // processes; only a wait in the shared form hears a shared wake.
    TestChannel ring("control_ring");
    TestChannel controlFile("control_word");
    const int fd = open(controlFile.path().c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // A new file is empty, and touching a mapping beyond its end raises SIGBUS. Extending it also
    // fills it with zeros, so the control word starts at 0, the value handed to the wait below.
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* control = static_cast<uint32_t*>(map);
    vxl_writer_t* w = vxl_writer_create(ring.name(), 4, 64);
    vxl_reader_t* r = vxl_reader_open(ring.name());
    ChildProgram waker({NIMBAT_RING_CHILD, "wake-control", controlFile.path(), ring.name()});
    auto ignore = [](std::size_t, const void*, std::size_t, void*) { return 0; };
    const auto start = Clock::now();
    // Nothing is published on this ring, so 0 messages are expected and the result cannot tell a
    // wake from a timeout; the elapsed time does that.
    EXPECT_EQ(vxl_reader_recv_wait_many_with_control(&r, 1, control, 0, ignore, nullptr, 60'000'000), 0);
    EXPECT_LT(Clock::now() - start, 30s) << "woken by the other process, not the timeout";
    EXPECT_TRUE(exitedWith(waker.wait(), 0));
    EXPECT_EQ(*control, 1u);
    vxl_reader_close(r);
    vxl_writer_destroy(w);
    munmap(map, 4096);
    close(fd);
}

TEST(RingWriterSpace, AFullDevShmGivesNullNotACrashLater) {
    ChildProgram child({NIMBAT_RING_CHILD, "create-on-full-shm"});
    const int status = child.wait();
    // Exit code 77 is the child's way to say that the setup is impossible here. It is checked
    // first so that a restricted machine skips the test; any other non-zero code or a crash still
    // fails it.
    if (exitedWith(status, 77)) {
        GTEST_SKIP() << "no mount namespace for a small /dev/shm here";
    }
    EXPECT_TRUE(exitedWith(status, 0)) << status;
}

}  // namespace
