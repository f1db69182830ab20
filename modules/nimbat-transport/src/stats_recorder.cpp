/*
 * Accumulates latency, callback and spin timings and turns them into a TransportStats on demand.
 * The record methods add samples to the overall accumulators and, except for spins, to a
 * per-channel entry made on first use. takeSnapshot converts these through the block helpers and
 * resets them under the same mutex.
 */
#include "stats_recorder.hpp"

#include <algorithm>
#include <utility>

namespace nimbat::detail {

void StatsRecorder::Accumulator::add(int64_t value) {
    min = std::min(min, value);
    max = std::max(max, value);
    sum += value;
    ++count;
}

int64_t StatsRecorder::Accumulator::mean() const {
    // The mean of int64 values is an int64 value; the division truncates toward zero.
    return count == 0 ? 0 : static_cast<int64_t>(sum / count);
}

int64_t StatsRecorder::Accumulator::clampedSum() const {
    // The bounds are widened so the comparison runs in 128 bits: 6000 samples of 1.8e15 sum to
    // 1.08e19, which comes back as INT64_MAX (about 9.22e18) instead of wrapping.
    constexpr WideSum kMax = std::numeric_limits<int64_t>::max();
    constexpr WideSum kMin = std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::clamp(sum, kMin, kMax));
}

void StatsRecorder::recordLatency(const std::string& channel, long latency_us) {
    // Checked before the map is touched, so a dropped sample creates no channel entry.
    if (latency_us < 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    latency_.add(latency_us);
    channels_[channel].latency.add(latency_us);
}

void StatsRecorder::recordCallback(const std::string& channel, long duration_us) {
    std::lock_guard lock(mutex_);
    callback_.add(duration_us);
    ChannelAccumulator& entry = channels_[channel];
    entry.callback.add(duration_us);
    ++entry.messages;
}

void StatsRecorder::recordSpin(int delivered, long duration_us) {
    std::lock_guard lock(mutex_);
    spin_.add(duration_us);
    ++(delivered > 0 ? busySpins_ : idleSpins_);
}

LatencyStats StatsRecorder::latencyBlock(const Accumulator& acc) {
    LatencyStats block;
    block.count = acc.count;
    // With no samples, min still holds its INT64_MAX starting value, which must not reach the
    // caller.
    if (acc.count != 0) {
        block.min_us = acc.min;
        block.max_us = acc.max;
        block.avg_us = acc.mean();
        block.peak_us = acc.max;
    }
    return block;
}

CallbackStats StatsRecorder::callbackBlock(const Accumulator& acc) {
    CallbackStats block;
    block.total_us = acc.clampedSum();
    block.count = acc.count;
    if (acc.count != 0) {
        block.min_us = acc.min;
        block.max_us = acc.max;
        block.avg_us = acc.mean();
    }
    return block;
}

TransportStats StatsRecorder::takeSnapshot() {
    TransportStats stats;
    // Held across both copy and reset, so a concurrent sample lands in exactly one period.
    std::lock_guard lock(mutex_);
    stats.latency = latencyBlock(latency_);
    stats.callback = callbackBlock(callback_);
    stats.spin.count = spin_.count;
    if (spin_.count != 0) {
        stats.spin.min_us = spin_.min;
        stats.spin.max_us = spin_.max;
        stats.spin.avg_us = spin_.mean();
    }
    stats.busy_spins = busySpins_;
    stats.idle_spins = idleSpins_;
    stats.channels.reserve(channels_.size());
    for (const auto& [name, entry] : channels_) {
        ChannelStats channel;
        channel.channel = name;
        channel.messages = entry.messages;
        channel.latency = latencyBlock(entry.latency);
        channel.callback = callbackBlock(entry.callback);
        stats.channels.push_back(std::move(channel));
    }
    // Assigning a fresh accumulator puts min back to INT64_MAX; zero would stick as the minimum.
    latency_ = {};
    callback_ = {};
    spin_ = {};
    busySpins_ = 0;
    idleSpins_ = 0;
    // A channel without new samples is therefore missing from the next snapshot.
    channels_.clear();
    return stats;
}

}  // namespace nimbat::detail
