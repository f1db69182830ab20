/*
 * Exercises Motor against the MockPlatform singleton: a test drives a motor, then reads the
 * channel state back from the board or compares captured log lines word for word. The board, the
 * port registry and the speed mode context are shared by the whole process, so the fixture
 * switches the channels off around a test, and motors go out of scope before their port is claimed
 * again. Simulated back-EMF runs on the steady clock, so those tests really sleep and accept a
 * window of values instead of one number.
 */
#include "corvin/hal/motor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvin/foundation/logging.hpp"
#include "corvin/foundation/speed_mode.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace {

using corvin::foundation::MotorCalibration;
using corvin::foundation::PidGains;
using corvin::hal::motor::Motor;
using platform::mock::core::MockPlatform;
using platform::mock::core::MotorDir;

// Compared in full with the source field of captured records, so it has to stay identical to the
// string Motor logs with.
constexpr const char* kMotorSource = "/project/modules/corvin-platforms/mock/motor/src/Motor";
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Passes all the calibration checks, so a test that spoils one field knows which check must
// answer. It leaves pid_gains unset, and tests that expect a lone constructor line in the log
// depend on that.
MotorCalibration validCalibration() {
    MotorCalibration c;
    // About 0.00436 rad per tick, so that 1440 ticks make one full turn.
    c.ticks_to_rad = 2.0 * M_PI / 1440.0;
    c.vel_lpf_alpha = 0.3;
    c.bemf_offset = 0.0;
    c.static_friction_pct = 2.0;
    return c;
}

// Drops level and source, which lets a test compare the wording, number and order of the log lines
// in a single ElementsAre.
std::vector<std::string> texts(const std::vector<logging::Record>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        out.push_back(r.text);
    }
    return out;
}

// Talks to the board directly rather than through Motor objects, so it claims no port. Channels 0
// to 3 are the ones the board has; port 4 is accepted by Motor but has no channel to reset.
void allChannelsOff() {
    for (std::uint8_t ch = 0; ch < 4; ++ch) {
        MockPlatform::instance().setMotor(ch, MotorDir::Off, 0);
    }
}

class MotorTest : public ::testing::Test {
protected:
    // The board outlives a test, so a command left by the previous one would otherwise show up in
    // getMotorState.
    void SetUp() override { allChannelsOff(); }
    // Runs after the locals of the test body are gone, so motors declared there have already been
    // destroyed.
    void TearDown() override { allChannelsOff(); }
};

// ---------------------------------------------------------------- calibration

struct BadCalibration {
    const char* name;
    MotorCalibration calibration;
    // The complete what() text; a change of wording in the checks has to be repeated here.
    const char* text;
};

