// Detection messages as text, one per line, for checking other codecs against this one.
//
//   detections_codec_tool encode   each input line is a message record; prints its bytes in hex
//   detections_codec_tool decode   each input line is a payload in hex; prints "<result> <record>"
//
// Records as in detections_text.hpp. A failed encode prints "-1"; a failed decode
// prints "-1" alone.

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "detections_text.hpp"
#include "nimbat/cam_detections.hpp"

namespace {

using nimbat::cam_detections_t;

int encodeLines() {
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::optional<cam_detections_t> m = nimbat::text::parseRecord(line);
        if (!m) {
            std::cerr << "detections_codec_tool: unreadable record: " << line << '\n';
            return 2;
        }
        const int size = m->encoded_size();
        std::vector<unsigned char> bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
        const int written = size < 0 ? -1 : m->encode(bytes.data(), size);
        if (written < 0) {
            std::cout << "-1\n";
        } else {
            std::cout << nimbat::text::toHex(
                             {reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(written)})
                      << '\n';
        }
    }
    return 0;
}

int decodeLines() {
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::optional<std::string> payload = nimbat::text::fromHex(line.empty() ? "-" : line);
        if (!payload) {
            std::cerr << "detections_codec_tool: not hex: " << line << '\n';
            return 2;
        }
        cam_detections_t m;
        const int result =
            m.decode(reinterpret_cast<const unsigned char*>(payload->data()), static_cast<int>(payload->size()));
        std::cout << result;
        if (result >= 0) {
            std::cout << ' ' << nimbat::text::formatRecord(m);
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
