/*
 * Checks the robot simulator step by step, from motor commands through port targets and wheel
 * speeds to pose, yaw rate and trail. A typical test builds its own SimWorld, applies a motor map
 * and geometry with configure, sets commands, ticks, and compares the public state with values
 * worked out from the motion formulas. Where both are used, configure comes before the commands,
 * since it zeroes the port targets. Other tests feed in bad geometry, poses, time steps or
 * overflowing commands and require an exception or unchanged, finite state. The angle wrapping and
 * integer rounding helpers are compared with slower, plainer reference versions.
 */
#include "corvin/sim/sim_world.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using corvin::sim::kPi;
using corvin::sim::kTwoPi;
using corvin::sim::Pose2D;
using corvin::sim::RobotConfig;
using corvin::sim::SimMotorMap;
using corvin::sim::SimWorld;
using corvin::sim::wrapAngle;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Drive kind 1 switches the world to four active wheels. The map must go through configure, and it
// is applied before any caller sets a command, because configure clears the port targets.
SimWorld fourWheelWorld() {
    SimWorld sim;
    SimMotorMap motors;
    motors.driveKind = 1;
    sim.configure(RobotConfig{}, motors);
    return sim;
}

// A 0.1 s tick is one time constant of the default motor, so a wheel starting at rest reaches 1 -
// e^-1, about 63 %, of its 30 rad/s target.
TEST(SimWorldMotion, FullPowerTickMatchesFirstOrderResponse) {
    SimWorld sim;
    sim.setMotorCommand(0, 100);
    sim.setMotorCommand(1, 100);
    EXPECT_FLOAT_EQ(sim.targetOmega(0), 30.0f);
    EXPECT_FLOAT_EQ(sim.targetOmega(1), 30.0f);

    sim.tick(0.1f);

    const float expectedOmega = 30.0f * (1.0f - std::exp(-1.0f));  // ~18.96
    EXPECT_NEAR(sim.wheelOmega[0], expectedOmega, 1e-4f);
    EXPECT_NEAR(sim.wheelOmega[1], expectedOmega, 1e-4f);
    EXPECT_NEAR(sim.wheelOmega[0], 19.0f, 0.05f);
    // The pose advances with the wheel speed reached at the end of the step, not the one at its
    // start: 18.96 rad/s * 0.03 m is 0.569 m/s, and 0.1 s of that, times 100 for centimetres,
    // gives 5.69. Using the old speed would give 0 here.
    EXPECT_NEAR(sim.pose.x, 0.1f * 100.0f * 0.03f * expectedOmega, 1e-4f);  // ~5.7 cm
    EXPECT_NEAR(sim.pose.x, 5.7f, 0.02f);
    EXPECT_FLOAT_EQ(sim.pose.y, 0.0f);
    EXPECT_FLOAT_EQ(sim.pose.theta, 0.0f);
    EXPECT_FLOAT_EQ(sim.yawRate, 0.0f);
    // The wheel angle follows the same rule as the pose: the new speed times the whole step, about
    // 1.896 rad.
    EXPECT_NEAR(sim.wheelAngle[0], expectedOmega * 0.1f, 1e-5f);
}

