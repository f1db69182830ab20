/*
 * Checks the HAL's analog, digital, servo, IMU and screen classes against one process-wide mock
 * board. A test puts values on the board or calls a device, then looks at the other side: what the
 * device returns, what the board holds or which log lines were captured. The board, the port
 * registries, the IMU mark and the screen object are static state shared by the tests. Devices
 * therefore live in narrow scopes that release them, and a value left behind can change what a
 * later test sees.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvin/foundation/logging.hpp"
#include "corvin/hal/analog.hpp"
#include "corvin/hal/digital.hpp"
#include "corvin/hal/imu.hpp"
#include "corvin/hal/screen_render.hpp"
#include "corvin/hal/servo.hpp"
#include "fake_imu.hpp"
#include "platform/mock/core/mock_platform.hpp"
#include "platform/mock/core/screen_states.hpp"

namespace {

using corvin::hal::analog::AnalogSensor;
using corvin::hal::digital::DigitalSensor;
using corvin::hal::imu::IMU;
using corvin::hal::screen_render::ScreenRender;
using corvin::hal::servo::Servo;
using platform::mock::core::MockPlatform;
using platform::mock::core::ServoMode;

// Compared in full with the source of captured log records, so it must match what the mock IMU
// logs character for character. With a mismatch the warning filter below returns an empty list.
constexpr const char* kImuSource = "/project/modules/corvin-platforms/mock/imu/src/MPU9250";

// ---------------------------------------------------------------- port ranges

struct PortCase {
    const char* device;
    int port;
    bool accepted;
    // Constructs a device on the given port and destroys it before returning, so a successful call
    // leaves no claim behind.
    std::function<void(int)> build;
    const corvin::hal::detail::PortRegistry* registry;
};

// Walks both edges of the port ranges: analog accepts 5 and refuses 6, digital accepts 15 and
// refuses 16, servo accepts 4 and refuses 5. Refusal means std::out_of_range with the exact
// message.
TEST(HalDevices, PortsAreCheckedBeforeAnythingIsClaimed) {
    auto analog = [](int p) { AnalogSensor s(p); };
    auto digital = [](int p) { DigitalSensor s(p); };
    auto servo = [](int p) { Servo s(p); };
    const auto* ar = &AnalogSensor::registry_;
    const auto* dr = &DigitalSensor::registry_;
    const auto* sr = &Servo::registry_;
    const std::vector<PortCase> cases = {
        {"analog", 0, true, analog, ar},          {"analog", 5, true, analog, ar},
        {"analog", 6, false, analog, ar},         {"analog", -1, false, analog, ar},
        {"digital", 15, true, digital, dr},       {"digital", 16, false, digital, dr},
        {"digital", INT_MIN, false, digital, dr}, {"servo", 4, true, servo, sr},
        {"servo", 5, false, servo, sr},           {"servo", -3, false, servo, sr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.device << " port " << c.port);
        if (c.accepted) {
            EXPECT_NO_THROW(c.build(c.port));
        } else {
            try {
                c.build(c.port);
                // Reached only if the constructor did not throw. The failure is not fatal, so the
                // remaining cases still run.
                ADD_FAILURE() << "accepted";
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "Port number out of range");
            }
        }
        // Also asked for refused ports such as -1 and INT_MIN, so isClaimed has to answer false
        // for numbers outside the range.
        EXPECT_FALSE(c.registry->isClaimed(c.port));  // released again, or never claimed
    }
}

// ---------------------------------------------------------------- inputs

TEST(HalDevices, DigitalSensorReadsItsBoardInput) {
    MockPlatform& board = MockPlatform::instance();
    DigitalSensor sensor(3);
    board.setDigitalValue(3, true);
    EXPECT_TRUE(sensor.read());
    board.setDigitalValue(3, false);
    // Channel 3 is low while its neighbour is high, so a sensor that looked at channel 4 would
    // return true and fail.
    board.setDigitalValue(4, true);
    EXPECT_FALSE(sensor.read());
    board.setDigitalValue(4, false);
    // A virtual function or a further field would enlarge the object and stop the build here.
    static_assert(sizeof(DigitalSensor) == sizeof(int));
}

TEST(HalDevices, AnalogSensorReadsItsBoardInputThroughTheVirtualRead) {
    struct Scaled : AnalogSensor {
        using AnalogSensor::AnalogSensor;
        // Calls the base read explicitly and halves it with integer division. Seeing this result
        // through an AnalogSensor pointer proves that read is dispatched virtually.
        int read() const override { return AnalogSensor::read() / 2 + port; }
    };
    MockPlatform& board = MockPlatform::instance();
    board.setAnalogValue(2, 512);
    std::unique_ptr<AnalogSensor> sensor = std::make_unique<AnalogSensor>(2);
    // One count below the value set on the board is accepted as well as the value itself.
    EXPECT_THAT(sensor->read(), ::testing::AnyOf(511, 512));
    board.setAnalogValue(2, 1023);
    EXPECT_THAT(sensor->read(), ::testing::AnyOf(1022, 1023));
    // Must come before the next make_unique: the new sensor is constructed before the assignment
    // destroys the old one, so port 2 would still be claimed.
    sensor.reset();

    sensor = std::make_unique<Scaled>(2);
    board.setAnalogValue(2, 101);
    // A base reading of 100 or 101 halves to 50, and adding port 2 gives 52; 53 is accepted too.
    EXPECT_THAT(sensor->read(), ::testing::AnyOf(50 + 2, 51 + 2));
    board.setAnalogValue(2, 512);
}

// ---------------------------------------------------------------- servo

struct ServoCase {
    float position;
    std::uint16_t sent;
};

// The board takes a 16-bit position: fractions are cut off, not rounded (65534.9 gives 65534),
// values below 0 and NaN become 0, and values above 65535, infinity included, become 65535. The
// servo itself keeps the float it was given.
TEST(HalDevices, ServoSendsTruncatedPositionsHeldWithinTheBoardRange) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // clang-format off
    const std::vector<ServoCase> cases = {
        {1500.75f, 1500}, {0.0f, 0},         {-3.0f, 0},         {0.99f, 0},        {65535.0f, 65535},
        {65534.9f, 65534}, {70000.0f, 65535}, {1e30f, 65535},     {kInf, 65535},     {-kInf, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    // clang-format on
    MockPlatform& board = MockPlatform::instance();
    // One servo serves all the cases, so each setPosition must also replace the out-of-range or
    // NaN value left by the case before.
    Servo servo(1);
    EXPECT_EQ(servo.getPosition(), 0.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        servo.setPosition(c.position);
        EXPECT_EQ(board.getServoState(1).mode, ServoMode::Enabled);
        EXPECT_EQ(board.getServoState(1).position, c.sent);
        // Disabling changes only the mode; the board keeps the position, and enable brings the
        // servo back with the same one.
        servo.disable();
        EXPECT_EQ(board.getServoState(1).mode, ServoMode::Disabled);
        EXPECT_EQ(board.getServoState(1).position, c.sent);
        servo.enable();
        EXPECT_EQ(board.getServoState(1).mode, ServoMode::Enabled);
        EXPECT_EQ(board.getServoState(1).position, c.sent);
        // NaN never compares equal to itself, so it needs its own check.
        if (std::isnan(c.position)) {
            EXPECT_TRUE(std::isnan(servo.getPosition()));
        } else {
            EXPECT_EQ(servo.getPosition(), c.position);  // kept as given
        }
    }
    // The target is on the board as soon as the call returns, truncated from 1200.5 to 1200, while
    // getPosition keeps the fraction.
    servo.setSmoothPosition(1200.5f, 3.0f, 7);
    EXPECT_EQ(board.getServoState(1).position, 1200);
    EXPECT_EQ(servo.getPosition(), 1200.5f);
}

// Sets the channels directly on the board, without Servo objects, to show that the static call
// covers channels nobody has claimed. Unlike disable(), it also clears the position; starting from
// 1000 to 1003 makes that visible.
TEST(HalDevices, FullyDisableAllReachesEveryServoChannel) {
    MockPlatform& board = MockPlatform::instance();
    for (std::uint8_t ch = 0; ch < 4; ++ch) {
        board.setServo(ch, ServoMode::Enabled, static_cast<std::uint16_t>(1000 + ch));
    }
    Servo::fullyDisableAll();
    for (std::uint8_t ch = 0; ch < 4; ++ch) {
        // The cast prints the channel as a number; a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(board.getServoState(ch).mode, ServoMode::FullyDisabled) << int(ch);
        EXPECT_EQ(board.getServoState(ch).position, 0) << int(ch);
    }
}

// ---------------------------------------------------------------- IMU

TEST(HalDevices, OneImuIsExpectedAndASecondOnlyWarns) {
    // Collects the level 3 texts from the IMU source in log order. It rereads the whole capture
    // each time, so the list grows over the test instead of showing only what is new.
    auto warnings = [](const logging::ScopedCapture& capture) {
        std::vector<std::string> out;
        for (const auto& r : capture.records()) {
            if (r.level == 3 && r.source == kImuSource) {
                out.push_back(r.text);
            }
        }
        return out;
    };
    {
        logging::ScopedCapture capture;
        IMU first;
        // Holds only if no earlier test left an IMU alive with the mark set.
        EXPECT_TRUE(warnings(capture).empty());
        EXPECT_TRUE(IMU::imuInstanceCreated);
        auto second = std::make_unique<IMU>();
        EXPECT_THAT(warnings(capture), ::testing::ElementsAre("IMU is already initialized!"));
        EXPECT_EQ(second->yawAxis, 0);
        EXPECT_EQ(second->yawScale, 1.0f);
        float gyro[3];
        EXPECT_NO_THROW(second->getAngularVelocity(gyro));
        second.reset();  // clears the mark although `first` lives on
        EXPECT_FALSE(IMU::imuInstanceCreated);
        IMU third;
        // Still a single warning: destroying `second` cleared the mark, so `third` is taken for
        // the first IMU although `first` exists.
        EXPECT_THAT(warnings(capture), ::testing::ElementsAre("IMU is already initialized!"));
    }
    EXPECT_FALSE(IMU::imuInstanceCreated);
}

TEST(HalDevices, ImuReadsTheBoardWithNoise) {
    // The arguments go in as gyro, accelerometer, magnetometer, whereas read() fills
    // accelerometer, gyro, magnetometer.
    MockPlatform::instance().setIMUValues(0, 0, 0, 0, 0, 9.81f, 0, 0, 1.0f);
    IMU imu;
    float accel[3], gyro[3], mag[3];
    imu.read(accel, gyro, mag);
    const float expected[9] = {0, 0, 9.81f, 0, 0, 0, 0, 0, 1.0f};
    const float* got[3] = {accel, gyro, mag};
    for (int i = 0; i < 9; ++i) {
        // i / 3 picks the array and i % 3 the axis: i = 2 is accel[2], expected near 9.81, and i =
        // 8 is mag[2]. The tolerance leaves room for the noise.
        EXPECT_NEAR(got[i / 3][i % 3], expected[i], 0.06f) << i;
    }
    MockPlatform::instance().setIMUValues(0.5f, -0.25f, 2.0f, 0, 0, 9.81f, 0, 0, 1.0f);
    float omega[3];
    imu.getAngularVelocity(omega);
    EXPECT_NEAR(omega[0], 0.5f, 0.06f);
    EXPECT_NEAR(omega[1], -0.25f, 0.06f);
    EXPECT_NEAR(omega[2], 2.0f, 0.06f);
    MockPlatform::instance().setIMUValues(0, 0, 0, 0, 0, 9.81f, 0, 0, 1.0f);

    // Filled with 7 so that the zeros below prove the call wrote them. They are exact, without
    // noise, even though the board reports 9.81 on one accelerometer axis.
    float out[3] = {7, 7, 7};
    imu.getLinearAcceleration(out);
    EXPECT_THAT(out, ::testing::ElementsAre(0.0f, 0.0f, 0.0f));
    out[0] = out[1] = out[2] = 7;
    imu.getIntegratedVelocity(out);
    EXPECT_THAT(out, ::testing::ElementsAre(0.0f, 0.0f, 0.0f));
    imu.resetIntegratedVelocity();
    EXPECT_EQ(imu.getHeading(), 0.0f);
    EXPECT_TRUE(imu.waitForReady(1000));

    // Opened only now, so that the single record expected can come from calibrate() alone.
    logging::ScopedCapture capture;
    imu.calibrate();
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0], (logging::Record{2, kImuSource, "[IMU Mock] Calibration complete (simulated)."}));
}

// Each round replaces one of the three pointers by null. All the pointers must be checked before
// the first write, since the buffers that were passed have to stay at 42 too.
TEST(HalDevices, ImuQueriesRefuseNullOutputsAndWriteNothing) {
    IMU imu;
    const float untouched = 42.0f;
    for (int nullIndex = 0; nullIndex < 3; ++nullIndex) {
        SCOPED_TRACE(nullIndex);
        float a[3] = {untouched, untouched, untouched};
        float g[3] = {untouched, untouched, untouched};
        float m[3] = {untouched, untouched, untouched};
        float* args[3] = {a, g, m};
        args[nullIndex] = nullptr;
        try {
            imu.read(args[0], args[1], args[2]);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "IMU read failed! One or more output pointers are null.");
        }
        for (float* p : {a, g, m}) {
            EXPECT_THAT(std::vector<float>(p, p + 3), ::testing::Each(untouched));
        }
    }
    struct Query {
        // A pointer to member lets one loop run the three single-output queries, each of which
        // names itself in its message.
        void (IMU::*op)(float*);
        const char* text;
    };
    for (const Query& q :
         {Query{&IMU::getAngularVelocity, "IMU getAngularVelocity failed! Output pointer is null."},
          Query{&IMU::getLinearAcceleration, "IMU getLinearAcceleration failed! Output pointer is null."},
          Query{&IMU::getIntegratedVelocity, "IMU getIntegratedVelocity failed! Output pointer is null."}}) {
        try {
            (imu.*q.op)(nullptr);
            ADD_FAILURE() << q.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), q.text);
        }
    }
}

// The inherited getAngularVelocity performs one read and hands out its gyro part. Null is refused
// before reading, which is why the count stays at 1 after the throw.
TEST(HalDevices, InterfaceDefaultAngularVelocityIsTheGyroOfOneRead) {
    corvin::testing::FakeImu fake;
    fake.gyro = {0.1f, -0.2f, 0.3f};
    corvin::hal::imu::IIMU& imu = fake;
    float out[3];
    imu.getAngularVelocity(out);
    EXPECT_THAT(out, ::testing::ElementsAre(0.1f, -0.2f, 0.3f));
    EXPECT_EQ(fake.reads, 1);
    EXPECT_THROW(imu.getAngularVelocity(nullptr), std::runtime_error);
    EXPECT_EQ(fake.reads, 1);
}

// ---------------------------------------------------------------- screen

TEST(HalDevices, ScreenRenderIsOneObjectKeepingTheLastSetting) {
    ScreenRender& screen = ScreenRender::instance();
    EXPECT_EQ(&screen, &ScreenRender::instance());
    screen.setCurrentScreenSetting("main");
    screen.setCurrentScreenSetting("calibrate_sensors");
    EXPECT_EQ(ScreenRender::instance().getCurrentScreenSetting(), "calibrate_sensors");
    // Sending a state must not disturb the current screen setting.
    screen.sendState(R"({"type":"IR","state":"readData"})");
    EXPECT_EQ(screen.getCurrentScreenSetting(), "calibrate_sensors");
}

TEST(HalDevices, MockScreenKeepsTheLastSixteenStatesOldestFirst) {
    ScreenRender& screen = ScreenRender::instance();
    // The history is shared by the whole process and may still hold what an earlier test sent.
    platform::mock::core::clearScreenStates();
    EXPECT_TRUE(platform::mock::core::recentScreenStates().empty());
    for (int i = 0; i < 20; ++i)
        screen.sendState("state " + std::to_string(i));
    std::vector<std::string> expected;
    // Twenty states were sent and sixteen are kept, so 0 to 3 have dropped out and 4 to 19 remain.
    for (int i = 4; i < 20; ++i)
        expected.push_back("state " + std::to_string(i));
    EXPECT_EQ(platform::mock::core::recentScreenStates(), expected);
    platform::mock::core::clearScreenStates();
    EXPECT_TRUE(platform::mock::core::recentScreenStates().empty());
}

}  // namespace
