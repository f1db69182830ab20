/*
 * Converts detection messages to and from packed big-endian bytes: a 20-byte header with
 * timestamp, frame size and blob count, then the blobs back to back. The message methods walk the
 * buffer with a running offset and hand what is left of it to the blob methods, which return the
 * bytes they used or -1. Fields are handled in wire order with a length check before each, so a
 * call that fails midway can leave the buffer or the object partly filled.
 */
#include "nimbat/cam_detections.hpp"

#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "big_endian.hpp"

namespace nimbat {
namespace {

using detail::loadBigEndian;
using detail::loadBigEndianFloat;
using detail::storeBigEndian;
using detail::storeBigEndianFloat;

constexpr int64_t kMessageHeaderBytes = 20;
// 8 bytes of opaque, 4 of label length and six 4-byte floats; a blob labelled "car" therefore
// takes 39 bytes.
constexpr int64_t kBlobFixedBytes = 36;

// The six floats of a blob, in wire order.
constexpr float cam_blob_t::*kBlobFloats[] = {&cam_blob_t::x,      &cam_blob_t::y,    &cam_blob_t::width,
                                              &cam_blob_t::height, &cam_blob_t::area, &cam_blob_t::confidence};

int64_t blobSize64(const cam_blob_t& blob) {
    return kBlobFixedBytes + static_cast<int64_t>(blob.label.size());
}

// The size of a whole message, or -1 once it passes INT_MAX (the codec's sizes are ints).
int64_t messageSize64(const cam_detections_t& message) {
    int64_t total = kMessageHeaderBytes;
    for (const cam_blob_t& blob : message.blobs) {
        total += blobSize64(blob);
        // Checked after each blob, so the 64-bit sum stops as soon as it passes the limit.
        if (total > INT_MAX) {
            return -1;
        }
    }
    return total;
}

}  // namespace

int cam_blob_t::encoded_size() const {
    const int64_t size = blobSize64(*this);
    return size > INT_MAX ? -1 : static_cast<int>(size);
}

int cam_blob_t::encode(unsigned char* out, int capacity) const {
    const int64_t size = blobSize64(*this);
    // Bounding the whole size by INT_MAX first means the label length and the returned offset
    // below fit their 32-bit types.
    if (out == nullptr || size > INT_MAX) {
        return -1;
    }
    const auto labelLength = static_cast<int64_t>(label.size());
    if (capacity < 8) {
        return -1;
    }
    storeBigEndian(out, opaque);
    if (capacity < 12) {
        return -1;
    }
    storeBigEndian(out + 8, static_cast<int32_t>(labelLength));
    if (capacity < 12 + labelLength) {
        return -1;
    }
    // No terminating NUL is written; the length stored before the label marks its end.
    label.copy(reinterpret_cast<char*>(out + 12), label.size());
    int64_t offset = 12 + labelLength;
    for (float cam_blob_t::*field : kBlobFloats) {
        if (capacity < offset + 4) {
            return -1;
        }
        storeBigEndianFloat(out + offset, this->*field);
        offset += 4;
    }
    return static_cast<int>(offset);
}

int cam_blob_t::decode(const unsigned char* in, int length) {
    if (in == nullptr || length < 8) {
        return -1;
    }
    opaque = loadBigEndian<int64_t>(in);
    if (length < 12) {
        return -1;
    }
    const int32_t labelLength = loadBigEndian<int32_t>(in + 8);
    // Comparing with length - 12, which cannot be negative here, avoids the int overflow that
    // adding 12 to a huge label length would cause.
    if (labelLength < 0 || labelLength > length - 12) {
        return -1;
    }
    label.assign(reinterpret_cast<const char*>(in + 12), static_cast<std::size_t>(labelLength));
    int64_t offset = 12 + static_cast<int64_t>(labelLength);
    for (float cam_blob_t::*field : kBlobFloats) {
        if (length < offset + 4) {
            return -1;
        }
        this->*field = loadBigEndianFloat(in + offset);
        offset += 4;
    }
    return static_cast<int>(offset);
}

int cam_detections_t::encoded_size() const {
    return static_cast<int>(messageSize64(*this));
}

// The count on the wire is taken from blobs.size(); num_blobs is not read here, only set by
// decode.
int cam_detections_t::encode(unsigned char* out, int capacity) const {
    if (out == nullptr || messageSize64(*this) < 0) {
        return -1;
    }
    if (capacity < 8) {
        return -1;
    }
    storeBigEndian(out, timestamp_us);
    if (capacity < 12) {
        return -1;
    }
    storeBigEndian(out + 8, frame_width);
    if (capacity < 16) {
        return -1;
    }
    storeBigEndian(out + 12, frame_height);
    if (capacity < 20) {
        return -1;
    }
    // The size check above bounds the count: every blob takes at least 36 bytes.
    storeBigEndian(out + 16, static_cast<int32_t>(blobs.size()));
    int64_t offset = kMessageHeaderBytes;
    for (const cam_blob_t& blob : blobs) {
        const int written = blob.encode(out + offset, static_cast<int>(capacity - offset));
        if (written < 0) {
            return -1;
        }
        offset += written;
    }
    return static_cast<int>(offset);
}

int cam_detections_t::decode(const unsigned char* in, int length) {
    if (in == nullptr || length < 8) {
        return -1;
    }
    timestamp_us = loadBigEndian<int64_t>(in);
    if (length < 12) {
        return -1;
    }
    frame_width = loadBigEndian<int32_t>(in + 8);
    if (length < 16) {
        return -1;
    }
    frame_height = loadBigEndian<int32_t>(in + 12);
    if (length < 20) {
        return -1;
    }
    num_blobs = loadBigEndian<int32_t>(in + 16);
    if (num_blobs < 0) {
        return -1;
    }
    // Comes before the return for an empty message, so a reused object does not keep blobs from an
    // earlier decode.
    blobs.clear();
    if (num_blobs == 0) {
        return static_cast<int>(kMessageHeaderBytes);
    }
    // Refuse a count the bytes cannot hold before reserving anything for it.
    if (static_cast<int64_t>(num_blobs) * kBlobFixedBytes > length - kMessageHeaderBytes) {
        return -1;
    }
    // Reserves at most one blob per 36 bytes received: a 128-byte message can claim no more than
    // 3.
    blobs.reserve(static_cast<std::size_t>(num_blobs));
    int64_t offset = kMessageHeaderBytes;
    for (int32_t i = 0; i < num_blobs; ++i) {
        cam_blob_t blob;
        const int consumed = blob.decode(in + offset, static_cast<int>(length - offset));
        if (consumed < 0) {
            return -1;
        }
        offset += consumed;
        blobs.push_back(std::move(blob));
    }
    // Bytes after the last blob are not an error; the result tells the caller how many were used.
    return static_cast<int>(offset);
}

}  // namespace nimbat
