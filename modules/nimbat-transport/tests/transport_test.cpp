// Publish/subscribe over the rings: ring sizing and growth, delivery on the drain and
// wait paths, callbacks that throw, waking and shutting down a waiting spin, and what
// the statistics count.
#include "nimbat/transport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "nimbat/cam_detections.hpp"
#include "ring_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using nimbat::ChannelStats;
using nimbat::SubscribeOptions;
using nimbat::Transport;
using nimbat::TransportStats;
using nimbat::test::TestChannel;
using Clock = std::chrono::steady_clock;
using corvin::testing::eventually;
using Bytes = std::vector<unsigned char>;

// Far beyond anything a woken wait takes, far below the 60 s it would otherwise sleep.
constexpr auto kPrompt = 10s;

// The header fields a test looks at, read from the file as another process would.
struct RingHeader {
    uint32_t slotCount = 0;
    uint32_t stride = 0;
    uint32_t maxPayload = 0;
    uint32_t waiters = 0;
    uint64_t writeSeq = 0;
};

RingHeader readHeader(const std::string& path) {
    RingHeader h;
    unsigned char raw[40] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (pread(fd, raw, sizeof raw, 0) == static_cast<ssize_t>(sizeof raw)) {
            std::memcpy(&h.slotCount, raw + 8, 4);
            std::memcpy(&h.stride, raw + 12, 4);
            std::memcpy(&h.maxPayload, raw + 16, 4);
            std::memcpy(&h.waiters, raw + 24, 4);
            std::memcpy(&h.writeSeq, raw + 32, 8);
        }
        close(fd);
    }
    return h;
}

// A reader of the channel sleeps on its ring (the transport's spin is in its wait).
bool spinIsWaitingOn(const TestChannel& channel) {
    return eventually([&] { return readHeader(channel.path()).waiters > 0; });
}

int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void putBigEndian64(unsigned char* out, int64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(value & 0xFF);
        value = static_cast<int64_t>(static_cast<uint64_t>(value) >> 8);
    }
}

// size bytes: a big-endian timestamp of now (what the latency is measured against),
// then a pattern that depends on seed and position.
Bytes stampedPayload(std::size_t size, unsigned seed) {
    Bytes p(std::max<std::size_t>(size, 8));
    putBigEndian64(p.data(), nowUs());
    for (std::size_t i = 8; i < p.size(); ++i) {
        p[i] = static_cast<unsigned char>((i * 31 + seed) & 0xFF);
    }
    return p;
}

bool publish(Transport& t, const TestChannel& channel, const Bytes& payload) {
    return t.publishRaw(channel.name(), payload.data(), static_cast<int>(payload.size()));
}

// Everything a subscription received, thread-safe.
class Received {
public:
    std::function<void(const void*, int)> callback() {
        return [this](const void* data, int len) {
            const auto* bytes = static_cast<const unsigned char*>(data);
            std::lock_guard lock(mutex_);
            messages_.emplace_back(bytes, bytes + len);
        };
    }
    std::vector<Bytes> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> messages_;
};

const ChannelStats* channelStats(const TransportStats& stats, const TestChannel& channel) {
    for (const ChannelStats& c : stats.channels) {
        if (c.channel == channel.name()) {
            return &c;
        }
    }
    return nullptr;
}

