// Draining several rings and sleeping on all of them plus a control word.
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nimbat/vxl_ring.h"
#include "ring_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using nimbat::test::TestChannel;
using Clock = std::chrono::steady_clock;

// Checks the call that drains an array of rings through a callback and, when nothing is pending,
// sleeps until a ring or an optional control word wakes it. Rings sets up writer and reader pairs,
// tests publish into chosen rings, and Collector records what the callback gets, so index, order
// and content can be compared afterwards. The call returns the number of messages delivered, 0 for
// none and -1 for refused arguments or a callback that threw. bump() plays the other side of the
// control word.
constexpr int kLongWaitUs = 60'000'000;

struct Delivery {
    // Position in the array given to the call, counting null entries.
    std::size_t index;
    std::string bytes;
};

// Passed as the user pointer, so it must outlive the call. Deliveries add up over several calls,
// which is why tests that reuse one check the total.
struct Collector {
    std::vector<Delivery> got;
    int stopAfter = -1;  // return non-zero on this delivery (0-based)

    static int callback(std::size_t index, const void* data, std::size_t len, void* user) {
        auto* self = static_cast<Collector*>(user);
        // Copies the bytes, so the checks after the call do not depend on the buffer behind data.
        self->got.push_back({index, std::string(static_cast<const char*>(data), len)});
        // Compares the 0-based number of this delivery: with stopAfter 0 the first one gives 1 - 1
        // = 0 and stops. The default -1 matches none.
        return static_cast<int>(self->got.size()) - 1 == self->stopAfter ? 1 : 0;
    }
};

// A set of rings, each with its writer and a reader on it.
class Rings {
public:
    Rings(std::size_t n, uint32_t maxPayload = 64, const char* stem = "many") {
        for (std::size_t i = 0; i < n; ++i) {
            // The stem may repeat, because TestChannel adds a running number to each name.
            channels_.push_back(std::make_unique<TestChannel>(stem));
            // Four slots each, so a test that publishes more than four unread messages to one ring
            // would lose the oldest.
            writers_.push_back(vxl_writer_create(channels_.back()->name(), 4, maxPayload));
            readers_.push_back(vxl_reader_open(channels_.back()->name()));
        }
    }
    // Readers and writers are closed here, before the members go and channels_ removes the ring
    // files.
    ~Rings() {
        for (auto* r : readers_) {
            vxl_reader_close(r);
        }
        for (auto* w : writers_) {
            vxl_writer_destroy(w);
        }
    }
    // The handles stay owned by Rings; tests may copy them into arrays of their own but must not
    // close them.
    vxl_reader_t** readers() { return readers_.data(); }
    std::size_t size() const { return readers_.size(); }
    void publish(std::size_t ring, const std::string& m) {
        ASSERT_EQ(vxl_writer_publish(writers_[ring], m.data(), m.size()), 0);
    }

private:
    std::vector<std::unique_ptr<TestChannel>> channels_;
    std::vector<vxl_writer_t*> writers_;
    std::vector<vxl_reader_t*> readers_;
};

