// The wheeled kinematics on the mock board with a simulation attached: what they
// send to the motors, how they limit, and what they estimate back.

#include "corvin/kinematics/wheeled_kinematics.hpp"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvin/foundation/speed_mode.hpp"
#include "corvin/hal/motor.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace {

using corvin::foundation::ChassisVelocity;
using corvin::foundation::MotorCalibration;
using corvin::foundation::SpeedModeContext;
using corvin::hal::motor::Motor;
using corvin::kinematics::DifferentialKinematics;
using corvin::kinematics::MecanumKinematics;
using corvin::kinematics::WheeledKinematics;
using corvin::sim::Pose2D;
using corvin::sim::RobotConfig;
using corvin::sim::SimMotorMap;
using platform::mock::core::MockPlatform;
using platform::mock::core::MotorDir;

constexpr double kTicksToRad = 0.0043633231299858238;  // 2*pi / 1440, as the simulator counts

// Passing another ticksToRad gives a motor its own encoder resolution, which is how the tests see
// that the kinematics reads each motor's calibration separately.
MotorCalibration calibration(double ticksToRad = kTicksToRad) {
    MotorCalibration c;
    c.ticks_to_rad = ticksToRad;
    c.vel_lpf_alpha = 0.5;
    return c;
}

// Each call makes a new Motor, so two kinematics objects built on the same port share no motor
// object, only the board channel behind it.
std::shared_ptr<Motor> motor(int port, bool inverted = false) {
    return std::make_shared<Motor>(port, inverted, calibration());
}

// Signed command the board holds for a channel (velocity or power x 4).
int boardCommand(int channel) {
    // The board keeps magnitude and direction apart. A direction other than Forward or Reverse
    // reads as 0 whatever the stored value, so a braked channel counts as stopped.
    const auto s = MockPlatform::instance().getMotorState(static_cast<std::uint8_t>(channel));
    const int value = static_cast<int>(s.value);
    return s.dir == MotorDir::Forward ? value : s.dir == MotorDir::Reverse ? -value : 0;
}

// The board and the speed mode are process-wide singletons, so whatever one test leaves behind
// would reach the next. The fixture therefore clears the simulation and the motors both before and
// after each test.
class KinematicsTest : public ::testing::Test {
protected:
    MockPlatform& board = MockPlatform::instance();

    void SetUp() override {
        board.detachSim();
        Motor::disableAll();
    }
    void TearDown() override {
        // Reset here as well as in the test that enables it, because an exception could leave that
        // test before its own reset.
        SpeedModeContext::instance().setSpeedModeEnabled(false);
        board.detachSim();
        Motor::disableAll();
    }

    // The tests pair driveKind 1 with MecanumKinematics and 0 with DifferentialKinematics. A
    // mismatch would make the simulated chassis move by other equations than the estimate assumes.
    void attachSim(std::uint8_t driveKind) {
        SimMotorMap map;
        map.driveKind = driveKind;
        // A default WorldMap has size 0 and no segments, hence no walls and no border, so nothing
        // stands in the way of the simulated robot.
        board.configureSim(RobotConfig{}, map, corvin::map::WorldMap{}, Pose2D{100.0f, 100.0f, 0.0f});
    }

    // Commands `v` every 10 ms for `seconds`, stepping the simulation in between.
    void run(WheeledKinematics& k, const ChassisVelocity& v, double seconds) {
        // Rounded rather than truncated, since a quotient just below a whole number would lose a
        // step. One second gives 100 steps.
        const int steps = static_cast<int>(std::lround(seconds / 0.01));
        for (int i = 0; i < steps; ++i) {
            // The command goes out before the tick, so each tick moves under the command just
            // sent. applyCommand also samples the encoders for the estimate, so its dt has to
            // match the simulated 0.01 s.
            k.applyCommand(v, 0.01);
            board.tickSim(0.01f);
        }
    }
};

