#include "nimbat/transport.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "big_endian.hpp"
#include "futex.hpp"
#include "nimbat/vxl_ring.h"
#include "ring_internal.hpp"
#include "stats_recorder.hpp"

namespace nimbat {
namespace {

using Callback = std::function<void(const void*, int)>;
using SteadyClock = std::chrono::steady_clock;

// Ring sizing: room for twice the message, at least 2 KiB, in steps of 256 bytes;
// about 128 KiB of slots but never fewer than 4.
constexpr uint64_t kMinCapacity = 2048;
constexpr uint64_t kCapacityStep = 256;
constexpr uint64_t kSlotBudget = 131072;
constexpr uint64_t kMinSlots = 4;

// One multi-ring wait takes at most this many rings besides the control word.
constexpr std::size_t kMaxWaitedRings = 127;
// With more subscriptions than one wait takes, the rest are polled this often.
constexpr int kPollMicroseconds = 1000;

// In 64 bits: twice an int length does not fit an int.
uint64_t capacityFor(int len) {
    const uint64_t wanted = std::max<uint64_t>(2 * static_cast<uint64_t>(len), kMinCapacity);
    return (wanted + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
}

uint32_t slotsFor(uint64_t capacity) {
    return static_cast<uint32_t>(std::max(kSlotBudget / capacity, kMinSlots));
}

// The C interface ends a name at its first NUL; such a std::string names no channel.
bool usableName(const std::string& channel) {
    return channel.find('\0') == std::string::npos;
}

vxl_writer_t* createWriter(const std::string& channel, uint64_t capacity) {
    if (!usableName(channel) || capacity > UINT32_MAX) {
        return nullptr;
    }
    return vxl_writer_create(channel.c_str(), slotsFor(capacity), static_cast<uint32_t>(capacity));
}

// One diagnostic line, written in one call so that lines of several threads or
// processes do not interleave.
void writeLine(const std::string& text) {
    const std::string line = "nimbat::Transport: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

int64_t microsecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count();
}

// A payload that starts with a positive big-endian count of microseconds since the
// Unix epoch says when it was sent.
void recordLatencyOf(detail::StatsRecorder& stats, const std::string& channel, const void* data, std::size_t len) {
    if (len < 8) {
        return;
    }
    const auto sentUs = detail::loadBigEndian<int64_t>(static_cast<const unsigned char*>(data));
    if (sentUs <= 0) {
        return;
    }
    const int64_t nowUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    stats.recordLatency(channel, static_cast<long>(nowUs - sentUs));
}

void runCallbacks(const std::vector<Callback>& callbacks, const void* data, int len) {
    for (const Callback& callback : callbacks) {
        try {
            callback(data, len);
        } catch (...) {
            // A failing callback must not cost the others (or later messages) their delivery.
        }
    }
}

// Receives one message whole into a buffer of its own size, however large the ring's
// slots are. A message longer than INT_MAX bytes (only a foreign ring can hold one)
// cannot be handed to a callback: it is consumed and reported as oversized.
class MessageSink final : public ring::Sink {
public:
    unsigned char* reserve(std::size_t len) override {
        oversized_ = len > static_cast<std::size_t>(INT_MAX);
        if (oversized_) {
            return scratch_;
        }
        if (len > size_ || !bytes_) {
            try {
                bytes_ = std::make_unique_for_overwrite<unsigned char[]>(std::max<std::size_t>(len, 1));
            } catch (const std::bad_alloc&) {
                size_ = 0;
                bytes_.reset();
                return nullptr;  // left in the ring for the next spin
            }
            size_ = len;
        }
        return bytes_.get();
    }
    std::size_t capacity() const override { return oversized_ ? 0 : size_; }

    bool oversized() const { return oversized_; }
    const unsigned char* data() const { return bytes_.get(); }

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_ = 0;
    bool oversized_ = false;
    unsigned char scratch_[1] = {};
};

}  // namespace

struct Transport::Impl {
    struct PubEntry {
        vxl_writer_t* writer = nullptr;
        uint32_t capacity = 0;  // the ring's max_payload
    };
    struct SubEntry {
        std::string channel;
        vxl_reader_t* reader = nullptr;
        std::vector<Callback> callbacks;  // in subscription order
    };

