/*
 * Tests the process-wide mock board through its public calls: stored inputs and commands, the
 * simple motor model, IMU noise, an attached simulation and time steps taken on reading. A fixture
 * resets the board around each test, except for the check of a freshly loaded board, which runs in
 * a new process. Commands go to the stored state and also to a simulation when one is attached;
 * readings come from the simulation where it models them and from the stored values otherwise. The
 * auto-tick tests at the end add a hand-set clock and a second simulation, stepped alongside the
 * board's for comparison.
 */
#include "platform/mock/core/mock_platform.hpp"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_fixture.hpp"
#include "corvin/hal/platform.hpp"

namespace {

using namespace board_test;
using corvin::sim::Pose2D;
using corvin::sim::SimWorld;
using platform::mock::core::MotorState;

constexpr float kPi = 3.1415927f;
constexpr float kNoiseBound = 0.06f;  // six deviations of the board's IMU noise

// --- a freshly loaded board ---------------------------------------------------

// Checks run in a newly started copy of this program (see FreshBoard), where
// nothing has touched the board yet. Reports every mismatch and exits 0 or 1.
[[noreturn]] void checkFreshBoardAndExit() {
    auto& board = MockPlatform::instance();
    int failures = 0;
    // Counts and prints mismatches instead of stopping at the first, so one run of the new process
    // shows all that differ.
    auto expect = [&failures](bool ok, const std::string& what) {
        if (!ok) {
            std::fprintf(stderr, "fresh board: %s\n", what.c_str());
            ++failures;
        }
    };
    expect(board.getDigitalRaw() == 0, "digital word not 0");
    for (std::uint8_t in = 0; in < MockPlatform::kAnalogInputs; ++in) {
        const auto v = board.getAnalog(in);
        // Noise is part of the reading: a slightly negative amount can tip the stored 512 down to
        // 511.
        expect(v == 511 || v == 512, "analog " + std::to_string(in) + " reads " + std::to_string(v));
    }
    expect(std::fabs(board.getAccelZ() - 9.81f) < kNoiseBound, "accel z");
    expect(std::fabs(board.getMagZ() - 1.0f) < kNoiseBound, "mag z");
    expect(std::fabs(board.getGyroZ()) < kNoiseBound, "gyro z");
    for (std::uint8_t ch = 0; ch < 4; ++ch) {
        const auto servo = board.getServoState(ch);
        expect(servo.mode == ServoMode::Disabled && servo.position == 1500, "servo " + std::to_string(ch));
        const MotorState m = board.getMotorState(ch);
        // These compare exactly because no update() has run yet, and the simple model adds its
        // noise to bemf only when it steps.
        expect(m.dir == MotorDir::Off && m.value == 0 && m.position == 0.0f && m.bemf == 0.0f,
               "motor " + std::to_string(ch));
        expect(board.getBemf(ch) == 0.0f && board.getMotorPosition(ch) == 0, "motor readings " + std::to_string(ch));
    }
    expect(!board.hasSim() && board.sim() == nullptr, "simulation attached");
    expect(!board.isAutoTickEnabled(), "auto-tick on");
    expect(board.getAutoTickMaxStep() == 0.05f, "max step");
    expect(board.getLastUpdateUs() >= 0, "last update time");
    // The exit code carries the verdict back to the parent test. _Exit ends the process at once,
    // without running static destructors or exit handlers.
    std::_Exit(failures == 0 ? 0 : 1);
}

TEST(FreshBoard, StartsWithTheDocumentedState) {
    // "threadsafe" re-executes the program for the check, so it sees a board
    // that no earlier test in this process has changed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkFreshBoardAndExit(), ::testing::ExitedWithCode(0), "");
}

// --- channel ranges and clamps -----------------------------------------------

TEST_F(BoardTest, NumbersOutsideTheModelledRangesAreIgnoredAndReadAsZero) {
    // Values that differ from the reset state, on valid numbers, so that a stray write by one of
    // the calls below would be noticed.
    board.setAnalogValue(0, 100);
    board.setDigitalValue(2, true);
    board.setMotor(0, MotorDir::Forward, 40);
    board.setServo(0, ServoMode::Enabled, 1200);

    struct Case {
        const char* what;
        std::function<void(MockPlatform&)> act;
    };
    // The first number past each range is tried (4 motors or servos, 6 analog and 16 digital
    // inputs), and for some calls 255, the largest a channel argument can hold.
    const std::vector<Case> outOfRange = {
        {"setMotor(4)", [](MockPlatform& b) { b.setMotor(4, MotorDir::Forward, 400); }},
        {"setMotor(255)", [](MockPlatform& b) { b.setMotor(255, MotorDir::Reverse, 400); }},
        {"setMotorVelocity(4)", [](MockPlatform& b) { b.setMotorVelocity(4, 30); }},
        {"setServo(4)", [](MockPlatform& b) { b.setServo(4, ServoMode::Enabled, 900); }},
        {"setAnalogValue(6)", [](MockPlatform& b) { b.setAnalogValue(6, 5); }},
        {"setDigitalValue(16)", [](MockPlatform& b) { b.setDigitalValue(16, true); }},
        {"setDigitalValue(255)", [](MockPlatform& b) { b.setDigitalValue(255, true); }},
    };
    for (const auto& c : outOfRange) {
        SCOPED_TRACE(c.what);
        attachPlainSim(board);
        c.act(board);
        // The simulation is new in each round, so a nonzero target here could only come from the
        // ignored command.
        for (std::uint8_t ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(board.sim()->portTargetOmega[ch], 0.0f);
        }
        // The checks that follow are about the stored values, which simulated readings could
        // otherwise replace.
        board.detachSim();
        EXPECT_EQ(board.getDigitalRaw(), 1u << 2);
        EXPECT_LE(board.getAnalog(0), 100);
        EXPECT_GE(board.getAnalog(0), 99);
        for (std::uint8_t in = 1; in < 6; ++in) {
            // Untouched inputs still hold 512; the 5 from the out-of-range call would fall far
            // below this limit.
            EXPECT_GE(board.getAnalog(in), 511);
        }
        const auto m0 = board.getMotorState(0);
        EXPECT_EQ(m0.dir, MotorDir::Forward);
        EXPECT_EQ(m0.value, 40u);
        for (std::uint8_t ch = 1; ch < 4; ++ch) {
            EXPECT_EQ(board.getMotorState(ch).dir, MotorDir::Off);
            EXPECT_EQ(board.getServoState(ch).position, 1500);
        }
        EXPECT_EQ(board.getServoState(0).position, 1200);
    }

    for (std::uint8_t n : {std::uint8_t{6}, std::uint8_t{200}}) {
        EXPECT_EQ(board.getAnalog(n), 0);
    }
    for (std::uint8_t n : {std::uint8_t{4}, std::uint8_t{255}}) {
        EXPECT_EQ(board.getBemf(n), 0.0f);
        EXPECT_EQ(board.getMotorPosition(n), 0);
    }
    EXPECT_FALSE(board.getDigital(16));
}

TEST_F(BoardTest, AnalogInputsAreLimitedToTheConverterRange) {
    struct Case {
        std::uint8_t input;
        std::uint16_t stored;
        std::uint16_t low, high;  // what a reading may be, noise included
    };
    // Values above 1023 are stored as 1023, and noise may not lift a reading beyond it. At the
    // lower end, 0 with negative noise stays 0 instead of wrapping round to a large unsigned
    // number.
    const Case cases[] = {
        {0, 5000, 1022, 1023}, {0, 65535, 1022, 1023}, {1, 1023, 1022, 1023},
        {2, 0, 0, 0},          {3, 700, 699, 700},     {5, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "input " << int(c.input) << " stored " << c.stored);
        board.setAnalogValue(c.input, c.stored);
        // The noise differs from read to read, so a single reading could stay in range by luck.
        for (int i = 0; i < 50; ++i) {
            const auto v = board.getAnalog(c.input);
            EXPECT_GE(v, c.low);
            EXPECT_LE(v, c.high);
        }
    }
}

TEST_F(BoardTest, DigitalInputsAreBitsOfOneWord) {
    for (std::uint8_t in : {std::uint8_t{0}, std::uint8_t{5}, std::uint8_t{15}}) {
        board.setDigitalValue(in, true);
    }
    // Bits 0, 5 and 15 give 1 + 32 + 32768 = 32801; clearing input 5 must leave the other two as
    // they were.
    EXPECT_EQ(board.getDigitalRaw(), (1u << 0) | (1u << 5) | (1u << 15));
    board.setDigitalValue(5, false);
    EXPECT_EQ(board.getDigitalRaw(), (1u << 0) | (1u << 15));
    EXPECT_TRUE(board.getDigital(15));
    EXPECT_FALSE(board.getDigital(5));
}

// --- motor commands ------------------------------------------------------------

TEST_F(BoardTest, PowerCommandsBecomeSignedPercentages) {
    struct Case {
        MotorDir dir;
        std::uint32_t value;
        int percent;
    };
    // 400 is full power, so the percentage is the value divided by 4 with the fraction dropped: 3
    // gives 0. The largest value gives 1073741823, where multiplying by 100 in 32 bits would
    // overflow. Off and an unknown direction give 0 whatever the value.
    const Case cases[] = {
        {MotorDir::Forward, 400, 100},
        {MotorDir::Reverse, 200, -50},
        {MotorDir::Forward, 3, 0},
        {MotorDir::Off, 400, 0},
        {static_cast<MotorDir>(7), 400, 0},
        {MotorDir::Forward, UINT32_MAX, 1073741823},
        {MotorDir::Reverse, UINT32_MAX, -1073741823},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "dir " << int(c.dir) << " value " << c.value);
        EXPECT_EQ(board.motorCommandToSignedPercent(c.dir, c.value), c.percent);
    }
}

