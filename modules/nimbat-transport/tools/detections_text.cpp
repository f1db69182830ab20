/*
 * Turns detection messages into one line of text and back. parseRecord reads the fields in the
 * order formatRecord writes them, and both walk kFloats for a blob's floats. Labels pass through
 * toHex and fromHex, so spaces or arbitrary bytes in them cannot upset the splitting at
 * whitespace.
 */
#include "detections_text.hpp"

#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <utility>

namespace nimbat::text {
namespace {

// The order here is the order in the record, so changing it changes the text format in both
// directions.
constexpr float cam_blob_t::*kFloats[] = {&cam_blob_t::x,      &cam_blob_t::y,    &cam_blob_t::width,
                                          &cam_blob_t::height, &cam_blob_t::area, &cam_blob_t::confidence};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // A negative char would shift to a negative index; as unsigned, byte 0xe9 gives digits 14
        // and 9, "e9".
        const auto byte = static_cast<unsigned char>(c);
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
    }
    return out;
}

std::optional<std::string> fromHex(std::string_view hex) {
    std::string out;
    if (hex == "-") {
        return out;
    }
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexDigit(hex[i]);
        const int low = hexDigit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

std::optional<cam_detections_t> parseRecord(std::string_view line) {
    std::istringstream in{std::string(line)};
    cam_detections_t m;
    int64_t count = 0;
    // The range check lets the count fit int32_t below.
    if (!(in >> m.timestamp_us >> m.frame_width >> m.frame_height >> count) || count < 0 || count > INT32_MAX) {
        return std::nullopt;
    }
    m.num_blobs = static_cast<int32_t>(count);
    for (int64_t i = 0; i < count; ++i) {
        cam_blob_t b;
        std::string label;
        if (!(in >> b.opaque >> label)) {
            return std::nullopt;
        }
        std::optional<std::string> bytes = fromHex(label);
        if (!bytes) {
            return std::nullopt;
        }
        b.label = std::move(*bytes);
        for (float cam_blob_t::*field : kFloats) {
            uint32_t bits = 0;
            // The hex setting stays on the stream, so dec is restored before the next blob is
            // read.
            if (!(in >> std::hex >> bits >> std::dec)) {
                return std::nullopt;
            }
            b.*field = std::bit_cast<float>(bits);
        }
        m.blobs.push_back(std::move(b));
    }
    std::string rest;
    // Leftover text means more fields than count announced.
    if (in >> rest) {
        return std::nullopt;
    }
    return m;
}

std::string formatRecord(const cam_detections_t& m) {
    std::ostringstream out;
    out << m.timestamp_us << ' ' << m.frame_width << ' ' << m.frame_height << ' ' << m.num_blobs;
    for (const cam_blob_t& b : m.blobs) {
        // An empty label would vanish between the spaces and shift later fields, hence "-".
        out << ' ' << b.opaque << ' ' << (b.label.empty() ? "-" : toHex(b.label));
        for (float cam_blob_t::*field : kFloats) {
            // Eight digits and the terminator: 1.0f becomes "3f800000".
            char bits[9];
            std::snprintf(bits, sizeof bits, "%08x", std::bit_cast<uint32_t>(b.*field));
            out << ' ' << bits;
        }
    }
    return out.str();
}

}  // namespace nimbat::text
