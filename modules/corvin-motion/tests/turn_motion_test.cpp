/*
 * Runs TurnMotion on a rig that supplies odometry, drive and tuning and records each odometry
 * update and drive command. A test builds a config with turn or untargeted, lets the first update
 * start the motion or calls start or startWarm itself, then checks the commands, the angle turned
 * and the finished state. Setting kinematics.moves to false holds the robot still, so the test
 * alone decides what heading the motion measures. The rig's tuning and the process-wide speed mode
 * are shared state, and several tests change them between calls to show when the motion reads
 * them.
 */
#include "corvin/motion/turn_motion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "corvin/foundation/speed_mode.hpp"
#include "motion_family_suite.hpp"
#include "motion_rig.hpp"

using namespace corvin::motion;
using corvin::motion::testing::MotionRig;
using corvin::motion::testing::runToEnd;

namespace {

constexpr double kDt = 0.01;
constexpr double kPi = std::numbers::pi;

TurnConfig turn(double angle, double ks = 0.0) {
    TurnConfig c;
    c.target_angle_rad = angle;
    c.kS = ks;
    return c;
}

// Such a turn still steers to the angle and holds it, but does not finish by itself, and it may
// run in speed mode, where a targeted turn throws.
TurnConfig untargeted(double angle, double ks = 0.0) {
    TurnConfig c = turn(angle, ks);
    c.has_angle_target = false;
    return c;
}

class SpeedModeOn {
public:
    SpeedModeOn() { corvin::foundation::SpeedModeContext::instance().setSpeedModeEnabled(true); }
    // The mode lives in a singleton, so it has to be switched off even when a test leaves its
    // scope early; otherwise it would leak into the tests that follow.
    ~SpeedModeOn() { corvin::foundation::SpeedModeContext::instance().setSpeedModeEnabled(false); }
};

struct TurnFamily {
    using Motion = TurnMotion;
    static TurnConfig reachableGoal() { return turn(1.0); }
    static constexpr const char* kInvalidDtText = nullptr;
    static constexpr const char* kSource = "";
    static constexpr std::size_t kTelemetryCap = 0;
    static constexpr std::size_t kTelemetryKeep = 0;
};

}  // namespace

namespace corvin::motion::testing {
// The macro names the suite unqualified, so the instantiation has to stand in the namespace where
// EveryMotion is found.
INSTANTIATE_TYPED_TEST_SUITE_P(Turn, EveryMotion, TurnFamily);
}

TEST(TurnConfig, Defaults) {
    const TurnConfig c;
    EXPECT_EQ(c.target_angle_rad, 0.0);
    EXPECT_EQ(c.speed_scale, 1.0);
    EXPECT_EQ(c.kS, 0.0);
    EXPECT_TRUE(c.has_angle_target);
}

TEST(TurnMotion, TurnsInPlaceBeyondHalfARevolutionBothWays) {
    // Comparing only the wrapped start and end headings would take 2 * pi + 0.5 for 0.5 and stop a
    // revolution early. Heading changes have to be summed from cycle to cycle to pass.
    for (double target : {kPi / 2, 2 * kPi + 0.5, -kPi / 2, -(2 * kPi + 0.5)}) {
        SCOPED_TRACE(target);
        MotionRig rig;
        rig.odometry.pose.heading = 3.0F;  // the heading wraps on the way
        TurnMotion motion(rig.context(), turn(target, 0.2));
        runToEnd(motion);
        ASSERT_TRUE(motion.isFinished());
        EXPECT_TRUE(motion.hasReachedAngle());
        // The plant's heading is not wrapped: it shows the angle really turned.
        EXPECT_NEAR(rig.odometry.pose.heading - 3.0, target, rig.pid.angle_tolerance_rad);
        for (const auto& command : rig.kinematics.commands) {
            EXPECT_EQ(command.vx, 0.0);
            EXPECT_EQ(command.vy, 0.0);
            EXPECT_LE(std::fabs(command.wz), rig.pid.angular.max_velocity);
        }
    }
}

TEST(TurnMotion, AHeadingStepIsCountedTheShorterWay) {
    MotionRig rig;
    rig.kinematics.moves = false;
    TurnMotion motion(rig.context(), untargeted(3.5 - 2 * kPi));
    motion.start();
    EXPECT_FALSE(motion.hasReachedAngle());
    rig.odometry.pose.heading = 3.5F;  // +3.5 between two updates is -2.78 the short way
    motion.update(kDt);
    EXPECT_TRUE(motion.hasReachedAngle());
    // The first sample enters the speed filter, which starts at 0, with weight 0.3. The step of
    // about -2.78 rad in 0.01 s thus gives about -83.5 rad/s, with the sign of the shorter way.
    EXPECT_NEAR(motion.getFilteredVelocity(), 0.3 * (double{3.5F} - 2 * kPi) / kDt, 1e-9);
}

