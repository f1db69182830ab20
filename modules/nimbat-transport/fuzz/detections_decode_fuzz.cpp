// Feeds arbitrary bytes to the detection decoders. Whatever they accept must encode
// back to exactly the bytes they consumed; anything else is a decoder fault.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nimbat/cam_detections.hpp"

namespace {

template <typename Record>
void checkRoundTrip(const uint8_t* data, int size) {
    Record record;
    const int consumed = record.decode(data, size);
    if (consumed < 0) {
        return;
    }
    if (consumed > size || record.encoded_size() != consumed) {
        std::abort();
    }
    std::vector<unsigned char> again(static_cast<std::size_t>(consumed) + 1);
    if (record.encode(again.data(), consumed) != consumed || std::memcmp(again.data(), data, again.size() - 1) != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(INT32_MAX)) {
        return 0;
    }
    checkRoundTrip<nimbat::cam_detections_t>(data, static_cast<int>(size));
    checkRoundTrip<nimbat::cam_blob_t>(data, static_cast<int>(size));
    return 0;
}