// Power is held to -100..100 percent of 30 rad/s, whereas velocity commands skip that limit: 1000
// ticks per period gives about 873 rad/s. Port 1 is checked as well, so a command that reaches a
// neighbouring port fails.
TEST(SimWorldMotion, CommandsSetPortTargets) {
    struct Case {
        const char* what;
        bool velocity;
        std::uint8_t port;
        int value;
        float expected0;
    };
    const Case cases[] = {
        {"power clamped above", false, 0, 150, 30.0f},
        {"power clamped below", false, 0, -150, -30.0f},
        {"half power", false, 0, 50, 15.0f},
        {"port above 3 ignored", false, 4, 50, 0.0f},
        {"velocity in ticks per period", true, 0, 10, 10.0f * 0.0043633231f * 200.0f},
        {"velocity is not clamped", true, 0, 1000, 1000.0f * 0.0043633231f * 200.0f},
        {"velocity port above 3 ignored", true, 200, 10, 0.0f},
    };
    for (const Case& c : cases) {
        SimWorld sim;
        if (c.velocity) {
            sim.setMotorVelocityCommand(c.port, c.value);
        } else {
            sim.setMotorCommand(c.port, c.value);
        }
        EXPECT_NEAR(sim.portTargetOmega[0], c.expected0, 1e-4f) << c.what;
        EXPECT_FLOAT_EQ(sim.portTargetOmega[1], 0.0f) << c.what;
    }
    // Goes through targetOmega, which looks up the wheel's port, instead of reading the port
    // array: 10 * 0.0043633231 * 200 is about 8.727 rad/s.
    SimWorld sim;
    sim.setMotorVelocityCommand(0, 10);
    EXPECT_NEAR(sim.targetOmega(0), 8.73f, 0.01f);
}

// Fixes the sign convention: wheel 0 is on the left and wheel 1 on the right, so left back and
// right forward must give a positive yaw rate. Equal and opposite speeds cancel, so the position
// may move only by rounding error.
TEST(SimWorldMotion, OppositeCommandsSpinCounterclockwiseOnTheSpot) {
    SimWorld sim;
    sim.setMotorCommand(0, -50);
    sim.setMotorCommand(1, 50);
    for (int i = 0; i < 5; ++i) {
        sim.tick(0.02f);
    }
    EXPECT_GT(sim.yawRate, 0.0f);
    EXPECT_GT(sim.pose.theta, 0.0f);
    EXPECT_NEAR(sim.pose.x, 0.0f, 1e-5f);
    EXPECT_NEAR(sim.pose.y, 0.0f, 1e-5f);
}

// Inversion is applied between the port target and the wheel, so 50 percent becomes -15 rad/s.
// Encoder ticks and back-EMF must follow the wheel's real direction and not the sign of the
// command.
TEST(SimWorldMotion, InvertedWheelTurnsAgainstItsCommand) {
    SimWorld sim;
    SimMotorMap motors;
    motors.leftInverted = true;
    sim.configure(RobotConfig{}, motors);
    sim.setMotorCommand(0, 50);
    EXPECT_FLOAT_EQ(sim.targetOmega(0), -15.0f);
    sim.tick(0.1f);
    EXPECT_LT(sim.wheelOmega[0], 0.0f);
    EXPECT_LT(sim.motorPositionTicks(0), 0);
    EXPECT_LT(sim.motorBemf(0), 0);
}

TEST(SimWorldMotion, FrictionAndStiction) {
    struct Case {
        const char* what;
        float coulomb;
        float viscous;
        float startOmega;
        float target;
        float dt;
        float expected;  // NaN: just "moves in the target's direction"
    };
    const Case cases[] = {
        // drive = k * 5 ~ 31.6 < 50: stiction holds a resting wheel exactly.
        {"stiction holds a weak command", 50.0f, 0.0f, 0.0f, 5.0f, 0.1f, 0.0f},
        {"stiction holds a weak reverse command", 50.0f, 0.0f, 0.0f, -5.0f, 0.1f, 0.0f},
        // drive ~ 190 > 50: the wheel breaks free, slowed by friction.
        {"strong command breaks free", 50.0f, 0.0f, 0.0f, 30.0f, 0.1f,
         0.1f * (30.0f * (1.0f - std::exp(-1.0f)) / 0.1f - 50.0f)},
        // Coasting: 1 + 0.1 * (-6.3 - 50) would reverse; the wheel stops instead.
        {"coasting wheel stops instead of reversing", 50.0f, 0.0f, 1.0f, 0.0f, 0.1f, 0.0f},
        {"coasting backwards stops too", 50.0f, 0.0f, -1.0f, 0.0f, 0.1f, 0.0f},
        // Viscous damping: w' = w + dt * (k * (t - w) - c * w).
        {"viscous damping slows the wheel", 0.0f, 2.0f, 10.0f, 10.0f, 0.1f, 10.0f - 0.1f * 2.0f * 10.0f},
    };
    for (const Case& c : cases) {
        SimWorld sim;
        SimMotorMap motors;
        motors.coulombFriction = c.coulomb;
        motors.viscousDamping = c.viscous;
        sim.configure(RobotConfig{}, motors);
        // Speed and target are written straight into the state so that a case can start with a
        // moving wheel and use a target in rad/s. This has to follow configure, which would reset
        // both to zero.
        sim.wheelOmega[0] = c.startOmega;
        sim.portTargetOmega[0] = c.target;
        sim.tick(c.dt);
        EXPECT_NEAR(sim.wheelOmega[0], c.expected, 1e-4f) << c.what;
    }
}