// Checks wheelSpeeds against hand-computed values, then feeds the result to bodyVelocity, which
// must give the starting velocity back.
TEST_F(KinematicsTest, WheelSpeedsInvertTheSimulatorsChassisEquations) {
    DifferentialKinematics diff(motor(0), motor(1), 0.03, 0.15);
    MecanumKinematics mec({motor(0), motor(1), motor(2), motor(3)}, 0.03, 0.15, 0.15);
    struct Case {
        ChassisVelocity body;
        std::vector<double> diffWheels;
        std::vector<double> mecWheels;  // k = 0.15, r = 0.03
    };
    // In the last row the turn adds 2.0 x 0.075 = 0.15 m/s to each differential side: (0.3 - 0.15)
    // / 0.03 = 5 and (0.3 + 0.15) / 0.03 = 15. For mecanum it adds 2.0 x 0.15 = 0.3 m/s, giving 0
    // and 20.
    const std::vector<Case> cases = {
        {{0.3, 0.0, 0.0}, {10.0, 10.0}, {10.0, 10.0, 10.0, 10.0}},
        {{0.0, 0.0, 2.0}, {-5.0, 5.0}, {-10.0, 10.0, -10.0, 10.0}},
        {{0.0, 0.3, 0.0}, {0.0, 0.0}, {10.0, -10.0, -10.0, 10.0}},
        {{0.3, 0.0, 2.0}, {5.0, 15.0}, {0.0, 20.0, 0.0, 20.0}},
    };
    for (const auto& c : cases) {
        const auto dw = diff.wheelSpeeds(c.body);
        const auto mw = mec.wheelSpeeds(c.body);
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_NEAR(dw[i], c.diffWheels[i], 1e-9) << i;
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(mw[i], c.mecWheels[i], 1e-9) << i;
        const auto back = mec.bodyVelocity(mw);
        EXPECT_NEAR(back.vx, c.body.vx, 1e-12);
        EXPECT_NEAR(back.vy, c.body.vy, 1e-12);
        EXPECT_NEAR(back.wz, c.body.wz, 1e-12);
        const auto diffBack = diff.bodyVelocity(dw);
        EXPECT_NEAR(diffBack.vx, c.body.vx, 1e-12);
        // Two wheels cannot express sideways motion. The row with vy = 0.3 gives wheel speeds of
        // 0, and vy comes back as 0 rather than 0.3.
        EXPECT_NEAR(diffBack.vy, 0.0, 1e-12);
        EXPECT_NEAR(diffBack.wz, c.body.wz, 1e-12);
    }
}

TEST_F(KinematicsTest, CommandsTicksPerFiveMillisecondsWithEachMotorsCalibrationAndInversion) {
    auto left = motor(0);
    auto right = std::make_shared<Motor>(1, true, calibration(kTicksToRad * 2));
    DifferentialKinematics k(left, right);
    const auto result = k.applyCommand({0.3, 0.0, 0.0}, 0.01);  // 10 rad/s per wheel

    EXPECT_FALSE(result.saturated);
    // An ASSERT, because the next line indexes entries and must not run on a shorter list.
    ASSERT_EQ(result.entries.size(), 2u);
    EXPECT_NEAR(result.entries[0], 10.0, 1e-9);
    // 10 / (t2r * 200) = 11.46 -> 11; the right motor counts half as many ticks and
    // is inverted, so the board sees -6 (5.73 rounded).
    EXPECT_EQ(boardCommand(0), 11);
    EXPECT_EQ(boardCommand(1), -6);
}

