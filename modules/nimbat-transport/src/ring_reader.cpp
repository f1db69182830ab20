// The reading side of a ring: attaching, receiving, and the single-ring wait.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "futex.hpp"
#include "ring_internal.hpp"

namespace nimbat::ring {

__attribute__((noinline)) void copyOutOfSlot(void* dst, const unsigned char* payload, std::size_t len) {
    std::memcpy(dst, payload, len);
}

namespace {

constexpr int kOuterAttempts = 8;
constexpr int kCopyAttempts = 3;

void unmap(vxl_reader& r) {
    if (r.map != nullptr) {
        munmap(r.map, r.mapLength);
    }
    if (r.fd >= 0) {
        close(r.fd);
    }
    r.fd = -1;
    r.map = nullptr;
    r.mapLength = 0;
    r.header = nullptr;
    r.slot0 = nullptr;
    r.stride = 0;
}

// The live geometry, when slots can be addressed with it inside our mapping using
// the stride we attached with.
bool usableGeometry(vxl_reader& r, Geometry& g) {
    g = liveGeometry(*r.header);
    return g.stride == r.stride && g.fitsIn(r.mapLength);
}

// Whether the file was removed from /dev/shm takes a system call to learn. A reader
// polling an idle ring asks at most once a millisecond, so that a busy-polling receive
// stays a read of shared memory; a removed and re-created ring is picked up within
// about a millisecond instead of at the very next receive. The waits ask every time
// before they sleep (lookForRemovalNext).
constexpr int64_t kRemovalCheckIntervalNs = 1'000'000;

bool removedFromShm(vxl_reader& r) {
    if (r.fd < 0) {
        return false;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t nowNs = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    if (nowNs < r.nextRemovalCheckNs) {
        return false;
    }
    r.nextRemovalCheckNs = nowNs + kRemovalCheckIntervalNs;
    struct stat st {};
    return fstat(r.fd, &st) == 0 && st.st_nlink == 0;
}

// Detaches and attaches again by path, starting over from sequence 0.
bool reattach(vxl_reader& r) {
    detach(r);
    return attach(r) == 0;
}

// Sinks of the public receive: a caller's buffer, truncating.
class BufferSink final : public Sink {
public:
    BufferSink(void* dst, std::size_t capacity) : dst_(static_cast<unsigned char*>(dst)), capacity_(capacity) {}
    unsigned char* reserve(std::size_t) override { return dst_; }
    std::size_t capacity() const override { return capacity_; }

private:
    unsigned char* dst_;
    std::size_t capacity_;
};

}  // namespace

bool attached(const vxl_reader& r) {
    return r.map != nullptr;
}

void detach(vxl_reader& r) {
    unmap(r);
    r.lastSeq = 0;
}

int attach(vxl_reader& r) {
    const int fd = open(r.path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A symbolic link or a directory in the ring's place is not a ring either.
        return (errno == ENOENT || errno == ELOOP || errno == EISDIR) ? -2 : -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kHeaderSize)) {
        close(fd);
        return -2;
    }
    const auto length = static_cast<std::size_t>(st.st_size);
    void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        return -1;
    }
    auto* header = static_cast<Header*>(map);
    const Geometry g = liveGeometry(*header);
    if (!hasMagic(*header) || !g.fitsIn(length)) {
        munmap(map, length);
        close(fd);
        return -2;
    }
    r.fd = fd;
    r.map = map;
    r.mapLength = length;
    r.header = header;
    r.slot0 = static_cast<unsigned char*>(map) + kHeaderSize;
    r.stride = g.stride;
    return 0;
}

void joinWaiters(Header& h) {
    atomic(h.waiters).fetch_add(1, std::memory_order_seq_cst);
}

void leaveWaiters(Header& h) {
    auto count = atomic(h.waiters);
    uint32_t seen = count.load(std::memory_order_relaxed);
    while (seen != 0 && !count.compare_exchange_weak(seen, seen - 1, std::memory_order_seq_cst)) {
    }
}

void lookForRemovalNext(vxl_reader& r) {
    r.nextRemovalCheckNs = 0;
}

uint32_t currentMaxPayload(vxl_reader& r) {
    Geometry g;
    return attached(r) && usableGeometry(r, g) ? g.maxPayload : 0;
}