TEST_F(BoardTest, MotorCommandsAreStoredAndForwardedToTheSimulation) {
    struct Case {
        const char* what;
        std::function<void(MockPlatform&)> boardCall;
        std::function<void(SimWorld&)> simCall;  // what the simulation must have received
        std::uint8_t channel;
        MotorDir dir;
        std::uint32_t value;
    };
    // Each row pairs a board call with the simulation call it has to cause. Velocities are stored
    // as direction and magnitude; the magnitude of INT_MIN is 2147483648, which fits the unsigned
    // field but not an int, so plain negation would overflow.
    const std::vector<Case> cases = {
        {"power reverse", [](MockPlatform& b) { b.setMotor(1, MotorDir::Reverse, 200); },
         [](SimWorld& s) { s.setMotorCommand(1, -50); }, 1, MotorDir::Reverse, 200},
        {"power forward", [](MockPlatform& b) { b.setMotor(0, MotorDir::Forward, 400); },
         [](SimWorld& s) { s.setMotorCommand(0, 100); }, 0, MotorDir::Forward, 400},
        {"velocity reverse", [](MockPlatform& b) { b.setMotorVelocity(0, -30); },
         [](SimWorld& s) { s.setMotorVelocityCommand(0, -30); }, 0, MotorDir::Reverse, 30},
        {"velocity forward", [](MockPlatform& b) { b.setMotorVelocity(3, 25); },
         [](SimWorld& s) { s.setMotorVelocityCommand(3, 25); }, 3, MotorDir::Forward, 25},
        {"velocity zero", [](MockPlatform& b) { b.setMotorVelocity(2, 0); },
         [](SimWorld& s) { s.setMotorVelocityCommand(2, 0); }, 2, MotorDir::Off, 0},
        {"velocity most negative", [](MockPlatform& b) { b.setMotorVelocity(2, INT_MIN); },
         [](SimWorld& s) { s.setMotorVelocityCommand(2, INT_MIN); }, 2, MotorDir::Reverse, 2147483648u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        attachPlainSim(board);
        c.boardCall(board);
        // A default simulation that gets the expected command directly. Comparing the whole target
        // array then also shows that no other port was driven.
        SimWorld expected;
        c.simCall(expected);
        EXPECT_EQ(board.sim()->portTargetOmega, expected.portTargetOmega);
        const MotorState m = board.getMotorState(c.channel);
        EXPECT_EQ(m.dir, c.dir);
        EXPECT_EQ(m.value, c.value);

        // Without a simulation only the stored state changes.
        board.detachSim();
        // Clears what the first call stored; without this, the checks below would pass on old
        // values even if the repeated call did nothing.
        board.setMotor(c.channel, MotorDir::Off, 0);
        c.boardCall(board);
        EXPECT_EQ(board.getMotorState(c.channel).dir, c.dir);
        EXPECT_EQ(board.getMotorState(c.channel).value, c.value);
    }
}

TEST_F(BoardTest, SeveralChannelsAtOnceActAsTheSingleCallsInTurn) {
    // Out of order, a channel twice (the later command wins) and one off the board.
    const std::vector<std::uint8_t> channels = {2, 0, 9, 3, 2};
    // Channel 2 gets 5 first and INT_MIN last, so the state must end at the second command. The 40
    // goes to channel 9 and must vanish.
    const std::vector<int> velocities = {5, -30, 40, 25, INT_MIN};
    struct Snapshot {
        std::array<MotorState, 4> states;
        std::array<float, 4> simTargets{};
        std::vector<int> positions;
    };
    const auto snapshot = [&] {
        Snapshot s;
        for (std::uint8_t ch = 0; ch < 4; ++ch) {
            s.states[ch] = board.getMotorState(ch);
            // Without a simulation sim() is null, and the targets stay at the zeros they were
            // created with.
            if (board.hasSim()) {
                s.simTargets[ch] = board.sim()->portTargetOmega[ch];
            }
        }
        s.positions.resize(channels.size());
        // Results come back in the order of the channel list, not by channel number; the loop
        // below compares each with its single reading.
        board.getMotorPositions(channels.data(), s.positions.data(), channels.size());
        for (std::size_t i = 0; i < channels.size(); ++i) {
            EXPECT_EQ(s.positions[i], board.getMotorPosition(channels[i])) << "channel " << int(channels[i]);
        }
        return s;
    };
    const auto expectSame = [](const Snapshot& batch, const Snapshot& single) {
        for (std::size_t ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(batch.states[ch].dir, single.states[ch].dir) << "channel " << ch;
            EXPECT_EQ(batch.states[ch].value, single.states[ch].value) << "channel " << ch;
        }
        EXPECT_EQ(batch.simTargets, single.simTargets);
        EXPECT_EQ(batch.positions, single.positions);
    };

    for (const bool withSim : {true, false}) {
        SCOPED_TRACE(withSim ? "with a simulation" : "without a simulation");
        // The same start each time: the simple model's positions only move on update().
        const auto run = [&](bool batch) {
            // Both runs must begin alike, or left-over commands from the batch run could hide a
            // missing one in the single run.
            resetBoard();
            if (withSim) {
                attachPlainSim(board);
            }
            if (batch) {
                board.setMotorVelocities(channels.data(), velocities.data(), channels.size());
            } else {
                for (std::size_t i = 0; i < channels.size(); ++i) {
                    board.setMotorVelocity(channels[i], velocities[i]);
                }
            }
            // Five steps of 0.02 s let the wheels turn for 0.1 s. Without a simulation these calls
            // do nothing.
            for (int i = 0; i < 5; ++i) {
                board.tickSim(0.02f);
            }
            return snapshot();
        };
        const Snapshot batch = run(true);
        const Snapshot single = run(false);
        expectSame(batch, single);
        EXPECT_EQ(batch.states[2].dir, MotorDir::Reverse);
        EXPECT_EQ(batch.states[2].value, 2147483648u);
        EXPECT_EQ(batch.positions[2], 0);  // channel 9
        if (withSim) {
            // Index 1 of the list is channel 0, commanded at -30. A real movement is required,
            // since two runs that both stand still would also compare equal.
            EXPECT_LT(batch.positions[1], 0) << "the simulation did not move channel 0";
        }
    }
    int untouched = 7;
    // A count of 0 must write nothing, not even the first element.
    board.getMotorPositions(channels.data(), &untouched, 0);
    EXPECT_EQ(untouched, 7);
}

TEST_F(BoardTest, SimpleMotorModelStepsOncePerUpdate) {
    struct Case {
        std::uint8_t channel;
        MotorDir dir;
        std::uint32_t value;
        float stepPerUpdate;  // position change per update()
        float bemf;
    };
    // The step is 0.1 times the signed share of full power, and bemf 12 times that share. 200 of
    // 400 in reverse is -0.5, hence -0.05 and -6. Off counts as 0 even with the value 400.
    const Case cases[] = {
        {0, MotorDir::Forward, 400, 0.1f, 12.0f},
        {1, MotorDir::Reverse, 200, -0.05f, -6.0f},
        {2, MotorDir::Off, 400, 0.0f, 0.0f},
    };
    float before[4];
    for (const auto& c : cases) {
        board.setMotor(c.channel, c.dir, c.value);
        // Positions survive the board reset, so earlier tests may have left any value here; only
        // the change from this point on is checked.
        before[c.channel] = board.getMotorState(c.channel).position;
    }
    constexpr int kUpdates = 10;
    for (int i = 0; i < kUpdates; ++i) {
        EXPECT_TRUE(board.update());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "channel " << int(c.channel));
        const MotorState m = board.getMotorState(c.channel);
        EXPECT_NEAR(m.position - before[c.channel], c.stepPerUpdate * kUpdates, 1e-4f);
        // bemf = 12 * s + 0.5 * noise: six deviations are 0.03.
        EXPECT_NEAR(m.bemf, c.bemf, 0.03f);
        // Exact, because the getter returns the value stored by the last update() and adds no
        // fresh noise.
        EXPECT_EQ(board.getBemf(c.channel), m.bemf);
        // The position reads as the nearest whole number, not cut off towards zero.
        EXPECT_EQ(board.getMotorPosition(c.channel), static_cast<int>(std::lround(m.position)));
    }
}

