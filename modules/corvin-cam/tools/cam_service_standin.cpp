// Stands in for the camera detection service: publishes detection messages on
// "nimbat/cam/detections" the way the service does, straight through the vxl_ ring
// functions, for the examples and the tests.
//
//   cam_service_standin [--rate HZ] [--frames N] [--slots S] [--max-payload B]
//       A made-up scene: a ball circling the frame, a goal that comes and goes, and
//       now and then a frame without blobs, HZ frames a second (default 30) until N
//       frames were sent (default: until SIGINT or SIGTERM).
//   cam_service_standin --script [--slots S] [--max-payload B]
//       Publishes what standard input says, one message a line:
//         detections <record>   a message, in the record form of detections_text.hpp
//         raw <hex>             these bytes as they are (an undecodable payload, say)
//       and answers each line with "published <n>" (n counting from 1) or
//       "error <why>". Ends at the end of its input.
//
// Prints "ready" once the ring exists (16 slots of 65536 bytes unless told
// otherwise). Exit status 0 at the end, 1 when the ring cannot be created, 2 for bad
// usage.

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "detections_text.hpp"
#include "nimbat/cam_detections.hpp"
#include "nimbat/vxl_ring.h"

namespace {

constexpr const char* kChannel = "nimbat/cam/detections";

volatile sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

struct Options {
    bool script = false;
    double rate = 30.0;
    long long frames = -1;
    unsigned long slots = 16;
    unsigned long maxPayload = 65536;
};

int usage(const char* why) {
    std::fprintf(stderr, "cam_service_standin: %s\n", why);
    std::fprintf(stderr,
                 "usage: cam_service_standin [--rate HZ] [--frames N] [--slots S] [--max-payload B]\n"
                 "       cam_service_standin --script [--slots S] [--max-payload B]\n");
    return 2;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--script") {
            o.script = true;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        char* end = nullptr;
        const char* value = argv[++i];
        if (key == "--rate") {
            o.rate = std::strtod(value, &end);
        } else if (key == "--frames") {
            o.frames = std::strtoll(value, &end, 10);
        } else if (key == "--slots") {
            o.slots = std::strtoul(value, &end, 10);
        } else if (key == "--max-payload") {
            o.maxPayload = std::strtoul(value, &end, 10);
        } else {
            return false;
        }
        if (end == value || *end != '\0') {
            return false;
        }
    }
    return o.rate > 0.0 && o.slots > 0 && o.slots <= UINT32_MAX && o.maxPayload > 0 && o.maxPayload <= UINT32_MAX;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

nimbat::cam_blob_t blob(const char* label, float x, float y, float width, float height, float confidence) {
    nimbat::cam_blob_t b;
    b.label = label;
    b.x = x;
    b.y = y;
    b.width = width;
    b.height = height;
    b.area = width * height;
    b.confidence = confidence;
    return b;
}

// Frame n of the made-up scene.
nimbat::cam_detections_t sceneFrame(long long n, double rate) {
    nimbat::cam_detections_t m;
    m.timestamp_us = nowUs();
    m.frame_width = 640;
    m.frame_height = 480;
    if (n % 45 == 44) {
        return m;  // the camera saw nothing this time
    }
    const double t = static_cast<double>(n) / rate;
    m.blobs.push_back(blob("ball", static_cast<float>(320.0 + 200.0 * std::cos(t)),
                           static_cast<float>(240.0 + 150.0 * std::sin(t)), 40.0F, 40.0F, 0.9F));
    if (n % 90 < 60) {
        m.blobs.push_back(blob("goal", 600.0F, 240.0F, 60.0F, 120.0F, 0.75F));
    }
    return m;
}

bool publishMessage(vxl_writer_t* writer, const nimbat::cam_detections_t& m) {
    const int size = m.encoded_size();
    if (size < 0) {
        return false;
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    return m.encode(bytes.data(), size) == size && vxl_writer_publish(writer, bytes.data(), bytes.size()) == 0;
}

int runScene(vxl_writer_t* writer, const Options& o) {
    const auto period =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
    auto next = std::chrono::steady_clock::now();
    for (long long n = 0; !stopRequested && (o.frames < 0 || n < o.frames); ++n) {
        if (!publishMessage(writer, sceneFrame(n, o.rate))) {
            std::fprintf(stderr, "cam_service_standin: frame %lld was not published\n", n);
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
    return 0;
}

int runScript(vxl_writer_t* writer) {
    std::string line;
    long long published = 0;
    while (!stopRequested && std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string kind = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        bool ok = false;
        if (kind == "detections") {
            const std::optional<nimbat::cam_detections_t> m = nimbat::text::parseRecord(rest);
            if (!m) {
                say("error unreadable record");
                continue;
            }
            ok = publishMessage(writer, *m);
        } else if (kind == "raw") {
            const std::optional<std::string> bytes = nimbat::text::fromHex(rest);
            if (!bytes) {
                say("error not hex");
                continue;
            }
            ok = vxl_writer_publish(writer, bytes->data(), bytes->size()) == 0;
        } else {
            say("error unknown line");
            continue;
        }
        say(ok ? "published " + std::to_string(++published) : std::string("error not published"));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        return usage("bad arguments");
    }
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    vxl_writer_t* writer =
        vxl_writer_create(kChannel, static_cast<uint32_t>(o.slots), static_cast<uint32_t>(o.maxPayload));
    if (writer == nullptr) {
        std::fprintf(stderr, "cam_service_standin: cannot create the ring of '%s'\n", kChannel);
        return 1;
    }
    say("ready");
    const int status = o.script ? runScript(writer) : runScene(writer, o);
    vxl_writer_destroy(writer);
    return status;
}