// Runs both directions at once with no command, so the motor lag, the damping and the friction all
// brake. Near standstill the constant friction term alone is worth 0.05 * 20 = 1 rad/s per tick,
// which would push a slower wheel through zero if the step were not cut off there.
TEST(SimWorldMotion, CoastingWheelNeverChangesSign) {
    SimWorld sim;
    SimMotorMap motors;
    motors.coulombFriction = 20.0f;
    motors.viscousDamping = 1.0f;
    sim.configure(RobotConfig{}, motors);
    sim.wheelOmega[0] = 12.0f;
    sim.wheelOmega[1] = -12.0f;
    for (int i = 0; i < 200; ++i) {
        sim.tick(0.05f);
        ASSERT_GE(sim.wheelOmega[0], 0.0f);
        ASSERT_LE(sim.wheelOmega[1], 0.0f);
    }
    // Compared exactly: exponential decay alone would only approach zero, while friction has to
    // bring the wheel to a real stop.
    EXPECT_EQ(sim.wheelOmega[0], 0.0f);
    EXPECT_EQ(sim.wheelOmega[1], 0.0f);
}

TEST(SimWorldMotion, FourWheelKinematics) {
    // Wheels (w, -w, -w, w): straight to the robot's left.
    SimWorld sideways = fourWheelWorld();
    sideways.setMotorCommand(0, 50);
    sideways.setMotorCommand(1, -50);
    sideways.setMotorCommand(2, -50);
    sideways.setMotorCommand(3, 50);
    sideways.tick(0.1f);
    EXPECT_FLOAT_EQ(sideways.yawRate, 0.0f);
    EXPECT_NEAR(sideways.pose.x, 0.0f, 1e-5f);
    // Half power for one time constant: 15 * 0.632 is about 9.48 rad/s, which moves the robot 0.1
    // * 9.48 * 0.03 * 100, about 2.84 cm, to its left.
    const float w = 15.0f * (1.0f - std::exp(-1.0f));
    EXPECT_NEAR(sideways.pose.y, 0.1f * w * 0.03f * 100.0f, 1e-4f);
    EXPECT_FLOAT_EQ(sideways.pose.theta, 0.0f);

    // Heading pi/2: "left" is -x in the table frame.
    SimWorld turned = fourWheelWorld();
    turned.setPose({0.0f, 0.0f, kPi / 2.0f});
    turned.setMotorCommand(0, 50);
    turned.setMotorCommand(1, -50);
    turned.setMotorCommand(2, -50);
    turned.setMotorCommand(3, 50);
    turned.tick(0.1f);
    EXPECT_LT(turned.pose.x, -1.0f);
    EXPECT_NEAR(turned.pose.y, 0.0f, 1e-4f);

    // Wheels 1 and 3 forward, 0 and 2 backward: counterclockwise in place.
    SimWorld spin = fourWheelWorld();
    spin.setMotorCommand(0, -50);
    spin.setMotorCommand(1, 50);
    spin.setMotorCommand(2, -50);
    spin.setMotorCommand(3, 50);
    spin.tick(0.1f);
    // The four wheel speeds add up, and the lever arm is half the sum of track width and
    // wheelbase: 4 * 9.48 * 0.03 / (0.15 * 4) is about 1.9 rad/s.
    EXPECT_NEAR(spin.yawRate, 4.0f * w * 0.03f / ((0.15f + 0.15f) * 0.5f * 4.0f), 1e-4f);
    EXPECT_NEAR(spin.pose.x, 0.0f, 1e-5f);
    EXPECT_NEAR(spin.pose.y, 0.0f, 1e-5f);

    // All four alike: forward.
    SimWorld forward = fourWheelWorld();
    for (std::uint8_t p = 0; p < 4; ++p) {
        forward.setMotorCommand(p, 100);
    }
    forward.tick(0.1f);
    EXPECT_NEAR(forward.pose.x, 5.689f, 0.01f);
    EXPECT_NEAR(forward.pose.y, 0.0f, 1e-5f);
}