// --- IMU ---------------------------------------------------------------------------

TEST_F(BoardTest, ImuGettersReturnTheStoredValuesWithNoise) {
    // Nine different values, one apart: a getter that returned the wrong axis would miss by at
    // least 1, far more than the noise bound.
    board.setIMUValues(1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f);
    struct Case {
        const char* what;
        float (MockPlatform::*get)() const;
        float stored;
    };
    const Case cases[] = {
        {"gyro x", &MockPlatform::getGyroX, 1.0f},   {"gyro y", &MockPlatform::getGyroY, 2.0f},
        {"gyro z", &MockPlatform::getGyroZ, 3.0f},   {"accel x", &MockPlatform::getAccelX, 4.0f},
        {"accel y", &MockPlatform::getAccelY, 5.0f}, {"accel z", &MockPlatform::getAccelZ, 6.0f},
        {"mag x", &MockPlatform::getMagX, 7.0f},     {"mag y", &MockPlatform::getMagY, 8.0f},
        {"mag z", &MockPlatform::getMagZ, 9.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool varies = false;
        const float first = (board.*c.get)();
        for (int i = 0; i < 20; ++i) {
            const float v = (board.*c.get)();
            EXPECT_NEAR(v, c.stored, kNoiseBound);
            // One later value that differs from the first is enough to prove noise; single repeats
            // are allowed.
            varies = varies || v != first;
        }
        EXPECT_TRUE(varies) << "no noise";
    }
}

TEST_F(BoardTest, GyroZFollowsTheSimulatedYawRate) {
    // A stored yaw rate of 5 is easy to tell from the simulated one, so the checks show which
    // source a reading used.
    board.setIMUValues(0.0f, 0.0f, 5.0f, 0.0f, 0.0f, 9.81f, 0.0f, 0.0f, 1.0f);
    attachPlainSim(board);
    // Motor 0 backwards and motor 1 forwards at equal power turn the robot on the spot, which
    // gives a yaw rate without a drive.
    board.setMotor(0, MotorDir::Reverse, 200);
    board.setMotor(1, MotorDir::Forward, 200);
    board.tickSim(0.1f);
    const float yaw = board.simYawRate();
    ASSERT_GT(yaw, 0.5f);  // turning counterclockwise on the spot
    EXPECT_NEAR(board.getGyroZ(), yaw, kNoiseBound);
    float xyz[3] = {};
    board.getGyro(xyz);  // all three at once, as getGyroX, getGyroY and getGyroZ give them
    EXPECT_NEAR(xyz[0], 0.0f, kNoiseBound);
    EXPECT_NEAR(xyz[1], 0.0f, kNoiseBound);
    EXPECT_NEAR(xyz[2], yaw, kNoiseBound);
    // Only noise can separate the two, since auto-tick is off and the simulated rate has not
    // changed since it was read.
    EXPECT_NE(xyz[2], yaw) << "no noise";
    // Detaching must bring back the stored 5 and not keep the last simulated rate.
    board.detachSim();
    EXPECT_NEAR(board.getGyroZ(), 5.0f, kNoiseBound);
    board.getGyro(xyz);
    EXPECT_NEAR(xyz[2], 5.0f, kNoiseBound);
}

TEST_F(BoardTest, TickedPoseReadsAreThePoseReadsWithASimulationAndNothingWithout) {
    corvin::sim::Pose2D pose{1.0f, 2.0f, 3.0f};
    // With no simulation the call reports false and leaves its argument alone, so a caller has to
    // look at the result before using the pose.
    EXPECT_FALSE(board.tickedSimPose(pose));
    EXPECT_FALSE(board.tickedSimRelativePose(pose));
    EXPECT_EQ(pose.x, 1.0f);  // untouched
    attachPlainSim(board, {50.0f, 40.0f, 1.0f});
    // Unequal power makes the robot drive a curve, so position and heading both change and a
    // mixed-up field would show.
    board.setMotor(0, MotorDir::Forward, 300);
    board.setMotor(1, MotorDir::Forward, 200);
    board.tickSim(0.3f);
    // Auto-tick is off after the reset, so this read takes no step and the poses can be compared
    // exactly.
    ASSERT_TRUE(board.tickedSimPose(pose));
    const corvin::sim::Pose2D absolute = board.simPose();
    EXPECT_EQ(pose.x, absolute.x);
    EXPECT_EQ(pose.y, absolute.y);
    EXPECT_EQ(pose.theta, absolute.theta);
    ASSERT_TRUE(board.tickedSimRelativePose(pose));
    const corvin::sim::Pose2D relative = board.simRelativePose();
    EXPECT_EQ(pose.x, relative.x);
    EXPECT_EQ(pose.y, relative.y);
    EXPECT_EQ(pose.theta, relative.theta);
}

// --- simulation attachment -----------------------------------------------------

TEST_F(BoardTest, SimulatedReadingsReplaceTheStoredOnes) {
    attachPlainSim(board, Pose2D{50.0f, 50.0f, 0.0f});
    board.setMotorVelocity(0, 10);
    board.setMotorVelocity(1, 10);
    // 40 steps of 0.05 s are two seconds, long enough for the wheels to settle at the commanded
    // speed.
    for (int i = 0; i < 40; ++i) {
        board.tickSim(0.05f);
    }
    for (std::uint8_t ch = 0; ch < 4; ++ch) {
        SCOPED_TRACE(::testing::Message() << "channel " << int(ch));
        // Compared without tolerance: simulated motor readings are passed on without the board's
        // noise.
        EXPECT_EQ(board.getBemf(ch), static_cast<float>(board.sim()->motorBemf(ch)));
        EXPECT_EQ(board.getMotorPosition(ch), board.sim()->motorPositionTicks(ch));
    }
    EXPECT_EQ(board.getBemf(0), 10.0f);  // a settled wheel reads back its command
    EXPECT_GT(board.getMotorPosition(0), 0);

    // A distance sensor that sees no wall reads its out-of-range value, without
    // noise; inputs without a sensor keep reading the stored value.
    board.sim()->attachDistanceSensor(2, 0.0f, 0.0f, 0.0f, 100.0f, "front");
    board.setAnalogValue(3, 300);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(board.getAnalog(2), 275);
        EXPECT_GE(board.getAnalog(3), 299);
        EXPECT_LE(board.getAnalog(3), 300);
    }
}

