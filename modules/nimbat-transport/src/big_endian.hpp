/*
 * Values pass through their unsigned type one byte at a time, so the bytes come out the same
 * whatever the host's byte order; floats travel as their 32-bit pattern.
 */
#pragma once
// Big-endian loads and stores of the detection format and the latency timestamp.
// The pointers need no alignment.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace nimbat::detail {

template <typename T>
T loadBigEndian(const unsigned char* in) {
    using U = std::make_unsigned_t<T>;
    U value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<U>((value << 8) | in[i]);
    }
    return static_cast<T>(value);
}

template <typename T>
void storeBigEndian(unsigned char* out, T value) {
    using U = std::make_unsigned_t<T>;
    auto bits = static_cast<U>(value);
    // Fills from the last byte backwards, lowest bits first: the int32_t 258 is stored as 00 00 01
    // 02.
    for (std::size_t i = sizeof(T); i-- > 0;) {
        out[i] = static_cast<unsigned char>(bits & 0xFFU);
        bits = static_cast<U>(bits >> 8);
    }
}

inline float loadBigEndianFloat(const unsigned char* in) {
    return std::bit_cast<float>(loadBigEndian<uint32_t>(in));
}
inline void storeBigEndianFloat(unsigned char* out, float value) {
    storeBigEndian(out, std::bit_cast<uint32_t>(value));
}

}  // namespace nimbat::detail