void bump(uint32_t* word) {
    // The value has to change before the wake. A waiter about to sleep then finds a value it does
    // not expect and stays awake; the other way round it could miss the wake and sleep on.
    std::atomic_ref<uint32_t>(*word).fetch_add(1);
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

TEST(RingWaitMany, CountLimitsAndBadArguments) {
    Rings rings(128, 64, "limit");
    Collector c;
    uint32_t control = 0;
    // The control word takes one of the 128 places, so 128 rings are one too many with it, while
    // 127 with it or 128 without it are accepted.
    EXPECT_EQ(vxl_reader_recv_wait_many_with_control(rings.readers(), 128, &control, 0, Collector::callback, &c, 0),
              -1);
    EXPECT_EQ(vxl_reader_recv_wait_many_with_control(rings.readers(), 127, &control, 0, Collector::callback, &c, 0), 0);
    EXPECT_EQ(vxl_reader_recv_wait_many(rings.readers(), 128, Collector::callback, &c, 0), 0);
    std::vector<vxl_reader_t*> tooMany(rings.readers(), rings.readers() + 128);
    // Makes 129 entries. The null is not what gets refused, since null entries are skipped
    // elsewhere; the count is.
    tooMany.push_back(nullptr);
    EXPECT_EQ(vxl_reader_recv_wait_many(tooMany.data(), 129, Collector::callback, &c, 0), -1);
    EXPECT_EQ(vxl_reader_recv_wait_many(rings.readers(), 0, Collector::callback, &c, 0), -1);
    EXPECT_EQ(vxl_reader_recv_wait_many(nullptr, 1, Collector::callback, &c, 0), -1);
    EXPECT_EQ(vxl_reader_recv_wait_many(rings.readers(), 1, nullptr, &c, 0), -1);

    // All 127 rings and the control word are waited on: the last ring still wakes it.
    std::thread late([&] {
        std::this_thread::sleep_for(20ms);
        rings.publish(126, "last");
    });
    int n = 0;
    // A wait may come back with 0 before the message is there, so it is repeated until something
    // is delivered. The limit of 100 keeps a failure from looping forever.
    for (int i = 0; i < 100 && n == 0; ++i) {
        n = vxl_reader_recv_wait_many_with_control(rings.readers(), 127, &control, 0, Collector::callback, &c,
                                                   kLongWaitUs);
    }
    late.join();
    EXPECT_EQ(n, 1);
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(c.got[0].index, 126u);
}

TEST(RingWaitMany, DrainsInArrayOrderWithIndicesAndSkipsNullEntries) {
    Rings rings(3);
    rings.publish(2, "c1");
    rings.publish(0, "a1");
    rings.publish(2, "c2");
    // The middle ring is replaced by null, and the third keeps index 2 rather than moving up to 1.
    std::vector<vxl_reader_t*> readers{rings.readers()[0], nullptr, rings.readers()[2]};
    Collector c;
    // Published as c1, a1, c2 but delivered as a1, c1, c2: array order between rings, publishing
    // order within one.
    EXPECT_EQ(vxl_reader_recv_wait_many(readers.data(), readers.size(), Collector::callback, &c, kLongWaitUs), 3);
    ASSERT_EQ(c.got.size(), 3u);
    EXPECT_EQ(c.got[0].index, 0u);
    EXPECT_EQ(c.got[0].bytes, "a1");
    EXPECT_EQ(c.got[1].index, 2u);
    EXPECT_EQ(c.got[1].bytes, "c1");
    EXPECT_EQ(c.got[2].bytes, "c2");
}

TEST(RingWaitMany, ANonZeroCallbackStopsTheDelivery) {
    // Also with a timeout: stopping is not "nothing pending", so it must not go on to
    // sleep and deliver what is left after the wait.
    for (const int timeoutUs : {0, 2'000'000}) {
        SCOPED_TRACE(timeoutUs);
        Rings rings(1);
        rings.publish(0, "first");
        rings.publish(0, "second");
        Collector c;
        c.stopAfter = 0;
        // The message on which the callback stops is not counted, hence 0 although the collector
        // has it.
        EXPECT_EQ(vxl_reader_recv_wait_many(rings.readers(), 1, Collector::callback, &c, timeoutUs), 0);
        EXPECT_EQ(c.got.size(), 1u);
        c.stopAfter = -1;
        // Delivers just the second message, so the total becomes 2 and nothing is repeated.
        EXPECT_EQ(vxl_reader_recv_wait_many(rings.readers(), 1, Collector::callback, &c, timeoutUs), 1);
        ASSERT_EQ(c.got.size(), 2u);
        EXPECT_EQ(c.got[1].bytes, "second") << "the stopping message was consumed";
    }
}

TEST(RingWaitMany, AThrowingCallbackIsAFailureNotAnEscape) {
    Rings rings(1);
    rings.publish(0, "boom");
    // Captures nothing, so it converts to the plain function pointer the call takes.
    auto thrower = [](std::size_t, const void*, std::size_t, void*) -> int { throw std::runtime_error("callback"); };
    EXPECT_EQ(vxl_reader_recv_wait_many(rings.readers(), 1, thrower, nullptr, 0), -1);
    rings.publish(0, "after");
    Collector c;
    // One message and not two: the one whose callback threw was consumed, and the reader stays
    // usable.
    EXPECT_EQ(vxl_reader_recv_wait_many(rings.readers(), 1, Collector::callback, &c, 0), 1);
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(c.got[0].bytes, "after");
}

TEST(RingWaitMany, DeliversLargeMessagesWhole) {
    Rings rings(2, 200'000, "large");
    const std::string big(150'000, 'L');
    const std::string medium(9'000, 'M');
    // Sizes of 9000, 150000 and 5 bytes in one drain: a buffer must grow between rings, and the
    // short message after a longer one must not carry leftover bytes.
    rings.publish(0, medium);
    rings.publish(1, big);
    rings.publish(0, "small");
    Collector c;
    EXPECT_EQ(vxl_reader_recv_wait_many(rings.readers(), 2, Collector::callback, &c, 0), 3);
    ASSERT_EQ(c.got.size(), 3u);
    EXPECT_EQ(c.got[0].bytes, medium);
    EXPECT_EQ(c.got[1].bytes, "small");
    EXPECT_EQ(c.got[2].bytes, big);
}

TEST(RingWaitMany, WakesOnPublishOrControlButNotWithZeroTimeout) {
    Rings rings(2);
    uint32_t control = 5;
    Collector c;
    const auto start = Clock::now();
    // The word equals the expected 5 and the rings are empty, so nothing but the zero timeout ends
    // this call.
    EXPECT_EQ(vxl_reader_recv_wait_many_with_control(rings.readers(), 2, &control, 5, Collector::callback, &c, 0), 0);
    EXPECT_LT(Clock::now() - start, 5s);

    std::thread publisher([&] {
        std::this_thread::sleep_for(20ms);
        rings.publish(1, "woke");
    });
    EXPECT_EQ(
        vxl_reader_recv_wait_many_with_control(rings.readers(), 2, &control, 5, Collector::callback, &c, kLongWaitUs),
        1);
    publisher.join();

    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        // Raises the word from 5 to 6 and leaves it there, which the last call of this test relies
        // on.
        bump(&control);
    });
    const auto before = Clock::now();
    EXPECT_EQ(
        vxl_reader_recv_wait_many_with_control(rings.readers(), 2, &control, 5, Collector::callback, &c, kLongWaitUs),
        0);
    EXPECT_LT(Clock::now() - before, 30s) << "the control word woke the wait";
    stopper.join();
    // A control word that already moved on does not let the wait sleep at all.
    EXPECT_EQ(
        vxl_reader_recv_wait_many_with_control(rings.readers(), 2, &control, 5, Collector::callback, &c, kLongWaitUs),
        0);
}

TEST(RingWaitMany, LooksForARemovedRingBeforeItSleeps) {
    // As the single-ring wait: the first drain has just looked for a removal, then the
    // ring is replaced; the wait must find the new file instead of sleeping on the old.
    TestChannel ch("many_removed");
    vxl_writer_t* w = vxl_writer_create(ch.name(), 4, 64);
    vxl_reader_t* r = vxl_reader_open(ch.name());
    ASSERT_EQ(vxl_writer_publish(w, "old", 3), 0);
    Collector c;
    // A zero timeout drains without sleeping, and leaves the reader having just checked the old
    // file.
    EXPECT_EQ(vxl_reader_recv_wait_many(&r, 1, Collector::callback, &c, 0), 1);
    vxl_writer_destroy(w);
    unlink(ch.path().c_str());
    w = vxl_writer_create(ch.name(), 4, 64);
    ASSERT_EQ(vxl_writer_publish(w, "new", 3), 0);
    const auto start = Clock::now();
    // No pause precedes this call, so the wait has to look for the new file by itself. The 10 s
    // timeout against the 5 s limit tells finding it from timing out.
    EXPECT_EQ(vxl_reader_recv_wait_many(&r, 1, Collector::callback, &c, 10'000'000), 1);
    EXPECT_LT(Clock::now() - start, 5s) << "found on the new file, not after the timeout";
    ASSERT_EQ(c.got.size(), 2u);
    EXPECT_EQ(c.got[1].bytes, "new");
    vxl_reader_close(r);
    vxl_writer_destroy(w);
}

TEST(RingWaitMany, UnattachedReadersAttachWhenTheirWriterComes) {
    TestChannel ch("many_late");
    vxl_reader_t* r = vxl_reader_open(ch.name());
    uint32_t control = 0;
    Collector c;
    // With no ring to sleep on yet, the call must still end after its 1 ms with 0 instead of
    // failing.
    EXPECT_EQ(vxl_reader_recv_wait_many_with_control(&r, 1, &control, 0, Collector::callback, &c, 1000), 0);
    vxl_writer_t* w = vxl_writer_create(ch.name(), 4, 64);
    ASSERT_EQ(vxl_writer_publish(w, "hello", 5), 0);
    // The same reader handle attaches during this call and delivers what was published before it
    // attached.
    EXPECT_EQ(vxl_reader_recv_wait_many_with_control(&r, 1, &control, 0, Collector::callback, &c, 1000), 1);
    vxl_reader_close(r);
    vxl_writer_destroy(w);
}

}  // namespace
