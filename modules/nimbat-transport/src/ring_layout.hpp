#pragma once
// The ring file as laid out in /dev/shm, and the checks every process applies to it.
//
// All words are native-endian. Fields that other processes change concurrently are
// only ever touched through std::atomic_ref; the payload bytes are the one plain
// copy, guarded by the slot's sequence number (see copyIntoSlot/copyOutOfSlot).
// The mapping is shared with processes we do not trust: nothing read from it is used
// to address memory before it has been checked against our own mapping's length.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace nimbat::ring {

struct Header {
    uint64_t magicVersion;  // "QDWV" then version 3, compared as one value
    uint32_t slotCount;
    uint32_t slotStride;
    uint32_t maxPayload;
    uint32_t notify;   // +1 per publish; blocked readers sleep on it
    uint32_t waiters;  // readers sleeping on notify
    uint32_t reserved0;
    uint64_t writeSeq;  // sequence of the newest message, 0 when none
    char channelName[128];
    unsigned char reserved1[88];
};

struct SlotHeader {
    uint64_t seq;  // 0 while empty or being written
    uint32_t len;
    uint32_t reserved;
};

inline constexpr std::size_t kHeaderSize = 256;
inline constexpr std::size_t kSlotHeaderSize = 16;
inline constexpr std::size_t kChannelNameField = 128;
inline constexpr uint32_t kVersion = 3;
// Above this a slot's stride no longer fits its 32-bit field.
inline constexpr uint32_t kLargestMaxPayload = 0xFFFFFFE8u;

static_assert(sizeof(Header) == kHeaderSize);
static_assert(offsetof(Header, notify) == 20 && offsetof(Header, writeSeq) == 32);
static_assert(offsetof(Header, channelName) == 40 && offsetof(Header, reserved1) == 168);
static_assert(sizeof(SlotHeader) == kSlotHeaderSize);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free && std::atomic_ref<uint32_t>::is_always_lock_free);

struct MagicBytes {
    char letters[4];
    uint32_t version;
};
inline constexpr uint64_t kMagicVersion = std::bit_cast<uint64_t>(MagicBytes{{'Q', 'D', 'W', 'V'}, kVersion});

template <class T>
std::atomic_ref<T> atomic(T& field) {
    return std::atomic_ref<T>(field);
}

// (max_payload + 16) rounded up to a multiple of 8; callers keep max_payload at or
// below kLargestMaxPayload.
inline uint32_t strideFor(uint32_t maxPayload) {
    return (maxPayload + 23u) & ~7u;
}

struct Geometry {
    uint32_t slotCount = 0;
    uint32_t stride = 0;
    uint32_t maxPayload = 0;

    // 256 + slots x stride, exact in 64 bits for any 32-bit inputs.
    uint64_t fileSize() const { return kHeaderSize + uint64_t{slotCount} * stride; }

    // Whether slots can be addressed within a mapping of `mapped` bytes.
    bool fitsIn(uint64_t mapped) const {
        return slotCount >= 1 && stride % 8 == 0 && stride >= 24 && uint64_t{maxPayload} + kSlotHeaderSize <= stride &&
               fileSize() <= mapped;
    }
};

inline Geometry liveGeometry(Header& h) {
    return {atomic(h.slotCount).load(std::memory_order_acquire), atomic(h.slotStride).load(std::memory_order_acquire),
            atomic(h.maxPayload).load(std::memory_order_acquire)};
}

inline bool hasMagic(Header& h) {
    return atomic(h.magicVersion).load(std::memory_order_acquire) == kMagicVersion;
}

inline SlotHeader& slotAt(unsigned char* slot0, uint32_t stride, uint64_t index) {
    return *reinterpret_cast<SlotHeader*>(slot0 + index * stride);
}

inline unsigned char* payloadOf(SlotHeader& slot) {
    return reinterpret_cast<unsigned char*>(&slot) + kSlotHeaderSize;
}

// The payload copies race with the other side by design: the sequence number around
// them tells the reader whether its copy is whole. Kept out of line under these two
// names so that ThreadSanitizer can be told about exactly these two copies.
void copyIntoSlot(unsigned char* payload, const void* data, std::size_t len);
void copyOutOfSlot(void* dst, const unsigned char* payload, std::size_t len);

}  // namespace nimbat::ring

namespace nimbat::ring {

// Orders the payload copy against the slot's sequence number (writer: after storing
// 0; reader: before loading it again). ThreadSanitizer does not model fences; under
// it the copies they order are exempted from race reports anyway, so a compiler
// barrier stands in (which is all these fences are on x86-64).
inline void releaseFence() {
#if defined(__SANITIZE_THREAD__)
    std::atomic_signal_fence(std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_release);
#endif
}

inline void acquireFence() {
#if defined(__SANITIZE_THREAD__)
    std::atomic_signal_fence(std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

}  // namespace nimbat::ring
