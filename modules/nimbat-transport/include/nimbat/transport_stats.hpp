#pragma once
// Snapshot of what a Transport measured since the previous snapshot
// (Transport::getAndResetStats). Times are microseconds.
//
// Minimum, maximum and mean are 0 while a block's count is 0. Means are the sum
// divided by the count, truncated toward zero; sums are kept wide enough that they
// never overflow, and a total that passes INT64_MAX reads as INT64_MAX.

#include <cstdint>
#include <string>
#include <vector>

namespace nimbat {

// Age of delivered messages: receipt time minus the timestamp in their first 8 bytes.
struct LatencyStats {
    int64_t min_us = 0;
    int64_t max_us = 0;
    int64_t avg_us = 0;
    int64_t peak_us = 0;  // equal to max_us
    int64_t count = 0;
};

// Time spent in the callbacks of one message, for messages delivered while draining.
struct CallbackStats {
    int64_t min_us = 0;
    int64_t max_us = 0;
    int64_t avg_us = 0;
    int64_t total_us = 0;
    int64_t count = 0;
};

// Duration of spinOnce calls.
struct SpinStats {
    int64_t min_us = 0;
    int64_t max_us = 0;
    int64_t avg_us = 0;
    int64_t count = 0;
};

struct ChannelStats {
    std::string channel;
    int64_t messages = 0;  // messages delivered while draining (not from within a wait)
    LatencyStats latency;
    CallbackStats callback;
};

struct TransportStats {
    LatencyStats latency;
    CallbackStats callback;
    SpinStats spin;
    int64_t busy_spins = 0;  // spinOnce calls that delivered at least one message
    int64_t idle_spins = 0;  // spinOnce calls that delivered none
    int64_t reserved = 0;    // always 0
    // One entry per channel that recorded anything in the period, in no defined order.
    std::vector<ChannelStats> channels;
};

}  // namespace nimbat