// Rows with two bad fields pin the order of the checks: ticks before alpha, alpha before bemf
// offset, and friction before gains. The NaN rows matter because comparisons such as x <= 0 or x >
// 1 are false for NaN, so a check written that way would let it through.
std::vector<BadCalibration> badCalibrations() {
    const std::string ticks = "MotorCalibration: ticks_to_rad must be > 0";
    // Applies the change to a fresh valid calibration, so no row can inherit a bad value from
    // another.
    auto with = [](auto change) {
        MotorCalibration c = validCalibration();
        change(c);
        return c;
    };
    return {
        {"ticks zero and alpha 2: the first check wins", with([](auto& c) {
             c.ticks_to_rad = 0;
             c.vel_lpf_alpha = 2;
         }),
         "MotorCalibration: ticks_to_rad must be > 0"},
        {"ticks negative", with([](auto& c) { c.ticks_to_rad = -1e-3; }), "MotorCalibration: ticks_to_rad must be > 0"},
        {"ticks NaN", with([](auto& c) { c.ticks_to_rad = kNaN; }), "MotorCalibration: ticks_to_rad must be > 0"},
        {"alpha above 1", with([](auto& c) { c.vel_lpf_alpha = 1.0001; }),
         "MotorCalibration: vel_lpf_alpha must be in [0, 1]"},
        {"alpha negative and bemf infinite", with([](auto& c) {
             c.vel_lpf_alpha = -0.1;
             c.bemf_offset = kInf;
         }),
         "MotorCalibration: vel_lpf_alpha must be in [0, 1]"},
        {"alpha NaN", with([](auto& c) { c.vel_lpf_alpha = kNaN; }),
         "MotorCalibration: vel_lpf_alpha must be in [0, 1]"},
        {"bemf offset -inf", with([](auto& c) { c.bemf_offset = -kInf; }),
         "MotorCalibration: bemf_offset must be finite"},
        {"bemf offset NaN", with([](auto& c) { c.bemf_offset = kNaN; }),
         "MotorCalibration: bemf_offset must be finite"},
        {"friction negative", with([](auto& c) { c.static_friction_pct = -0.1; }),
         "MotorCalibration: static_friction_pct must be finite and >= 0"},
        {"friction infinite", with([](auto& c) { c.static_friction_pct = kInf; }),
         "MotorCalibration: static_friction_pct must be finite and >= 0"},
        {"friction NaN and gains NaN", with([](auto& c) {
             c.static_friction_pct = kNaN;
             c.pid_gains = PidGains{kNaN, 0, 0};
         }),
         "MotorCalibration: static_friction_pct must be finite and >= 0"},
        {"gain kp infinite", with([](auto& c) {
             c.pid_gains = PidGains{kInf, 0, 0};
         }),
         "MotorCalibration: pid gains must be finite"},
        {"gain ki NaN", with([](auto& c) {
             // A valid kp in front of the NaN shows that checking the first gain alone is not
             // enough; the kd row does the same for the last one.
             c.pid_gains = PidGains{1, kNaN, 0};
         }),
         "MotorCalibration: pid gains must be finite"},
        {"gain kd -inf", with([](auto& c) {
             c.pid_gains = PidGains{1, 0, -kInf};
         }),
         "MotorCalibration: pid gains must be finite"},
    };
}

// Turns the outcome into a string so that the message can be compared directly. Exceptions of
// another type are not caught here and fail the calling test.
template <typename F>
std::string invalidArgumentText(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    // Matches none of the expected messages, so a call that wrongly succeeds shows up as a plain
    // text mismatch.
    return "<no std::invalid_argument>";
}

TEST_F(MotorTest, ConstructionReportsTheFirstFailedCalibrationCheckAndClaimsNothing) {
    for (const auto& bad : badCalibrations()) {
        SCOPED_TRACE(bad.name);
        EXPECT_EQ(invalidArgumentText([&] { Motor m(2, false, bad.calibration); }), bad.text);
        // Motor's destructor does not run for an object whose constructor threw, so a claim held
        // at that point could not be released by it and port 2 would stay taken.
        EXPECT_FALSE(Motor::registry_.isClaimed(2));
    }
}

TEST_F(MotorTest, SetCalibrationValidatesAlikeAndKeepsTheOldOneOnFailure) {
    // One motor serves all the rows, so a rejected calibration that was stored even in part would
    // still be there for the checks that follow.
    Motor motor(2, false, validCalibration());
    for (const auto& bad : badCalibrations()) {
        SCOPED_TRACE(bad.name);
        EXPECT_EQ(invalidArgumentText([&] { motor.setCalibration(bad.calibration); }), bad.text);
        EXPECT_DOUBLE_EQ(motor.getCalibration().ticks_to_rad, validCalibration().ticks_to_rad);
        // Fails if the rows with bad gains write their gains before rejecting them.
        EXPECT_FALSE(motor.getCalibration().pid_gains.has_value());
    }
}

TEST_F(MotorTest, InfiniteGainsCountOnlyWhenGainsArePresent) {
    MotorCalibration c = validCalibration();
    c.vel_lpf_alpha = 1.0;  // both ends of the range are allowed
    Motor motor(0, false, c);
    c.vel_lpf_alpha = 0.0;
    // Zero is the lowest friction allowed, unlike ticks_to_rad, where zero is refused.
    c.static_friction_pct = 0.0;
    EXPECT_NO_THROW(motor.setCalibration(c));
    c.pid_gains = PidGains{kInf, 0, 0};
    EXPECT_THROW(motor.setCalibration(c), std::invalid_argument);
    c.pid_gains.reset();  // the same calibration without gains has nothing infinite left
    EXPECT_NO_THROW(motor.setCalibration(c));
}

