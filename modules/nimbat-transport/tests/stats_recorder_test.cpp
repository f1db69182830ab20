/*
 * Feeds hand-picked microsecond values to a StatsRecorder and compares the snapshots it returns.
 * Latencies and callback times are recorded under a channel name and show up both in the global
 * blocks and in that channel's entry, while spins are global only. takeSnapshot also ends the
 * period, so a test that checks several figures of one period keeps the returned struct instead of
 * calling it again. The later tests push the sums past 64 bits and take snapshots while other
 * threads record.
 */
#include "stats_recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using nimbat::ChannelStats;
using nimbat::TransportStats;
using nimbat::detail::StatsRecorder;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Searches by name, so the tests do not depend on the order of the channels. The result points
// into stats.channels and is valid only while that snapshot lives, so callers keep the snapshot in
// a variable. An unlisted channel gives null.
const ChannelStats* findChannel(const TransportStats& stats, const std::string& name) {
    auto it = std::find_if(stats.channels.begin(), stats.channels.end(),
                           [&](const ChannelStats& c) { return c.channel == name; });
    return it == stats.channels.end() ? nullptr : &*it;
}

// An empty block must report 0 for its minimum too, not a starting value left over from the search
// for one. A field added to the stats has to be added to this list by hand.
void expectAllZero(const TransportStats& s) {
    for (int64_t v :
         {s.latency.min_us, s.latency.max_us, s.latency.avg_us, s.latency.peak_us, s.latency.count, s.callback.min_us,
          s.callback.max_us, s.callback.avg_us, s.callback.total_us, s.callback.count, s.spin.min_us, s.spin.max_us,
          s.spin.avg_us, s.spin.count, s.busy_spins, s.idle_spins, s.reserved}) {
        EXPECT_EQ(v, 0);
    }
    EXPECT_TRUE(s.channels.empty());
}

TEST(TransportStatsRecorder, NothingRecordedIsAllZero) {
    StatsRecorder recorder;
    expectAllZero(recorder.takeSnapshot());
}

TEST(TransportStatsRecorder, LatencyBlockGlobalAndPerChannel) {
    StatsRecorder recorder;
    recorder.recordLatency("a", 100);
    recorder.recordLatency("a", 300);
    recorder.recordLatency("b", 200);
    recorder.recordLatency("b", -5);  // a timestamp in the future: dropped entirely
    // The three accepted values give 600 / 3 = 200. Had the -5 been counted, the minimum would be
    // -5 and the mean 595 / 4, cut to 148.
    const TransportStats s = recorder.takeSnapshot();
    EXPECT_EQ(s.latency.min_us, 100);
    EXPECT_EQ(s.latency.max_us, 300);
    EXPECT_EQ(s.latency.avg_us, 200);
    EXPECT_EQ(s.latency.peak_us, 300);
    EXPECT_EQ(s.latency.count, 3);

    ASSERT_EQ(s.channels.size(), 2U);
    const ChannelStats* b = findChannel(s, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->latency.count, 1);
    EXPECT_EQ(b->latency.min_us, 200);
    // Latency alone counts no message and leaves the callback block empty.
    EXPECT_EQ(b->messages, 0);
    EXPECT_EQ(b->callback.count, 0);
    EXPECT_EQ(b->callback.min_us, 0);
}

// The latencies give 3 / 2 = 1.5, reported as 1, and the spins 9 / 2 = 4.5, reported as 4.
TEST(TransportStatsRecorder, MeansTruncateTowardZero) {
    StatsRecorder recorder;
    recorder.recordLatency("a", 1);
    recorder.recordLatency("a", 2);
    EXPECT_EQ(recorder.takeSnapshot().latency.avg_us, 1);
    recorder.recordSpin(0, 5);
    recorder.recordSpin(0, 4);
    EXPECT_EQ(recorder.takeSnapshot().spin.avg_us, 4);
}

// expectAllZero also requires an empty channel list, so a negative value must be rejected before
// an entry for its channel is created.
TEST(TransportStatsRecorder, NegativeLatencyChangesNothing) {
    StatsRecorder recorder;
    recorder.recordLatency("a", -1);
    expectAllZero(recorder.takeSnapshot());
}