// Wheel indices and port numbers are separate: a wheel looks up its port, and portToWheelIndex
// goes the other way, returning kNoWheel for a port that drives nothing.
TEST(SimWorldMotion, WheelPortMapping) {
    SimWorld diff;
    SimMotorMap motors;
    motors.leftPort = 2;
    motors.rightPort = 3;
    motors.rightInverted = true;
    diff.configure(RobotConfig{}, motors);
    EXPECT_EQ(diff.activeWheelCount(), 2u);
    EXPECT_EQ(diff.wheelPort(0), 2);
    EXPECT_EQ(diff.wheelPort(1), 3);
    // An index past the last wheel does not fail: with two wheels it gives the right wheel's port.
    EXPECT_EQ(diff.wheelPort(7), 3);
    EXPECT_TRUE(diff.wheelInverted(1));
    EXPECT_EQ(diff.portToWheelIndex(3), 1u);
    EXPECT_EQ(diff.portToWheelIndex(0), SimWorld::kNoWheel);
    diff.setMotorCommand(3, 100);
    EXPECT_FLOAT_EQ(diff.targetOmega(1), -30.0f);

    SimWorld four = fourWheelWorld();
    EXPECT_EQ(four.activeWheelCount(), 4u);
    // With four wheels, an index out of range gives port 0 and counts as not inverted, unlike the
    // two-wheel case above.
    EXPECT_EQ(four.wheelPort(9), 0);
    EXPECT_FALSE(four.wheelInverted(9));
    EXPECT_EQ(four.portToWheelIndex(2), 2u);

    // A wheel may be mapped to a port that does not exist. Its target then reads as 0, so the port
    // number must be checked before it indexes the target array.
    SimMotorMap highPort;
    highPort.leftPort = 9;
    SimWorld unmapped;
    unmapped.configure(RobotConfig{}, highPort);
    EXPECT_FLOAT_EQ(unmapped.targetOmega(0), 0.0f);
}

TEST(SimWorldMotion, ConfigureResetsWheelsButKeepsPose) {
    SimWorld sim;
    sim.setPose({10.0f, 20.0f, 0.5f});
    sim.setMotorCommand(0, 100);
    sim.tick(0.1f);
    const Pose2D before = sim.pose;
    sim.configure(RobotConfig{}, SimMotorMap{});
    EXPECT_FLOAT_EQ(sim.portTargetOmega[0], 0.0f);
    EXPECT_FLOAT_EQ(sim.wheelOmega[0], 0.0f);
    EXPECT_FLOAT_EQ(sim.wheelAngle[0], 0.0f);
    EXPECT_FLOAT_EQ(sim.yawRate, 0.0f);
    // One entry from setPose and one from the tick: configure leaves the trail alone, just as it
    // does the pose.
    EXPECT_EQ(sim.trail.size(), 2u);
    EXPECT_FLOAT_EQ(sim.pose.x, before.x);
    EXPECT_FLOAT_EQ(sim.pose.theta, before.theta);
}

