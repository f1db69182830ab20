#pragma once
// The messages the ring tests and their publisher program exchange: each one names
// its index and carries a checksum, so a reader can tell order, loss and tearing.
//
// Layout (at least 16 bytes): index (u64, little-endian), FNV-1a 64 of every other
// byte (u64, little-endian), then filler that depends on index and position.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nimbat::test {

inline constexpr std::size_t kSmallestPayload = 16;

inline unsigned char fillerByte(uint64_t index, std::size_t pos) {
    return static_cast<unsigned char>((index * 131u + pos * 7u) & 0xFFu);
}

inline uint64_t payloadChecksum(const unsigned char* data, std::size_t size) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        if (i >= 8 && i < 16) {
            continue;
        }
        h = (h ^ data[i]) * 0x100000001b3ull;
    }
    return h;
}

inline void fillPayload(unsigned char* out, std::size_t size, uint64_t index) {
    for (std::size_t i = kSmallestPayload; i < size; ++i) {
        out[i] = fillerByte(index, i);
    }
    std::memcpy(out, &index, 8);
    const uint64_t sum = payloadChecksum(out, size);
    std::memcpy(out + 8, &sum, 8);
}

inline std::vector<unsigned char> makePayload(uint64_t index, std::size_t size) {
    std::vector<unsigned char> p(size < kSmallestPayload ? kSmallestPayload : size);
    fillPayload(p.data(), p.size(), index);
    return p;
}

// Whether the bytes are one whole test message; its index goes to *index.
inline bool payloadIntact(const unsigned char* data, std::size_t size, uint64_t* index) {
    if (size < kSmallestPayload) {
        return false;
    }
    uint64_t sum = 0;
    std::memcpy(index, data, 8);
    std::memcpy(&sum, data + 8, 8);
    return sum == payloadChecksum(data, size);
}

}  // namespace nimbat::test
