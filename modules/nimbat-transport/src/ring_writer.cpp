// The writing side of a ring: creation (or re-initialisation) and publishing.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "futex.hpp"
#include "ring_internal.hpp"

namespace nimbat::ring {

__attribute__((noinline)) void copyIntoSlot(unsigned char* payload, const void* data, std::size_t len) {
    std::memcpy(payload, data, len);
}

namespace {

// Reserves the whole ring on /dev/shm: a sparse file on a full tmpfs would raise
// SIGBUS at the first touch of a page instead of failing here. Never shrinks the
// file, since a peer may have mapped more of it.
bool reserve(int fd, uint64_t size) {
    int rc;
    do {
        rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (rc == EINTR);
    return rc == 0;
}

// Lays out a fresh ring in the mapping. Readers may be attached and asleep: their
// waiter count is kept when the old header was a valid ring (zeroing it would make
// every later publish skip the wake they need), the magic is cleared before and
// stored after everything else, so nobody attaches to a half-written header, and
// sleepers are woken once the ring is consistent again. That wake does not go by the
// count: a header left without its magic (a writer that died while laying it out)
// gets a fresh count, yet its readers may be asleep on it all the same.
void initialise(Header& h, unsigned char* slot0, const Geometry& g, const char* channel, uint64_t oldFileSize) {
    const bool oldValid = hasMagic(h) && liveGeometry(h).fitsIn(oldFileSize);

    atomic(h.magicVersion).store(0, std::memory_order_relaxed);
    releaseFence();
    atomic(h.slotCount).store(g.slotCount, std::memory_order_relaxed);
    atomic(h.slotStride).store(g.stride, std::memory_order_relaxed);
    atomic(h.maxPayload).store(g.maxPayload, std::memory_order_relaxed);
    atomic(h.writeSeq).store(0, std::memory_order_release);
    atomic(h.notify).store(0, std::memory_order_release);
    if (!oldValid) {
        atomic(h.waiters).store(0, std::memory_order_release);
    }
    const std::size_t nameLength = strnlen(channel, kChannelNameField - 1);
    std::memcpy(h.channelName, channel, nameLength);
    std::memset(h.channelName + nameLength, 0, kChannelNameField - nameLength);

    for (uint32_t i = 0; i < g.slotCount; ++i) {
        SlotHeader& slot = slotAt(slot0, g.stride, i);
        atomic(slot.seq).store(0, std::memory_order_release);
        atomic(slot.len).store(0, std::memory_order_relaxed);
    }
    atomic(h.magicVersion).store(kMagicVersion, std::memory_order_seq_cst);
    futex::wakeAll(&h.notify);
}

void release(vxl_writer* w) {
    if (w->map != nullptr) {
        munmap(w->map, w->mapLength);
    }
    if (w->fd >= 0) {
        close(w->fd);
    }
    std::free(w);
}

}  // namespace
}  // namespace nimbat::ring

using namespace nimbat::ring;

extern "C" vxl_writer_t* vxl_writer_create(const char* channel, uint32_t slot_count, uint32_t max_payload) {
    if (channel == nullptr || slot_count == 0 || max_payload == 0 || max_payload > kLargestMaxPayload) {
        return nullptr;
    }
    const Geometry geometry{slot_count, strideFor(max_payload), max_payload};
    const uint64_t size = geometry.fileSize();
    if (size > static_cast<uint64_t>(INT64_MAX) || size > SIZE_MAX) {
        return nullptr;
    }
    auto* w = static_cast<vxl_writer*>(std::calloc(1, sizeof(vxl_writer)));
    if (w == nullptr) {
        return nullptr;
    }
    w->fd = -1;
    if (vxl_channel_to_path(channel, w->path, kPathField) != 0) {
        release(w);
        return nullptr;
    }
    w->fd = open(w->path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    struct stat st {};
    if (w->fd < 0 || fstat(w->fd, &st) != 0 || !S_ISREG(st.st_mode) || !reserve(w->fd, size)) {
        release(w);
        return nullptr;
    }
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, w->fd, 0);
    if (map == MAP_FAILED) {
        release(w);
        return nullptr;
    }
    w->map = map;
    w->mapLength = size;
    w->header = static_cast<Header*>(map);
    w->slot0 = static_cast<unsigned char*>(map) + kHeaderSize;
    w->geometry = geometry;
    initialise(*w->header, w->slot0, geometry, channel, static_cast<uint64_t>(st.st_size));
    return w;
}

extern "C" int vxl_writer_publish(vxl_writer_t* writer, const void* data, size_t len) {
    if (writer == nullptr || data == nullptr) {
        return -1;
    }
    Header& h = *writer->header;
    const Geometry& own = writer->geometry;
    // Another process may have re-created the ring under us; we only ever address
    // the geometry we mapped, and refuse when the ring is no longer laid out that way.
    const Geometry live = liveGeometry(h);
    if (live.slotCount != own.slotCount || live.stride != own.stride || live.maxPayload != own.maxPayload ||
        len > own.maxPayload) {
        return -1;
    }
    const uint64_t s = atomic(h.writeSeq).load(std::memory_order_relaxed);
    SlotHeader& slot = slotAt(writer->slot0, own.stride, s % own.slotCount);
    atomic(slot.seq).store(0, std::memory_order_relaxed);
    releaseFence();
    atomic(slot.len).store(static_cast<uint32_t>(len), std::memory_order_relaxed);
    copyIntoSlot(payloadOf(slot), data, len);
    atomic(slot.seq).store(s + 1, std::memory_order_release);
    atomic(h.writeSeq).store(s + 1, std::memory_order_release);
    // Pairs with the reader's waiter increment before it loads notify: one of the two
    // sides sees the other, so a sleeping reader is never missed.
    atomic(h.notify).fetch_add(1, std::memory_order_seq_cst);
    if (atomic(h.waiters).load(std::memory_order_seq_cst) != 0) {
        nimbat::futex::wakeAll(&h.notify);
    }
    return 0;
}

extern "C" void vxl_writer_destroy(vxl_writer_t* writer) {
    if (writer != nullptr) {
        release(writer);
    }
}
