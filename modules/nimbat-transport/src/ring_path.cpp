/*
 * Writes a fixed prefix, then the channel name byte by byte with slashes escaped. The NUL is added
 * only on success, so out is usable only after a result of 0.
 */
#include <cstring>

#include "nimbat/vxl_ring.h"

namespace {

constexpr char kPrefix[] = "/dev/shm/nimbat_ring_";
constexpr std::size_t kPrefixLength = sizeof(kPrefix) - 1;
constexpr std::size_t kSmallestCapacity = 32;

bool allowed(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

extern "C" int vxl_channel_to_path(const char* channel, char* out, size_t capacity) {
    if (out == nullptr || capacity < kSmallestCapacity || channel == nullptr) {
        return -1;
    }
    // Needs no room check: the prefix is 21 bytes and capacities below 32 were refused.
    std::memcpy(out, kPrefix, kPrefixLength);
    std::size_t pos = kPrefixLength;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(channel); *p != 0; ++p) {
        if (*p == '/') {
            // Leaves a byte for the NUL: at capacity 32, pos 28 still fits and pos 29 does not.
            if (pos + 3 >= capacity) {
                return -1;
            }
            std::memcpy(out + pos, "_2F", 3);
            pos += 3;
        } else if (allowed(*p)) {
            if (pos + 1 >= capacity) {
                return -1;
            }
            out[pos++] = static_cast<char>(*p);
        } else {
            return -1;
        }
    }
    out[pos] = '\0';
    return 0;
}