TEST_F(MotorTest, GainsInTheCalibrationReachTheFirmwareAfterTheConstructorLine) {
    MotorCalibration c = validCalibration();
    c.pid_gains = PidGains{0.5, 0.1, 0.02};
    // Opened before the motor is built, because the constructor itself writes both of the expected
    // lines.
    logging::ScopedCapture capture;
    Motor motor(2, true, c);
    EXPECT_THAT(texts(capture.records()),
                ::testing::ElementsAre("Mock Motor ctor port=2 inverted=true",
                                       "Mock Motor port=2 setFirmwarePidGains kp=0.5 ki=0.1 kd=0.02"));
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.level, 2);
        EXPECT_EQ(r.source, kMotorSource);
    }
    float kp = 0, ki = 0, kd = 0;
    motor.getLastFirmwarePidGains(kp, ki, kd);
    EXPECT_EQ(kp, 0.5f);
    // Needs the float literal: 0.1 has no exact binary form, so 0.1f and the double 0.1 differ and
    // EXPECT_EQ would fail against the latter.
    EXPECT_EQ(ki, 0.1f);
    EXPECT_EQ(kd, 0.02f);
}

TEST_F(MotorTest, SetCalibrationStoresLogsAndForwardsGains) {
    Motor motor(1, false, validCalibration());
    MotorCalibration c = validCalibration();
    c.ticks_to_rad = 0.25;
    c.pid_gains = PidGains{2.0, 0.0, 1.5};
    // Opened after construction, which keeps the constructor line out. The expected order is gains
    // first, then the calibration line.
    logging::ScopedCapture capture;
    motor.setCalibration(c);
    EXPECT_THAT(texts(capture.records()),
                ::testing::ElementsAre("Mock Motor port=1 setFirmwarePidGains kp=2 ki=0 kd=1.5",
                                       "Mock Motor port=1 setCalibration ticks_to_rad=0.25"));
    EXPECT_DOUBLE_EQ(motor.getCalibration().ticks_to_rad, 0.25);
}

// ---------------------------------------------------------------- ports

TEST_F(MotorTest, PortsOutsideZeroToFourAreRefused) {
    // 5 and -1 are the nearest values outside the accepted range of 0 to 4.
    for (int port : {5, -1, INT_MIN, 200}) {
        SCOPED_TRACE(port);
        try {
            Motor m(port, false, validCalibration());
            FAIL() << "accepted";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "Port number out of range");
        }
        // The registry is asked about the same out-of-range number and has to answer false, not
        // throw.
        EXPECT_FALSE(Motor::registry_.isClaimed(port));
    }
    Motor fifth(4, false, validCalibration());  // no board channel, but accepted
    EXPECT_TRUE(Motor::registry_.isClaimed(4));
    // Without a channel the command has nowhere to go, yet it must not throw, and the readings
    // below stay at 0.
    EXPECT_NO_THROW(fifth.setSpeed(100));
    EXPECT_EQ(fifth.getBemf(), 0);
    EXPECT_EQ(fifth.getPosition(), 0);
    EXPECT_EQ(fifth.getPort(), 4);
}

TEST_F(MotorTest, DestructionBrakesAndFreesThePort) {
    // Allocated by hand so that the destructor runs at a chosen point, inside the capture below.
    auto* motor = new Motor(3, false, validCalibration());
    motor->setSpeed(60);
    {
        logging::ScopedCapture capture;
        delete motor;
        EXPECT_THAT(texts(capture.records()), ::testing::ElementsAre("Mock Motor port=3 brake"));
    }
    EXPECT_EQ(MockPlatform::instance().getMotorState(3).dir, MotorDir::Off);
    EXPECT_FALSE(Motor::registry_.isClaimed(3));

    logging::ScopedCapture capture;
    // Claims port 3 a second time, which works only if the destructor gave it back. The single
    // constructor line shows that nothing else is logged on the way.
    Motor again(3, false, validCalibration());
    EXPECT_THAT(texts(capture.records()), ::testing::ElementsAre("Mock Motor ctor port=3 inverted=false"));
}