// The static-friction term, seen as the difference of the first command with and
// without kS from rest (the robot held still, so the rest of the command is alike).
double frictionTerm(double remaining, double ks, double tolerance) {
    double wz[2] = {0.0, 0.0};
    for (int i = 0; i < 2; ++i) {
        MotionRig rig;
        rig.kinematics.moves = false;
        rig.pid.angle_tolerance_rad = tolerance;
        // Untargeted, because some goals lie inside the tolerance, where a targeted turn could
        // finish instead of sending the command that is measured.
        TurnMotion motion(rig.context(), untargeted(remaining, i == 0 ? ks : 0.0));
        motion.update(kDt);
        wz[i] = rig.kinematics.commands.at(0).wz;
    }
    return wz[0] - wz[1];
}

TEST(TurnMotion, StaticFrictionPushesTowardTheGoalAndFadesInsideTheBand) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double remaining, ks, tolerance, term;
    };
    // Outside the band the term is the full kS with the sign of the remaining angle. Inside it
    // shrinks in proportion: 0.2 * 0.0175 / 0.035 = 0.1. A negative kS counts as no friction term.
    for (Case k : {Case{0.1, 0.2, 0.035, 0.2}, Case{0.0175, 0.2, 0.035, 0.1}, Case{-0.1, 0.2, 0.035, -0.2},
                   Case{0.1, 0.0, 0.035, 0.0}, Case{0.1, -0.5, 0.035, 0.0},
                   // A tolerance that is no finite positive number: full kS toward the goal,
                   // never away from it (a negative band would flip it), never NaN.
                   Case{0.01, 0.2, -0.035, 0.2}, Case{-0.01, 0.2, -0.035, -0.2}, Case{0.01, 0.2, 0.0, 0.2},
                   Case{-0.01, 0.2, 0.0, -0.2}, Case{0.0, 0.2, 0.0, 0.0}, Case{0.01, 0.2, nan, 0.2}}) {
        const double term = frictionTerm(k.remaining, k.ks, k.tolerance);
        EXPECT_NEAR(term, k.term, 1e-12) << k.remaining << " " << k.ks << " " << k.tolerance;
    }
}

TEST(TurnMotion, TheCommandNeverExceedsTheLimitWhateverKsAndSaturation) {
    MotionRig rig;
    rig.kinematics.result.saturated = true;
    TurnConfig c = turn(1.0, 5.0);
    c.speed_scale = 0.1;  // limit 0.2 rad/s
    TurnMotion motion(rig.context(), c);
    // 200 cycles are 2 s, and at 0.2 rad/s that is at most 0.4 rad of the 1.0 rad asked for, so
    // the loop ends while the turn is still under way.
    for (int i = 0; i < 200; ++i) {
        motion.update(kDt);
    }
    for (const auto& command : rig.kinematics.commands) {
        EXPECT_LE(std::fabs(command.wz), 0.2 + 1e-12);
    }
    EXPECT_NEAR(rig.kinematics.commands.front().wz, 0.2, 1e-12);  // kS alone exceeds it
}

TEST(TurnMotion, WarmStartCountsFromTheHeadingOfTheCallAndRestartsAFinishedTurn) {
    MotionRig rig;
    TurnMotion motion(rig.context(), turn(1.0));
    runToEnd(motion);
    ASSERT_TRUE(motion.isFinished());

    // The robot stands near 1.0 rad by now, not at 0.7. A turn counted from the 0.7 would end
    // about 0.7 rad further on, while the last check asks for a full 1.0.
    motion.startWarm(0.7, 0.5);
    EXPECT_FALSE(motion.isFinished());
    EXPECT_EQ(motion.getFilteredVelocity(), 0.5);
    EXPECT_FALSE(motion.hasReachedAngle());  // counted from 0 again
    const double heading_at_call = rig.odometry.pose.heading;
    runToEnd(motion);
    ASSERT_TRUE(motion.isFinished());
    EXPECT_NEAR(rig.odometry.pose.heading - heading_at_call, 1.0, rig.pid.angle_tolerance_rad);
}

TEST(TurnMotion, ANonFiniteWarmStartSpeedIsRefusedAndChangesNothing) {
    MotionRig rig;
    TurnMotion motion(rig.context(), turn(1.0));
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        try {
            motion.startWarm(0.0, bad);
            FAIL() << "accepted " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "TurnMotion: initial_angular_velocity must be finite");
        }
    }
    EXPECT_FALSE(motion.hasReachedAngle());  // still not started
    motion.update(kDt);
    // The filter mixes each new sample with its old value, so a stored NaN would never leave it.
    // Zero shows that this update began from rest.
    EXPECT_EQ(motion.getFilteredVelocity(), 0.0);
    EXPECT_TRUE(std::isfinite(rig.kinematics.commands.back().wz));
}

