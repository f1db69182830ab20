// The camera sensor against detection messages published in this process, on a
// /dev/shm of the test's own (the channel name is fixed).
#include "corvin/cam/cam_sensor.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvin/foundation/logging.hpp"
#include "eventually.hpp"
#include "nimbat/cam_detections.hpp"
#include "nimbat/transport.hpp"
#include "private_shm.hpp"

namespace {

using namespace std::chrono_literals;
using corvin::cam::CamSensor;
using Clock = std::chrono::steady_clock;
using corvin::testing::eventually;

// The channel name as it appears in the ring's file name, with each slash written as _2F; it has
// to change together with kChannel.
constexpr const char* kRingFile = "/dev/shm/nimbat_ring_nimbat_2Fcam_2Fdetections";

// Counts "." and ".." too, so a result means something only when compared with another count of
// the same folder. A folder that cannot be opened counts as 0.
std::size_t entriesIn(const char* folder) {
    std::size_t n = 0;
    if (DIR* dir = opendir(folder)) {
        while (readdir(dir) != nullptr) {
            ++n;
        }
        closedir(dir);
    }
    return n;
}

std::size_t threadCount() {
    return entriesIn("/proc/self/task");
}
// The descriptor that opendir holds while counting is itself listed, once in each count, so it
// cancels out when two counts are compared.
std::size_t descriptorCount() {
    return entriesIn("/proc/self/fd");
}

// Each field gets its own offset from `value`, so a getter that reads the wrong field shows a
// wrong number: 30 gives x 30, y 31, width 32, height 33 and confidence 34.
nimbat::cam_blob_t blob(std::string label, float value, float area = 1.0F) {
    nimbat::cam_blob_t b;
    b.label = std::move(label);
    b.x = value;
    b.y = value + 1;
    b.width = value + 2;
    b.height = value + 3;
    b.area = area;
    b.confidence = value + 4;
    return b;
}

// The tests recognise a message's arrival by its frame width, so messages that must be told apart
// need different widths.
nimbat::cam_detections_t message(int frameWidth, int frameHeight, std::vector<nimbat::cam_blob_t> blobs) {
    nimbat::cam_detections_t m;
    m.timestamp_us = 1;
    m.frame_width = frameWidth;
    m.frame_height = frameHeight;
    m.blobs = std::move(blobs);
    return m;
}

// A frame of 256 x 256 whose blob count is -1: it cannot be decoded.
const std::vector<unsigned char> kUndecodable{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF};

// The camera service's side: publishes on the sensor's channel.
class Service {
public:
    // A failed ASSERT leaves only this function, not the test that called it; the test then
    // usually fails at its next wait.
    void publish(const nimbat::cam_detections_t& m) {
        std::vector<unsigned char> bytes(static_cast<std::size_t>(m.encoded_size()));
        ASSERT_EQ(m.encode(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
        publishBytes(bytes);
    }
    // Sends the bytes as they are, without encoding, which lets a test publish something that is
    // not a valid message.
    void publishBytes(const std::vector<unsigned char>& bytes) {
        ASSERT_TRUE(transport_.publishRaw(CamSensor::kChannel, bytes.data(), static_cast<int>(bytes.size())));
    }

private:
    nimbat::Transport transport_;
};

class CamSensorTest : public testing::Test {
protected:
    // Declared before the service, so the private /dev/shm is in place before the service's
    // transport is built and is torn down after it.
    corvin::testing::PrivateShm shm_{kRingFile};
    Service service_;
};

TEST_F(CamSensorTest, BeforeAnyMessageEverythingIsZeroAndTheRingFileWaits) {
    // Starts before the sensor, because the subscription is logged from the sensor's constructor.
    logging::ScopedCapture capture;
    CamSensor sensor;
    EXPECT_FALSE(sensor.isDetected("red"));
    EXPECT_EQ(sensor.getBlobX("red"), 0.0F);
    EXPECT_EQ(sensor.getBlobArea("red"), 0);
    EXPECT_EQ(sensor.getConfidence("red"), 0.0F);
    EXPECT_TRUE(sensor.getDetectedLabels().empty());
    EXPECT_EQ(sensor.getFrameWidth(), 0);
    EXPECT_EQ(sensor.getFrameHeight(), 0);
    struct stat st {};
    ASSERT_EQ(stat(kRingFile, &st), 0) << "the sensor's reader marks the channel with an empty file";
    EXPECT_EQ(st.st_size, 0);
    // The whole list is compared, so an additional log record fails the test as well.
    const std::vector<logging::Record> expected{
        {2, "/project/modules/corvin-cam/src/CamSensor", "CamSensor: subscribing to nimbat/cam/detections"}};
    EXPECT_EQ(capture.records(), expected);
}

TEST_F(CamSensorTest, TheTableShowsExactlyTheLastMessage) {
    CamSensor sensor;
    service_.publish(message(640, 480, {blob("red", 10), blob("blue", 20), blob("red", 30)}));
    // The handler sets the width and the blobs under one lock, so once a getter answers 640 the
    // blobs of that message are readable too.
    ASSERT_TRUE(eventually([&] { return sensor.getFrameWidth() == 640; }));
    std::vector<std::string> labels = sensor.getDetectedLabels();
    // The labels come out of an unordered map, so they are sorted before the comparison.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"blue", "red"}));
    EXPECT_EQ(sensor.getFrameHeight(), 480);
    // Of two blobs with one label the later wins.
    EXPECT_EQ(sensor.getBlobX("red"), 30.0F);
    EXPECT_EQ(sensor.getBlobY("red"), 31.0F);
    EXPECT_EQ(sensor.getBlobWidth("red"), 32.0F);
    EXPECT_EQ(sensor.getBlobHeight("red"), 33.0F);
    EXPECT_EQ(sensor.getConfidence("red"), 34.0F);
    EXPECT_EQ(sensor.getBlobX("blue"), 20.0F);
    EXPECT_TRUE(sensor.isDetected("blue"));
    EXPECT_FALSE(sensor.isDetected("green"));

    // A message that cannot be decoded is dropped: the table stays.
    service_.publishBytes(kUndecodable);
    // A dropped message changes nothing that could be waited for, so the test gives the receive
    // thread a fixed time, six of its 50 ms spin timeouts, to do damage.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sensor.getFrameWidth(), 640);
    EXPECT_EQ(sensor.getDetectedLabels().size(), 2U);

    // A message without blobs empties the table but brings its frame size.
    service_.publish(message(320, 240, {}));
    ASSERT_TRUE(eventually([&] { return sensor.getFrameWidth() == 320; }));
    EXPECT_EQ(sensor.getFrameHeight(), 240);
    EXPECT_TRUE(sensor.getDetectedLabels().empty());
    EXPECT_FALSE(sensor.isDetected("red"));
    EXPECT_EQ(sensor.getBlobX("red"), 0.0F);
}

TEST_F(CamSensorTest, AreaIsTruncatedTowardZeroWithinTheIntRange) {
    const float inf = std::numeric_limits<float>::infinity();
    // The cases sit close to both limits: 2147483520 is the largest float below 2^31, as floats
    // there are 128 apart, and converts exactly, while 3e9 is cut to INT_MAX. -2^31 fits an int as
    // it is.
    const std::vector<std::pair<float, int>> cases{{12.5F, 12},
                                                   {-3.9F, -3},
                                                   {0.99F, 0},
                                                   {std::numeric_limits<float>::quiet_NaN(), 0},
                                                   {inf, INT_MAX},
                                                   {-inf, INT_MIN},
                                                   {3e9F, INT_MAX},
                                                   {-3e9F, INT_MIN},
                                                   {2147483520.0F, 2147483520},
                                                   {-2147483648.0F, INT_MIN}};
    std::vector<nimbat::cam_blob_t> blobs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Labels a0 to a9 keep the ten cases apart in one message; a shared label would leave only
        // the last.
        blobs.push_back(blob("a" + std::to_string(i), 0.0F, cases[i].first));
    }
    CamSensor sensor;
    service_.publish(message(1, 1, blobs));
    ASSERT_TRUE(eventually([&] { return sensor.getFrameWidth() == 1; }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(sensor.getBlobArea("a" + std::to_string(i)), cases[i].second) << "area " << cases[i].first;
    }
}

TEST_F(CamSensorTest, ANewSensorReplaysTheRingAndEndsOnTheNewest) {
    // Published before any sensor exists, so whatever the sensor shows can only come from the
    // ring.
    for (int n = 1; n <= 5; ++n) {
        service_.publish(message(n, n, {blob("frame" + std::to_string(n), static_cast<float>(n))}));
    }
    CamSensor sensor;
    ASSERT_TRUE(eventually([&] { return sensor.getFrameWidth() == 5; }));
    // One label, not five: each replayed message replaces the table of the one before.
    EXPECT_EQ(sensor.getDetectedLabels(), std::vector<std::string>{"frame5"});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sensor.getFrameWidth(), 5) << "nothing older comes after the newest";

    // Replayed, not skipped: behind an undecodable newest message the older ones still
    // reach a new sensor (one that started at the newest would show nothing).
    service_.publishBytes(kUndecodable);
    CamSensor late;
    EXPECT_TRUE(eventually([&] { return late.getFrameWidth() == 5; }));
    EXPECT_EQ(late.getDetectedLabels(), std::vector<std::string>{"frame5"});
}

// Destroying a sensor while the service floods the channel returns at once and leaves
// no thread or descriptor behind; so do many sensors made and destroyed in a row.
TEST_F(CamSensorTest, DestructionIsPromptAndLeavesNothingBehind) {
    std::atomic<bool> publishing{true};
    std::atomic<int> sent{0};
    std::thread flood([&] {
        // The flood publishes through a Service of its own, so the fixture's is not shared between
        // threads.
        Service service;
        while (publishing.load()) {
            // The width runs from 1 to 1000 and is never 0 (999 sent gives 1000, 1000 sent gives
            // 1), so any width above 0 proves that a message arrived.
            service.publish(message(sent.load() % 1000 + 1, 1, {blob("ball", 1.0F)}));
            ++sent;
        }
    });
    // Once a message is out, the flood's thread and its transport exist and are part of the
    // baseline counts below; counting earlier could make them look like leaks.
    ASSERT_TRUE(eventually([&] { return sent.load() > 0; }));
    const std::size_t threads = threadCount();
    const std::size_t descriptors = descriptorCount();
    for (int round = 0; round < 3; ++round) {
        auto sensor = std::make_unique<CamSensor>();
        // Waiting for a first message makes sure the sensor is destroyed while it is really
        // receiving.
        ASSERT_TRUE(eventually([&] { return sensor->getFrameWidth() > 0; }));
        const auto start = Clock::now();
        sensor.reset();
        EXPECT_LT(Clock::now() - start, 2s);
    }
    // No wait here: the destructor may meet a receive thread that has hardly begun.
    for (int cycle = 0; cycle < 200; ++cycle) {
        CamSensor sensor;
    }
    // Compared while the flood still runs, since the baseline included its thread and descriptors.
    EXPECT_EQ(threadCount(), threads);
    EXPECT_EQ(descriptorCount(), descriptors);
    publishing = false;
    flood.join();
}

// Getters on one thread, the handler on the receive thread, under the sensor's mutex
// (the ThreadSanitizer build checks this).
TEST_F(CamSensorTest, GettersRunWhileMessagesArrive) {
    CamSensor sensor;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading.load()) {
            // A label may be gone by the time its blob is asked for, as a new message can replace
            // the table in between; the getter then answers 0. The values are ignored because only
            // the concurrent access matters.
            for (const std::string& label : sensor.getDetectedLabels()) {
                sensor.getBlobX(label);
                sensor.getBlobArea(label);
            }
            sensor.isDetected("a");
            sensor.getFrameWidth();
        }
    });
    for (int n = 1; n <= 200; ++n) {
        const auto value = static_cast<float>(n);
        // The third label changes with every message, "1" for n = 8 and "2" for n = 9, so entries
        // keep coming and going under the reader.
        service_.publish(message(n, n, {blob("a", value), blob("b", value), blob(std::to_string(n % 7), value)}));
        if (n % 20 == 0) {
            std::this_thread::sleep_for(2ms);
        }
    }
    // Only the last message is waited for; the test does not depend on the reader having seen the
    // ones before it.
    EXPECT_TRUE(eventually([&] { return sensor.getFrameWidth() == 200; }));
    reading = false;
    reader.join();
    EXPECT_EQ(sensor.getBlobX("a"), 200.0F);
}

}  // namespace