// ---------------------------------------------------------------- commands

struct SpeedCase {
    bool inverted;
    int percent;
    MotorDir dir;
    // Magnitude only; the sign is carried by dir.
    std::uint32_t value;
    int simPercent;  // what a simulation would receive
};

// For an inverted motor at -37 the percentage is mirrored to 37, which gives Forward and 37 * 4 =
// 148. motorCommandToSignedPercent goes back from 148 to 37, so the simulated value includes the
// inversion.
TEST_F(MotorTest, SetSpeedSendsDirectionAndFourTimesThePercentage) {
    const std::vector<SpeedCase> cases = {
        {false, 100, MotorDir::Forward, 400, 100},
        {true, 100, MotorDir::Reverse, 400, -100},
        {false, -37, MotorDir::Reverse, 148, -37},
        {true, -37, MotorDir::Forward, 148, 37},
        {false, 0, MotorDir::Off, 0, 0},
        {true, 0, MotorDir::Off, 0, 0},
        {false, -100, MotorDir::Reverse, 400, -100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "inverted=" << c.inverted << " percent=" << c.percent);
        // Lives for one pass of the loop, so port 1 is free again when the next row builds its
        // motor.
        Motor motor(1, c.inverted, validCalibration());
        motor.setSpeed(c.percent);
        const auto state = MockPlatform::instance().getMotorState(1);
        EXPECT_EQ(state.dir, c.dir);
        EXPECT_EQ(state.value, c.value);
        EXPECT_EQ(MockPlatform::instance().motorCommandToSignedPercent(state.dir, state.value), c.simPercent);
    }
}

TEST_F(MotorTest, SetSpeedOutsideTheRangeThrowsAndSendsNothing) {
    Motor motor(1, false, validCalibration());
    // Leaves 20 * 4 = 80 on the channel as a marker. Still finding 80 after a refused call proves
    // that nothing was sent.
    motor.setSpeed(20);
    // INT_MIN rules out a range check based on abs(), since its absolute value does not fit an
    // int.
    for (int percent : {101, -101, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(percent);
        try {
            motor.setSpeed(percent);
            FAIL() << "accepted";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "speed -100 - 100");
        }
        EXPECT_EQ(MockPlatform::instance().getMotorState(1).value, 80u);
    }
}

struct VelocityCase {
    bool inverted;
    int velocity;
    MotorDir dir;
    std::uint32_t value;
};

// Velocities reach the board unscaled, 25 stays 25, unlike the factor of four for speeds. Without
// inversion INT_MIN keeps its full magnitude of 2147483648, which fits the unsigned value but not
// an int.
TEST_F(MotorTest, SetVelocityMirrorsInvertedMotorsWithoutOverflow) {
    const std::vector<VelocityCase> cases = {
        {false, 25, MotorDir::Forward, 25},
        {true, 25, MotorDir::Reverse, 25},
        {true, -30, MotorDir::Forward, 30},
        {false, 0, MotorDir::Off, 0},
        {false, INT_MAX, MotorDir::Forward, 2147483647u},
        {true, INT_MAX, MotorDir::Reverse, 2147483647u},
        // -INT_MIN does not fit an int: the mirrored command saturates.
        {true, INT_MIN, MotorDir::Forward, 2147483647u},
        {false, INT_MIN, MotorDir::Reverse, 2147483648u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "inverted=" << c.inverted << " v=" << c.velocity);
        Motor motor(0, c.inverted, validCalibration());
        motor.setVelocity(c.velocity);
        const auto state = MockPlatform::instance().getMotorState(0);
        EXPECT_EQ(state.dir, c.dir);
        EXPECT_EQ(state.value, c.value);
    }
}

