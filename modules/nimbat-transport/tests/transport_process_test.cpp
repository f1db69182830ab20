// Transport between processes: the publisher program publishes through its own
// Transport, this test subscribes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbat/cam_detections.hpp"
#include "nimbat/transport.hpp"
#include "ring_test_support.hpp"
#include "test_payload.hpp"

namespace {

using namespace std::chrono_literals;
using nimbat::Transport;
using nimbat::test::ChildProgram;
using nimbat::test::exitedWith;
using nimbat::test::TestChannel;
using Clock = std::chrono::steady_clock;

// Spins `t` on a thread of its own until `done` says so or 60 s have passed.
template <typename Done>
bool spinUntil(Transport& t, Done done) {
    const auto deadline = Clock::now() + 60s;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        t.spinOnce(50);
    }
    return true;
}

// The subscriber is there first (its reader waits for the ring); the other process's
// Transport creates the ring with its first message. 60 messages fit the 64 slots
// it sizes for them, so every one is delivered, in order and whole.
TEST(TransportAcrossProcesses, EveryMessageArrivesInOrderAndWhole) {
    TestChannel channel("xproc");
    Transport t;
    std::vector<uint64_t> indices;
    int torn = 0;
    ASSERT_TRUE(t.subscribeRaw(channel.name(), [&](const void* data, int len) {
        uint64_t index = 0;
        if (nimbat::test::payloadIntact(static_cast<const unsigned char*>(data), static_cast<std::size_t>(len),
                                        &index)) {
            indices.push_back(index);
        } else {
            ++torn;
        }
    }));
    ChildProgram child({NIMBAT_PUBLISHER, "transport", "--channel", channel.name(), "--count", "60", "--size", "200"});
    EXPECT_EQ(child.readLine(), "ready");
    EXPECT_EQ(child.readLine(), "published 60");
    EXPECT_TRUE(exitedWith(child.wait(), 0));
    ASSERT_TRUE(spinUntil(t, [&] { return indices.size() >= 60; }));
    std::vector<uint64_t> expected;
    for (uint64_t i = 1; i <= 60; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(indices, expected);
    EXPECT_EQ(torn, 0);
}

// Detection messages from another process, decoded by a typed subscription.
TEST(TransportAcrossProcesses, TypedSubscriptionDecodesDetections) {
    TestChannel channel("xproc_detections");
    Transport t;
    std::vector<nimbat::cam_detections_t> got;
    ASSERT_TRUE(t.subscribe<nimbat::cam_detections_t>(channel.name(),
                                                      [&got](const nimbat::cam_detections_t& m) { got.push_back(m); }));
    ChildProgram child({NIMBAT_PUBLISHER, "detections", "--channel", channel.name(), "--count", "8", "--first", "1"});
    EXPECT_EQ(child.readLine(), "ready");
    EXPECT_EQ(child.readLine(), "published 8");
    EXPECT_TRUE(exitedWith(child.wait(), 0));
    ASSERT_TRUE(spinUntil(t, [&] { return got.size() >= 8; }));
    ASSERT_EQ(got.size(), 8U);
    for (std::size_t k = 0; k < got.size(); ++k) {
        const uint64_t n = k + 1;
        const nimbat::cam_detections_t& m = got[k];
        SCOPED_TRACE(n);
        EXPECT_EQ(m.frame_width, 640);
        EXPECT_EQ(m.frame_height, 480);
        ASSERT_EQ(m.blobs.size(), n % 4);
        for (std::size_t j = 0; j < m.blobs.size(); ++j) {
            EXPECT_EQ(m.blobs[j].label, "blob" + std::to_string(j));
            EXPECT_EQ(m.blobs[j].opaque, static_cast<int64_t>(n));
            EXPECT_EQ(m.blobs[j].x, static_cast<float>(n));
            EXPECT_EQ(m.blobs[j].area, 12.5F);
        }
    }
    // Their first 8 bytes are the publisher's clock: each had a latency.
    EXPECT_EQ(t.getAndResetStats().latency.count, 8);
}

// A ring that must grow beyond what /dev/shm can hold: publishing says so, fails, and
// forgets the channel's ring, so that the next message starts afresh with a ring sized
// for it (in a child with a small /dev/shm of its own).
TEST(TransportOnAFullShm, AFailedGrowIsReportedAndTheNextMessageStartsAfresh) {
    ChildProgram child({NIMBAT_RING_CHILD, "grow-on-full-shm"});
    std::vector<std::string> lines;
    for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
        lines.push_back(line);
    }
    const int status = child.wait();
    if (exitedWith(status, 77)) {
        GTEST_SKIP() << "no mount namespace for a small /dev/shm here";
    }
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "nimbat::Transport: vxl_writer_publish('grow') rejected 100000-byte payload \u2014 resizing ring",
                  "nimbat::Transport: vxl_writer_create('grow') failed during grow (was 2048B, wanted 200192B)",
                  "first 1 grown 0 afresh 1"}));
}

}  // namespace