// A wheel's ticks are its speed over (ticks_to_rad x 200) taken to the nearest int,
// halves away from zero (std::lround), held within the int range. With a wheel radius
// of 1 m and no turn, the speed is the command's vx; a huge vx on a tiny wheel scales
// infinity by 0 and gives NaN, which commands 0.
TEST_F(KinematicsTest, TicksRoundHalvesAwayFromZeroWithinTheIntRange) {
    // 0.005 x 200 is exactly 1, so with a radius of 1 m the tick value equals vx and each case
    // below can be written directly as the number to be rounded.
    constexpr double kT2r = 0.005;
    // The range checks come before std::lround, whose result is unspecified when it does not fit.
    // NaN fails both comparisons, so it needs its own test before the rounding.
    auto reference = [](double x) -> long long {
        if (x >= static_cast<double>(INT_MAX))
            return INT_MAX;
        if (x <= static_cast<double>(INT_MIN))
            return INT_MIN;
        if (std::isnan(x))
            return 0;
        return std::lround(x);
    };
    // boardCommand is too narrow here: the magnitude of INT_MIN, 2147483648, does not fit an int.
    auto signedCommand = [this](int channel) -> long long {
        const auto s = board.getMotorState(static_cast<std::uint8_t>(channel));
        const auto value = static_cast<long long>(s.value);
        return s.dir == MotorDir::Forward ? value : s.dir == MotorDir::Reverse ? -value : 0;
    };
    struct Case {
        double radius;
        double vx;
    };
    std::vector<Case> cases;
    // 0.49999999999999994 is the largest double below 0.5. Adding 0.5 and taking the floor would
    // give 1, because the sum rounds up to 1.0, while std::lround gives 0. The values around
    // 2147483647 and -2147483648 straddle the points where clamping takes over.
    for (const double vx : {0.0,
                            -0.0,
                            1e-300,
                            0.4,
                            0.5,
                            -0.5,
                            0.49999999999999994,
                            -0.49999999999999994,
                            0.5000000000000001,
                            1.5,
                            2.5,
                            -2.5,
                            3.4999999999999996,
                            1e6 + 0.5,
                            -1e6 - 0.5,
                            4503599627370495.5,
                            2147483646.5,
                            2147483646.9999998,
                            2147483647.0,
                            2147483647.5,
                            -2147483647.5,
                            -2147483647.9999998,
                            -2147483648.0,
                            -2147483649.0,
                            1e300,
                            -1e300}) {
        cases.push_back({1.0, vx});
    }
    cases.push_back({1e-10, 1e308});  // infinity scaled by 0: NaN
    for (const Case& c : cases) {
        // The calibration's product is formed as the kinematics forms it.
        const double ticks = (c.vx / c.radius) / (kT2r * 200.0);
        // Hexfloat shows the exact bits, so neighbouring doubles stay distinguishable in a failure
        // message.
        SCOPED_TRACE(::testing::Message() << std::hexfloat << "vx " << c.vx << " radius " << c.radius);
        // The limit of 1e300 is high enough that no case with radius 1 is scaled down. Only the
        // tiny wheel, whose speed overflows to infinity, exceeds it.
        DifferentialKinematics k(std::make_shared<Motor>(0, false, calibration(kT2r)),
                                 std::make_shared<Motor>(1, false, calibration(kT2r)), c.radius, 1.0, 1e300);
        const auto result = k.applyCommand({c.vx, 0.0, 0.0}, 0.01);
        // For the tiny wheel, ticks was computed without the limit and is infinite, which the
        // reference would clamp to INT_MAX. The limited speed in entries is what the motors get,
        // so the expectation is taken from there.
        const long long expected = reference(c.radius == 1.0 ? ticks : result.entries[0] / (kT2r * 200.0));
        EXPECT_EQ(signedCommand(0), expected);
        EXPECT_EQ(signedCommand(1), expected);
        if (c.radius != 1.0) {
            EXPECT_TRUE(std::isnan(result.entries[0]));
            EXPECT_EQ(expected, 0);
        }
    }
}