TEST_F(MotorTest, OffAndBrakeSwitchTheChannelOffAndSayWhich) {
    Motor motor(2, false, validCalibration());
    for (auto [stop, text] :
         {std::pair{&Motor::off, "Mock Motor port=2 off"}, std::pair{&Motor::brake, "Mock Motor port=2 brake"}}) {
        // Gets the channel turning again before either stop call; otherwise brake would be tested
        // on a channel that off had already stopped.
        motor.setSpeed(-50);
        // Starts after setSpeed, so only what the stop call logs is compared.
        logging::ScopedCapture capture;
        (motor.*stop)();
        EXPECT_THAT(texts(capture.records()), ::testing::ElementsAre(text));
        const auto state = MockPlatform::instance().getMotorState(2);
        EXPECT_EQ(state.dir, MotorDir::Off);
        EXPECT_EQ(state.value, 0u);
    }
}

TEST_F(MotorTest, PositionCommandsDoNothingOnTheMockBoard) {
    Motor motor(0, false, validCalibration());
    motor.setSpeed(30);
    motor.moveToPosition(100, 2000);
    motor.moveRelative(100, -500);
    motor.resetPositionCounter();
    EXPECT_TRUE(motor.isDone());
    // Still 30 * 4 = 120: the position calls neither replaced the running command nor stopped it,
    // and isDone reports true straight away.
    EXPECT_EQ(MockPlatform::instance().getMotorState(0).value, 120u);
}

TEST_F(MotorTest, DisableAllSwitchesEveryBoardChannelOff) {
    MockPlatform& board = MockPlatform::instance();
    // The channels are driven on the board with no Motor object alive, so disableAll has to reach
    // channels that no motor has claimed.
    board.setMotor(0, MotorDir::Forward, 400);
    board.setMotor(1, MotorDir::Reverse, 100);
    board.setMotorVelocity(2, 77);
    board.setMotorVelocity(3, -5);
    logging::ScopedCapture capture;
    Motor::disableAll();
    for (std::uint8_t ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(board.getMotorState(ch).dir, MotorDir::Off) << int(ch);
        EXPECT_EQ(board.getMotorState(ch).value, 0u) << int(ch);
    }
    Motor::enableAll();
    EXPECT_THAT(texts(capture.records()), ::testing::ElementsAre("Mock Motor disableAll executed",
                                                                 "Mock Motor enableAll executed (no-op on mock)"));
}

