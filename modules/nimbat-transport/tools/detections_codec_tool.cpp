// Detection messages as text, one per line, for checking other codecs against this one.
//
//   detections_codec_tool encode   each input line is a message record; prints its bytes in hex
//   detections_codec_tool decode   each input line is a payload in hex; prints "<result> <record>"
//
// A record is whitespace-separated: timestamp_us frame_width frame_height count, then per
// blob: opaque label x y width height area confidence, with the label in hex ("-" when
// empty) and each float as the 8 hex digits of its bit pattern. A failed encode prints
// "-1"; a failed decode prints "-1" alone. For encode, count must match the blobs given.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "nimbat/cam_detections.hpp"

namespace {

using nimbat::cam_blob_t;
using nimbat::cam_detections_t;

constexpr float cam_blob_t::*kFloats[] = {&cam_blob_t::x,      &cam_blob_t::y,    &cam_blob_t::width,
                                          &cam_blob_t::height, &cam_blob_t::area, &cam_blob_t::confidence};

std::string toHex(const unsigned char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
    }
    return out;
}

bool fromHex(const std::string& hex, std::string& out) {
    out.clear();
    if (hex == "-") {
        return true;
    }
    if (hex.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) {
            return false;
        }
        out += static_cast<char>(value);
    }
    return true;
}

bool readRecord(std::istringstream& in, cam_detections_t& m) {
    int64_t count = 0;
    if (!(in >> m.timestamp_us >> m.frame_width >> m.frame_height >> count) || count < 0) {
        return false;
    }
    for (int64_t i = 0; i < count; ++i) {
        cam_blob_t b;
        std::string label;
        if (!(in >> b.opaque >> label) || !fromHex(label, b.label)) {
            return false;
        }
        for (float cam_blob_t::*field : kFloats) {
            uint32_t bits = 0;
            if (!(in >> std::hex >> bits >> std::dec)) {
                return false;
            }
            b.*field = std::bit_cast<float>(bits);
        }
        m.blobs.push_back(std::move(b));
    }
    return true;
}

void writeRecord(std::ostream& out, const cam_detections_t& m) {
    out << m.timestamp_us << ' ' << m.frame_width << ' ' << m.frame_height << ' ' << m.num_blobs;
    for (const cam_blob_t& b : m.blobs) {
        const auto* label = reinterpret_cast<const unsigned char*>(b.label.data());
        out << ' ' << b.opaque << ' ' << (b.label.empty() ? "-" : toHex(label, b.label.size()));
        for (float cam_blob_t::*field : kFloats) {
            char bits[9];
            std::snprintf(bits, sizeof bits, "%08x", std::bit_cast<uint32_t>(b.*field));
            out << ' ' << bits;
        }
    }
}

int encodeLines() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        cam_detections_t m;
        if (!readRecord(in, m)) {
            std::cerr << "detections_codec_tool: unreadable record: " << line << '\n';
            return 2;
        }
        const int size = m.encoded_size();
        std::vector<unsigned char> bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
        const int written = size < 0 ? -1 : m.encode(bytes.data(), size);
        if (written < 0) {
            std::cout << "-1\n";
        } else {
            std::cout << toHex(bytes.data(), static_cast<std::size_t>(written)) << '\n';
        }
    }
    return 0;
}

int decodeLines() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string payload;
        if (!fromHex(line.empty() ? "-" : line, payload)) {
            std::cerr << "detections_codec_tool: not hex: " << line << '\n';
            return 2;
        }
        cam_detections_t m;
        const int result =
            m.decode(reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size()));
        std::cout << result;
        if (result >= 0) {
            std::cout << ' ';
            writeRecord(std::cout, m);
        }
        std::cout << '\n';
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode == "encode") {
        return encodeLines();
    }
    if (mode == "decode") {
        return decodeLines();
    }
    std::cerr << "usage: detections_codec_tool encode|decode  (records or hex payloads on standard input)\n";
    return 2;
}