// One common factor, 12 / 20 = 0.6, keeps the ratios between the wheels and so the direction of
// travel. Clamping each wheel alone would bend the path.
TEST_F(KinematicsTest, LimitsAllWheelsAlikeAndReportsSaturation) {
    MecanumKinematics k({motor(0), motor(1), motor(2), motor(3)}, 0.03, 0.15, 0.15, 12.0);
    // Wheels (0, 20, 0, 20) rad/s exceed 12: all scale by 0.6.
    const auto result = k.applyCommand({0.3, 0.0, 2.0}, 0.01);
    EXPECT_TRUE(result.saturated);
    const std::vector<double> expected = {0.0, 12.0, 0.0, 12.0};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(result.entries[i], expected[i], 1e-9);

    // The same object now gets a command of 10 rad/s per wheel, under the limit, so saturation
    // must not carry over from the call before.
    const auto within = k.applyCommand({0.3, 0.0, 0.0}, 0.01);
    EXPECT_FALSE(within.saturated);
    EXPECT_NEAR(within.entries[0], 10.0, 1e-9);
}

TEST_F(KinematicsTest, EstimatesTheBodyVelocityFromTheSimulatedEncoders) {
    struct Case {
        std::uint8_t driveKind;
        ChassisVelocity command;
    };
    for (const Case& c :
         {Case{0, {0.2, 0.0, 0.0}}, Case{0, {0.0, 0.0, 1.5}}, Case{1, {0.0, 0.2, 0.0}}, Case{1, {0.1, -0.1, 0.8}}}) {
        // A new simulation for each case, so that no motion or encoder count carries over from the
        // previous one.
        attachSim(c.driveKind);
        std::unique_ptr<WheeledKinematics> k;
        if (c.driveKind == 1) {
            // No geometry is passed, so the default dimensions have to agree with those of
            // RobotConfig{}. If either changes alone, the estimate and the simulator's yaw rate
            // drift apart.
            k = std::make_unique<MecanumKinematics>(std::array{motor(0), motor(1), motor(2), motor(3)});
        } else {
            k = std::make_unique<DifferentialKinematics>(motor(0), motor(1));
        }
        EXPECT_EQ(k->estimateState().vx, 0.0);  // no samples yet
        run(*k, c.command, 1.0);                // motors settle (tau 0.1 s)
        const auto est = k->estimateState();
        // A wheel command is quantised to 0.87 rad/s steps (one tick per 5 ms).
        const double tol = 0.02;
        // 0.2 m/s is 6.67 rad/s or 7.64 ticks, sent as 8, which is about 0.209 m/s. The tolerance
        // has to cover that rounding.
        EXPECT_NEAR(est.vx, c.command.vx, tol);
        EXPECT_NEAR(est.vy, c.driveKind == 1 ? c.command.vy : 0.0, tol);
        // A turn of 1.5 rad/s needs 3.75 rad/s per wheel or 4.30 ticks, sent as 4, which turns at
        // about 1.40 rad/s. The yaw rate check below can be tighter because both of its sides
        // already contain this rounding.
        EXPECT_NEAR(est.wz, c.command.wz, 0.15);
        // The simulator's own yaw rate agrees with the estimate.
        EXPECT_NEAR(board.simYawRate(), est.wz, 0.05);
    }
}

TEST_F(KinematicsTest, EncoderResetsAndSpeedModeDoNotDisturbTheEstimate) {
    attachSim(0);
    DifferentialKinematics k(motor(0), motor(1));
    run(k, {0.2, 0.0, 0.0}, 1.0);
    const double settled = k.estimateState().vx;
    // Without a clearly nonzero speed here, the later checks for a kept and then a cleared
    // estimate would prove nothing.
    ASSERT_GT(settled, 0.15);

    // Speed mode: no encoder reads (which would throw), estimate kept.
    SpeedModeContext::instance().setSpeedModeEnabled(true);
    EXPECT_NO_THROW(k.applyCommand({0.2, 0.0, 0.0}, 0.01));
    // Exact equality holds because no new sample may enter the estimate while speed mode is on.
    EXPECT_EQ(k.estimateState().vx, settled);
    SpeedModeContext::instance().setSpeedModeEnabled(false);

    // A fresh simulation restarts the encoders at 0: no phantom speed.
    attachSim(0);
    // The counts have dropped from a second's travel to 0, which a plain difference would read as
    // fast reverse motion. Nothing ticks the simulation in between, so the estimate must be 0
    // after these two updates.
    k.updateEstimate(0.01);
    k.updateEstimate(0.01);
    EXPECT_NEAR(k.estimateState().vx, 0.0, 1e-9);
    // dt of 0 changes nothing.
    k.updateEstimate(0.0);
    // A speed formed as 0 ticks over 0 s would be NaN, which also fails EXPECT_NEAR.
    EXPECT_NEAR(k.estimateState().vx, 0.0, 1e-9);
}