// Each case spoils one field of an otherwise default geometry, so the exact message proves which
// check fired.
TEST(SimWorldConfigure, RefusesAGeometryThatWouldPoisonThePose) {
    struct Case {
        void (*spoil)(RobotConfig&);
        const char* text;
    };
    const Case cases[] = {
        {[](RobotConfig& c) { c.widthCm = kInf; }, "RobotConfig: width_cm must be finite and > 0"},
        {[](RobotConfig& c) { c.widthCm = 0.0f; }, "RobotConfig: width_cm must be finite and > 0"},
        {[](RobotConfig& c) { c.lengthCm = -18.0f; }, "RobotConfig: length_cm must be finite and > 0"},
        {[](RobotConfig& c) { c.lengthCm = kNaN; }, "RobotConfig: length_cm must be finite and > 0"},
        {[](RobotConfig& c) { c.rotationCenterXCm = kInf; }, "RobotConfig: rotation_center_x_cm must be finite"},
        {[](RobotConfig& c) { c.rotationCenterYCm = kNaN; }, "RobotConfig: rotation_center_y_cm must be finite"},
        {[](RobotConfig& c) { c.wheelRadiusM = 0.0f; }, "RobotConfig: wheel_radius_m must be finite and > 0"},
        {[](RobotConfig& c) { c.wheelRadiusM = kInf; }, "RobotConfig: wheel_radius_m must be finite and > 0"},
        {[](RobotConfig& c) { c.trackWidthM = -0.15f; }, "RobotConfig: track_width_m must be finite and > 0"},
        {[](RobotConfig& c) { c.wheelbaseM = kNaN; }, "RobotConfig: wheelbase_m must be finite and > 0"},
    };
    for (const Case& c : cases) {
        SimWorld sim;
        // A successful configure zeroes the port targets, so a target that is still nonzero after
        // the exception shows that validation runs before any state is changed.
        sim.setMotorCommand(0, 50);
        RobotConfig config;
        c.spoil(config);
        try {
            sim.configure(config, SimMotorMap{});
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_EQ(sim.config.widthCm, 18.0f) << c.text;  // nothing changed
        EXPECT_NE(sim.portTargetOmega[0], 0.0f) << c.text;
    }
    // Off-centre pivots are ordinary robots.
    RobotConfig offCentre;
    offCentre.rotationCenterXCm = -8.0f;
    offCentre.rotationCenterYCm = 3.0f;
    SimWorld sim;
    EXPECT_NO_THROW(sim.configure(offCentre, SimMotorMap{}));
}

// The unequal commands would change position, heading, wheel angles and yaw rate in a valid step,
// so a rejected step that still did part of the work would show. The trail must not grow either.
TEST(SimWorldTick, NonPositiveOrNonFiniteStepDoesNothing) {
    for (const float dt : {0.0f, -1.0f, kNaN, kInf, -kInf}) {
        SimWorld sim;
        sim.setPose({1.0f, 2.0f, 0.3f});
        sim.setMotorCommand(0, 100);
        sim.setMotorCommand(1, 40);
        sim.tick(dt);
        EXPECT_EQ(sim.trail.size(), 1u) << dt;
        EXPECT_FLOAT_EQ(sim.pose.x, 1.0f) << dt;
        EXPECT_FLOAT_EQ(sim.pose.y, 2.0f) << dt;
        EXPECT_FLOAT_EQ(sim.pose.theta, 0.3f) << dt;
        EXPECT_FLOAT_EQ(sim.wheelOmega[0], 0.0f) << dt;
        EXPECT_FLOAT_EQ(sim.wheelAngle[0], 0.0f) << dt;
        EXPECT_FLOAT_EQ(sim.yawRate, 0.0f) << dt;
    }
}

TEST(SimWorldTick, TrailRestartsAtSetPose) {
    SimWorld sim;
    // Adds an entry before setPose, so the size of 1 below proves that the old trail was dropped
    // and not merely that it was short.
    sim.tick(0.01f);
    const Pose2D p{3.0f, 4.0f, 1.0f};
    sim.setPose(p);
    ASSERT_EQ(sim.trail.size(), 1u);
    EXPECT_FLOAT_EQ(sim.trail[0].x, 3.0f);
    sim.setMotorCommand(0, 30);
    for (int i = 0; i < 7; ++i) {
        sim.tick(0.01f);
    }
    EXPECT_EQ(sim.trail.size(), 8u);
    EXPECT_FLOAT_EQ(sim.trail.back().x, sim.pose.x);
}

// A long trail moves into larger blocks several times (the larger ones mapped ahead):
// it must still hold exactly the pose after every tick, in order, also after a setPose
// that keeps the block.
TEST(SimWorldTick, LongTrailHoldsThePoseOfEveryTick) {
    SimWorld sim;
    // Compares bit patterns because == on floats treats 0.0 and -0.0 as equal and would miss that
    // difference.
    const auto sameBits = [](const Pose2D& a, const Pose2D& b) {
        return std::bit_cast<std::uint32_t>(a.x) == std::bit_cast<std::uint32_t>(b.x) &&
               std::bit_cast<std::uint32_t>(a.y) == std::bit_cast<std::uint32_t>(b.y) &&
               std::bit_cast<std::uint32_t>(a.theta) == std::bit_cast<std::uint32_t>(b.theta);
    };
    // The second, shorter run starts with the storage already grown by the first, so it covers
    // refilling a kept block, where stale entries from the longer run could show through.
    for (const int ticks : {70000, 40000}) {
        sim.setPose({10.0f, 20.0f, 0.5f});
        std::vector<Pose2D> expected{sim.pose};
        for (int i = 0; i < ticks; ++i) {
            // The left wheel switches between 40 and -25 percent every 300 ticks while the right
            // one stays at 35, so the path keeps curving and a swapped or repeated entry is likely
            // to differ.
            sim.setMotorCommand(0, (i / 300) % 2 == 0 ? 40 : -25);
            sim.setMotorCommand(1, 35);
            sim.tick(0.01f);
            expected.push_back(sim.pose);
        }
        // An assertion that ends the test, since the loop below indexes the trail up to the
        // expected size.
        ASSERT_EQ(sim.trail.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_TRUE(sameBits(sim.trail[i], expected[i])) << "tick " << i << " of " << ticks;
        }
    }
}

// A rejected pose must leave both the old pose and the trail as they were, so the check has to
// come before the first write.
TEST(SimWorldTick, SetPoseRejectsNonFinitePose) {
    SimWorld sim;
    sim.setPose({1.0f, 1.0f, 1.0f});
    for (const Pose2D bad : {Pose2D{kNaN, 0, 0}, Pose2D{0, kInf, 0}, Pose2D{0, 0, -kInf}, Pose2D{0, 0, kNaN}}) {
        EXPECT_THROW(sim.setPose(bad), std::invalid_argument);
    }
    EXPECT_FLOAT_EQ(sim.pose.x, 1.0f);
    EXPECT_EQ(sim.trail.size(), 1u);
}

TEST(SimWorldTick, HeadingStaysWrapped) {
    // 3.1 plus a yaw step of 0.1 ends near -3.08.
    SimWorld sim;
    sim.setPose({0.0f, 0.0f, 3.1f});
    sim.wheelOmega[0] = -2.5f;  // yaw = 0.03 / 0.15 * 5 = 1 rad/s with the targets held
    sim.wheelOmega[1] = 2.5f;
    sim.portTargetOmega[0] = -2.5f;
    sim.portTargetOmega[1] = 2.5f;
    sim.tick(0.1f);
    EXPECT_NEAR(sim.yawRate, 1.0f, 1e-5f);
    EXPECT_NEAR(sim.pose.theta, 3.2f - kTwoPi, 1e-5f);

    sim.setMotorCommand(0, -100);
    sim.setMotorCommand(1, 100);
    // At full opposite power the yaw rate approaches 2 * 30 * 0.03 / 0.15 = 12 rad/s, or 0.6 rad
    // per tick, so these ticks cross the wrap point dozens of times.
    for (int i = 0; i < 500; ++i) {
        sim.tick(0.05f);
        ASSERT_LE(std::fabs(sim.pose.theta), kPi);
    }
}

// At 3e38 neighbouring floats lie far more than a turn apart, so subtracting 2 pi changes nothing
// and a reduction by single turns would never end.
TEST(SimWorldTick, HugeHeadingIsReducedAndStaysFinite) {
    SimWorld sim;
    sim.setPose({0.0f, 0.0f, 3.0e38f});
    sim.setMotorCommand(0, -100);
    sim.setMotorCommand(1, 100);
    sim.tick(0.01f);
    EXPECT_TRUE(std::isfinite(sim.pose.theta));
    EXPECT_LE(std::fabs(sim.pose.theta), kPi);
}

TEST(SimWorldTick, UnstableMotorModelNeverPoisonsThePose) {
    // Heavy damping with long steps makes the explicit wheel step diverge.
    SimWorld sim;
    SimMotorMap motors;
    motors.viscousDamping = 1000.0f;
    sim.configure(RobotConfig{}, motors);
    sim.setMotorCommand(0, 100);
    sim.setMotorCommand(1, 60);
    // By the explicit formula each step multiplies the speed by roughly 1 - 0.05 * 1000, about
    // -49, which would overflow a float within a few dozen ticks. The loop runs far past that
    // point, checking that no infinity or NaN gets into the state.
    for (int i = 0; i < 500; ++i) {
        sim.tick(0.05f);
        ASSERT_TRUE(std::isfinite(sim.pose.x) && std::isfinite(sim.pose.y) && std::isfinite(sim.pose.theta));
        ASSERT_TRUE(std::isfinite(sim.wheelOmega[0]) && std::isfinite(sim.wheelAngle[0]));
        ASSERT_TRUE(std::isfinite(sim.yawRate));
    }
}

TEST(SimWorldTick, CommandsThatOverflowTheTargetAreIgnored) {
    SimWorld sim;
    SimMotorMap motors;
    motors.velocityScale = 3.0e38f;
    motors.maxWheelOmega = kInf;
    sim.configure(RobotConfig{}, motors);
    sim.setMotorVelocityCommand(0, 5);
    // 1000000 * 0.0043633231 * 3e38 is about 1.3e42, beyond the largest float of about 3.4e38, so
    // the command is dropped and the target keeps its earlier value, 0.
    sim.setMotorVelocityCommand(1, 1000000);
    // Power commands scale the maximum wheel speed, which is infinite here, so this one has no
    // finite target and is dropped too.
    sim.setMotorCommand(2, 50);
    EXPECT_TRUE(std::isfinite(sim.portTargetOmega[0]));
    EXPECT_FLOAT_EQ(sim.portTargetOmega[1], 0.0f);
    EXPECT_FLOAT_EQ(sim.portTargetOmega[2], 0.0f);
    for (int i = 0; i < 10; ++i) {
        sim.tick(0.1f);
    }
    EXPECT_TRUE(std::isfinite(sim.pose.x) && std::isfinite(sim.pose.theta));
}

TEST(SimWorldTick, RobotLeavesATableWithoutBorder) {
    SimWorld sim;
    corvin::map::WorldMap open;
    // A table with one zero dimension has no border to stop the robot, even though its height is
    // positive.
    open.widthCm = 0.0f;
    open.heightCm = 100.0f;
    sim.setMap(open);
    sim.setPose({5.0f, 5.0f, kPi});
    sim.setMotorCommand(0, 100);
    sim.setMotorCommand(1, 100);
    for (int i = 0; i < 10; ++i) {
        sim.tick(0.1f);
    }
    // Top speed is 30 * 0.03 m/s = 90 cm/s; less the spin-up, one second carries the robot about
    // 85 cm from x = 5 to near -80.
    EXPECT_LT(sim.pose.x, -50.0f);
}

TEST(WrapAngle, MatchesStepwiseReductionAndTerminates) {
    // The reduction as documented: whole turns taken off one at a time.
    auto stepwise = [](float a) {
        if (a > kPi) {
            while (a > kPi)
                a -= kTwoPi;
        } else {
            while (a < -kPi)
                a += kTwoPi;
        }
        return a;
    };
    // Both pi and -pi are left as they are, because the reduction starts only strictly beyond
    // them. The nextafter values are the first floats outside the range and must lose a full turn.
    // Results are compared exactly, so a faster reduction may not round differently.
    for (const float a : {0.0f, kPi, -kPi, std::nextafter(kPi, 4.0f), -std::nextafter(kPi, 4.0f), 3.2f, -3.2f, 10.0f,
                          -100.0f, 400.0f, 3.1f + 0.1f}) {
        EXPECT_EQ(wrapAngle(a), stepwise(a)) << a;
    }
    EXPECT_NEAR(wrapAngle(3.2f), -3.0831854f, 1e-6f);
    // These values get only a range check: the stepwise reference would loop forever once 2 pi is
    // smaller than the float spacing.
    for (const float huge : {1.0e6f, -1.0e20f, 3.4e38f, -3.4e38f}) {
        const float w = wrapAngle(huge);
        EXPECT_TRUE(std::isfinite(w)) << huge;
        EXPECT_LE(std::fabs(w), kPi) << huge;
    }
    EXPECT_TRUE(std::isnan(wrapAngle(kNaN)));
    EXPECT_FALSE(std::isfinite(wrapAngle(kInf)));
}

}  // namespace