// A kinematics commands and reads all its wheels at once.
TEST_F(MotorTest, BatchCallsActAsEachMotorsOwnCallsInTurn) {
    MockPlatform& board = MockPlatform::instance();
    // Ports 0, 1, 3 and 4 are taken here; port 2 stays free for the CountingMotor built further
    // down.
    Motor left(0, false, validCalibration());
    Motor right(1, true, validCalibration());
    Motor rear(3, false, validCalibration());
    Motor fifth(4, false, validCalibration());  // a port without a board channel
    // More motors than the board takes in one piece, some twice (the later command wins).
    const std::vector<Motor*> motors = {&left, &right, &rear, &fifth, &left, &right, &rear, &fifth, &right, &rear};
    // Entry i belongs to motor i. The last command per motor is 12 for left, INT_MIN for right,
    // INT_MAX for rear and 5 for fifth, so a batch call that applied repeated motors out of order
    // would leave other values on the board.
    const std::vector<int> commands = {10, -20, 30, 40, 12, 25, -7, 5, INT_MIN, INT_MAX};
    struct Snapshot {
        std::vector<std::uint32_t> values;
        std::vector<MotorDir> dirs;
        std::array<float, 4> simTargets{};
    };
    const auto run = [&](bool batch) {
        // Repeated ahead of both runs so that the single and the batch variant work with the same
        // simulation setup.
        board.configureSim(corvin::sim::RobotConfig{}, corvin::sim::SimMotorMap{}, corvin::map::WorldMap{}, {});
        if (batch) {
            Motor::setVelocities(motors.data(), commands.data(), motors.size());
        } else {
            for (std::size_t i = 0; i < motors.size(); ++i) {
                motors[i]->setVelocity(commands[i]);
            }
        }
        Snapshot s;
        for (std::uint8_t ch = 0; ch < 4; ++ch) {
            s.values.push_back(board.getMotorState(ch).value);
            s.dirs.push_back(board.getMotorState(ch).dir);
        }
        s.simTargets = board.sim()->portTargetOmega;
        return s;
    };
    const Snapshot single = run(false);
    const Snapshot batch = run(true);
    EXPECT_EQ(batch.values, single.values);
    EXPECT_EQ(batch.dirs, single.dirs);
    // Exact float equality without a tolerance: the batch path must arrive at the same target
    // speeds, not merely close ones.
    EXPECT_EQ(batch.simTargets, single.simTargets);
    EXPECT_EQ(batch.dirs[1], MotorDir::Forward);  // the inverted motor's last command, INT_MIN mirrored
    EXPECT_EQ(batch.values[1], 2147483647u);

    // Advances the simulation so that the positions compared below are not all zero, which would
    // let a batch read that returns nothing useful pass.
    for (int i = 0; i < 5; ++i) {
        board.tickSim(0.02f);
    }
    // Filled with -1 so that an entry the batch call skipped cannot pass for the 0 expected from
    // port 4.
    std::vector<int> positions(motors.size(), -1);
    Motor::getPositions(motors.data(), positions.data(), motors.size());
    for (std::size_t i = 0; i < motors.size(); ++i) {
        // No simulation step lies between the batch read and these single reads, so both see the
        // same wheel positions.
        EXPECT_EQ(positions[i], motors[i]->getPosition()) << "entry " << i;
    }
    EXPECT_NE(positions[0], 0) << "the simulation did not move the left wheel";
    EXPECT_EQ(positions[3], 0);  // port 4

    // Motors of a derived class get their own calls, in turn with the others.
    struct CountingMotor : Motor {
        using Motor::Motor;
        // Records the command and then passes it on, so the test can check both that the override
        // ran and that the board received the value.
        void setVelocity(int ticksPer5ms) override {
            commands.push_back(ticksPer5ms);
            Motor::setVelocity(ticksPer5ms);
        }
        // An offset the board readings would not produce by themselves; port 2 gives 1002, which
        // shows that the override answered.
        int getPosition() const override { return 1000 + getPort(); }
        std::vector<int> commands;
    };
    CountingMotor counting(2, false, validCalibration());
    const std::vector<Motor*> mixed = {&left, &counting};
    const std::vector<int> mixedCommands = {-3, 17};
    Motor::setVelocities(mixed.data(), mixedCommands.data(), mixed.size());
    // One entry exactly: the override was called once, and not a second time for the other motor
    // in the batch.
    EXPECT_EQ(counting.commands, std::vector<int>{17});
    // left is not inverted, so -3 arrives as magnitude 3.
    EXPECT_EQ(board.getMotorState(0).value, 3u);
    EXPECT_EQ(board.getMotorState(2).value, 17u);
    std::vector<int> mixedPositions(2, -1);
    Motor::getPositions(mixed.data(), mixedPositions.data(), mixed.size());
    EXPECT_EQ(mixedPositions, (std::vector<int>{left.getPosition(), 1002}));

    // Positions are refused without back-EMF, as getPosition refuses them.
    auto& speedMode = corvin::foundation::SpeedModeContext::instance();
    // Process-wide state, so it has to be switched off again below or position reads in later
    // tests would throw. EXPECT_THROW does not leave the test when it fails, so the reset is still
    // reached.
    speedMode.setSpeedModeEnabled(true);
    EXPECT_THROW(Motor::getPositions(motors.data(), positions.data(), motors.size()),
                 corvin::foundation::BemfUnavailableError);
    speedMode.setSpeedModeEnabled(false);
    // The board singleton would otherwise carry this simulation into later tests, some of which
    // count on the simple motor model.
    board.detachSim();
}

// ---------------------------------------------------------------- readings