TEST_F(KinematicsTest, PowerCommandsFollowTheDirectionAndRefuseBadPower) {
    MecanumKinematics k({motor(0), motor(1), motor(2), motor(3)});
    // The signs follow the wheel pattern of a sideways velocity (+, -, -, +), and the board holds
    // power x 4, so 50 reads as 200.
    k.applyPowerCommand({0.0, 1.0, 0.0}, 50);  // sideways to the left
    EXPECT_EQ(boardCommand(0), 200);
    EXPECT_EQ(boardCommand(1), -200);
    EXPECT_EQ(boardCommand(2), -200);
    EXPECT_EQ(boardCommand(3), 200);

    k.applyPowerCommand({1.0, 0.0, 0.0}, -30);
    for (int ch = 0; ch < 4; ++ch)
        EXPECT_EQ(boardCommand(ch), -120) << ch;

    // The nearest integers outside the accepted range. The -120 checked after each comes from the
    // previous valid command, so the order of these blocks matters.
    for (int bad : {101, -101}) {
        try {
            k.applyPowerCommand({1.0, 0.0, 0.0}, bad);
            FAIL() << "accepted " << bad;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "speed -100 - 100");
        }
        EXPECT_EQ(boardCommand(0), -120);  // nothing sent
    }

    // With no direction there is no largest wheel speed to scale by. The result must be 0 on every
    // channel despite the power of 80.
    k.applyPowerCommand({0.0, 0.0, 0.0}, 80);
    for (int ch = 0; ch < 4; ++ch)
        EXPECT_EQ(boardCommand(ch), 0) << ch;
}

TEST_F(KinematicsTest, HardStopAndMotorAccess) {
    auto left = motor(0);
    auto right = motor(1);
    DifferentialKinematics k(left, right);
    k.applyCommand({0.3, 0.0, 0.0}, 0.01);
    // The motors must be running first, or the zeros after hardStop would say nothing.
    ASSERT_NE(boardCommand(0), 0);
    // Each motor's brake line, in motor order, written together at the end.
    testing::internal::CaptureStderr();
    k.hardStop();
    const std::string motorSource = "/project/modules/corvin-platforms/mock/motor/src/Motor";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[2] " + motorSource + ": Mock Motor port=0 brake\n[2] " + motorSource + ": Mock Motor port=1 brake\n");
    EXPECT_EQ(boardCommand(0), 0);
    EXPECT_EQ(boardCommand(1), 0);

    // The same Motor objects come back as plain pointers in constructor order, left before right.
    EXPECT_EQ(k.getMotors(), (std::vector<Motor*>{left.get(), right.get()}));
    EXPECT_EQ(k.wheelCount(), 2u);
    EXPECT_FALSE(k.supportsLateralMotion());
    // No geometry was passed, so these three checks pin the constructor's defaults, which other
    // tests here rely on.
    EXPECT_DOUBLE_EQ(k.getWheelRadius(), 0.03);
    EXPECT_DOUBLE_EQ(k.getTrackWidth(), 0.15);
    EXPECT_DOUBLE_EQ(k.getMaxWheelVelocity(), 30.0);
}

