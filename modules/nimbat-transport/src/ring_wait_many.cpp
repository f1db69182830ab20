// Draining several rings and sleeping on all of them (and a control word) at once.

#include <cstdlib>
#include <ctime>

#include "futex.hpp"
#include "ring_internal.hpp"

namespace nimbat::ring {
namespace {

constexpr std::size_t kStackBuffer = 8192;
constexpr std::size_t kMostRingsWithControl = futex::kMaxWaitEntries - 1;

// Hands out room for a whole message: a buffer on the caller's stack for the usual
// sizes, one heap buffer for larger ones, sized from the ring's max_payload when it is
// first needed, reused across rings and replaced when a later ring needs more.
class DrainSink final : public Sink {
public:
    explicit DrainSink(unsigned char* stack) : stack_(stack) {}
    DrainSink(const DrainSink&) = delete;
    DrainSink& operator=(const DrainSink&) = delete;
    ~DrainSink() { std::free(heap_); }

    void expect(std::size_t maxPayload) { expected_ = maxPayload; }

    unsigned char* reserve(std::size_t len) override {
        if (len <= kStackBuffer) {
            last_ = stack_;
            room_ = kStackBuffer;
            return last_;
        }
        if (len > heapSize_) {
            const std::size_t size = len > expected_ ? len : expected_;
            void* bigger = std::malloc(size);
            if (bigger == nullptr) {
                return nullptr;
            }
            std::free(heap_);
            heap_ = static_cast<unsigned char*>(bigger);
            heapSize_ = size;
        }
        last_ = heap_;
        room_ = heapSize_;
        return last_;
    }
    std::size_t capacity() const override { return room_; }
    const unsigned char* data() const { return last_; }

private:
    unsigned char* stack_;
    unsigned char* heap_ = nullptr;
    std::size_t heapSize_ = 0;
    std::size_t expected_ = 0;
    unsigned char* last_ = nullptr;
    std::size_t room_ = 0;
};

struct Drained {
    int delivered = 0;
    bool failed = false;
    bool stopped = false;  // the callback asked to stop
};

// Delivers every pending message of every reader; stops at the first non-zero
// callback result (that message is consumed but not counted).
Drained drain(vxl_reader_t** readers, std::size_t count, vxl_recv_fn callback, void* user, DrainSink& sink) {
    Drained result;
    for (std::size_t i = 0; i < count; ++i) {
        vxl_reader* r = readers[i];
        if (r == nullptr || (!attached(*r) && attach(*r) != 0)) {
            continue;
        }
        sink.expect(currentMaxPayload(*r));
        for (;;) {
            std::size_t len = 0;
            const Received got = receive(*r, sink, &len);
            if (got == Received::NoRoom) {
                result.failed = true;
                return result;
            }
            if (got != Received::Message) {
                break;
            }
            if (callback(i, sink.data(), len, user) != 0) {
                result.stopped = true;
                return result;
            }
            ++result.delivered;
        }
    }
    return result;
}

}  // namespace
}  // namespace nimbat::ring

using namespace nimbat::ring;

extern "C" int vxl_reader_recv_wait_many_with_control(vxl_reader_t** readers, size_t count, uint32_t* control,
                                                      uint32_t control_expected, vxl_recv_fn callback, void* user,
                                                      int timeout_us) {
    if (callback == nullptr || count == 0 || readers == nullptr ||
        count > (control != nullptr ? kMostRingsWithControl : nimbat::futex::kMaxWaitEntries)) {
        return -1;
    }
    try {
        if (timeout_us > 0) {
            for (std::size_t i = 0; i < count; ++i) {
                if (readers[i] != nullptr) {
                    lookForRemovalNext(*readers[i]);
                }
            }
        }
        unsigned char stack[kStackBuffer];
        DrainSink sink(stack);
        Drained first = drain(readers, count, callback, user, sink);
        if (first.failed) {
            return -1;
        }
        if (first.delivered > 0 || first.stopped || timeout_us <= 0) {
            return first.delivered;
        }

        nimbat::futex::WaitEntry entries[nimbat::futex::kMaxWaitEntries];
        Header* sleptOn[nimbat::futex::kMaxWaitEntries];
        std::size_t rings = 0;
        for (std::size_t i = 0; i < count; ++i) {
            vxl_reader* r = readers[i];
            if (r != nullptr && attached(*r)) {
                Header& h = *r->header;
                entries[rings] = {&h.notify, atomic(h.notify).load(std::memory_order_seq_cst)};
                sleptOn[rings] = &h;
                ++rings;
            }
        }
        std::size_t total = rings;
        if (control != nullptr) {
            entries[total++] = {control, control_expected};
        }
        if (total == 0) {
            const timespec pause{timeout_us / 1'000'000, static_cast<long>(timeout_us % 1'000'000) * 1000};
            nanosleep(&pause, nullptr);
            return 0;
        }
        // Any publish after the loads above changes its word, so the wait returns
        // at once instead of sleeping through it.
        for (std::size_t i = 0; i < rings; ++i) {
            joinWaiters(*sleptOn[i]);
        }
        nimbat::futex::waitAny(entries, total, nimbat::futex::monotonicDeadline(timeout_us));
        for (std::size_t i = 0; i < rings; ++i) {
            leaveWaiters(*sleptOn[i]);
        }

        Drained second = drain(readers, count, callback, user, sink);
        return second.failed ? -1 : second.delivered;
    } catch (...) {
        // A callback written in C++ may throw; it must not unwind into C callers.
        return -1;
    }
}

extern "C" int vxl_reader_recv_wait_many(vxl_reader_t** readers, size_t count, vxl_recv_fn callback, void* user,
                                         int timeout_us) {
    return vxl_reader_recv_wait_many_with_control(readers, count, nullptr, 0, callback, user, timeout_us);
}
