/*
 * Checks ArcMotion by running it on a MotionRig and comparing the resulting pose, the commands and
 * the telemetry with circle geometry. Most tests build a config with arc(), then either let
 * runToEnd() drive the motion to its finish or step update() by hand while the rig's robot is held
 * still. The shared EveryMotion suite is run for arcs as well, with ArcFamily supplying its
 * parameters.
 */
#include "corvin/motion/arc_motion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "corvin/foundation/logging.hpp"
#include "motion_family_suite.hpp"
#include "motion_rig.hpp"

using namespace corvin::motion;
using corvin::motion::testing::MotionRig;
using corvin::motion::testing::runToEnd;

namespace {

constexpr double kDt = 0.01;
constexpr double kPi = std::numbers::pi;

// Leaves speed_scale at its default of 1.0; tests that need another value set it on the result.
ArcMotionConfig arc(double radius, double angle, bool lateral = false) {
    ArcMotionConfig c;
    c.radius_m = radius;
    c.arc_angle_rad = angle;
    c.lateral = lateral;
    return c;
}

struct ArcFamily {
    using Motion = ArcMotion;
    static ArcMotionConfig reachableGoal() { return arc(0.2, 1.0); }
    static constexpr const char* kInvalidDtText = nullptr;
    static constexpr const char* kSource = "";
    static constexpr std::size_t kTelemetryCap = 0;
    static constexpr std::size_t kTelemetryKeep = 0;
};

}  // namespace

namespace corvin::motion::testing {
// The gtest macro refers to names generated where the suite was registered, so it has to be
// expanded in that same namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(Arc, EveryMotion, ArcFamily);
}

// An untouched config has no radius and no angle, so neither translation nor rotation is asked for
// until a caller sets them.
TEST(ArcMotionConfig, Defaults) {
    const ArcMotionConfig c;
    EXPECT_EQ(c.radius_m, 0.0);
    EXPECT_EQ(c.arc_angle_rad, 0.0);
    EXPECT_EQ(c.speed_scale, 1.0);
    EXPECT_FALSE(c.lateral);
}

TEST(ArcMotion, DrivesTheArcAndEndsOnTheCircle) {
    struct Case {
        double radius, angle;
        bool lateral;
    };
    // Both turn directions for each travel mode, because the sign of the angle enters the forward
    // and the sideways geometry differently.
    for (Case k :
         {Case{0.3, kPi / 2, false}, Case{0.3, -kPi / 2, false}, Case{0.2, 1.0, true}, Case{0.2, -1.0, true}}) {
        SCOPED_TRACE(::testing::Message() << k.radius << " " << k.angle << " " << k.lateral);
        MotionRig rig;
        rig.odometry.absoluteHeading = 2.0;  // the arc counts the world heading's change
        ArcMotion motion(rig.context(), arc(k.radius, k.angle, k.lateral));
        const int cycles = runToEnd(motion);
        ASSERT_TRUE(motion.isFinished());
        EXPECT_NEAR(rig.odometry.absoluteHeading - 2.0, k.angle, rig.pid.angle_tolerance_rad);
        // Travelling forward the centre lies to the side of the turn; travelling
        // sideways it lies behind the robot.
        const double a = rig.odometry.pose.heading;
        // The expected position is built from the heading actually reached, not from k.angle, so
        // the allowed angle error does not add to the position error.
        const double r = k.radius;
        if (k.lateral) {
            // The centre is at (-r, 0). With r = 0.2 and a = 1.0 the robot ends near (-0.092,
            // 0.168).
            EXPECT_NEAR(rig.odometry.pose.x, r * (std::cos(a) - 1.0), 0.01);
            EXPECT_NEAR(rig.odometry.pose.y, r * std::sin(a), 0.01);
        } else {
            // The centre is at (0, r) or (0, -r). With r = 0.3 a quarter turn ends near (0.3, 0.3)
            // to the left and (0.3, -0.3) to the right.
            EXPECT_NEAR(rig.odometry.pose.x, r * std::sin(std::fabs(a)), 0.01);
            EXPECT_NEAR(rig.odometry.pose.y, std::copysign(r * (1.0 - std::cos(a)), k.angle), 0.01);
        }
        EXPECT_NEAR(std::hypot(rig.odometry.pose.x, rig.odometry.pose.y), 2.0 * r * std::sin(std::fabs(a) / 2.0),
                    0.01);  // chord of the arc

        const auto& t = motion.getTelemetry();
        // One cycle of the run leaves no telemetry record.
        ASSERT_EQ(t.size(), static_cast<std::size_t>(cycles - 1));
        for (const auto& rec : t) {
            EXPECT_EQ(rec.target_angle_rad, k.angle);
            // Arc lengths are unsigned: -pi/2 at a radius of 0.3 gives a target of about 0.471 m.
            EXPECT_DOUBLE_EQ(rec.arc_target_m, std::fabs(k.angle) * r);
            EXPECT_DOUBLE_EQ(rec.arc_position_m, std::fabs(rec.heading_rad) * r);
            // Staying on the circle needs a linear speed of |w| * r in every record, also while
            // speeding up and braking.
            EXPECT_NEAR(std::hypot(rec.cmd_vx_mps, rec.cmd_vy_mps), std::fabs(rec.cmd_wz_radps) * r, 1e-12);
            if (k.lateral) {
                EXPECT_EQ(rec.cmd_vx_mps, 0.0);
                EXPECT_GE(rec.cmd_vy_mps * k.angle, 0.0);  // the sign follows the arc angle, never w
            } else {
                EXPECT_EQ(rec.cmd_vy_mps, 0.0);
                // A right turn has a negative w but must still drive forwards.
                EXPECT_GE(rec.cmd_vx_mps, 0.0);
            }
        }
    }
}

