// Publishes test messages on a ring from a process of its own, for the tests that
// need a second process (and for trying the transport by hand).
//
//   nimbat_publisher raw --channel NAME [--slots N] [--max-payload B] [--count K]
//                        [--size B] [--interval-us U] [--first I] [--hold-ms H]
//
// raw: creates the ring with vxl_writer_create and publishes K messages (see
// test_payload.hpp) numbered from I, one every U microseconds (0: unpaced), then
// keeps the writer for H milliseconds. Prints "ready" once the ring exists and
// "published K" at the end, each on its own line. Exit status 2 for bad usage,
// 1 when the ring cannot be created or a publish fails.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
                 "                            [--interval-us U] [--first I] [--hold-ms H]\n");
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
    auto next = std::chrono::steady_clock::now();
    for (unsigned long long k = 0; k < o.count; ++k) {
        nimbat::test::fillPayload(payload.data(), payload.size(), o.first + k);
        if (vxl_writer_publish(writer, payload.data(), payload.size()) != 0) {
            std::fprintf(stderr, "nimbat_publisher: publish %llu failed\n", o.first + k);
            vxl_writer_destroy(writer);
            return 1;
        }
        if (o.intervalUs > 0) {
            next += std::chrono::microseconds(o.intervalUs);
            std::this_thread::sleep_until(next);
        }
    }
    say("published " + std::to_string(o.count));
    std::this_thread::sleep_for(std::chrono::milliseconds(o.holdMs));
    vxl_writer_destroy(writer);
    return 0;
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
    return usage("unknown mode");
}