TEST(TransportStatsRecorder, CallbacksCountMessagesAndSpinsSplitBusyFromIdle) {
    StatsRecorder recorder;
    recorder.recordCallback("cam", 10);
    recorder.recordCallback("cam", 30);
    recorder.recordCallback("imu", 5);
    // The first argument decides the kind of spin: nonzero counts as busy, zero as idle. Both
    // kinds feed the same duration block, which is why the maximum of 50'000 below comes from an
    // idle spin.
    recorder.recordSpin(2, 40);
    recorder.recordSpin(0, 50'000);
    recorder.recordSpin(0, 60);
    const TransportStats s = recorder.takeSnapshot();
    EXPECT_EQ(s.callback.count, 3);
    EXPECT_EQ(s.callback.total_us, 45);
    EXPECT_EQ(s.callback.min_us, 5);
    EXPECT_EQ(s.callback.max_us, 30);
    EXPECT_EQ(s.callback.avg_us, 15);
    EXPECT_EQ(s.spin.count, 3);
    EXPECT_EQ(s.spin.min_us, 40);
    EXPECT_EQ(s.spin.max_us, 50'000);
    EXPECT_EQ(s.busy_spins, 1);
    EXPECT_EQ(s.idle_spins, 2);
    EXPECT_EQ(s.latency.count, 0);
    const ChannelStats* cam = findChannel(s, "cam");
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(cam->messages, 2);
    EXPECT_EQ(cam->callback.total_us, 40);
    EXPECT_EQ(cam->callback.avg_us, 20);
    EXPECT_EQ(cam->latency.count, 0);
    EXPECT_EQ(findChannel(s, "imu")->messages, 1);
}

TEST(TransportStatsRecorder, SnapshotStartsANewPeriod) {
    StatsRecorder recorder;
    recorder.recordLatency("a", 7);
    recorder.recordCallback("a", 7);
    recorder.recordSpin(1, 7);
    EXPECT_EQ(recorder.takeSnapshot().channels.size(), 1U);
    // The second snapshot follows at once, so every figure must have been reset by the first,
    // peak_us included.
    expectAllZero(recorder.takeSnapshot());

    // Only channels recorded since the last snapshot are listed.
    recorder.recordCallback("b", 1);
    const TransportStats s = recorder.takeSnapshot();
    ASSERT_EQ(s.channels.size(), 1U);
    EXPECT_EQ(s.channels[0].channel, "b");
}

// A publisher whose first 8 bytes hold a small number rather than a timestamp makes
// every message record "now" as its latency (~1.8e15 us); sums of such values, and
// of huge callback times, must neither wrap nor distort the mean.
TEST(TransportStatsRecorder, SumsNeverOverflow) {
    StatsRecorder recorder;
    constexpr long kNowAsLatency = 1'800'000'000'000'000L;
    // 10'000 times 1.8e15 is 1.8e19, beyond the int64_t limit of about 9.2e18. A sum clamped at
    // that limit would give a mean near 9.2e14, so the exact mean needs a wider sum.
    for (int i = 0; i < 10'000; ++i) {
        recorder.recordLatency("bogus", kNowAsLatency);
    }
    recorder.recordCallback("a", kInt64Max);
    recorder.recordCallback("a", kInt64Max);
    recorder.recordSpin(1, kInt64Max);
    recorder.recordSpin(1, kInt64Max);
    const TransportStats s = recorder.takeSnapshot();
    EXPECT_EQ(s.latency.avg_us, kNowAsLatency);
    EXPECT_EQ(s.latency.count, 10'000);
    EXPECT_EQ(findChannel(s, "bogus")->latency.avg_us, kNowAsLatency);
    // The reported total stops at the int64_t maximum, but the mean must not be computed from that
    // clamped figure: divided by the count of 2, it would come out at half the right value.
    EXPECT_EQ(s.callback.total_us, kInt64Max);
    EXPECT_EQ(s.callback.avg_us, kInt64Max);
    EXPECT_EQ(findChannel(s, "a")->callback.total_us, kInt64Max);
    EXPECT_EQ(s.spin.avg_us, kInt64Max);
}

// Records from a spinning thread and snapshots from another lose nothing between
// periods.
TEST(TransportStatsRecorder, ConcurrentRecordsAndSnapshotsAddUp) {
    StatsRecorder recorder;
    constexpr int kPerThread = 20'000;
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        // t is captured by value because the loop changes it while the threads run. recorder is
        // shared by reference and outlives them, as they are joined below.
        writers.emplace_back([&recorder, t] {
            const std::string channel = "ch" + std::to_string(t);
            for (int i = 0; i < kPerThread; ++i) {
                recorder.recordLatency(channel, 1);
                recorder.recordCallback(channel, 2);
                recorder.recordSpin(i % 2, 3);
            }
        });
    }
    int64_t latencies = 0;
    int64_t messages = 0;
    int64_t spins = 0;
    // Runs only on the main thread, so the three totals need no lock. A snapshot may fall between
    // a writer's three calls, so latencies and messages are compared only at the end, but a single
    // recordSpin must never appear half done, which the check on spin.count covers.
    auto collect = [&] {
        const TransportStats s = recorder.takeSnapshot();
        latencies += s.latency.count;
        spins += s.busy_spins + s.idle_spins;
        EXPECT_EQ(s.spin.count, s.busy_spins + s.idle_spins);
        for (const ChannelStats& c : s.channels) {
            messages += c.messages;
        }
    };
    for (int i = 0; i < 200; ++i) {
        collect();
    }
    for (std::thread& w : writers) {
        w.join();
    }
    // Picks up what was recorded after the last snapshot in the loop. It must come after the
    // joins, or late records would be missing from the expected 3 * 20'000 = 60'000.
    collect();
    EXPECT_EQ(latencies, 3 * kPerThread);
    EXPECT_EQ(messages, 3 * kPerThread);
    EXPECT_EQ(spins, 3 * kPerThread);
}

}  // namespace