TEST(ArcMotion, ProgressIsUnwrappedSoLongArcsSettleWithoutAnExtraLap) {
    // All of these reach or pass half a turn, where a wrapped heading difference becomes
    // ambiguous: 4.0 would read as about -2.28, and 2 * pi + 0.5 as only 0.5. Starting at 3.0 also
    // puts the wrap at pi within the first 0.15 rad of a left turn.
    for (double angle : {kPi, 4.0, -4.0, 2 * kPi + 0.5}) {
        SCOPED_TRACE(angle);
        MotionRig rig;
        rig.odometry.absoluteHeading = 3.0;
        ArcMotion motion(rig.context(), arc(0.2, angle));
        runToEnd(motion);
        ASSERT_TRUE(motion.isFinished());
        EXPECT_NEAR(rig.odometry.absoluteHeading - 3.0, angle, rig.pid.angle_tolerance_rad);
        const auto& last = motion.getTelemetry().back();
        EXPECT_NEAR(last.heading_rad, angle, 0.05);
        EXPECT_NEAR(last.arc_position_m, std::fabs(angle) * 0.2, 0.01);
    }
}

TEST(ArcMotion, ConstraintsTakeTheTighterOfTheAngularAndTheLinearOverTheRadius) {
    struct Case {
        double radius, speed_scale, limit;
    };
    // linear 0.5 m/s, angular 2.0 rad/s
    for (Case k :
         {Case{0.5, 1.0, 1.0}, Case{0.1, 1.0, 2.0}, Case{0.5, 0.5, 0.5}, Case{0.0, 1.0, 2.0}, Case{-0.3, 1.0, 2.0}}) {
        SCOPED_TRACE(k.radius);
        MotionRig rig;
        // With the heading frozen the arc cannot finish, so the setpoint has time to reach its
        // limit.
        rig.kinematics.moves = false;
        ArcMotionConfig c = arc(k.radius, 3.0);
        c.speed_scale = k.speed_scale;
        ArcMotion motion(rig.context(), c);
        double peak = 0.0;
        for (int i = 0; i < 200; ++i) {
            motion.update(kDt);
            peak = std::max(peak, motion.getTelemetry().back().setpoint_velocity_radps);
            // The tracking error keeps growing because the robot never follows, so this also shows
            // that feedback cannot push the command past the limit.
            EXPECT_LE(std::fabs(rig.kinematics.commands.back().wz), k.limit + 1e-12);
        }
        EXPECT_NEAR(peak, k.limit, 1e-9);
        // A negative radius translates backwards, a zero one not at all.
        if (k.radius < 0.0) {
            EXPECT_LT(rig.kinematics.commands.back().vx, 0.0);
        }
        if (k.radius == 0.0) {
            EXPECT_EQ(rig.kinematics.commands.back().vx, 0.0);
        }
    }
}