TEST_F(BoardTest, ConfigureReplacesTheSimulationAndDetachIsIdempotent) {
    attachPlainSim(board, Pose2D{10.0f, 20.0f, 0.5f});
    board.setMotor(0, MotorDir::Forward, 400);
    board.setMotor(1, MotorDir::Forward, 400);
    board.tickSim(0.1f);
    // Confirms that the first simulation has left its start, so that the checks after the next
    // attachment can tell the new one from it.
    EXPECT_NE(board.simPose().x, 10.0f);

    attachPlainSim(board, Pose2D{30.0f, 40.0f, -1.0f});
    const Pose2D pose = board.simPose();
    EXPECT_EQ(pose.x, 30.0f);
    EXPECT_EQ(pose.y, 40.0f);
    EXPECT_EQ(pose.theta, -1.0f);
    const Pose2D rel = board.simRelativePose();
    EXPECT_EQ(rel.x, 0.0f);
    EXPECT_EQ(rel.y, 0.0f);
    EXPECT_EQ(rel.theta, 0.0f);
    EXPECT_EQ(board.sim()->portTargetOmega, (std::array<float, 4>{}));  // new simulation, no command yet

    // The second round detaches a board that has no simulation any more. Poses and yaw rate then
    // read 0, and stepping or resetting the origin has no effect.
    for (int i = 0; i < 2; ++i) {
        board.detachSim();
        EXPECT_FALSE(board.hasSim());
        EXPECT_EQ(board.sim(), nullptr);
        EXPECT_EQ(board.simPose().x, 0.0f);
        EXPECT_EQ(board.simPose().theta, 0.0f);
        EXPECT_EQ(board.simRelativePose().y, 0.0f);
        EXPECT_EQ(board.simYawRate(), 0.0f);
        board.tickSim(0.1f);
        board.resetSimOrigin();
    }
}

