#pragma once
// The measuring side of TransportStats: running minimum, maximum, sum and count per
// quantity, overall and per channel, under one mutex of its own. Thread-safe; no
// other lock is taken inside.

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "nimbat/transport_stats.hpp"

namespace nimbat::detail {

class StatsRecorder {
public:
    // A negative latency (a timestamp in the future) is dropped.
    void recordLatency(const std::string& channel, long latency_us);
    // Also counts one message for the channel.
    void recordCallback(const std::string& channel, long duration_us);
    void recordSpin(int delivered, long duration_us);

    // Everything recorded since the last call; starts a new period.
    TransportStats takeSnapshot();

private:
    // The sum is 128 bits wide: a publisher whose first 8 bytes are a small number
    // rather than a timestamp records a latency of ~1.8e15 us per message, and a few
    // thousand of those would overflow 64 bits.
    __extension__ using WideSum = __int128;

    struct Accumulator {
        int64_t min = std::numeric_limits<int64_t>::max();
        int64_t max = 0;
        WideSum sum = 0;
        int64_t count = 0;

        void add(int64_t value);
        int64_t mean() const;
        int64_t clampedSum() const;
    };

    struct ChannelAccumulator {
        int64_t messages = 0;
        Accumulator latency;
        Accumulator callback;
    };

    static LatencyStats latencyBlock(const Accumulator& acc);
    static CallbackStats callbackBlock(const Accumulator& acc);

    std::mutex mutex_;
    Accumulator latency_;
    Accumulator callback_;
    Accumulator spin_;
    int64_t busySpins_ = 0;
    int64_t idleSpins_ = 0;
    std::unordered_map<std::string, ChannelAccumulator> channels_;
};

}  // namespace nimbat::detail