TEST(ArcMotion, AnUnsetLinearAxisStopsAnArcWithARadiusButNotATurnInPlace) {
    MotionRig rig;
    rig.pid.linear = {};
    ArcMotion with_radius(rig.context(), arc(0.3, 1.0));
    try {
        with_radius.update(kDt);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The text comes from TrapezoidalProfile::calculate, so the missing limit shows up at the
        // first update and not at construction.
        EXPECT_STREQ(e.what(), "TrapezoidalProfile: max_velocity must be positive");
    }
    // The throw must come before any command goes out.
    EXPECT_TRUE(rig.kinematics.commands.empty());
    // With no radius the linear limit plays no part, so the same settings are enough to turn in
    // place.
    ArcMotion in_place(rig.context(), arc(0.0, 1.0));
    EXPECT_NO_THROW(in_place.update(kDt));
}

TEST(ArcMotion, WarmStartCountsFromTheHeadingOfTheCall) {
    MotionRig rig;
    ArcMotion motion(rig.context(), arc(0.2, 1.0));
    runToEnd(motion);
    ASSERT_TRUE(motion.isFinished());
    // The offset of 0.7 must have no effect: the second run still ends 1.0 rad from the heading at
    // this call. The 0.4 goes straight into the velocity filter.
    motion.startWarm(0.7, 0.4);
    EXPECT_FALSE(motion.isFinished());
    EXPECT_EQ(motion.getFilteredVelocity(), 0.4);
    EXPECT_TRUE(motion.getTelemetry().empty());
    EXPECT_FALSE(motion.hasReachedAngle());
    const double heading_at_call = rig.odometry.absoluteHeading;
    runToEnd(motion);
    EXPECT_NEAR(rig.odometry.absoluteHeading - heading_at_call, 1.0, rig.pid.angle_tolerance_rad);

    for (double bad : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
        try {
            motion.startWarm(0.0, bad);
            FAIL() << "accepted " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "ArcMotion: initial_angular_velocity must be finite");
        }
        // The second run had finished, so a bad speed that got as far as resetting the motion
        // would show here as false.
        EXPECT_TRUE(motion.isFinished());  // nothing changed
    }
}

// hasReachedAngle() takes in heading changes made since the last update, unlike the one in
// TurnMotion, which uses the total from that update.
TEST(ArcMotion, ReachedAngleReadsTheHeadingNow) {
    MotionRig rig;
    rig.kinematics.moves = false;
    rig.odometry.absoluteHeading = 3.0;
    ArcMotion motion(rig.context(), arc(0.2, 4.0));
    EXPECT_FALSE(motion.hasReachedAngle());  // not started
    motion.update(kDt);
    // The 4.0 rad are applied as two steps of 2.0, because a single step beyond pi could not be
    // told from a shorter turn the other way.
    rig.odometry.absoluteHeading = 3.0 + 2.0;  // counts +2.0 (wraps past pi)
    motion.update(kDt);
    EXPECT_FALSE(motion.hasReachedAngle());
    rig.odometry.absoluteHeading = 3.0 + 4.0;  // between two updates
    EXPECT_TRUE(motion.hasReachedAngle());
}

TEST(ArcMotion, ANonFiniteGoalIsRefusedAtConstruction) {
    // Only the radius and the angle are listed; speed_scale is not covered here.
    corvin::motion::testing::expectNonFiniteFieldsRefused<ArcMotion>(
        "ArcMotion", arc(0.2, 1.0),
        {{"radius_m", &ArcMotionConfig::radius_m}, {"arc_angle_rad", &ArcMotionConfig::arc_angle_rad}});
}

TEST(ArcMotion, RecordsSaturationWithoutDerating) {
    MotionRig rig;
    // Every drive result now reports saturation. The flag has to reach each telemetry record, yet
    // the arc must still finish at its full angle.
    rig.kinematics.result.saturated = true;
    ArcMotion motion(rig.context(), arc(0.2, 1.0));
    runToEnd(motion);
    ASSERT_TRUE(motion.isFinished());
    for (const auto& r : motion.getTelemetry()) {
        EXPECT_TRUE(r.saturated);
    }
    EXPECT_NEAR(rig.odometry.absoluteHeading, 1.0, rig.pid.angle_tolerance_rad);
}