TEST_F(BoardTest, RejectedStartPoseKeepsTheAttachedSimulation) {
    attachPlainSim(board, Pose2D{10.0f, 20.0f, 0.5f});
    // The same address afterwards shows that the old simulation was kept, not replaced by an equal
    // one. Configuring therefore has to finish its checks before it gives up the current
    // simulation.
    const SimWorld* before = board.sim();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(attachPlainSim(board, Pose2D{nan, 0.0f, 0.0f}), std::invalid_argument);
    EXPECT_EQ(board.sim(), before);
    EXPECT_EQ(board.simPose().x, 10.0f);
    // Still 0, so the rejected start has not moved the origin either.
    EXPECT_EQ(board.simRelativePose().x, 0.0f);
}

TEST_F(BoardTest, RejectedRobotGeometryKeepsTheAttachedSimulation) {
    attachPlainSim(board, Pose2D{10.0f, 20.0f, 0.5f});
    const SimWorld* before = board.sim();
    // An infinite width is refused for the same reason as the pose above, while the default width
    // of 18 cm checked at the end shows that the old configuration stayed.
    corvin::sim::RobotConfig endless;
    endless.widthCm = std::numeric_limits<float>::infinity();
    EXPECT_THROW(board.configureSim(endless, corvin::sim::SimMotorMap{}, corvin::map::WorldMap{}, Pose2D{}),
                 std::invalid_argument);
    EXPECT_EQ(board.sim(), before);
    EXPECT_EQ(board.simPose().x, 10.0f);
    EXPECT_EQ(board.sim()->config.widthCm, 18.0f);
}