TEST_F(MotorTest, ReadingsComeFromTheBoardRegardlessOfInversion) {
    MockPlatform& board = MockPlatform::instance();
    Motor motor(0, true, validCalibration());
    EXPECT_EQ(motor.getBemf(), 0);
    // Sent to the board directly, bypassing the motor's inversion. The inverted motor still reads
    // positive back-EMF and position, so inversion affects commands but not readings.
    board.setMotor(0, MotorDir::Forward, 400);
    board.update();
    // Simple motor model: bemf 12 plus a little noise, truncated toward zero.
    EXPECT_THAT(motor.getBemf(), ::testing::AnyOf(11, 12));
    EXPECT_EQ(motor.getPosition(), 0);  // 0.1 ticks, rounded
    // Nine more updates make ten in all; at about 0.1 ticks per update the position comes to
    // roughly 1.0 and rounds to 1.
    for (int i = 0; i < 9; ++i) {
        board.update();
    }
    EXPECT_EQ(motor.getPosition(), 1);
}

TEST_F(MotorTest, PositionIsRefusedWithoutBackEmf) {
    Motor motor(0, false, validCalibration());
    auto& speedMode = corvin::foundation::SpeedModeContext::instance();
    // Shared by the whole process, so the test must turn it off again; the last line also shows
    // that the refusal ends with the mode.
    speedMode.setSpeedModeEnabled(true);
    EXPECT_THROW(motor.getPosition(), corvin::foundation::BemfUnavailableError);
    speedMode.setSpeedModeEnabled(false);
    EXPECT_NO_THROW(motor.getPosition());
}

// The curve is (1 - exp(-t / tau)) * steadyState rounded; t is only known to lie
// between two clock readings, so each reading is checked against the values at
// both ends of its window.
struct Window {
    std::chrono::steady_clock::time_point startEarliest, startLatest;
};

// One time constant after the start a steady state of 200 gives (1 - 1/e) * 200, about 126.4,
// which the callers round to 126.
double curve(double t, double tau, int steadyState) {
    return (1.0 - std::exp(-t / tau)) * steadyState;
}

// Expects the response to have been started inside the window with the same tau and steady state;
// it reads the motor once and checks that value against both ends.
void expectOnCurve(const Motor& motor, const Window& w, double tau, int steadyState) {
    const auto before = std::chrono::steady_clock::now();
    const int value = motor.getBemf();
    const auto after = std::chrono::steady_clock::now();
    // The shortest time that can have passed: from the latest possible start to just before the
    // reading. tMax pairs the opposite ends, so a slow machine widens the window instead of
    // failing the test.
    const double tMin = std::chrono::duration<double>(before - w.startLatest).count();
    const double tMax = std::chrono::duration<double>(after - w.startEarliest).count();
    const long lo = std::lround(curve(tMin, tau, steadyState));
    const long hi = std::lround(curve(tMax, tau, steadyState));
    // With a negative steady state the curve falls, so the value at tMin is the larger one; min
    // and max put the bounds in order.
    EXPECT_GE(value, std::min(lo, hi)) << "t in [" << tMin << ", " << tMax << "]";
    EXPECT_LE(value, std::max(lo, hi)) << "t in [" << tMin << ", " << tMax << "]";
}

// Brackets the call that starts the response between two clock readings, since the moment the
// motor records for itself cannot be seen from outside.
template <typename F>
Window startWindow(F&& start) {
    Window w;
    w.startEarliest = std::chrono::steady_clock::now();
    start();
    w.startLatest = std::chrono::steady_clock::now();
    return w;
}