    std::atomic<bool> alive{true};
    std::unordered_map<std::string, PubEntry> pubs;
    std::vector<std::unique_ptr<SubEntry>> subs;
    std::recursive_mutex mutex;
    alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t control = 0;
    detail::StatsRecorder stats;

    // Who is inside spinOnce: shutdown must not close rings a spin still uses.
    std::mutex spinStateMutex;
    std::condition_variable spinLeft;
    int activeSpins = 0;
    std::thread::id spinningThread;
    bool releaseWhenSpinEnds = false;

    ~Impl() { releaseRings(); }

    void releaseRings() {
        std::lock_guard lock(mutex);
        for (auto& [channel, entry] : pubs) {
            vxl_writer_destroy(entry.writer);
        }
        pubs.clear();
        for (const std::unique_ptr<SubEntry>& entry : subs) {
            vxl_reader_close(entry->reader);
        }
        subs.clear();
    }

    std::vector<SubEntry*> entryList() {
        std::lock_guard lock(mutex);
        std::vector<SubEntry*> entries;
        entries.reserve(subs.size());
        for (const std::unique_ptr<SubEntry>& entry : subs) {
            entries.push_back(entry.get());
        }
        return entries;
    }

    bool publishLocked(const std::string& channel, const void* data, int len);

    // Marks a spinOnce in progress; the last one out closes the rings when a shutdown
    // from a callback left that to it.
    class SpinScope {
    public:
        explicit SpinScope(Impl& impl) : impl_(impl) {
            std::lock_guard lock(impl_.spinStateMutex);
            ++impl_.activeSpins;
            impl_.spinningThread = std::this_thread::get_id();
        }
        ~SpinScope() {
            bool release = false;
            {
                std::lock_guard lock(impl_.spinStateMutex);
                if (--impl_.activeSpins == 0) {
                    release = std::exchange(impl_.releaseWhenSpinEnds, false);
                    impl_.spinningThread = {};
                    impl_.spinLeft.notify_all();
                }
            }
            if (release) {
                impl_.releaseRings();
            }
        }
        SpinScope(const SpinScope&) = delete;
        SpinScope& operator=(const SpinScope&) = delete;

    private:
        Impl& impl_;
    };

    // What the multi-ring wait's callback needs: the entries in the order of the
    // readers handed to the wait, and the running count.
    struct WaitDelivery {
        Impl& impl;
        const std::vector<SubEntry*>& entries;
        int delivered = 0;
    };