// A spinOnce(timeout) on a thread of its own; remembers its result and duration.
class SpinThread {
public:
    SpinThread(Transport& t, int timeoutMs) {
        thread_ = std::thread([this, &t, timeoutMs] {
            const auto start = Clock::now();
            result_ = t.spinOnce(timeoutMs);
            took_ = Clock::now() - start;
            done_ = true;
        });
    }
    ~SpinThread() { join(); }
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool finishedWithin(Clock::duration limit) {
        eventually([this] { return done_.load(); }, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
        join();
        return took_ < limit;
    }
    int result() const { return result_; }
    bool done() const { return done_.load(); }

private:
    std::thread thread_;
    std::atomic<bool> done_{false};
    int result_ = -1;
    Clock::duration took_{};
};

// Publishes the payload while `t` sleeps in a long spinOnce on the channel's ring, so
// that the spin delivers it from within its wait; returns that spin's result.
int publishIntoTheWait(Transport& t, Transport& publisher, const TestChannel& channel, const Bytes& payload) {
    SpinThread spin(t, 60'000);
    if (!spinIsWaitingOn(channel) || !publish(publisher, channel, payload)) {
        ADD_FAILURE() << "the spin does not wait on the ring, or the payload was not published";
        t.wakeControl();
        return -1;
    }
    EXPECT_TRUE(spin.finishedWithin(kPrompt)) << "the message did not end the wait";
    return spin.result();
}

TEST(Transport, RingIsSizedFromTheFirstMessageAndGrowsForALargerOne) {
    TestChannel channel("grow");
    Transport t;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(publish(t, channel, stampedPayload(100, 1)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    RingHeader h = readHeader(channel.path());
    EXPECT_EQ(h.maxPayload, 2048U);
    EXPECT_EQ(h.slotCount, 64U);

    testing::internal::CaptureStderr();
    ASSERT_TRUE(publish(t, channel, stampedPayload(3000, 2)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "nimbat::Transport: vxl_writer_publish('" +
                                                          std::string(channel.name()) +
                                                          "') rejected 3000-byte payload \u2014 resizing ring\n");
    h = readHeader(channel.path());
    EXPECT_EQ(h.maxPayload, 6144U);
    EXPECT_EQ(h.slotCount, 21U);
    EXPECT_EQ(h.writeSeq, 1U) << "the grown ring starts afresh with the message that did not fit";

    // Smaller messages go on into the grown ring without another resize.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(publish(t, channel, stampedPayload(5, 3)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readHeader(channel.path()).maxPayload, 6144U);
}

// Growing re-creates the ring: what a subscriber had not taken yet is gone, and it
// follows the new ring from its first message.
TEST(Transport, GrowingDiscardsMessagesNotYetTaken) {
    TestChannel channel("grow_loss");
    Transport publisher;
    Transport subscriber;
    Received got;
    ASSERT_TRUE(subscriber.subscribeRaw(channel.name(), got.callback()));
    const Bytes small = stampedPayload(100, 1);
    const Bytes large = stampedPayload(3000, 2);
    ASSERT_TRUE(publish(publisher, channel, small));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(publish(publisher, channel, large));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(subscriber.spinOnce(0), 1);
    ASSERT_EQ(got.count(), 1U);
    EXPECT_EQ(got.messages()[0], large);
}

// Another writer re-created the ring with another geometry under the transport's
// writer: growing would not help, the message is refused with both lines, and the
// other writer's ring is left as it is.
TEST(Transport, ARingRecreatedUnderTheWriterIsStillRejected) {
    TestChannel channel("recreated_under");
    Transport t;
    const Bytes payload = stampedPayload(100, 1);
    ASSERT_TRUE(publish(t, channel, payload));
    vxl_writer_t* other = vxl_writer_create(channel.name(), 64, 4096);
    ASSERT_NE(other, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(publish(t, channel, payload));
    const std::string prefix = "nimbat::Transport: vxl_writer_publish('" + std::string(channel.name()) + "') ";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), prefix + "rejected 100-byte payload \u2014 resizing ring\n" +
                                                          prefix + "still rejected 100-byte payload after resize\n");
    const RingHeader h = readHeader(channel.path());
    EXPECT_EQ(h.maxPayload, 4096U);
    EXPECT_EQ(h.writeSeq, 0U);
    vxl_writer_destroy(other);
}

TEST(Transport, RefusesEmptyPayloadsAndEmptyCallbacksSilently) {
    TestChannel channel("refuse");
    Transport t;
    const unsigned char byte = 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.publishRaw(channel.name(), &byte, 0));
    EXPECT_FALSE(t.publishRaw(channel.name(), &byte, -1));
    EXPECT_FALSE(t.publishRaw(channel.name(), nullptr, 1));
    EXPECT_FALSE(t.subscribeRaw(channel.name(), nullptr));
    EXPECT_FALSE(t.subscribe<nimbat::cam_detections_t>(channel.name(), nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(access(channel.path().c_str(), F_OK), -1) << "no ring file for refused calls";
}

struct BadName {
    const char* label;
    std::string channel;
};

class TransportBadChannel : public testing::TestWithParam<BadName> {};

// The C interface would read a name with a NUL only up to the NUL, and publish on
// (or create) another channel's ring.
TEST_P(TransportBadChannel, FailsWithOneLineAndTouchesNoFile) {
    const std::string& channel = GetParam().channel;
    Transport t;
    const unsigned char payload[16] = {};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.publishRaw(channel, payload, sizeof payload));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "nimbat::Transport: vxl_writer_create('" + channel +
                                                          "') failed (bad channel name or /dev/shm not writable)\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.subscribeRaw(channel, [](const void*, int) {}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "nimbat::Transport: vxl_reader_open('" + channel + "') failed (bad channel name)\n");
    const std::string prefix = channel.substr(0, channel.find_first_of(std::string(" :\xff\0", 4)));
    char path[512];
    ASSERT_EQ(vxl_channel_to_path(prefix.c_str(), path, sizeof path), 0);
    EXPECT_EQ(access(path, F_OK), -1) << "created " << path;
}

INSTANTIATE_TEST_SUITE_P(Names, TransportBadChannel,
                         testing::Values(BadName{"Nul", std::string("test/nul_") + std::to_string(getpid()) +
                                                            std::string("\0tail", 5)},
                                         BadName{"Space", "test/with space"}, BadName{"Colon", "test/a:b"},
                                         BadName{"HighByte", "test/caf\xff"}),
                         [](const testing::TestParamInfo<BadName>& param) { return std::string(param.param.label); });

TEST(Transport, SecondSubscriptionAddsACallbackToTheSameReader) {
    TestChannel channel("two_callbacks");
    Transport publisher;
    Transport subscriber;
    std::vector<std::string> calls;
    auto record = [&calls](const char* who) {
        return [&calls, who](const void* data, int len) {
            calls.push_back(std::string(who) + ":" + std::string(static_cast<const char*>(data), len));
        };
    };
    ASSERT_TRUE(subscriber.subscribeRaw(channel.name(), record("first")));
    ASSERT_TRUE(publisher.publishRaw(channel.name(), "one", 3));
    ASSERT_TRUE(publisher.publishRaw(channel.name(), "two", 3));
    // Its options are ignored: the shared reader does not skip to the newest message.
    ASSERT_TRUE(subscriber.subscribeRaw(channel.name(), record("second"), SubscribeOptions{false, true}));
    EXPECT_EQ(subscriber.spinOnce(0), 2) << "one reader, so each message once";
    EXPECT_EQ(calls, (std::vector<std::string>{"first:one", "second:one", "first:two", "second:two"}));
}

TEST(Transport, NewSubscriptionReplaysOldestFirstOrStartsAtTheNewest) {
    TestChannel channel("replay");
    Transport publisher;
    for (const char* m : {"m1", "m2", "m3"}) {
        ASSERT_TRUE(publisher.publishRaw(channel.name(), m, 2));
    }
    Transport fromOldest;
    Transport fromNewest;
    std::vector<std::string> oldest;
    std::vector<std::string> newest;
    fromOldest.subscribeRaw(channel.name(),
                            [&](const void* d, int n) { oldest.emplace_back(static_cast<const char*>(d), n); });
    fromNewest.subscribeRaw(
        channel.name(), [&](const void* d, int n) { newest.emplace_back(static_cast<const char*>(d), n); },
        SubscribeOptions{false, true});
    EXPECT_EQ(fromOldest.spinOnce(0), 3);
    EXPECT_EQ(fromNewest.spinOnce(0), 1);
    EXPECT_EQ(oldest, (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(newest, (std::vector<std::string>{"m3"}));
}

// Slots far larger than any fixed receive buffer: a 600 KiB message arrives whole
// whether the spin finds it pending or is woken by it.
TEST(Transport, LargeMessagesArriveWholeOnTheDrainAndTheWaitPath) {
    TestChannel channel("large");
    Transport publisher;
    Transport subscriber;
    Received got;
    ASSERT_TRUE(subscriber.subscribeRaw(channel.name(), got.callback()));
    const Bytes first = stampedPayload(600 * 1024, 1);
    const Bytes second = stampedPayload(600 * 1024, 2);

    ASSERT_TRUE(publish(publisher, channel, first));
    EXPECT_EQ(subscriber.spinOnce(0), 1);

    EXPECT_EQ(publishIntoTheWait(subscriber, publisher, channel, second), 1);

    const std::vector<Bytes> messages = got.messages();
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_TRUE(messages[0] == first) << "drain path: " << messages[0].size() << " bytes";
    EXPECT_TRUE(messages[1] == second) << "wait path: " << messages[1].size() << " bytes";
    // Only the drained one counts as a channel message; both have a latency.
    const TransportStats stats = subscriber.getAndResetStats();
    const ChannelStats* c = channelStats(stats, channel);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->messages, 1);
    EXPECT_EQ(c->latency.count, 2);
}

TEST(Transport, AThrowingCallbackCostsNoOtherDelivery) {
    TestChannel channel("throwing");
    Transport publisher;
    Transport subscriber;
    Received got;
    int thrown = 0;
    ASSERT_TRUE(subscriber.subscribeRaw(channel.name(), [&thrown](const void*, int) {
        ++thrown;
        throw std::runtime_error("callback failed");
    }));
    ASSERT_TRUE(subscriber.subscribeRaw(channel.name(), [](const void*, int) { throw 42; }));
    ASSERT_TRUE(subscriber.subscribeRaw(channel.name(), got.callback()));

    ASSERT_TRUE(publish(publisher, channel, stampedPayload(16, 1)));
    ASSERT_TRUE(publish(publisher, channel, stampedPayload(16, 2)));
    EXPECT_EQ(subscriber.spinOnce(0), 2);

    // The same from within the wait, which runs inside the ring's C function.
    EXPECT_EQ(publishIntoTheWait(subscriber, publisher, channel, stampedPayload(16, 3)), 1);

    EXPECT_EQ(thrown, 3);
    EXPECT_EQ(got.count(), 3U);
}

enum class Ending { Stop, Shutdown, WakeControl };
enum class Subscription { None, NoWriterYet, Attached };

struct WakeCase {
    const char* label;
    Ending ending;
    Subscription subscription;
};

class TransportWake : public testing::TestWithParam<WakeCase> {};

// A spin waiting 60 s returns as soon as it is stopped, shut down or woken, whether
// it sleeps on the control word alone or on rings too.
TEST_P(TransportWake, EndsALongWaitAtOnce) {
    const WakeCase& c = GetParam();
    TestChannel channel("wake");
    Transport publisher;
    Transport t;
    if (c.subscription != Subscription::None) {
        ASSERT_TRUE(t.subscribeRaw(channel.name(), [](const void*, int) {}));
    }
    if (c.subscription == Subscription::Attached) {
        ASSERT_TRUE(publish(publisher, channel, stampedPayload(16, 1)));
        ASSERT_EQ(t.spinOnce(0), 1);
    }
    SpinThread spin(t, 60'000);
    if (c.subscription == Subscription::Attached) {
        ASSERT_TRUE(spinIsWaitingOn(channel));
    } else {
        std::this_thread::sleep_for(50ms);  // most likely asleep by now; the outcome is the same if not
    }
    switch (c.ending) {
        case Ending::Stop:
            t.stop();
            break;
        case Ending::Shutdown:
            t.shutdown();
            break;
        case Ending::WakeControl:
            t.wakeControl();
            break;
    }
    EXPECT_TRUE(spin.finishedWithin(kPrompt));
    EXPECT_EQ(spin.result(), 0);
    EXPECT_EQ(t.is_alive(), c.ending == Ending::WakeControl);
    if (c.ending != Ending::WakeControl) {
        EXPECT_EQ(t.spinOnce(60'000), 0) << "a dead transport returns at once";
        EXPECT_FALSE(publish(t, channel, stampedPayload(16, 2)));
        EXPECT_FALSE(t.subscribeRaw(channel.name(), [](const void*, int) {}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TransportWake,
                         testing::Values(WakeCase{"StopControlOnly", Ending::Stop, Subscription::None},
                                         WakeCase{"StopUnattached", Ending::Stop, Subscription::NoWriterYet},
                                         WakeCase{"StopAttached", Ending::Stop, Subscription::Attached},
                                         WakeCase{"ShutdownControlOnly", Ending::Shutdown, Subscription::None},
                                         WakeCase{"ShutdownUnattached", Ending::Shutdown, Subscription::NoWriterYet},
                                         WakeCase{"ShutdownAttached", Ending::Shutdown, Subscription::Attached},
                                         WakeCase{"WakeControlAttached", Ending::WakeControl, Subscription::Attached}),
                         [](const testing::TestParamInfo<WakeCase>& param) { return std::string(param.param.label); });

// With nothing to deliver and nobody waking it, a spin sleeps its whole timeout
// (a loop of spinOnce(50) calls must not run flat out), whether it sleeps on the
// control word alone or on rings too.
TEST(Transport, AnUnwokenSpinSleepsItsWholeTimeout) {
    for (const Subscription subscription : {Subscription::None, Subscription::NoWriterYet, Subscription::Attached}) {
        SCOPED_TRACE(static_cast<int>(subscription));
        TestChannel channel("unwoken");
        Transport publisher;
        Transport t;
        if (subscription != Subscription::None) {
            ASSERT_TRUE(t.subscribeRaw(channel.name(), [](const void*, int) {}));
        }
        if (subscription == Subscription::Attached) {
            ASSERT_TRUE(publish(publisher, channel, stampedPayload(16, 1)));
            ASSERT_EQ(t.spinOnce(0), 1);
        }
        const auto start = Clock::now();
        EXPECT_EQ(t.spinOnce(50), 0);
        EXPECT_GE(Clock::now() - start, 45ms);
    }
}

// The longest timeouts are capped, not wrapped around, when they become microseconds:
// the spin still sleeps until it is woken.
TEST(Transport, TheLongestTimeoutStillWaitsUntilWoken) {
    for (const Subscription subscription : {Subscription::None, Subscription::Attached}) {
        SCOPED_TRACE(static_cast<int>(subscription));
        TestChannel channel("longest_timeout");
        Transport publisher;
        Transport t;
        if (subscription == Subscription::Attached) {
            ASSERT_TRUE(t.subscribeRaw(channel.name(), [](const void*, int) {}));
            ASSERT_TRUE(publish(publisher, channel, stampedPayload(16, 1)));
            ASSERT_EQ(t.spinOnce(0), 1);
        }
        SpinThread spin(t, INT_MAX);
        if (subscription == Subscription::Attached) {
            ASSERT_TRUE(spinIsWaitingOn(channel));
        } else {
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(spin.done()) << "returned without waiting";
        }
        t.wakeControl();
        EXPECT_TRUE(spin.finishedWithin(kPrompt));
        EXPECT_EQ(spin.result(), 0);
    }
}

TEST(Transport, NewSubscriptionWakesAWaitingSpin) {
    TestChannel channel("wake_subscribe");
    Transport publisher;
    ASSERT_TRUE(publish(publisher, channel, stampedPayload(16, 1)));
    Transport t;
    SpinThread spin(t, 60'000);
    std::this_thread::sleep_for(50ms);
    Received got;
    ASSERT_TRUE(t.subscribeRaw(channel.name(), got.callback()));
    EXPECT_TRUE(spin.finishedWithin(kPrompt));
    EXPECT_EQ(t.spinOnce(0) + spin.result(), 1) << "the held message, from this spin or the next";
}

// A typed subscription hands its handler only what decodes; the rest is dropped.
TEST(Transport, TypedSubscriptionDropsWhatDoesNotDecode) {
    TestChannel channel("typed_drop");
    Transport publisher;
    Transport t;
    std::vector<nimbat::cam_detections_t> got;
    ASSERT_TRUE(t.subscribe<nimbat::cam_detections_t>(channel.name(),
                                                      [&got](const nimbat::cam_detections_t& m) { got.push_back(m); }));
    // A frame of 256 x 256 with a blob count of -1.
    const Bytes negativeCount{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    nimbat::cam_detections_t valid;
    valid.timestamp_us = 1;
    valid.frame_width = 640;
    valid.frame_height = 480;
    Bytes encoded(static_cast<std::size_t>(valid.encoded_size()));
    ASSERT_EQ(valid.encode(encoded.data(), static_cast<int>(encoded.size())), 20);
    ASSERT_TRUE(publish(publisher, channel, negativeCount));
    ASSERT_TRUE(publish(publisher, channel, encoded));
    EXPECT_EQ(t.spinOnce(0), 2) << "both reach the subscription";
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].frame_width, 640);
    EXPECT_EQ(got[0].frame_height, 480);
}

// Shutting down from another thread while the spin thread drains and waits, with a
// publisher flooding the channel: nothing a spin uses may be freed under it (the
// sanitizer builds watch this).
TEST(Transport, ShutdownFromAnotherThreadDuringSpinsIsClean) {
    for (int round = 0; round < 20; ++round) {
        TestChannel channel("shutdown_race");
        Transport publisher;
        Transport t;
        std::atomic<int> delivered{0};
        ASSERT_TRUE(t.subscribeRaw(channel.name(), [&delivered](const void*, int) { ++delivered; }));
        std::atomic<bool> publishing{true};
        std::thread flood([&] {
            const Bytes payload = stampedPayload(64, 1);
            while (publishing.load()) {
                publish(publisher, channel, payload);
                std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 3)));
            }
        });
        std::thread spinner([&t] {
            while (t.is_alive()) {
                t.spinOnce(50);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        t.shutdown();
        EXPECT_FALSE(t.is_alive());
        spinner.join();
        publishing = false;
        flood.join();
        EXPECT_EQ(t.spinOnce(0), 0);
    }
}

// A callback may shut its own transport down: the rings close once the spin is over.
TEST(Transport, ShutdownFromACallbackClosesTheRingsAfterTheSpin) {
    TestChannel channel("shutdown_inside");
    Transport publisher;
    Transport t;
    int calls = 0;
    ASSERT_TRUE(t.subscribeRaw(channel.name(), [&](const void*, int) {
        ++calls;
        t.shutdown();
    }));
    for (unsigned i = 0; i < 3; ++i) {
        ASSERT_TRUE(publish(publisher, channel, stampedPayload(16, i)));
    }
    EXPECT_EQ(t.spinOnce(0), 1);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(t.is_alive());
    EXPECT_EQ(t.spinOnce(0), 0);
}

// The same from within the wait, where the ring's C function does the draining: once
// a callback has stopped or shut down its transport, no further message is handed on,
// and the rings outlive that C function.
TEST(Transport, StoppingFromACallbackInTheWaitEndsTheDelivery) {
    for (const Ending ending : {Ending::Stop, Ending::Shutdown}) {
        SCOPED_TRACE(ending == Ending::Stop ? "stop" : "shutdown");
        TestChannel channel("stop_inside_wait");
        Transport publisher;
        Transport t;
        int calls = 0;
        ASSERT_TRUE(t.subscribeRaw(channel.name(), [&](const void*, int) {
            if (++calls != 2) {
                return;  // the first attaches the reader; later ones must not come
            }
            // Two more are waiting in the ring when the callback returns.
            publish(publisher, channel, stampedPayload(16, 2));
            publish(publisher, channel, stampedPayload(16, 3));
            if (ending == Ending::Stop) {
                t.stop();
            } else {
                t.shutdown();
            }
        }));
        ASSERT_TRUE(publish(publisher, channel, stampedPayload(16, 0)));
        ASSERT_EQ(t.spinOnce(0), 1);
        EXPECT_EQ(publishIntoTheWait(t, publisher, channel, stampedPayload(16, 1)), 1);
        EXPECT_EQ(calls, 2);
        EXPECT_FALSE(t.is_alive());
    }
}

TEST(Transport, MovedFromTransportDoesNothing) {
    TestChannel channel("moved");
    Transport original;
    Transport moved(std::move(original));
    const unsigned char payload[16] = {};
    EXPECT_FALSE(original.is_alive());  // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_FALSE(original.publishRaw(channel.name(), payload, sizeof payload));
    EXPECT_FALSE(original.subscribeRaw(channel.name(), [](const void*, int) {}));
    EXPECT_EQ(original.spinOnce(100), 0);
    original.recordLatency("x", 5);
    original.stop();
    original.shutdown();
    original.wakeControl();
    EXPECT_EQ(original.getAndResetStats().latency.count, 0);
    EXPECT_TRUE(moved.is_alive());
    EXPECT_TRUE(moved.publishRaw(channel.name(), payload, sizeof payload));

    Transport assigned = Transport::create("unused");
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.is_alive());
    EXPECT_TRUE(assigned.publishRaw(channel.name(), payload, sizeof payload));
}

// Drained messages count callback time and a channel message; messages handed over
// from within the wait only a latency. Payloads without a plausible timestamp record
// no latency.
TEST(TransportStats, DrainAndWaitCountDifferently) {
    TestChannel channel("stats");
    Transport publisher;
    Transport t;
    ASSERT_TRUE(t.subscribeRaw(channel.name(), [](const void*, int) {}));
    EXPECT_EQ(t.spinOnce(0), 0);  // idle

    Bytes future = stampedPayload(16, 0);
    putBigEndian64(future.data(), nowUs() + 3'600'000'000LL);
    Bytes zero = stampedPayload(16, 0);
    putBigEndian64(zero.data(), 0);
    for (const Bytes& p : {stampedPayload(16, 1), stampedPayload(16, 2), Bytes(7, 0x01), future, zero}) {
        ASSERT_TRUE(publish(publisher, channel, p));
    }
    EXPECT_EQ(t.spinOnce(0), 5);

    TransportStats s = t.getAndResetStats();
    EXPECT_EQ(s.idle_spins, 1);
    EXPECT_EQ(s.busy_spins, 1);
    EXPECT_EQ(s.spin.count, 2);
    EXPECT_EQ(s.callback.count, 5);
    EXPECT_EQ(s.latency.count, 2);
    EXPECT_GE(s.latency.min_us, 0);
    EXPECT_LT(s.latency.max_us, 60'000'000) << "measured against the system clock in microseconds";
    const ChannelStats* c = channelStats(s, channel);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->messages, 5);
    EXPECT_EQ(c->callback.count, 5);

    ASSERT_EQ(publishIntoTheWait(t, publisher, channel, stampedPayload(16, 3)), 1);
    s = t.getAndResetStats();
    EXPECT_EQ(s.busy_spins, 1);
    EXPECT_EQ(s.callback.count, 0);
    EXPECT_EQ(s.latency.count, 1);
    c = channelStats(s, channel);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->messages, 0);
    EXPECT_EQ(c->latency.count, 1);
    EXPECT_EQ(c->callback.count, 0);

    EXPECT_TRUE(t.getAndResetStats().channels.empty());
}

// One wait takes at most 127 rings besides the control word. With more
// subscriptions the wait cannot cover them all: instead of failing (and leaving the
// spin thread to loop flat out) it polls every millisecond, so a message on any
// channel still arrives promptly.
TEST(Transport, MoreSubscriptionsThanOneWaitTakesArePolledNotSpun) {
    std::vector<std::unique_ptr<TestChannel>> channels;
    Transport publisher;
    Transport t;
    Received got;
    for (int i = 0; i < 130; ++i) {
        channels.push_back(std::make_unique<TestChannel>("many"));
        ASSERT_TRUE(publish(publisher, *channels.back(), stampedPayload(16, 0)));
        ASSERT_TRUE(t.subscribeRaw(channels.back()->name(), got.callback(), SubscribeOptions{false, true}));
    }
    EXPECT_EQ(t.spinOnce(0), 130);

    int spins = 0;
    const auto end = Clock::now() + 300ms;
    while (Clock::now() < end) {
        t.spinOnce(50);
        ++spins;
    }
    EXPECT_LE(spins, 400) << "at most about one spin per millisecond";

    ASSERT_TRUE(publish(publisher, *channels.back(), stampedPayload(16, 1)));
    EXPECT_TRUE(eventually([&] {
        t.spinOnce(50);
        return got.count() == 131;
    }));
}

}  // namespace