Received receive(vxl_reader& r, Sink& sink, std::size_t* outLen) {
    *outLen = 0;
    for (int outer = 0; outer < kOuterAttempts; ++outer) {
        if (!attached(r) && attach(r) != 0) {
            return Received::Nothing;
        }
        Geometry g;
        if (!usableGeometry(r, g)) {
            // Re-created with another geometry, or a header that does not fit what
            // we mapped: take the file afresh.
            if (!reattach(r) || !usableGeometry(r, g)) {
                return Received::Nothing;
            }
        }
        Header& h = *r.header;
        uint64_t ws = atomic(h.writeSeq).load(std::memory_order_acquire);
        if (ws == r.lastSeq) {
            if (removedFromShm(r)) {
                detach(r);
                attach(r);
                if (!attached(r) || !usableGeometry(r, g)) {
                    return Received::Nothing;
                }
            }
            ws = atomic(r.header->writeSeq).load(std::memory_order_acquire);
            if (ws == r.lastSeq) {
                return Received::Nothing;
            }
        }
        if (ws < r.lastSeq) {
            // The writer restarted its sequence.
            r.lastSeq = 0;
            if (ws == 0) {
                return Received::Nothing;
            }
        }
        uint64_t wanted = r.lastSeq + 1;
        if (ws - r.lastSeq > uint64_t{g.slotCount} - 1) {
            wanted = ws - g.slotCount + 1;  // the oldest the ring can still hold
        }
        SlotHeader& slot = slotAt(r.slot0, r.stride, (wanted - 1) % g.slotCount);
        bool nextOuter = false;
        for (int copy = 0; copy < kCopyAttempts && !nextOuter; ++copy) {
            const uint64_t s = atomic(slot.seq).load(std::memory_order_acquire);
            if (s == 0 || s < wanted) {
                // Being rewritten: the wanted message is gone. Go on with the next one.
                r.lastSeq = wanted;
                nextOuter = true;
                break;
            }
            if (s > wanted) {
                r.lastSeq = s - 1;  // lapped: catch up from what this slot holds now
                nextOuter = true;
                break;
            }
            const uint32_t len = atomic(slot.len).load(std::memory_order_relaxed);
            if (len > g.maxPayload) {
                acquireFence();
                if (atomic(slot.seq).load(std::memory_order_relaxed) == wanted) {
                    r.lastSeq = wanted;  // a corrupt slot: skip it
                    nextOuter = true;
                }
                continue;
            }
            unsigned char* dst = sink.reserve(len);
            if (dst == nullptr) {
                return Received::NoRoom;
            }
            const std::size_t n = len < sink.capacity() ? len : sink.capacity();
            copyOutOfSlot(dst, payloadOf(slot), n);
            acquireFence();
            if (atomic(slot.seq).load(std::memory_order_relaxed) == wanted) {
                *outLen = n;
                r.lastSeq = wanted;
                return Received::Message;
            }
        }
    }
    return Received::Nothing;
}

}  // namespace nimbat::ring

using namespace nimbat::ring;

extern "C" vxl_reader_t* vxl_reader_open(const char* channel) {
    if (channel == nullptr) {
        return nullptr;
    }
    auto* r = static_cast<vxl_reader*>(std::calloc(1, sizeof(vxl_reader)));
    if (r == nullptr) {
        return nullptr;
    }
    if (vxl_channel_to_path(channel, r->path, kPathField) != 0) {
        std::free(r);
        return nullptr;
    }
    std::strncpy(r->channel, channel, kChannelNameField - 1);
    r->fd = -1;
    // An empty file marks the channel until a writer initialises it.
    const int fd = open(r->path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0) {
        close(fd);
    }
    attach(*r);
    return r;
}

extern "C" int vxl_reader_seek_to_latest(vxl_reader_t* reader) {
    if (reader == nullptr) {
        return -1;
    }
    if (!attached(*reader)) {
        const int rc = attach(*reader);
        if (rc != 0) {
            return rc;
        }
    }
    const uint64_t ws = atomic(reader->header->writeSeq).load(std::memory_order_acquire);
    reader->lastSeq = ws == 0 ? 0 : ws - 1;
    return 0;
}

extern "C" int vxl_reader_recv(vxl_reader_t* reader, void* dst, size_t capacity, size_t* out_len) {
    if (reader == nullptr || dst == nullptr || out_len == nullptr) {
        return -1;
    }
    BufferSink sink(dst, capacity);
    return receive(*reader, sink, out_len) == Received::Message ? 0 : 1;
}

extern "C" int vxl_reader_recv_wait(vxl_reader_t* reader, void* dst, size_t capacity, size_t* out_len, int timeout_us) {
    if (reader != nullptr && timeout_us > 0) {
        lookForRemovalNext(*reader);
    }
    const int first = vxl_reader_recv(reader, dst, capacity, out_len);
    if (first != 1 || timeout_us <= 0) {
        return first;
    }
    if (attached(*reader)) {
        Header& h = *reader->header;
        // Counted before notify is loaded; the writer bumps notify before it reads
        // the count, so either it wakes us or the wait sees the new value.
        joinWaiters(h);
        const uint32_t seen = atomic(h.notify).load(std::memory_order_seq_cst);
        nimbat::futex::wait(&h.notify, seen, timeout_us);
        leaveWaiters(h);
    } else {
        const timespec oneMillisecond{0, 1'000'000};
        nanosleep(&oneMillisecond, nullptr);
    }
    return vxl_reader_recv(reader, dst, capacity, out_len);
}

extern "C" void vxl_reader_close(vxl_reader_t* reader) {
    if (reader != nullptr) {
        unmap(*reader);
        std::free(reader);
    }
}