TEST_F(MotorTest, SimulatedBackEmfFollowsTheResponseCurve) {
    struct Case {
        int steadyState;
        double tau;
        int waitMs;
    };
    // A wait of 0 tests the beginning of the curve, and 60 ms at tau 0.002 is 30 time constants,
    // where it has settled. The steady state of 7 makes rounding visible: after 5 ms the curve is
    // at about 2.75, which rounds to 3 but would truncate to 2.
    const std::vector<Case> cases = {
        {200, 0.5, 0}, {200, 0.05, 50}, {-200, 0.05, 20}, {200, 0.002, 60}, {7, 0.01, 5},
    };
    // Shared by all the cases, so a new response has to replace the previous one completely, its
    // start time included.
    Motor motor(1, false, validCalibration());
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "ss=" << c.steadyState << " tau=" << c.tau << " wait=" << c.waitMs);
        const Window w = startWindow([&] { motor.setSimulatedBemfResponse(c.steadyState, c.tau); });
        std::this_thread::sleep_for(std::chrono::milliseconds(c.waitMs));
        expectOnCurve(motor, w, c.tau, c.steadyState);
    }
    // Long after the start the steady state is reached exactly.
    const Window w = startWindow([&] { motor.setSimulatedBemfResponse(200, 1e-4); });
    // At least 100 time constants, so what is missing from 200 is far below half a unit and
    // rounding gives 200 exactly.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(motor.getBemf(), 200);
    static_cast<void>(w);
}

TEST_F(MotorTest, SetVelocityRestartsTheSimulatedResponseAndSetSpeedDoesNot) {
    Motor motor(1, false, validCalibration());
    motor.setSimulatedBemfResponse(200, 0.001);
    // 30 time constants, enough to settle at 200. If setSpeed restarted the curve, the reading
    // straight after it would be near 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    motor.setSpeed(50);
    EXPECT_EQ(motor.getBemf(), 200);

    motor.setSimulatedBemfResponse(200, 0.05);
    // Two time constants bring the old curve to about 173. After setVelocity the window is
    // measured from the new start, so a curve that simply went on would lie well above the upper
    // bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Window w = startWindow([&] { motor.setVelocity(10); });
    expectOnCurve(motor, w, 0.05, 200);

    motor.clearSimulatedBemfResponse();
    EXPECT_EQ(motor.getBemf(), 0);  // the board again (no model step taken)
}

TEST_F(MotorTest, TooSmallTimeConstantsAreRaisedToOneMicrosecond) {
    Motor motor(0, false, validCalibration());
    // NaN belongs here because it compares false with everything, so a plain tau < limit test
    // would leave it in place.
    for (double tau : {-1.0, 0.0, kNaN}) {
        logging::ScopedCapture capture;
        motor.setSimulatedBemfResponse(50, tau);
        EXPECT_THAT(texts(capture.records()),
                    ::testing::ElementsAre("Mock Motor port=0 setSimulatedBemfResponse ss=50 tau=1e-06s"));
        // 1 ms is 1000 time constants at the raised tau, so the steady state is already reached.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(motor.getBemf(), 50);
    }
    logging::ScopedCapture capture;
    motor.clearSimulatedBemfResponse();
    EXPECT_THAT(texts(capture.records()), ::testing::ElementsAre("Mock Motor port=0 clearSimulatedBemfResponse"));
}

TEST_F(MotorTest, WorksThroughTheInterface) {
    MotorCalibration c = validCalibration();
    // Held through the interface pointer, so the calls below go through IMotor.
    std::unique_ptr<corvin::hal::motor::IMotor> motor = std::make_unique<Motor>(2, true, c);
    EXPECT_EQ(motor->getPort(), 2);
    EXPECT_TRUE(motor->isInverted());
    motor->setFirmwarePidGains(1.25f, 0.0f, 3.0f);
    float kp = 0, ki = 0, kd = 0;
    motor->getLastFirmwarePidGains(kp, ki, kd);
    // 1.25 and 3.0 are exact in binary, so no rounding can disturb the comparison.
    EXPECT_EQ(kp, 1.25f);
    EXPECT_EQ(kd, 3.0f);
    EXPECT_DOUBLE_EQ(motor->getCalibration().vel_lpf_alpha, c.vel_lpf_alpha);
    // Destroys the motor through the interface type; the freed claim shows that Motor's own
    // destructor ran.
    motor.reset();
    EXPECT_FALSE(Motor::registry_.isClaimed(2));
}

}  // namespace
