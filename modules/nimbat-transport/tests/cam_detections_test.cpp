/*
 * Pins down the byte layout and the refusal rules of the detections codec, for a whole message and
 * for a single blob. Messages are built with blob, turned into bytes by encoded and read back
 * through decodeAll, while expected or malformed bytes are written as hex and converted by
 * fromHex. A header takes 20 bytes and a blob takes 36 plus its label; the expected sizes and the
 * bad-input rows are worked out from those two numbers. Encode and decode return the number of
 * bytes used, or -1 when they refuse.
 */
#include "nimbat/cam_detections.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using nimbat::cam_blob_t;
using nimbat::cam_detections_t;
using Bytes = std::vector<unsigned char>;

Bytes fromHex(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ') {
            digits += c;
        }
    }
    // Only whole pairs are taken, so an odd last digit would be dropped silently: "ABC" gives the
    // single byte AB.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The buffer is exactly encoded_size long, so this also checks that encode fills the size it
// announced. Use it only with messages that can be encoded: a size of -1 would become a huge
// vector length and throw.
Bytes encoded(const cam_detections_t& message) {
    Bytes out(static_cast<std::size_t>(message.encoded_size()));
    EXPECT_EQ(message.encode(out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
    return out;
}

int decodeAll(cam_detections_t& message, const Bytes& bytes) {
    return message.decode(bytes.data(), static_cast<int>(bytes.size()));
}

// The values are x, y, width, height, area and confidence in that order. at() throws if fewer than
// six are given, and extra ones are ignored.
cam_blob_t blob(std::string label, int64_t opaque, std::vector<float> values) {
    cam_blob_t b;
    b.label = std::move(label);
    b.opaque = opaque;
    b.x = values.at(0);
    b.y = values.at(1);
    b.width = values.at(2);
    b.height = values.at(3);
    b.area = values.at(4);
    b.confidence = values.at(5);
    return b;
}

// Floats compared by bit pattern: the codec carries NaN payloads and signed zeros too.
void expectSameBlob(const cam_blob_t& a, const cam_blob_t& b) {
    EXPECT_EQ(a.opaque, b.opaque);
    EXPECT_EQ(a.label, b.label);
    // A plain float comparison would fail for NaN against itself and would accept 0.0 for -0.0.
    for (float cam_blob_t::*field : {&cam_blob_t::x, &cam_blob_t::y, &cam_blob_t::width, &cam_blob_t::height,
                                     &cam_blob_t::area, &cam_blob_t::confidence}) {
        EXPECT_EQ(std::bit_cast<uint32_t>(a.*field), std::bit_cast<uint32_t>(b.*field));
    }
}

// Three blobs with awkward content: an empty label, bytes that are not text, and
// values that are not ordinary numbers.
cam_detections_t awkwardMessage() {
    cam_detections_t m;
    m.timestamp_us = -1234567890123LL;
    m.frame_width = INT32_MIN;
    m.frame_height = INT32_MAX;
    m.num_blobs = 99;  // not what encode writes
    m.blobs.push_back(blob("", INT64_MIN, {0.0F, -0.0F, 1e-45F, 3.4e38F, 12.5F, 0.75F}));
    // The explicit length 6 keeps the zero byte inside the label; without it the string would end
    // after the r. The labels of 0, 6 and 4 bytes give blobs of 36, 42 and 40 bytes.
    m.blobs.push_back(blob(std::string("r\0\xff\x80 d", 6), -1,
                           {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -3.9F, 1.0F, 2.0F}));
    m.blobs.push_back(blob("blue", INT64_MAX, {1.0F, 2.0F, 3.0F, 4.0F, 5.0F, 6.0F}));
    return m;
}

TEST(DetectionsCodec, EmptyMessageHasTheDocumentedBytes) {
    cam_detections_t m;
    m.timestamp_us = 1;
    m.frame_width = 640;
    m.frame_height = 480;
    const Bytes bytes = encoded(m);
    // Integers are big-endian: 640 is 0x280 and 480 is 0x1E0. The last four bytes are the blob
    // count.
    EXPECT_EQ(bytes, fromHex("00 00 00 00 00 00 00 01  00 00 02 80  00 00 01 E0  00 00 00 00"));

    cam_detections_t back;
    // Decode must replace what the target already holds, not append to it, so this blob has to be
    // gone afterwards.
    back.blobs.push_back(blob("stale", 1, {1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(decodeAll(back, bytes), 20);
    EXPECT_EQ(back.timestamp_us, 1);
    EXPECT_EQ(back.frame_width, 640);
    EXPECT_EQ(back.frame_height, 480);
    EXPECT_EQ(back.num_blobs, 0);
    EXPECT_TRUE(back.blobs.empty());
}

TEST(DetectionsCodec, BlobHasTheDocumentedBytes) {
    const cam_blob_t b = blob("ball", 0, {1, 1, 1, 1, 1, 1});
    ASSERT_EQ(b.encoded_size(), 40);
    Bytes out(40);
    ASSERT_EQ(b.encode(out.data(), 40), 40);
    // The label bytes follow their length without a terminator, and 3F800000 is 1.0F, so 8 + 4 + 4
    // + 6 * 4 gives the 40 bytes.
    EXPECT_EQ(out, fromHex("00 00 00 00 00 00 00 00  00 00 00 04  62 61 6C 6C"
                           "3F800000 3F800000 3F800000 3F800000 3F800000 3F800000"));

    cam_blob_t back;
    ASSERT_EQ(back.decode(out.data(), 40), 40);
    expectSameBlob(back, b);
}

TEST(DetectionsCodec, RoundTripKeepsEveryBitAndIgnoresTrailingBytes) {
    const cam_detections_t m = awkwardMessage();
    EXPECT_EQ(m.encoded_size(), 20 + 36 + 42 + 40);
    Bytes bytes = encoded(m);
    // The count sits in bytes 16 to 19, high byte first, so the last of them holds 3 although
    // num_blobs is 99.
    EXPECT_EQ(bytes[19], 3) << "the count comes from blobs, not num_blobs";
    bytes.insert(bytes.end(), {0xDE, 0xAD, 0xBE, 0xEF});

    cam_detections_t back;
    // The result is the 138 bytes consumed, not the 142 given, which lets a caller find where the
    // message ended.
    ASSERT_EQ(decodeAll(back, bytes), m.encoded_size());
    EXPECT_EQ(back.timestamp_us, m.timestamp_us);
    EXPECT_EQ(back.frame_width, m.frame_width);
    EXPECT_EQ(back.frame_height, m.frame_height);
    EXPECT_EQ(back.num_blobs, 3);
    ASSERT_EQ(back.blobs.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        expectSameBlob(back.blobs[i], m.blobs[i]);
    }
    EXPECT_EQ(back.blobs[0].area, 12.5F);
}

TEST(DetectionsCodec, EncodeRefusesEveryCapacityBelowTheSize) {
    const cam_detections_t m = awkwardMessage();
    const int size = m.encoded_size();
    Bytes out(static_cast<std::size_t>(size));
    for (int capacity = -1; capacity < size; ++capacity) {
        EXPECT_EQ(m.encode(out.data(), capacity), -1) << "capacity " << capacity;
    }
    EXPECT_EQ(m.encode(out.data(), size), size);
    EXPECT_EQ(m.encode(nullptr, size), -1);

    const cam_blob_t& b = m.blobs[1];
    for (int capacity = 0; capacity < b.encoded_size(); ++capacity) {
        EXPECT_EQ(b.encode(out.data(), capacity), -1) << "capacity " << capacity;
    }
}

TEST(DetectionsCodec, DecodeRefusesEveryTruncation) {
    const Bytes bytes = encoded(awkwardMessage());
    // Some of these lengths end exactly between blobs, such as 20, 56 and 98. They must fail too,
    // because the header still promises three blobs.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        cam_detections_t m;
        EXPECT_EQ(m.decode(bytes.data(), static_cast<int>(length)), -1) << "length " << length;
    }
}

struct BadInput {
    // Becomes part of the gtest test name, so it may hold only letters, digits and underscores and
    // must be unique in the table.
    const char* name;
    std::string hex;
};

class DetectionsDecodeBadInput : public testing::TestWithParam<BadInput> {};

TEST_P(DetectionsDecodeBadInput, ReturnsMinusOne) {
    const Bytes bytes = fromHex(GetParam().hex);
    cam_detections_t m;
    EXPECT_EQ(decodeAll(m, bytes), -1);
    // No row carries more than one complete blob, so a larger list would mean that decode had
    // trusted the announced count.
    EXPECT_LE(m.blobs.size(), 1U);
}

constexpr const char* kHeaderCount2 = "0000000000000001 00000280 000001E0 00000002";
constexpr const char* kBlobBall =
    "0000000000000000 00000004 62616C6C 3F800000 3F800000 3F800000 3F800000 3F800000 3F800000";

// Each row breaks one length rule. In the 36-byte row, 74 digits make 37 bytes where two blobs
// need at least 72. In the last row, 28 bytes remain after the label length, one short of the 5
// label bytes plus 24 bytes of floats.
INSTANTIATE_TEST_SUITE_P(
    Table, DetectionsDecodeBadInput,
    testing::Values(BadInput{"Nineteen_bytes", "0000000000000001 00000280 000001E0 000000"},
                    BadInput{"Negative_count", "0000000000000001 00000280 000001E0 FFFFFFFF"},
                    BadInput{"Count_2_with_one_blob", std::string(kHeaderCount2) + kBlobBall},
                    BadInput{"Huge_count_short_payload", "0000000000000001 00000280 000001E0 7FFFFFFF 00000000"},
                    BadInput{"Count_above_what_36_byte_blobs_fit", std::string(kHeaderCount2) + std::string(74, '0')},
                    BadInput{"Huge_label_length",
                             "0000000000000001 00000280 000001E0 00000001"
                             "0000000000000000 7FFFFFFF" +
                                 std::string(64, '0')},
                    BadInput{"Negative_label_length",
                             "0000000000000001 00000280 000001E0 00000001"
                             "0000000000000000 FFFFFFFF" +
                                 std::string(64, '0')},
                    BadInput{"Label_longer_than_the_rest",
                             "0000000000000001 00000280 000001E0 00000001"
                             "0000000000000000 00000005" +
                                 std::string(56, '0')}),
    [](const testing::TestParamInfo<BadInput>& param) { return std::string(param.param.name); });

TEST(DetectionsCodec, DecodeRefusesNullAndNegativeLengths) {
    const Bytes bytes = encoded(awkwardMessage());
    cam_detections_t m;
    EXPECT_EQ(m.decode(nullptr, 100), -1);
    EXPECT_EQ(m.decode(bytes.data(), -5), -1);
    cam_blob_t b;
    EXPECT_EQ(b.decode(nullptr, 100), -1);
    // Offset 20 is where the first blob starts, so only the length is bad here. INT_MIN is the
    // extreme case, since subtracting anything from it would overflow.
    EXPECT_EQ(b.decode(bytes.data() + 20, INT_MIN), -1);
}

TEST(DetectionsCodec, FailedDecodeKeepsTheBlobsReadBeforeTheFailure) {
    // The second blob announces a 4-byte label but ends 4 bytes early.
    const std::string secondBlobShort = std::string(kBlobBall).substr(0, std::string(kBlobBall).size() - 9);
    // The 76 bytes after the header exceed the 72 that two empty-label blobs need, so the count
    // alone looks plausible and the failure comes inside the second blob.
    const Bytes bytes = fromHex(std::string(kHeaderCount2) + kBlobBall + secondBlobShort);
    ASSERT_EQ(bytes.size(), 20U + 40 + 36);
    cam_detections_t m;
    ASSERT_EQ(decodeAll(m, bytes), -1);
    EXPECT_EQ(m.num_blobs, 2);
    ASSERT_EQ(m.blobs.size(), 1U);
    EXPECT_EQ(m.blobs[0].label, "ball");
}

// Sizes and offsets are ints at the interface; a label near 2 GiB must give -1, not
// a wrapped size that would let encode run past the buffer. Building the 2 GiB label
// takes over 10 s of page faults on a virtual machine, too long for every run: run it
// with --gtest_also_run_disabled_tests after touching the size arithmetic.
TEST(DetectionsCodec, DISABLED_SizesBeyondIntAreRefused) {
    cam_detections_t m;
    // The 36 fixed bytes plus INT_MAX - 35 label bytes make INT_MAX + 1, the smallest blob size
    // that an int cannot hold.
    m.blobs.push_back(blob(std::string(static_cast<std::size_t>(INT_MAX) - 35, 'x'), 0, {0, 0, 0, 0, 0, 0}));
    cam_blob_t& big = m.blobs[0];
    // Encode is told the capacity is INT_MAX although only 64 bytes exist, so it has to refuse
    // before its first write.
    unsigned char small[64] = {};
    EXPECT_EQ(big.encoded_size(), -1);
    EXPECT_EQ(big.encode(small, INT_MAX), -1);

    big.label.pop_back();  // exactly INT_MAX bytes encoded: still a valid blob size
    EXPECT_EQ(big.encoded_size(), INT_MAX);
    // The blob now fits an int by itself, but the 20 header bytes push the message past INT_MAX.
    EXPECT_EQ(m.encoded_size(), -1);
    EXPECT_EQ(m.encode(small, INT_MAX), -1);
    for (unsigned char byte : small) {
        ASSERT_EQ(byte, 0) << "nothing is written for a message that cannot be encoded";
    }
}

}  // namespace