    // Called from inside the C wait: nothing may be thrown out of it.
    static int deliverFromWait(std::size_t index, const void* data, std::size_t len, void* user) noexcept {
        auto& delivery = *static_cast<WaitDelivery*>(user);
        if (!delivery.impl.alive.load(std::memory_order_acquire)) {
            return 1;
        }
        if (len > static_cast<std::size_t>(INT_MAX)) {
            return 0;
        }
        try {
            SubEntry& entry = *delivery.entries.at(index);
            recordLatencyOf(delivery.impl.stats, entry.channel, data, len);
            std::vector<Callback> callbacks;
            {
                std::lock_guard lock(delivery.impl.mutex);
                callbacks = entry.callbacks;
            }
            runCallbacks(callbacks, data, static_cast<int>(len));
            ++delivery.delivered;
        } catch (...) {
            // Out of memory for the callback list or a statistics entry: this message is lost.
        }
        return 0;
    }
};

Transport::Transport() : impl_(std::make_unique<Impl>()) {}

Transport Transport::create(const std::string& /*name*/) {
    return Transport();
}

Transport::Transport(Transport&& other) noexcept = default;

Transport& Transport::operator=(Transport&& other) noexcept {
    if (this != &other) {
        if (impl_) {
            impl_->alive.store(false, std::memory_order_release);
        }
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Transport::~Transport() {
    if (impl_) {
        impl_->alive.store(false, std::memory_order_release);
    }
}

bool Transport::publishRaw(const std::string& channel, const void* data, int len, const PublishOptions& /*options*/) {
    if (!impl_ || !impl_->alive.load(std::memory_order_acquire) || data == nullptr || len <= 0) {
        return false;
    }
    std::lock_guard lock(impl_->mutex);
    if (!impl_->alive.load(std::memory_order_acquire)) {
        return false;  // shut down meanwhile: its rings are gone
    }
    return impl_->publishLocked(channel, data, len);
}

bool Transport::Impl::publishLocked(const std::string& channel, const void* data, int len) {
    auto [it, isNew] = pubs.try_emplace(channel);
    PubEntry& entry = it->second;
    if (isNew) {
        const uint64_t capacity = capacityFor(len);
        entry.writer = createWriter(channel, capacity);
        if (entry.writer == nullptr) {
            pubs.erase(it);
            writeLine("vxl_writer_create('" + channel + "') failed (bad channel name or /dev/shm not writable)");
            return false;
        }
        entry.capacity = static_cast<uint32_t>(capacity);
    }
    const auto size = static_cast<std::size_t>(len);
    if (vxl_writer_publish(entry.writer, data, size) == 0) {
        return true;
    }
    writeLine("vxl_writer_publish('" + channel + "') rejected " + std::to_string(len) +
              "-byte payload \u2014 resizing ring");
    const uint64_t wanted = capacityFor(len);
    if (wanted > entry.capacity) {
        vxl_writer_destroy(entry.writer);
        entry.writer = createWriter(channel, wanted);
        if (entry.writer == nullptr) {
            writeLine("vxl_writer_create('" + channel + "') failed during grow (was " + std::to_string(entry.capacity) +
                      "B, wanted " + std::to_string(wanted) + "B)");
            pubs.erase(it);
            return false;
        }
        entry.capacity = static_cast<uint32_t>(wanted);
    }
    if (vxl_writer_publish(entry.writer, data, size) == 0) {
        return true;
    }
    writeLine("vxl_writer_publish('" + channel + "') still rejected " + std::to_string(len) +
              "-byte payload after resize");
    return false;
}

bool Transport::subscribeRaw(const std::string& channel, std::function<void(const void*, int)> callback,
                             const SubscribeOptions& options) {
    if (!impl_ || !impl_->alive.load(std::memory_order_acquire) || !callback) {
        return false;
    }
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->alive.load(std::memory_order_acquire)) {
            return false;
        }
        for (const std::unique_ptr<Impl::SubEntry>& entry : impl_->subs) {
            if (entry->channel == channel) {
                entry->callbacks.push_back(std::move(callback));
                return true;
            }
        }
        // Everything that can throw comes before the reader exists.
        auto entry = std::make_unique<Impl::SubEntry>();
        entry->channel = channel;
        entry->callbacks.push_back(std::move(callback));
        impl_->subs.reserve(impl_->subs.size() + 1);
        entry->reader = usableName(channel) ? vxl_reader_open(channel.c_str()) : nullptr;
        if (entry->reader == nullptr) {
            writeLine("vxl_reader_open('" + channel + "') failed (bad channel name)");
            return false;
        }
        if (options.startAtLatest) {
            vxl_reader_seek_to_latest(entry->reader);  // unattached: stays at the start
        }
        impl_->subs.push_back(std::move(entry));
    }
    wakeControl();
    return true;
}

int Transport::spinOnce(int timeout_ms) {
    if (!impl_) {
        return 0;
    }
    Impl& impl = *impl_;
    const Impl::SpinScope spinning(impl);
    if (!impl.alive.load(std::memory_order_acquire)) {
        return 0;
    }
    const auto start = SteadyClock::now();
    int delivered = 0;

    for (Impl::SubEntry* entry : impl.entryList()) {
        for (;;) {
            MessageSink sink;
            std::size_t len = 0;
            std::vector<Callback> callbacks;
            {
                std::lock_guard lock(impl.mutex);
                if (!impl.alive.load(std::memory_order_acquire)) {
                    return delivered;
                }
                if (ring::receive(*entry->reader, sink, &len) != ring::Received::Message) {
                    break;
                }
                if (sink.oversized()) {
                    continue;
                }
                callbacks = entry->callbacks;
            }
            recordLatencyOf(impl.stats, entry->channel, sink.data(), len);
            const auto callbackStart = SteadyClock::now();
            runCallbacks(callbacks, sink.data(), static_cast<int>(len));
            impl.stats.recordCallback(entry->channel, static_cast<long>(microsecondsSince(callbackStart)));
            ++delivered;
        }
    }

    if (delivered == 0 && timeout_ms > 0) {
        const uint32_t expected = std::atomic_ref(impl.control).load(std::memory_order_acquire);
        const std::vector<Impl::SubEntry*> entries = impl.entryList();
        std::vector<vxl_reader_t*> readers;
        {
            std::lock_guard lock(impl.mutex);
            if (!impl.alive.load(std::memory_order_acquire)) {
                return delivered;
            }
            readers.reserve(entries.size());
            for (Impl::SubEntry* entry : entries) {
                readers.push_back(entry->reader);
            }
        }
        int64_t timeoutUs = std::min<int64_t>(int64_t{timeout_ms} * 1000, INT_MAX);
        if (readers.empty()) {
            futex::wait(&impl.control, expected, timeoutUs);
        } else {
            if (readers.size() > kMaxWaitedRings) {
                readers.resize(kMaxWaitedRings);
                timeoutUs = std::min<int64_t>(timeoutUs, kPollMicroseconds);
            }
            Impl::WaitDelivery delivery{impl, entries};
            vxl_reader_recv_wait_many_with_control(readers.data(), readers.size(), &impl.control, expected,
                                                   &Impl::deliverFromWait, &delivery, static_cast<int>(timeoutUs));
            delivered += delivery.delivered;
        }
    }

    impl.stats.recordSpin(delivered, static_cast<long>(microsecondsSince(start)));
    return delivered;
}

void Transport::spin() {
    while (is_alive()) {
        spinOnce(10);
    }
}

void Transport::stop() {
    if (!impl_) {
        return;
    }
    impl_->alive.store(false, std::memory_order_release);
    wakeControl();
}

void Transport::shutdown() {
    if (!impl_) {
        return;
    }
    Impl& impl = *impl_;
    const bool wasAlive = impl.alive.exchange(false, std::memory_order_acq_rel);
    wakeControl();
    if (!wasAlive) {
        return;
    }
    {
        std::unique_lock lock(impl.spinStateMutex);
        if (impl.activeSpins > 0 && impl.spinningThread == std::this_thread::get_id()) {
            impl.releaseWhenSpinEnds = true;  // called from a callback: the spin closes them
            return;
        }
        impl.spinLeft.wait(lock, [&impl] { return impl.activeSpins == 0; });
    }
    impl.releaseRings();
}

void Transport::wakeControl() {
    if (!impl_) {
        return;
    }
    std::atomic_ref(impl_->control).fetch_add(1, std::memory_order_release);
    futex::wakeAll(&impl_->control);
}

bool Transport::is_alive() const {
    return impl_ && impl_->alive.load(std::memory_order_acquire);
}

void Transport::recordLatency(const std::string& channel, long latency_us) {
    if (impl_) {
        impl_->stats.recordLatency(channel, latency_us);
    }
}

void Transport::recordCallback(const std::string& channel, long duration_us) {
    if (impl_) {
        impl_->stats.recordCallback(channel, duration_us);
    }
}

void Transport::recordSpin(int delivered, long duration_us) {
    if (impl_) {
        impl_->stats.recordSpin(delivered, duration_us);
    }
}

TransportStats Transport::getAndResetStats() {
    return impl_ ? impl_->stats.takeSnapshot() : TransportStats{};
}

}  // namespace nimbat
