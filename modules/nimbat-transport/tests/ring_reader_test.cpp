// A reader following a ring in the same process: order, overruns, restarts of the
// writer, damaged headers, and the single-ring wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nimbat/vxl_ring.h"
#include "ring_test_support.hpp"
#include "test_payload.hpp"

namespace {

using namespace std::chrono_literals;
using nimbat::test::TestChannel;
using Clock = std::chrono::steady_clock;

// Checks what a reader hands back while writers fill, restart, replace or damage the ring file
// beneath it. Writers publish numbered texts and drain() receives until nothing is pending, so
// comparing its result with texts() checks content, order and gaps at once. pokeHeader() and
// sleepingReaders() go to the file itself, past the ring API, to plant damage and to see a reader
// asleep. A receive gives 0 for a message, 1 for nothing to deliver and -1 for bad arguments. Each
// test works on channels of its own, and threads are joined before the handles they use are
// closed.
std::string text(uint64_t n) {
    return "message " + std::to_string(n);
}

// ASSERT_EQ needs a void function and, on failure, leaves just this helper: the calling test is
// marked failed but runs on.
void publishText(vxl_writer_t* w, uint64_t n) {
    const std::string m = text(n);
    ASSERT_EQ(vxl_writer_publish(w, m.data(), m.size()), 0);
}

// Everything pending, as text.
std::vector<std::string> drain(vxl_reader_t* r) {
    std::vector<std::string> got;
    // Holds the longest text() result whole: 8 bytes of prefix plus at most 20 digits of a
    // uint64_t.
    char buf[256];
    std::size_t len = 0;
    // Any non-zero result ends the loop, so an error looks like an empty ring here. The receive
    // that ends it is an idle one, which matters to the tests that remove the ring file.
    while (vxl_reader_recv(r, buf, sizeof buf, &len) == 0) {
        got.emplace_back(buf, len);
    }
    return got;
}

// Both ends are included: texts(7, 10) gives four strings, and texts(4, 4) a single one.
std::vector<std::string> texts(uint64_t from, uint64_t to) {
    std::vector<std::string> v;
    for (uint64_t n = from; n <= to; ++n) {
        v.push_back(text(n));
    }
    return v;
}

// Overwrites bytes at an absolute file offset through a descriptor of its own, while readers and
// writers stay attached. Despite the name it also reaches the slots, which begin at offset 256.
// The asserts leave this helper alone, not the test.
void pokeHeader(const std::string& path, std::size_t offset, const void* bytes, std::size_t size) {
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
    close(fd);
}

// The header's count of readers blocked on the ring.
uint32_t sleepingReaders(const std::string& path) {
    uint32_t waiters = 0;
    const int fd = open(path.c_str(), O_RDONLY);
    // The count is the 4 bytes at offset 24. A file that cannot be opened or is too short counts
    // as no sleepers, so the polling loops built on this simply try again.
    if (fd >= 0 && pread(fd, &waiters, 4, 24) != 4) {
        waiters = 0;
    }
    close(fd);
    return waiters;
}

TEST(RingReader, OpenedBeforeTheWriterAttachesOnceTheRingExists) {
    TestChannel ch("early");
    vxl_reader_t* r = vxl_reader_open(ch.name());
    ASSERT_NE(r, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(ch.path().c_str(), &st), 0) << "an empty file marks the channel";
    EXPECT_EQ(st.st_size, 0);
    char buf[64];
    // Starts at a value no receive here would give, so the check for 0 below proves that an idle
    // receive writes the length too.
    std::size_t len = 99;
    EXPECT_EQ(vxl_reader_recv(r, buf, sizeof buf, &len), 1);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(vxl_reader_seek_to_latest(r), -2) << "an empty file is not a ring yet";

    vxl_writer_t* w = vxl_writer_create(ch.name(), 8, 64);
    ASSERT_NE(w, nullptr);
    for (uint64_t n = 1; n <= 3; ++n) {
        publishText(w, n);
    }
    // Three messages fit the 8 slots, so none has been overwritten. The reader was open before the
    // ring existed, yet it starts at message 1.
    EXPECT_EQ(drain(r), texts(1, 3)) << "replayed oldest first";
    publishText(w, 4);
    EXPECT_EQ(drain(r), texts(4, 4));
    vxl_reader_close(r);
    vxl_writer_destroy(w);
}

TEST(RingReader, RefusesBadArguments) {
    TestChannel ch("args");
    EXPECT_EQ(vxl_reader_open(nullptr), nullptr);
    EXPECT_EQ(vxl_reader_open("no spaces"), nullptr);
    // A valid reader, so that each refusal below can be put down to the one argument that is
    // wrong.
    vxl_reader_t* r = vxl_reader_open(ch.name());
    char buf[8];
    std::size_t len = 0;
    EXPECT_EQ(vxl_reader_recv(nullptr, buf, sizeof buf, &len), -1);
    EXPECT_EQ(vxl_reader_recv(r, nullptr, sizeof buf, &len), -1);
    EXPECT_EQ(vxl_reader_recv(r, buf, sizeof buf, nullptr), -1);
    // The waiting form must refuse bad arguments with -1 as well, not with the 1 of a wait that
    // ran out.
    EXPECT_EQ(vxl_reader_recv_wait(nullptr, buf, sizeof buf, &len, 1000), -1);
    EXPECT_EQ(vxl_reader_recv_wait(r, buf, sizeof buf, nullptr, 1000), -1);
    EXPECT_EQ(vxl_reader_seek_to_latest(nullptr), -1);
    vxl_reader_close(r);
    vxl_reader_close(nullptr);
}

TEST(RingReader, OverrunDeliversTheNewestTheRingHolds) {
    TestChannel ch("overrun");
    vxl_writer_t* w = vxl_writer_create(ch.name(), 4, 64);
    vxl_reader_t* r = vxl_reader_open(ch.name());
    for (uint64_t n = 1; n <= 10; ++n) {
        publishText(w, n);
    }
    // With 4 slots, messages 7 to 10 have replaced 3 to 6, so the oldest one left is 10 - 4 + 1 =
    // 7. The reader goes on from there in order and reports no error for the six it missed.
    EXPECT_EQ(drain(r), texts(7, 10));
    for (uint64_t n = 11; n <= 12; ++n) {
        publishText(w, n);
    }
    // Two more messages stay within the 4 slots, so after an overrun the reader is back in step
    // and loses nothing.
    EXPECT_EQ(drain(r), texts(11, 12));
    vxl_reader_close(r);
    vxl_writer_destroy(w);
}

TEST(RingReader, SeekToLatestMakesTheNewestMessageNext) {
    TestChannel ch("seek");
    vxl_writer_t* w = vxl_writer_create(ch.name(), 16, 64);
    vxl_reader_t* r = vxl_reader_open(ch.name());
    // Seeking with nothing published must not skip what comes next: message 1 still arrives below.
    EXPECT_EQ(vxl_reader_seek_to_latest(r), 0) << "on an empty ring";
    publishText(w, 1);
    EXPECT_EQ(drain(r), texts(1, 1));
    for (uint64_t n = 2; n <= 10; ++n) {
        publishText(w, n);
    }
    EXPECT_EQ(vxl_reader_seek_to_latest(r), 0);
    // All ten messages fit the 16 slots, so it is the seek and not an overrun that drops 2 to 9.
    // The position lands before the newest message, not after it, so 10 is still delivered.
    EXPECT_EQ(drain(r), texts(10, 10));
    vxl_reader_close(r);
    vxl_writer_destroy(w);

    TestChannel missing("seek_missing");
    vxl_reader_t* lonely = vxl_reader_open(missing.name());
    // Opening left an empty marker file; without it there is no file at all, and the seek gives
    // the same -2 as for a file that is not a ring yet.
    unlink(missing.path().c_str());
    EXPECT_EQ(vxl_reader_seek_to_latest(lonely), -2);
    vxl_reader_close(lonely);
}

TEST(RingReader, TruncatesToTheCallersBuffer) {
    TestChannel ch("truncate");
    vxl_writer_t* w = vxl_writer_create(ch.name(), 4, 128);
    vxl_reader_t* r = vxl_reader_open(ch.name());
    std::vector<unsigned char> msg(100);
    for (std::size_t i = 0; i < msg.size(); ++i) {
        // Each byte equals its index, so a copy that started at the wrong offset would fail the
        // comparison.
        msg[i] = static_cast<unsigned char>(i);
    }
    ASSERT_EQ(vxl_writer_publish(w, msg.data(), msg.size()), 0);
    unsigned char buf[40];
    std::size_t len = 0;
    EXPECT_EQ(vxl_reader_recv(r, buf, sizeof buf, &len), 0);
    // The length is what was copied, 40, not the 100 bytes published, so a caller cannot tell from
    // it that the message was cut.
    EXPECT_EQ(len, 40u);
    EXPECT_EQ(std::memcmp(buf, msg.data(), 40), 0);
    EXPECT_EQ(vxl_reader_recv(r, buf, sizeof buf, &len), 1) << "the rest of the message is gone";
    vxl_reader_close(r);
    vxl_writer_destroy(w);
}

TEST(RingReader, FollowsTheWriterThroughRestarts) {
    TestChannel ch("restart");
    vxl_writer_t* w = vxl_writer_create(ch.name(), 8, 64);
    vxl_reader_t* r = vxl_reader_open(ch.name());
    for (uint64_t n = 1; n <= 5; ++n) {
        publishText(w, n);
    }
    EXPECT_EQ(drain(r).size(), 5u);

    // Same geometry: the sequence falls below what the reader consumed.
    vxl_writer_destroy(w);
    // Destroying a writer leaves the file in place, so this one lays the ring out again in the
    // file the reader has mapped. Its two messages get sequences 1 and 2, below the 5 already
    // consumed, and the reader takes that as a restart and replays from the first.
    w = vxl_writer_create(ch.name(), 8, 64);
    publishText(w, 101);
    publishText(w, 102);
    EXPECT_EQ(drain(r), (std::vector<std::string>{text(101), text(102)}));

    // Larger max_payload: new stride, the reader maps the file afresh.
    vxl_writer_destroy(w);
    w = vxl_writer_create(ch.name(), 4, 4096);
    std::vector<unsigned char> big(3000, 0x5A);
    // 3000 bytes would not fit the former 64-byte slots, so receiving them whole proves that the
    // reader has taken up the new geometry.
    ASSERT_EQ(vxl_writer_publish(w, big.data(), big.size()), 0);
    std::vector<unsigned char> buf(4096);
    std::size_t len = 0;
    ASSERT_EQ(vxl_reader_recv(r, buf.data(), buf.size(), &len), 0);
    EXPECT_EQ(len, 3000u);
    EXPECT_EQ(std::memcmp(buf.data(), big.data(), 3000), 0);

    // Smaller: the file keeps its size, the reader goes by the header.
    vxl_writer_destroy(w);
    w = vxl_writer_create(ch.name(), 2, 16);
    publishText(w, 7);
    EXPECT_EQ(drain(r), texts(7, 7));

    // Removed and created anew under the same name: an idle reader asks after removal
    // at most once a millisecond, so the new file is followed from then on.
    vxl_writer_destroy(w);
    // Unlinking removes the name, while the reader's mapping keeps the old file alive. The next
    // create therefore makes a different file, which the reader finds by looking at the path
    // again.
    unlink(ch.path().c_str());
    w = vxl_writer_create(ch.name(), 8, 64);
    publishText(w, 1);
    // Longer than the one-millisecond limit on removal checks, so the drain's idle receive is due
    // to look. Without the pause it could report nothing and the test would fail by chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(drain(r), texts(1, 1));
    vxl_reader_close(r);
    vxl_writer_destroy(w);
}

TEST(RingReader, SameGeometryRestartIsUnseenOnceItsSequencePassedTheReaders) {
    // Kept as the ring's known limit: with nothing but sequence numbers to go by, a
    // restarted writer that has already published past the reader's position looks
    // like the old one going on.
    TestChannel ch("unseen");
    vxl_writer_t* w = vxl_writer_create(ch.name(), 8, 64);
    vxl_reader_t* r = vxl_reader_open(ch.name());
    publishText(w, 1);
    publishText(w, 2);
    EXPECT_EQ(drain(r).size(), 2u);
    vxl_writer_destroy(w);
    w = vxl_writer_create(ch.name(), 8, 64);
    for (uint64_t n = 101; n <= 104; ++n) {
        publishText(w, n);
    }
    // The new writer's messages 101 to 104 carry sequences 1 to 4. The reader had consumed 2, so
    // it goes on at 3, which is message 103, and never sees 101 and 102.
    EXPECT_EQ(drain(r), texts(103, 104));
    vxl_reader_close(r);
    vxl_writer_destroy(w);
}

TEST(RingReader, SurvivesDamagedHeaders) {
    // One 4-byte header field to overwrite: offset 8 holds the slot count, 12 the stride and 16
    // max_payload. The tests' geometry of 4 slots with 64-byte payloads has a stride of 80.
    struct Damage {
        const char* name;
        std::size_t offset;
        uint32_t value;
    };
    // clang-format off
    const Damage cases[] = {
        {"no slots", 8, 0},
        {"more slots than the file holds", 8, 1000},
        {"stride not a multiple of 8", 12, 81},
        {"stride below a slot header", 12, 16},
        {"max_payload beyond the stride", 16, 65},
        {"huge stride", 12, 0xFFFFFFF8u},
        {"huge slot count", 8, 0xFFFFFFFFu},
    };
    // clang-format on
    for (const auto& d : cases) {
        // A fresh channel for each case, so damage from one cannot carry over into the next.
        TestChannel ch("damaged");
        vxl_writer_t* w = vxl_writer_create(ch.name(), 4, 64);
        vxl_reader_t* r = vxl_reader_open(ch.name());
        publishText(w, 1);
        // Message 1 is still unread, so the 1 returned below means that the reader refused the
        // header, not that the ring was empty. For example, 1000 slots of 80 bytes need 80000
        // bytes, far more than a file made for 4, and a max_payload of 65 is one more than the
        // stride leaves room for.
        pokeHeader(ch.path(), d.offset, &d.value, 4);
        char buf[128];
        std::size_t len = 0;
        EXPECT_EQ(vxl_reader_recv(r, buf, sizeof buf, &len), 1) << d.name;
        EXPECT_EQ(vxl_reader_recv_wait(r, buf, sizeof buf, &len, 1000), 1) << d.name;
        EXPECT_EQ(vxl_writer_publish(w, "x", 1), -1) << d.name << ": the writer sees it is not its ring";
        // The first reader was attached before the damage. This one meets the damaged header on
        // attaching, which has to be refused as well.
        vxl_reader_t* late = vxl_reader_open(ch.name());
        EXPECT_EQ(vxl_reader_recv(late, buf, sizeof buf, &len), 1) << d.name;
        EXPECT_EQ(vxl_reader_seek_to_latest(late), -2) << d.name;
        vxl_reader_close(late);
        // A writer that lays the ring out again repairs it for the attached reader.
        vxl_writer_t* again = vxl_writer_create(ch.name(), 4, 64);
        publishText(again, 9);
        // Message 1 went with the old layout, so 9 is all that is pending, and the reader recovers
        // without being reopened.
        EXPECT_EQ(drain(r), texts(9, 9)) << d.name;
        vxl_reader_close(r);
        vxl_writer_destroy(w);
        vxl_writer_destroy(again);
    }
}

TEST(RingReader, SkipsASlotClaimingMoreThanMaxPayload) {
    TestChannel ch("badlen");
    vxl_writer_t* w = vxl_writer_create(ch.name(), 4, 64);
    vxl_reader_t* r = vxl_reader_open(ch.name());
    publishText(w, 1);
    publishText(w, 2);
    const uint32_t tooLong = 65;
    // Slots start at offset 256 and a slot's length sits 8 bytes into it, so this hits the first
    // slot, which holds message 1. 65 is one over max_payload: the smallest length that must be
    // refused.
    pokeHeader(ch.path(), 256 + 8, &tooLong, 4);
    EXPECT_EQ(drain(r), texts(2, 2));
    vxl_reader_close(r);
    vxl_writer_destroy(w);
}

TEST(RingReader, ASlotBeingRewrittenIsSkippedWithinTheSameReceive) {
    TestChannel ch("rewriting");
    vxl_writer_t* w = vxl_writer_create(ch.name(), 4, 64);
    vxl_reader_t* r = vxl_reader_open(ch.name());
    for (uint64_t n = 1; n <= 3; ++n) {
        publishText(w, n);
    }
    EXPECT_EQ(drain(r).size(), 3u);
    for (uint64_t n = 4; n <= 5; ++n) {
        publishText(w, n);
    }
    // Message 4's slot as the writer leaves it while rewriting it.
    const uint64_t rewriting = 0;
    // Message 4 is in the fourth slot, at 256 + 3 * 80 = 496, and the slot begins with its 8-byte
    // sequence. Zero there marks the slot as being written. Message 5 has wrapped round to the
    // first slot and stays whole.
    pokeHeader(ch.path(), 256 + 3 * 80, &rewriting, 8);
    char buf[64];
    std::size_t len = 0;
    ASSERT_EQ(vxl_reader_recv(r, buf, sizeof buf, &len), 0) << "not 'nothing' while message 5 is there";
    EXPECT_EQ(std::string(buf, len), text(5));
    vxl_reader_close(r);
    vxl_writer_destroy(w);
}

TEST(RingReader, ForeignFilesAreNotRings) {
    TestChannel ch("foreign");
    const int fd = open(ch.path().c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Large enough to hold a ring header, so the file has to be refused for its content and not
    // for its size.
    std::vector<unsigned char> junk(4096, 0xAB);
    ASSERT_EQ(write(fd, junk.data(), junk.size()), 4096);
    close(fd);
    vxl_reader_t* r = vxl_reader_open(ch.name());
    // Opening succeeds even on a foreign file; the refusal shows up in receive and seek.
    ASSERT_NE(r, nullptr);
    char buf[16];
    std::size_t len = 0;
    EXPECT_EQ(vxl_reader_recv(r, buf, sizeof buf, &len), 1);
    EXPECT_EQ(vxl_reader_seek_to_latest(r), -2);
    vxl_reader_close(r);

    TestChannel target("foreign_target");
    TestChannel link("foreign_link");
    vxl_writer_t* w = vxl_writer_create(target.name(), 4, 64);
    // The target is a real ring with a message waiting, so a reader that followed the link would
    // return 0 below.
    publishText(w, 1);
    ASSERT_EQ(symlink(target.path().c_str(), link.path().c_str()), 0);
    vxl_reader_t* viaLink = vxl_reader_open(link.name());
    ASSERT_NE(viaLink, nullptr);
    EXPECT_EQ(vxl_reader_recv(viaLink, buf, sizeof buf, &len), 1) << "a link is not followed";
    EXPECT_EQ(vxl_reader_seek_to_latest(viaLink), -2);
    vxl_reader_close(viaLink);
    vxl_writer_destroy(w);
}

TEST(RingReaderWait, ZeroTimeoutNeverSleepsAndATimeoutEnds) {
    TestChannel ch("wait_timeout");
    vxl_writer_t* w = vxl_writer_create(ch.name(), 4, 64);
    vxl_reader_t* r = vxl_reader_open(ch.name());
    char buf[64];
    std::size_t len = 0;
    EXPECT_EQ(vxl_reader_recv_wait(r, buf, sizeof buf, &len, 0), 1);
    EXPECT_EQ(vxl_reader_recv_wait(r, buf, sizeof buf, &len, 20'000), 1);
    publishText(w, 1);
    // The message is already there, so the wait delivers it like a plain receive.
    EXPECT_EQ(vxl_reader_recv_wait(r, buf, sizeof buf, &len, 1'000'000), 0);
    EXPECT_EQ(std::string(buf, len), text(1));
    vxl_reader_close(r);
    vxl_writer_destroy(w);
}

TEST(RingReaderWait, LooksForARemovedRingBeforeItSleeps) {
    // The drain's last, idle receive has just looked for a removal; the ring is then
    // replaced at once. A reader about to sleep must look again rather than sleep on
    // the old file, whose word nobody will ever wake.
    TestChannel ch("wait_removed");
    vxl_writer_t* w = vxl_writer_create(ch.name(), 8, 64);
    vxl_reader_t* r = vxl_reader_open(ch.name());
    publishText(w, 1);
    EXPECT_EQ(drain(r), texts(1, 1));
    vxl_writer_destroy(w);
    unlink(ch.path().c_str());
    w = vxl_writer_create(ch.name(), 8, 64);
    publishText(w, 1);
    char buf[64];
    std::size_t len = 0;
    const auto start = Clock::now();
    // There is no pause after the replacement here, so the once-a-millisecond limit may still hold
    // back an ordinary check. The wait has to look regardless of it before sleeping.
    EXPECT_EQ(vxl_reader_recv_wait(r, buf, sizeof buf, &len, 10'000'000), 0);
    EXPECT_LT(Clock::now() - start, 5s) << "found on the new file, not after the timeout";
    EXPECT_EQ(std::string(buf, len), text(1));
    vxl_reader_close(r);
    vxl_writer_destroy(w);
}

// Each case wakes a reader blocked in a 60 s wait; it must come back long before.
class WakeFixture : public ::testing::Test {
protected:
    // Twice the 30 s the tests allow, so a reader that merely timed out cannot pass for one that
    // was woken, even on a slow machine.
    static constexpr int kLongWaitUs = 60'000'000;
    TestChannel ch{"wake"};
};

TEST_F(WakeFixture, PublishWakesABlockedReader) {
    vxl_writer_t* w = vxl_writer_create(ch.name(), 4, 64);
    vxl_reader_t* r = vxl_reader_open(ch.name());
    std::thread publisher([&] {
        // Gives the reader time to fall asleep. Should the message come first after all, the wait
        // returns it at once and the checks still hold.
        std::this_thread::sleep_for(50ms);
        publishText(w, 1);
    });
    char buf[64];
    std::size_t len = 0;
    const auto start = Clock::now();
    EXPECT_EQ(vxl_reader_recv_wait(r, buf, sizeof buf, &len, kLongWaitUs), 0);
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_EQ(std::string(buf, len), text(1));
    publisher.join();
    vxl_reader_close(r);
    vxl_writer_destroy(w);
}

TEST_F(WakeFixture, ReinitialisingTheRingWakesABlockedReader) {
    vxl_writer_t* w = vxl_writer_create(ch.name(), 4, 64);
    vxl_reader_t* r = vxl_reader_open(ch.name());
    publishText(w, 1);
    char buf[64];
    std::size_t len = 0;
    // Message 1 has to be consumed first, or the wait below would return it without sleeping and
    // the restarter would poll for a sleeper that never comes.
    ASSERT_EQ(vxl_reader_recv(r, buf, sizeof buf, &len), 0);
    vxl_writer_t* again = nullptr;
    std::thread restarter([&] {
        // Only once the reader sleeps: a restart before would leave nothing to wake.
        while (sleepingReaders(ch.path()) == 0) {
            std::this_thread::sleep_for(1ms);
        }
        again = vxl_writer_create(ch.name(), 4, 64);
    });
    const auto start = Clock::now();
    // A wake without a message gives 1: the new ring is empty, since message 2 is published after
    // the join.
    EXPECT_EQ(vxl_reader_recv_wait(r, buf, sizeof buf, &len, kLongWaitUs), 1);
    EXPECT_LT(Clock::now() - start, 30s) << "woken by the re-initialisation, not the timeout";
    // The join also makes the thread's write to again visible here, so it must come before the
    // pointer is used.
    restarter.join();
    ASSERT_NE(again, nullptr);
    publishText(again, 2);
    EXPECT_EQ(drain(r), texts(2, 2));
    vxl_reader_close(r);
    vxl_writer_destroy(w);
    vxl_writer_destroy(again);
}

TEST_F(WakeFixture, AWriterKilledWhileInitialisingLeavesNoReaderAsleep) {
    // A writer that dies while laying out the ring leaves its magic cleared. The next
    // writer cannot trust the waiter count of such a header, yet the reader asleep on
    // it must still hear of the new ring and its messages, and the count it leaves
    // behind must not make every later publish a system call.
    vxl_writer_t* w = vxl_writer_create(ch.name(), 4, 64);
    vxl_reader_t* r = vxl_reader_open(ch.name());
    for (uint64_t n = 1; n <= 3; ++n) {
        publishText(w, n);
    }
    ASSERT_EQ(drain(r).size(), 3u);
    vxl_writer_t* again = nullptr;
    std::thread restarter([&] {
        while (sleepingReaders(ch.path()) == 0) {
            std::this_thread::sleep_for(1ms);
        }
        const uint64_t clearedMagic = 0;
        // Clears the first 8 bytes and leaves the waiter count at offset 24 as it was, so the next
        // writer finds a non-zero count under a header without its magic.
        pokeHeader(ch.path(), 0, &clearedMagic, sizeof clearedMagic);
        again = vxl_writer_create(ch.name(), 4, 64);
        publishText(again, 9);
    });
    char buf[64];
    std::size_t len = 0;
    const auto start = Clock::now();
    std::vector<std::string> got;
    // Two outcomes are right: the new layout wakes the reader before message 9 is out, giving 1,
    // or the message is already there, giving 0. Collecting from both this call and the drain
    // accepts either.
    if (vxl_reader_recv_wait(r, buf, sizeof buf, &len, kLongWaitUs) == 0) {
        got.emplace_back(buf, len);
    }
    EXPECT_LT(Clock::now() - start, 30s) << "woken by the new ring or its message, not the timeout";
    restarter.join();
    for (const std::string& m : drain(r)) {
        got.push_back(m);
    }
    // Exactly one copy: message 9 is neither lost in the wake nor delivered again by the drain.
    EXPECT_EQ(got, texts(9, 9));
    EXPECT_EQ(sleepingReaders(ch.path()), 0u);
    vxl_reader_close(r);
    vxl_writer_destroy(w);
    vxl_writer_destroy(again);
}

}  // namespace

namespace {

TEST(RingReaderConcurrent, AnUnpacedWriterNeverHandsATornOrOutOfOrderMessage) {
    TestChannel ch("torn");
    // With 8 slots and no pacing, the writer can lap the reader and rewrite a slot while it is
    // being copied, which is the case under test.
    constexpr std::size_t kSize = 1024;
    constexpr uint64_t kCount = 20'000;
    vxl_writer_t* w = vxl_writer_create(ch.name(), 8, kSize);
    vxl_reader_t* r = vxl_reader_open(ch.name());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<unsigned char> payload(kSize);
        // Numbering starts at 1 because last starts at 0, and an index not above last counts as
        // backwards.
        for (uint64_t k = 1; k <= kCount; ++k) {
            nimbat::test::fillPayload(payload.data(), payload.size(), k);
            vxl_writer_publish(w, payload.data(), payload.size());
        }
        done = true;
    });
    std::vector<unsigned char> buf(kSize);
    uint64_t last = 0, delivered = 0, torn = 0, backwards = 0;
    for (;;) {
        // Must be read before the receive. If it were read after, the writer could publish its
        // last message and set done between an empty receive and the check, and the loop would end
        // without that message.
        const bool finished = done.load();
        std::size_t len = 0;
        const int rc = vxl_reader_recv_wait(r, buf.data(), buf.size(), &len, 1000);
        if (rc == 0) {
            uint64_t index = 0;
            if (!nimbat::test::payloadIntact(buf.data(), len, &index)) {
                ++torn;
            } else if (index <= last) {
                // Counts repeats too, since an index equal to last is not progress. Gaps are fine:
                // an overrun reader may skip ahead.
                ++backwards;
            } else {
                last = index;
            }
            ++delivered;
        } else if (finished) {
            // The writer had finished before this receive found nothing, so nothing more can
            // arrive.
            break;
        }
    }
    writer.join();
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(backwards, 0u);
    EXPECT_EQ(last, kCount) << "the newest message always arrives";
    EXPECT_GT(delivered, 0u);
    vxl_reader_close(r);
    vxl_writer_destroy(w);
}

}  // namespace
