#pragma once
// The detection message of the camera service ("nimbat/cam/detections") and its
// byte codec.
//
// Wire format, big-endian throughout, floats as IEEE 754 single-precision bit
// patterns, no header or checksum:
//   message: timestamp_us i64 | frame_width i32 | frame_height i32 | blob count i32 | blobs
//   blob:    opaque i64 | label length L i32 | L label bytes | x y width height area confidence (f32 each)
// A blob takes 36 + L bytes, a message 20 plus its blobs.
//
// Every codec function reports failure with -1 and never throws on bad input.
// Sizes are worked out in 64 bits: a record whose encoding would not fit an int
// (or a label longer than INT32_MAX bytes) reports -1 rather than a wrapped size.
// On failure the record keeps whatever fields were stored before the failure;
// treat it as invalid.

#include <cstdint>
#include <string>
#include <vector>

namespace nimbat {

struct cam_blob_t {
    int64_t opaque = 0;  // carried unchanged; the service's own value
    std::string label;   // any bytes; the key the camera files the blob under
    float x = 0.0F;
    float y = 0.0F;
    float width = 0.0F;
    float height = 0.0F;
    float area = 0.0F;
    float confidence = 0.0F;

    // 36 + the label's length; -1 when that does not fit an int.
    int encoded_size() const;
    // Writes the blob field by field while each fits in capacity; returns the bytes
    // written (36 + L), or -1 at the first field that does not fit.
    int encode(unsigned char* out, int capacity) const;
    // Reads a blob from the first length bytes of in; returns the bytes consumed
    // (36 + L), or -1 when the bytes end early or L is negative.
    int decode(const unsigned char* in, int length);
};

struct cam_detections_t {
    int64_t timestamp_us = 0;  // publisher's clock, microseconds since the Unix epoch
    int32_t frame_width = 0;
    int32_t frame_height = 0;
    int32_t num_blobs = 0;  // the count decode read; encode writes blobs.size() instead
    std::vector<cam_blob_t> blobs;

    // 20 + the blobs' sizes; -1 when that does not fit an int.
    int encoded_size() const;
    // Writes the message; returns the bytes written, or -1 when they do not fit
    // (the fields that fitted are written).
    int encode(unsigned char* out, int capacity) const;
    // Reads a message; returns the bytes consumed (trailing bytes are ignored), or -1
    // for a short payload, a negative count, or a count the payload cannot hold.
    int decode(const unsigned char* in, int length);
};

}  // namespace nimbat
