// Publishes test messages on a ring from a process of its own, for the tests that
// need a second process (and for trying the transport by hand).
//
//   nimbat_publisher raw --channel NAME [--slots N] [--max-payload B] [--count K]
//                        [--size B] [--interval-us U] [--first I] [--hold-ms H]
//
//   nimbat_publisher transport --channel NAME [--count K] [--size B] [--interval-us U]
//                              [--first I] [--hold-ms H]
//   nimbat_publisher detections --channel NAME [--count K] [--interval-us U] [--first I]
//                               [--hold-ms H]
//
// raw: creates the ring with vxl_writer_create and publishes K messages (see
// test_payload.hpp) numbered from I, one every U microseconds (0: unpaced), then
// keeps the writer for H milliseconds. Prints "ready" once the ring exists and
// "published K" at the end, each on its own line. Exit status 2 for bad usage,
// 1 when the ring cannot be created or a publish fails.
//
// transport: the same messages through nimbat::Transport::publishRaw, which sizes
// the ring from the first one; "ready" follows the first publish.
//
// detections: K detection messages through nimbat::Transport (encoded with
// cam_detections_t). Message n (counting from I) carries the current time, a
// 640 x 480 frame and n % 4 blobs: blob j is labelled "blob<j>", has opaque n and
// x = n, y = j, width 10, height 20, area 12.5 and confidence 0.5.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nimbat/cam_detections.hpp"
#include "nimbat/transport.hpp"
#include "nimbat/vxl_ring.h"
#include "test_payload.hpp"

namespace {

struct Options {
    std::string mode;
    std::string channel;
    unsigned long slots = 64;
    unsigned long maxPayload = 2048;
    unsigned long long count = 100;
    unsigned long size = 64;
    unsigned long intervalUs = 0;
    unsigned long long first = 1;
    unsigned long holdMs = 0;
    bool channelGiven = false;
};

int usage(const char* why) {
    std::fprintf(stderr, "nimbat_publisher: %s\n", why);
    std::fprintf(stderr,
                 "usage: nimbat_publisher raw --channel NAME [--slots N] [--max-payload B] [--count K] [--size B]\n"
                 "                            [--interval-us U] [--first I] [--hold-ms H]\n"
                 "       nimbat_publisher transport --channel NAME [--count K] [--size B] [--interval-us U]\n"
                 "                                  [--first I] [--hold-ms H]\n"
                 "       nimbat_publisher detections --channel NAME [--count K] [--interval-us U] [--first I]\n"
                 "                                   [--hold-ms H]\n");
    return 2;
}

bool parseNumber(const char* text, unsigned long long* out) {
    if (text == nullptr || *text == '\0' || *text == '-') {
        return false;
    }
    char* end = nullptr;
    *out = std::strtoull(text, &end, 10);
    return *end == '\0';
}

bool parse(int argc, char** argv, Options& o) {
    if (argc < 2) {
        return false;
    }
    o.mode = argv[1];
    for (int i = 2; i < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr) {
            return false;
        }
        unsigned long long n = 0;
        if (key == "--channel") {
            o.channel = value;
            o.channelGiven = true;
            continue;
        }
        if (!parseNumber(value, &n)) {
            return false;
        }
        if (key == "--slots") {
            o.slots = static_cast<unsigned long>(n);
        } else if (key == "--max-payload") {
            o.maxPayload = static_cast<unsigned long>(n);
        } else if (key == "--count") {
            o.count = n;
        } else if (key == "--size") {
            o.size = static_cast<unsigned long>(n);
        } else if (key == "--interval-us") {
            o.intervalUs = static_cast<unsigned long>(n);
        } else if (key == "--first") {
            o.first = n;
        } else if (key == "--hold-ms") {
            o.holdMs = static_cast<unsigned long>(n);
        } else {
            return false;
        }
    }
    return o.channelGiven;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Publishes o.count messages numbered from o.first, one every o.intervalUs (0:
// unpaced), then holds for o.holdMs; says "published K" before holding.
template <typename PublishOne>
int publishPaced(const Options& o, PublishOne publishOne) {
    auto next = std::chrono::steady_clock::now();
    for (unsigned long long k = 0; k < o.count; ++k) {
        if (!publishOne(o.first + k)) {
            std::fprintf(stderr, "nimbat_publisher: publish %llu failed\n", o.first + k);
            return 1;
        }
        if (o.intervalUs > 0) {
            next += std::chrono::microseconds(o.intervalUs);
            std::this_thread::sleep_until(next);
        }
    }
    say("published " + std::to_string(o.count));
    std::this_thread::sleep_for(std::chrono::milliseconds(o.holdMs));
    return 0;
}

int runRaw(const Options& o) {
    if (o.size < nimbat::test::kSmallestPayload || o.size > o.maxPayload) {
        return usage("--size must be at least 16 and at most --max-payload");
    }
    vxl_writer_t* writer =
        vxl_writer_create(o.channel.c_str(), static_cast<uint32_t>(o.slots), static_cast<uint32_t>(o.maxPayload));
    if (writer == nullptr) {
        std::fprintf(stderr, "nimbat_publisher: cannot create the ring of '%s'\n", o.channel.c_str());
        return 1;
    }
    say("ready");
    std::vector<unsigned char> payload(o.size);
    const int status = publishPaced(o, [&](unsigned long long index) {
        nimbat::test::fillPayload(payload.data(), payload.size(), index);
        return vxl_writer_publish(writer, payload.data(), payload.size()) == 0;
    });
    vxl_writer_destroy(writer);
    return status;
}

int runTransport(const Options& o) {
    if (o.size < nimbat::test::kSmallestPayload || o.size > INT32_MAX) {
        return usage("--size must be at least 16");
    }
    nimbat::Transport transport;
    std::vector<unsigned char> payload(o.size);
    return publishPaced(o, [&](unsigned long long index) {
        nimbat::test::fillPayload(payload.data(), payload.size(), index);
        const bool published = transport.publishRaw(o.channel, payload.data(), static_cast<int>(payload.size()));
        if (published && index == o.first) {
            say("ready");
        }
        return published;
    });
}

nimbat::cam_detections_t detectionsMessage(unsigned long long n) {
    nimbat::cam_detections_t m;
    m.timestamp_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    m.frame_width = 640;
    m.frame_height = 480;
    for (unsigned j = 0; j < n % 4; ++j) {
        nimbat::cam_blob_t b;
        b.opaque = static_cast<int64_t>(n);
        b.label = "blob" + std::to_string(j);
        b.x = static_cast<float>(n);
        b.y = static_cast<float>(j);
        b.width = 10.0F;
        b.height = 20.0F;
        b.area = 12.5F;
        b.confidence = 0.5F;
        m.blobs.push_back(b);
    }
    return m;
}

int runDetections(const Options& o) {
    nimbat::Transport transport;
    std::vector<unsigned char> bytes;
    return publishPaced(o, [&](unsigned long long index) {
        const nimbat::cam_detections_t m = detectionsMessage(index);
        bytes.resize(static_cast<std::size_t>(m.encoded_size()));
        const int size = m.encode(bytes.data(), static_cast<int>(bytes.size()));
        const bool published = size > 0 && transport.publishRaw(o.channel, bytes.data(), size);
        if (published && index == o.first) {
            say("ready");
        }
        return published;
    });
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        return usage("bad arguments");
    }
    if (o.mode == "raw") {
        return runRaw(o);
    }
    if (o.mode == "transport") {
        return runTransport(o);
    }
    if (o.mode == "detections") {
        return runDetections(o);
    }
    return usage("unknown mode");
}