namespace {

// std::round's halves away from zero, held within the int range: what encoder ticks and
// back-EMF readings were always rounded by.
int roundedByTheLibrary(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    const float r = std::round(value);
    // The limits are tested before the cast, since converting an out-of-range float to int is
    // undefined. 2^31 is used because the largest int, 2^31 - 1, has no exact float.
    if (r >= 2147483648.0f) {
        return std::numeric_limits<int>::max();
    }
    // Strictly less, because -2^31 is itself a valid int and can be cast directly.
    if (r < -2147483648.0f) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(r);
}

TEST(RoundToIntSaturated, AgreesWithTheLibraryRounding) {
    // These sit where shortcuts break. For example, 0.49999997 + 0.5 rounds to 1.0 in float, so
    // adding a half and truncating gives 1 instead of 0. 8388607.5 is the largest float with a
    // half, and 2147483520 is the last one below 2^31.
    const float edges[] = {0.0f,          -0.0f,          0.49999997f,    0.5f,
                           -0.5f,         1.5f,           2.5f,           -2.5f,
                           8388607.5f,    8388608.0f,     16777217.0f,    2147483520.0f,
                           2147483648.0f, -2147483648.0f, -2147483904.0f, 3e38f,
                           -3e38f,        kInf,           -kInf,          std::numeric_limits<float>::quiet_NaN(),
                           1e-45f,        -0.50000006f};
    for (const float v : edges) {
        EXPECT_EQ(corvin::sim::roundToIntSaturated(v), roundedByTheLibrary(v)) << v;
    }
    // The fixed seed gives the same million values on every run, so a failure can be repeated.
    std::mt19937 gen(9);
    for (int i = 0; i < 1000000; ++i) {
        auto bits = static_cast<std::uint32_t>(gen());
        if (i % 2 == 1) {
            bits = (bits & 0x81ffffffu) | 0x3e000000u;  // magnitudes around 0.1 to 2^24, where halves occur
        }
        // Reinterpreting random bits instead of drawing from a numeric range also brings in
        // denormals, infinities, NaNs and values far outside the int range.
        const float v = std::bit_cast<float>(bits);
        ASSERT_EQ(corvin::sim::roundToIntSaturated(v), roundedByTheLibrary(v)) << v;
    }
}

}  // namespace