TEST_F(KinematicsTest, RejectsBadConstructionAndNonFiniteCommands) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Construction is wrapped in a function so that it runs inside the try block below and not
    // while the table is built.
    struct Case {
        std::function<void()> build;
        std::string text;
    };
    const std::vector<Case> cases = {
        {[] { DifferentialKinematics(nullptr, motor(1)); }, "DifferentialKinematics: motor must not be None"},
        {[] { DifferentialKinematics(motor(0), motor(1), 0.0); },
         "DifferentialKinematics: wheel_radius_m must be finite and > 0"},
        {[=] { DifferentialKinematics(motor(0), motor(1), nan); },
         "DifferentialKinematics: wheel_radius_m must be finite and > 0"},
        {[=] { DifferentialKinematics(motor(0), motor(1), 0.03, inf); },
         "DifferentialKinematics: track_width_m must be finite and > 0"},
        {[] { DifferentialKinematics(motor(0), motor(1), 0.03, 0.15, -1.0); },
         "DifferentialKinematics: max_wheel_velocity must be finite and > 0"},
        {[] {
             // A wheelbase of 0 would still leave a positive sum with the track width, so each
             // dimension has to be checked by itself.
             MecanumKinematics({motor(0), motor(1), motor(2), motor(3)}, 0.03, 0.15, 0.0);
         },
         "MecanumKinematics: wheelbase_m must be finite and > 0"},
        // An unlimited wheel speed would turn a large command into billions of ticks.
        {[=] { DifferentialKinematics(motor(0), motor(1), 0.03, 0.15, inf); },
         "DifferentialKinematics: max_wheel_velocity must be finite and > 0"},
        {[=] {
             MecanumKinematics({motor(0), motor(1), motor(2), motor(3)}, 0.03, 0.15, 0.15, inf);
         },
         "MecanumKinematics: max_wheel_velocity must be finite and > 0"},
    };
    for (const auto& c : cases) {
        try {
            c.build();
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would end the
            // test.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    DifferentialKinematics k(motor(0), motor(1));
    // Puts a known 11 on the board. Both rejected calls must throw before writing to a motor for
    // it to survive.
    k.applyCommand({0.3, 0.0, 0.0}, 0.01);
    EXPECT_THROW(k.applyCommand({nan, 0.0, 0.0}, 0.01), std::invalid_argument);
    EXPECT_THROW(k.applyPowerCommand({0.0, 0.0, inf}, 10), std::invalid_argument);
    EXPECT_EQ(boardCommand(0), 11);  // untouched
}

// A wheel list of the wrong length is refused before anything is read from it.
TEST_F(KinematicsTest, BodyVelocityNeedsOneSpeedPerWheel) {
    const DifferentialKinematics diff(motor(0), motor(1));
    const MecanumKinematics mecanum({motor(0), motor(1), motor(2), motor(3)});
    // Holds a reference to the base class, so one table serves both drives. The two objects must
    // outlive the table.
    struct Case {
        const WheeledKinematics& kinematics;
        std::vector<double> wheels;
        std::string text;
    };
    const std::vector<Case> cases = {
        {diff, {}, "DifferentialKinematics: body_velocity needs 2 wheel speeds, got 0"},
        {diff, {1.0}, "DifferentialKinematics: body_velocity needs 2 wheel speeds, got 1"},
        {diff, {1.0, 1.0, 1.0}, "DifferentialKinematics: body_velocity needs 2 wheel speeds, got 3"},
        {mecanum, {1.0, 1.0}, "MecanumKinematics: body_velocity needs 4 wheel speeds, got 2"},
    };
    for (const auto& c : cases) {
        try {
            c.kinematics.bodyVelocity(c.wheels);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    // Lists of the right length still work: equal wheels at 10 rad/s x 0.03 m give 0.3 m/s.
    EXPECT_DOUBLE_EQ(diff.bodyVelocity({10.0, 10.0}).vx, 0.3);
    EXPECT_DOUBLE_EQ(mecanum.bodyVelocity({10.0, 10.0, 10.0, 10.0}).vx, 0.3);
}

}  // namespace