TEST(TurnMotion, ANonFiniteGoalIsRefusedAtConstruction) {
    corvin::motion::testing::expectNonFiniteFieldsRefused<TurnMotion>(
        "TurnMotion", turn(1.0, 0.2), {{"target_angle_rad", &TurnConfig::target_angle_rad}, {"kS", &TurnConfig::kS}});
}

TEST(TurnMotion, SpeedModeGuardsAngleTargetsAndEveryReachedQuery) {
    MotionRig rig;
    TurnMotion targeted(rig.context(), turn(1.0));
    TurnMotion free_running(rig.context(), untargeted(0.5));
    {
        SpeedModeOn speed_mode;
        EXPECT_THROW(targeted.update(kDt), corvin::foundation::BemfUnavailableError);
        EXPECT_THROW(targeted.startWarm(0.0, 0.0), corvin::foundation::BemfUnavailableError);
        // Both motions share this rig. The refused calls must send nothing, so the free-running
        // turn below still begins at heading 0.
        EXPECT_TRUE(rig.kinematics.commands.empty());
        EXPECT_THROW(targeted.hasReachedAngle(), corvin::foundation::BemfUnavailableError);

        free_running.startWarm(0.0, 0.0);
        for (int i = 0; i < 600; ++i) {
            free_running.update(kDt);
        }
        EXPECT_FALSE(free_running.isFinished());  // holds the angle, never finishes by itself
        EXPECT_THROW(free_running.hasReachedAngle(), corvin::foundation::BemfUnavailableError);
    }
    // The mode went off with the end of the block above, and the same motion answers again, with
    // the angle it reached meanwhile.
    EXPECT_TRUE(free_running.hasReachedAngle());
    EXPECT_NEAR(rig.odometry.pose.heading, 0.5, rig.pid.angle_tolerance_rad);
}

TEST(TurnMotion, UnsetConstraintsThrowAfterTheOdometryAdvanced) {
    MotionRig rig;
    rig.pid.angular = {};
    TurnMotion motion(rig.context(), turn(1.0));
    for (int i = 0; i < 2; ++i) {
        EXPECT_THROW(
            {
                try {
                    motion.update(kDt);
                } catch (const std::invalid_argument& e) {
                    EXPECT_STREQ(e.what(), "TrapezoidalProfile: max_velocity must be positive");
                    // The inner handler only compares the text; without the rethrow EXPECT_THROW
                    // would see no exception and fail.
                    throw;
                }
            },
            std::invalid_argument);
    }
    // One odometry update per refused cycle, and no command: the odometry advances first, then the
    // profile throws, before the drive is reached.
    EXPECT_EQ(rig.odometry.updates.size(), 2u);
    EXPECT_TRUE(rig.kinematics.commands.empty());
    EXPECT_FALSE(motion.isFinished());
}

TEST(TurnMotion, ToleranceIsLiveAndTuningIsCopied) {
    MotionRig rig;
    rig.kinematics.moves = false;
    TurnMotion motion(rig.context(), turn(0.3));
    motion.update(kDt);
    EXPECT_FALSE(motion.isFinished());
    // The robot has not moved, so 0.3 rad remain. Only the widened tolerance, read anew in this
    // cycle, can let the turn finish.
    rig.pid.angle_tolerance_rad = 0.31;
    // Were these limits read live, the next update would throw as it does for unset constraints.
    rig.pid.angular = {};  // copied at construction: no effect
    motion.update(kDt);
    EXPECT_TRUE(motion.isFinished());
}

TEST(TurnMotion, WarmStartKeepsTheDrivesControllers) {
    // An integrating yaw loop on the drive makes its controller state visible.
    MotionRig rig;
    rig.kinematics.moves = false;
    corvin::drive::ChassisVelocityControlConfig tuning;
    tuning.wz.pid.ki = 1.0;
    rig.drive.setVelocityControlConfig(tuning);
    TurnMotion first(rig.context(), untargeted(2.0));
    // The robot never moves, so the yaw error persists and the drive's integral grows over these
    // 50 cycles.
    for (int i = 0; i < 50; ++i) {
        first.update(kDt);
    }
    auto nextCommand = [&](bool warm) {
        TurnMotion m(rig.context(), untargeted(2.0));
        if (warm) {
            m.startWarm(0.0, 0.0);
        } else {
            m.start();
        }
        m.update(kDt);
        return rig.kinematics.commands.back().wz;
    };
    // The warm turn has to come first: the cold start clears the drive's controllers, and after it
    // no integral would be left to compare.
    const double warm = nextCommand(true);
    const double cold = nextCommand(false);
    EXPECT_GT(warm, cold + 0.1);  // the integral built up by the first turn still acts
}