TEST_F(BoardTest, RelativePoseIsExpressedInTheOriginFrame) {
    struct Case {
        const char* what;
        Pose2D origin;
        Pose2D pose;
        Pose2D relative;
    };
    // The offset from the origin is turned back by the origin's heading: from (100, 50) facing
    // pi/2, the pose (90, 50) is (-10, 0) on the table and (0, 10) in the frame, so left is
    // positive y. Headings are wrapped: from 3 to -3 is -6 + 6.283 = 0.283.
    const Case cases[] = {
        {"20 cm ahead, facing up", {100, 50, kPi / 2}, {100, 70, kPi / 2}, {20, 0, 0}},
        {"10 cm to the left, facing up", {100, 50, kPi / 2}, {90, 50, kPi / 2}, {0, 10, 0}},
        {"unturned origin", {0, 0, 0}, {10, 5, 0.25f}, {10, 5, 0.25f}},
        {"turned by 3pi/2 from pi/2", {0, 0, kPi / 2}, {0, 0, 0}, {0, 0, -kPi / 2}},
        {"across +pi", {0, 0, 3.0f}, {0, 0, -3.0f}, {0, 0, -6.0f + 2 * kPi}},
        {"across -pi", {0, 0, -3.0f}, {0, 0, 3.0f}, {0, 0, 6.0f - 2 * kPi}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        attachPlainSim(board, c.origin);
        board.sim()->setPose(c.pose);
        const Pose2D rel = board.simRelativePose();
        EXPECT_NEAR(rel.x, c.relative.x, 1e-4f);
        EXPECT_NEAR(rel.y, c.relative.y, 1e-4f);
        EXPECT_NEAR(rel.theta, c.relative.theta, 1e-5f);

        // The current pose becomes the origin, which makes the relative pose exactly zero, heading
        // included.
        board.resetSimOrigin();
        const Pose2D zero = board.simRelativePose();
        EXPECT_EQ(zero.x, 0.0f);
        EXPECT_EQ(zero.y, 0.0f);
        EXPECT_EQ(zero.theta, 0.0f);
        // The new origin's heading is the frame from now on: 10 cm along it is straight ahead.
        board.sim()->setPose(
            {c.pose.x + 10.0f * std::cos(c.pose.theta), c.pose.y + 10.0f * std::sin(c.pose.theta), c.pose.theta});
        // Ten centimetres along the heading must come out as x = 10 and y = 0; an origin that took
        // over the position but kept the old heading would fail in the rows where the two differ.
        const Pose2D ahead = board.simRelativePose();
        EXPECT_NEAR(ahead.x, 10.0f, 1e-4f);
        EXPECT_NEAR(ahead.y, 0.0f, 1e-4f);
    }
}

// Near 1e30 neighbouring floats are about 7.6e22 apart, so subtracting one turn changes nothing
// and a loop would not end. At 3e6 it would still need about 477,000 rounds.
TEST_F(BoardTest, RelativeHeadingOfAHugeStartAngleStaysBounded) {
    // Stepping 1e30 by 2*pi would never get anywhere.
    for (float start : {1e30f, -1e30f, 3.0e6f}) {
        SCOPED_TRACE(start);
        attachPlainSim(board, Pose2D{0.0f, 0.0f, start});
        const float theta = board.simRelativePose().theta;
        EXPECT_TRUE(std::isfinite(theta));
        EXPECT_LE(std::fabs(theta), kPi);
    }
}

// --- auto-tick ---------------------------------------------------------------------

// A board simulation driving straight, and an identical one stepped by hand.
class AutoTickTest : public BoardTest {
protected:
    // The order matters: the clock is set to 10.0 before it is installed, and enabling comes last,
    // so the first interval is counted from 10.0. Some tests call this again between cases to
    // start afresh.
    void SetUp() override {
        BoardTest::SetUp();
        attachDrivingSim(board, reference);
        clock.set(10.0);
        board.setClockSource(clock.source());
        board.setAutoTickEnabled(true);
    }

    // The trail begins with the starting point and gains one point per step, so its length less
    // one is the number of steps since attaching.
    std::size_t steps() const { return board.sim()->trail.size() - 1; }

    // The board's simulation matches the reference after it took `dt`.
    void expectStepped(float dt) {
        // Moves the reference forward as well, so this may be called only once for each step the
        // board took; a second call would put the two out of line.
        reference.tick(dt);
        // One more on the board, because its configured simulation recorded a starting point that
        // the plain reference does not have.
        EXPECT_EQ(board.sim()->trail.size(), reference.trail.size() + 1);
        // Allows a few units in the last place, as a difference of clock readings such as 10.02 -
        // 10.0 is not exactly 0.02f.
        EXPECT_FLOAT_EQ(board.sim()->wheelOmega[0], reference.wheelOmega[0]);
        EXPECT_FLOAT_EQ(board.sim()->pose.x, reference.pose.x);
        EXPECT_FLOAT_EQ(board.sim()->pose.theta, reference.pose.theta);
    }

    FakeClock clock;
    SimWorld reference;
};

TEST_F(AutoTickTest, StepsByElapsedClockTimeAtMostTheMaximumStep) {
    struct Reading {
        double clockTime;
        std::size_t stepsTaken;
        float step;  // size of the step, when one is taken
    };
    struct Case {
        const char* what;
        std::vector<Reading> readings;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The clock starts at 10.0. Jumping to 11.0 steps 0.05 and drops the rest, so reading again at
    // 11.0 takes no step. Going back to 9.0 moves the starting point, and 9.01 then steps 0.01.
    // After NaN or infinity the last good time remains, so 10.02 steps 0.02.
    const std::vector<Case> cases = {
        {"a one-second jump is one maximum step", {{11.0, 1, 0.05f}}},
        {"the same time again takes none", {{11.0, 1, 0.05f}, {11.0, 0, 0.0f}}},
        {"a short interval is taken whole", {{10.02, 1, 0.02f}, {10.05, 1, 0.03f}}},
        {"a clock running backwards takes none and restarts from there", {{9.0, 0, 0.0f}, {9.01, 1, 0.01f}}},
        {"a clock reading that is not a number is skipped", {{nan, 0, 0.0f}, {inf, 0, 0.0f}, {10.02, 1, 0.02f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a board at clock 10.0 and a fresh reference, so the fixture is run by
        // hand here and closed by TearDown() below.
        SetUp();
        for (const auto& r : c.readings) {
            SCOPED_TRACE(::testing::Message() << "clock " << r.clockTime);
            const std::size_t before = steps();
            clock.set(r.clockTime);
            board.getAnalog(0);
            // Stops at a wrong count, because the reference must not be stepped unless the board
            // was.
            ASSERT_EQ(steps() - before, r.stepsTaken);
            if (r.stepsTaken == 1) {
                expectStepped(r.step);
            }
        }
        TearDown();
    }
}

TEST_F(AutoTickTest, OnlyTheDocumentedReadersStep) {
    // It reads the same process-wide board as the test, so its calls can step this simulation.
    auto odometry = corvin::hal::platform::Platform::createOdometry(nullptr);
    struct Case {
        const char* what;
        std::function<void()> read;
        bool steps;
    };
    // Readings of the simulated pose through the odometry step first, while the path length and
    // reset() do not. Of the single gyro getters, z steps and x does not.
    const std::vector<Case> cases = {
        {"getAnalog", [&] { board.getAnalog(1); }, true},
        {"getAnalog of a missing input", [&] { board.getAnalog(6); }, false},
        {"getGyroZ", [&] { board.getGyroZ(); }, true},
        {"getGyro",
         [&] {
             float xyz[3];
             board.getGyro(xyz);
         },
         true},
        {"tickedSimPose",
         [&] {
             corvin::sim::Pose2D p;
             board.tickedSimPose(p);
         },
         true},
        {"tickedSimRelativePose",
         [&] {
             corvin::sim::Pose2D p;
             board.tickedSimRelativePose(p);
         },
         true},
        {"autoTickIfEnabled", [&] { board.autoTickIfEnabled(); }, true},
        {"odometry update", [&] { odometry->update(0.01); }, true},
        {"odometry getPose", [&] { odometry->getPose(); }, true},
        {"odometry getDistanceFromOrigin", [&] { odometry->getDistanceFromOrigin(); }, true},
        {"odometry getHeading", [&] { odometry->getHeading(); }, true},
        {"odometry getHeadingError", [&] { odometry->getHeadingError(1.0); }, true},
        {"odometry getAbsoluteHeading", [&] { odometry->getAbsoluteHeading(); }, true},
        {"odometry getPathLength", [&] { odometry->getPathLength(); }, false},
        {"odometry reset", [&] { odometry->reset(); }, false},
        {"getGyroX", [&] { board.getGyroX(); }, false},
        {"getBemf", [&] { board.getBemf(0); }, false},
        {"getMotorPosition", [&] { board.getMotorPosition(0); }, false},
        {"simPose", [&] { board.simPose(); }, false},
        {"simRelativePose", [&] { board.simRelativePose(); }, false},
        {"simYawRate", [&] { board.simYawRate(); }, false},
    };
    double t = 10.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = steps();
        // Far below the maximum step of 0.05, and different for each case, so a reader that steps
        // always has an interval to take.
        t += 0.01;
        clock.set(t);
        c.read();
        // Exactly one step, also for calls that return several values at once, such as getGyro.
        EXPECT_EQ(steps() - before, c.steps ? 1u : 0u);
        board.autoTickIfEnabled();  // consume the interval before the next case
    }
}

TEST_F(AutoTickTest, TickSimDoesNotRestartTheInterval) {
    clock.set(10.02);
    board.tickSim(0.01f);
    // The manual step is repeated on the reference, so that only the automatic one is left to
    // compare.
    reference.tick(0.01f);
    clock.set(10.03);
    board.getGyroZ();
    // 0.03 and not 0.01: the interval still runs from 10.0, since a manual step does not touch the
    // time of the last automatic one.
    expectStepped(0.03f);
}

TEST_F(AutoTickTest, NothingStepsWhileDisabledAndEnablingRestartsTheInterval) {
    board.setAutoTickEnabled(false);
    clock.set(12.0);
    board.getAnalog(0);
    board.getGyroZ();
    EXPECT_EQ(steps(), 0u);
    // Restarts the interval at 12.0. Otherwise the next read would find about two seconds waiting
    // and take a full step of 0.05 instead of 0.01.
    board.setAutoTickEnabled(true);
    clock.set(12.01);
    board.getAnalog(0);
    expectStepped(0.01f);
}

TEST_F(AutoTickTest, MaximumStepTakesOnlyFinitePositiveValues) {
    struct Case {
        float requested;
        float kept;
    };
    // A refused value leaves the limit as it was. The one valid value comes last, so the rows
    // before it all keep the default 0.05.
    const Case cases[] = {
        {0.0f, 0.05f},
        {-1.0f, 0.05f},
        {std::numeric_limits<float>::infinity(), 0.05f},
        {-std::numeric_limits<float>::infinity(), 0.05f},
        {std::numeric_limits<float>::quiet_NaN(), 0.05f},
        {0.02f, 0.02f},
    };
    double t = 10.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        board.setAutoTickMaxStep(c.requested);
        EXPECT_EQ(board.getAutoTickMaxStep(), c.kept);
        // One second exceeds both limits used here, so the size of the step taken is the limit
        // itself.
        t += 1.0;
        clock.set(t);
        board.getAnalog(0);
        expectStepped(c.kept);
    }
}

TEST_F(AutoTickTest, AClockThatThrowsOnItsFirstReadingChangesNothing) {
    const auto throwing = []() -> double { throw std::runtime_error("no time"); };
    // Installing a clock reads it once at the start, and the exception has to reach the caller.
    EXPECT_THROW(board.setClockSource(throwing), std::runtime_error);
    clock.set(10.02);
    board.getAnalog(0);
    // 10.02 less the old starting time 10.0: neither the clock nor the start of the interval was
    // changed by the failed call.
    expectStepped(0.02f);  // the previous clock still counts

    board.setAutoTickEnabled(false);
    clock.set(10.03);
    board.setAutoTickEnabled(true);
    // Installed in two steps: the second reading of the clock throws.
    auto calls = std::make_shared<int>(0);
    // The counter is shared through a pointer, so copies of this function count together. The
    // reading during installation is the first and succeeds; the next one throws.
    board.setClockSource([calls, t = clock.now] {
        if (++*calls > 1) {
            throw std::runtime_error("no time");
        }
        return t->load();
    });
    // Switching reads the clock even when it turns auto-tick off, and does so before the flag
    // changes, which is why the flag is still on below. The reset in TearDown() gets past this
    // clock by replacing it first.
    EXPECT_THROW(board.setAutoTickEnabled(false), std::runtime_error);
    EXPECT_TRUE(board.isAutoTickEnabled());
}

TEST_F(AutoTickTest, AnEmptyClockSourceRestoresTheDefaultClock) {
    board.setClockSource({});
    const double start = MockPlatform::defaultClock();
    // Waits until time has moved on, since an interval of zero takes no step and the check below
    // would then fail.
    while (MockPlatform::defaultClock() <= start) {
        // The monotonic clock counts nanoseconds: this ends almost at once.
    }
    board.getAnalog(0);
    // Had the hand-set clock still been in use, it would stand at 10.0 and no step would be taken.
    EXPECT_EQ(steps(), 1u);
}

}  // namespace
