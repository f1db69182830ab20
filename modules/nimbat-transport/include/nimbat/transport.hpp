#pragma once
// Named channels over the shared-memory rings (nimbat/vxl_ring.h).
//
// Publishing creates the channel's ring on first use, sized from that first message,
// and grows it when a later message does not fit: growing re-creates the ring, so
// messages it still held are lost to readers that had not taken them yet, and
// readers follow the new ring from its first message. Subscribing opens a reader on
// the channel's ring (creating an empty ring file when no writer has made one) and
// starts at the oldest message the ring holds, or at the newest with startAtLatest.
//
// One thread spins (spinOnce/spin) and runs every callback; any thread may publish,
// subscribe, stop, shut down or take statistics meanwhile. Callbacks run without the
// transport's lock, so they may publish or subscribe too; an exception thrown by a
// callback is swallowed and the other callbacks still run.
//
// Failures to obtain a ring return false and write one line to standard error
// ("nimbat::Transport: ..."); so does growing a ring, even when it succeeds. Invalid
// arguments and a stopped transport return false silently. A channel name may hold
// only A-Z a-z 0-9 - . _ and / (no NUL).
//
// A moved-from transport accepts every call and does nothing. The destructor closes
// every ring; no thread may be inside spinOnce then (stop, join the spinning thread,
// then destroy).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "nimbat/transport_stats.hpp"

namespace nimbat {

struct SubscribeOptions {
    bool reserved = false;       // not read by the transport; leave it false
    bool startAtLatest = false;  // skip what the ring holds except its newest message
};

// Nothing in it is read yet; it keeps publishRaw's signature stable.
struct PublishOptions {};

class Transport {
public:
    Transport();
    // A fresh transport; the name is not used.
    static Transport create(const std::string& name);

    Transport(Transport&& other) noexcept;
    Transport& operator=(Transport&& other) noexcept;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    ~Transport();

    // Publishes len bytes (len > 0) on the channel; false for a null or empty payload,
    // a dead transport, or a ring that could not be created or grown.
    bool publishRaw(const std::string& channel, const void* data, int len, const PublishOptions& options = {});

    // Adds a callback for the channel's messages, called with (bytes, length); the bytes
    // are valid only during the call. A further subscription on the same channel adds a
    // callback to the same reader (its options are ignored). False for an empty
    // callback, a dead transport or an invalid channel name.
    bool subscribeRaw(const std::string& channel, std::function<void(const void*, int)> callback,
                      const SubscribeOptions& options = {});

    // Typed subscription: each payload is decoded with T::decode(const unsigned char*,
    // int); payloads that fail to decode (negative result) are dropped silently.
    template <typename T>
    bool subscribe(const std::string& channel, std::function<void(const T&)> handler,
                   const SubscribeOptions& options = {});

    // Delivers everything pending on every subscribed channel; when nothing was, waits
    // up to timeout_ms (0: never blocks) on all channels and on stop, shutdown,
    // wakeControl or a new subscription at once, and delivers what arrives. Returns
    // the number of messages delivered. One spinning thread at a time.
    int spinOnce(int timeout_ms);
    // spinOnce(10) while the transport is alive.
    void spin();

    // Marks the transport dead and wakes the spinning thread; rings stay open until
    // destruction.
    void stop();
    // Marks the transport dead, wakes the spinning thread and closes every ring. Called
    // from another thread while a spinOnce runs, it waits for that spinOnce to return
    // (promptly: it is woken) before closing the rings; called from a callback, the
    // rings close when the spinOnce returns.
    void shutdown();
    // Wakes a spinOnce that waits, so that it starts over.
    void wakeControl();
    bool is_alive() const;

    // Statistics (see transport_stats.hpp). spinOnce records a latency for every
    // message whose first 8 bytes are a positive big-endian timestamp in microseconds
    // since the Unix epoch, the callback time and a message count for every message
    // delivered while draining (not for those delivered from within the wait), and
    // one spin per call that the transport's death did not cut short.
    void recordLatency(const std::string& channel, long latency_us);
    void recordCallback(const std::string& channel, long duration_us);
    void recordSpin(int delivered, long duration_us);
    TransportStats getAndResetStats();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

template <typename T>
bool Transport::subscribe(const std::string& channel, std::function<void(const T&)> handler,
                          const SubscribeOptions& options) {
    if (!handler) {
        return false;
    }
    auto decodeThenHandle = [handler = std::move(handler)](const void* data, int len) {
        T message{};
        if (message.decode(static_cast<const unsigned char*>(data), len) >= 0) {
            handler(message);
        }
    };
    return subscribeRaw(channel, std::move(decodeThenHandle), options);
}

}  // namespace nimbat
