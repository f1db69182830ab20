/*
 * Runs DiagonalMotion against a MotionRig that stands in for odometry and drive, then compares the
 * resulting pose, telemetry and recorded calls with hand-worked values. Goals come from one small
 * builder, and update is stepped at 10 ms, either directly or through runToEnd. The first update
 * also starts the motion, so start is called separately just where the pose must change after the
 * start reference is taken, or where the moment of starting matters. Speed mode is process-wide
 * state, so a test that switches it on has to switch it off again.
 */
#include "corvin/motion/diagonal_motion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "corvin/foundation/logging.hpp"
#include "corvin/foundation/speed_mode.hpp"
#include "motion_family_suite.hpp"
#include "motion_rig.hpp"

using namespace corvin::motion;
using corvin::motion::testing::MotionRig;
using corvin::motion::testing::runToEnd;

namespace {

constexpr double kDt = 0.01;
constexpr double kPi = std::numbers::pi;
constexpr const char* kSource = "/project/modules/corvin-motion/src/diagonal_motion";

// Leaves speed_scale and has_distance_target at their defaults, so the goal runs at full scale and
// finishes on distance unless the test changes those fields afterwards.
DiagonalMotionConfig diagonal(double angle, double distance, double target_heading = 0.0) {
    DiagonalMotionConfig c;
    c.angle_rad = angle;
    c.distance_m = distance;
    c.target_heading_rad = target_heading;
    return c;
}

struct DiagonalFamily {
    using Motion = DiagonalMotion;
    static DiagonalMotionConfig reachableGoal() { return diagonal(kPi / 4, 0.3); }
    // A format string rather than finished text: the placeholder takes the rejected dt, printed
    // with six decimals.
    static constexpr const char* kInvalidDtText = "DiagonalMotion::update called with invalid dt={:.6f}s (must be > 0)";
    // The path is written out again because an initialiser naming kSource here would refer to this
    // member itself, not to the constant above.
    static constexpr const char* kSource = "/project/modules/corvin-motion/src/diagonal_motion";
    static constexpr std::size_t kTelemetryCap = 0;
    static constexpr std::size_t kTelemetryKeep = 0;
};

}  // namespace

namespace corvin::motion::testing {
// The macro looks the suite up by its unqualified name, so it has to stand in the namespace that
// declares EveryMotion.
INSTANTIATE_TYPED_TEST_SUITE_P(Diagonal, EveryMotion, DiagonalFamily);
}

TEST(DiagonalMotionConfig, Defaults) {
    const DiagonalMotionConfig c;
    EXPECT_EQ(c.angle_rad, 0.0);
    EXPECT_EQ(c.distance_m, 0.0);
    EXPECT_EQ(c.speed_scale, 1.0);
    EXPECT_EQ(c.target_heading_rad, 0.0);
    EXPECT_TRUE(c.has_distance_target);
}

TEST(DiagonalMotion, DrivesAlongTheStartFramesDirection) {
    struct Case {
        double angle, distance, start_heading;
    };
    // The third case combines a negative distance with a rearward angle: -0.4 m along -135 degrees
    // is 0.4 m along +45 degrees, so x ends near 0.2 + 0.283 = 0.483. The fourth starts turned by
    // 90 degrees, so its 45 degree travel points along 135 degrees in the odometry frame.
    for (Case k : {Case{kPi / 4, 0.5, 0.0}, Case{kPi / 2, 0.3, 0.0}, Case{-3 * kPi / 4, -0.4, 0.0},
                   Case{kPi / 4, 0.5, kPi / 2}, Case{0.0, -0.25, -1.0}}) {
        SCOPED_TRACE(::testing::Message() << k.angle << " " << k.distance << " " << k.start_heading);
        MotionRig rig;
        rig.odometry.pose = {0.2F, -0.1F, 0.0F, static_cast<float>(k.start_heading)};
        rig.odometry.absoluteHeading = k.start_heading + 0.25;  // world frame differs from the odometry's
        // The target equals the absolute heading, so the yaw error starts at zero. Had the motion
        // compared the target with the pose heading, it would see an error of 0.25 rad and turn
        // the robot away from k.start_heading.
        DiagonalMotion motion(rig.context(), diagonal(k.angle, k.distance, k.start_heading + 0.25));
        const int cycles = runToEnd(motion);
        ASSERT_TRUE(motion.isFinished());
        const double direction = k.start_heading + k.angle;
        EXPECT_NEAR(rig.odometry.pose.x, 0.2 + k.distance * std::cos(direction), 0.011);
        EXPECT_NEAR(rig.odometry.pose.y, -0.1 + k.distance * std::sin(direction), 0.011);
        EXPECT_NEAR(rig.odometry.pose.heading, k.start_heading, 1e-6);  // held

        const auto& t = motion.getTelemetry();
        ASSERT_EQ(t.size(), static_cast<std::size_t>(cycles - 1));  // none in the settle cycle
        for (const auto& r : t) {
            EXPECT_LT(std::fabs(r.cross_track_m), 1e-5);
            EXPECT_EQ(r.pid_cross_raw, 0.0);
            EXPECT_EQ(r.actual_error_m, r.distance_error_m);
            EXPECT_EQ(r.predicted_m, r.setpoint_position_m);
            EXPECT_LE(std::fabs(r.setpoint_velocity_mps), rig.pid.linear.max_velocity + 1e-12);  // linear limits
            // Cross-multiplied form of vy / vx = tan(angle), which still works at 90 degrees,
            // where vx is close to zero. The angle alone suffices because the body keeps its start
            // heading throughout this run.
            EXPECT_NEAR(r.cmd_vx_mps * std::sin(k.angle), r.cmd_vy_mps * std::cos(k.angle), 1e-12);
        }
        // Exact comparison: the profile must land on the signed goal itself, without a rounding
        // remainder, for negative distances too.
        EXPECT_EQ(t.back().setpoint_position_m, k.distance);
    }
}

TEST(DiagonalMotion, HoldsTheAbsoluteHeadingAndKeepsTheDirectionWhileTurning) {
    // The held heading lies a quarter turn from the start heading: the body turns on
    // the way, the travel must not turn with it.
    MotionRig rig;
    DiagonalMotion motion(rig.context(), diagonal(0.0, 0.5, kPi / 2));
    // One step by hand, so the first record can be checked before runToEnd appends more, which may
    // relocate the stored ones.
    motion.update(kDt);
    const auto& first = motion.getTelemetry().front();
    EXPECT_NEAR(first.yaw_error_rad, kPi / 2, 1e-12);
    EXPECT_EQ(first.heading_rad, 0.0);
    EXPECT_GT(first.cmd_wz_radps, 0.0);
    const int cycles = runToEnd(motion);
    ASSERT_TRUE(motion.isFinished()) << cycles;
    EXPECT_NEAR(rig.odometry.pose.x, 0.5, 0.011);
    // Body-frame commands have to be turned back by the heading already gained. Without that the
    // path would curve to the left and y would leave zero.
    EXPECT_NEAR(rig.odometry.pose.y, 0.0, 0.011);
    EXPECT_GT(rig.odometry.absoluteHeading, 1.2);  // turned most of the way; the distance ends the move
    // Takes the peak over the whole run, since a sideways excursion that was corrected before the
    // end would not show in the final pose.
    double widest = 0.0;
    for (const auto& r : motion.getTelemetry()) {
        widest = std::max(widest, std::fabs(r.cross_track_m));
    }
    EXPECT_LT(widest, 0.005);
}

TEST(DiagonalMotion, StartsFromItsPoseEvenWhenTheWorldHeadingDiffers) {
    MotionRig rig;
    rig.kinematics.moves = false;
    rig.odometry.absoluteHeading = 1.0;
    // Two headings are in play: the yaw error uses the absolute one, 1.3 - 1.0 = 0.3, while the
    // travel direction is fixed from the pose heading of 0. Measured from 1.0 instead, the
    // cross-track below would come out near -0.057.
    DiagonalMotion motion(rig.context(), diagonal(kPi / 2, 0.5, 1.3));
    // Fixes the reference pose at the origin. The pose changes below must come after it, or they
    // would become part of the reference and show no progress.
    motion.start();
    rig.odometry.pose.y = 0.1F;    // 0.1 m to the left: all progress
    rig.odometry.pose.x = -0.05F;  // 5 cm left of that direction: positive cross-track
    motion.update(kDt);
    const auto& r = motion.getTelemetry().back();
    EXPECT_NEAR(r.position_m, 0.1, 1e-7);
    EXPECT_NEAR(r.cross_track_m, 0.05, 1e-7);
    EXPECT_NEAR(r.yaw_error_rad, 0.3, 1e-12);
    EXPECT_EQ(r.heading_rad, 1.0);
}

TEST(DiagonalMotion, SpeedScaleIsClampedAndOnlyTheLinearLimitsApply) {
    struct Case {
        double speed_scale, limit;
    };
    // The scale is clamped to 0.01 to 1 and multiplies the linear limit of 0.5 m/s: 0 and -1 both
    // give 0.005, and 5 gives 0.5.
    for (Case k : {Case{0.0, 0.005}, Case{-1.0, 0.005}, Case{0.5, 0.25}, Case{5.0, 0.5}}) {
        MotionRig rig;
        // Travel at 90 degrees is purely sideways, so if the lateral limits were applied, the peak
        // would stay far below the expected value in the faster cases.
        rig.pid.lateral = {0.01, 0.01, 0.0};  // never used
        DiagonalMotionConfig c = diagonal(kPi / 2, 5.0);
        c.has_distance_target = false;
        c.speed_scale = k.speed_scale;
        DiagonalMotion motion(rig.context(), c);
        double peak = 0.0;
        // Three seconds at no more than 0.5 m/s cover at most 1.5 m of the 5 m goal, so the peak
        // is taken well before the goal is near.
        for (int i = 0; i < 300; ++i) {
            motion.update(kDt);
            peak = std::max(peak, rig.kinematics.commands.back().vy);
            EXPECT_LT(std::fabs(rig.kinematics.commands.back().vx), 1e-9);
        }
        EXPECT_NEAR(peak, k.limit, 1e-9) << k.speed_scale;
    }
}

TEST(DiagonalMotion, AlreadyThereFinishesOnTheFirstUpdate) {
    MotionRig rig;
    // The 5 mm goal already lies within the distance tolerance and the robot is at rest, so both
    // settle conditions hold in the first cycle.
    DiagonalMotion motion(rig.context(), diagonal(0.3, 0.005));
    motion.update(kDt);
    EXPECT_TRUE(motion.isFinished());
    EXPECT_TRUE(motion.getTelemetry().empty());
    EXPECT_EQ(std::count(rig.kinematics.calls.begin(), rig.kinematics.calls.end(), "hardStop"), 1);
    // The single command is the zero command of the settle cycle; no profile step reaches the
    // drive before it.
    ASSERT_EQ(rig.kinematics.commands.size(), 1u);
    EXPECT_EQ(rig.kinematics.commands[0].vx, 0.0);
}

TEST(DiagonalMotion, WithoutATargetItHoldsTheDistanceAndNeverFinishes) {
    MotionRig rig;
    DiagonalMotionConfig c = diagonal(-kPi / 4, 0.2);
    c.has_distance_target = false;
    DiagonalMotion motion(rig.context(), c);
    {
        // Speed mode does not matter without a distance target.
        corvin::foundation::SpeedModeContext::instance().setSpeedModeEnabled(true);
        // Started explicitly so that the start itself happens while speed mode is on. The updates
        // that follow run with the mode off and do not start the motion again.
        motion.start();
        corvin::foundation::SpeedModeContext::instance().setSpeedModeEnabled(false);
    }
    for (int i = 0; i < 800; ++i) {
        motion.update(kDt);
    }
    EXPECT_FALSE(motion.isFinished());
    EXPECT_NEAR(motion.getTelemetry().back().position_m, 0.2, 0.002);
    // One record per update, because without a distance target there is no settle cycle that would
    // skip its record.
    EXPECT_EQ(motion.getTelemetry().size(), 800u);
}

TEST(DiagonalMotion, SpeedModeRefusesADistanceTargetBeforeAnythingChanges) {
    MotionRig rig;
    DiagonalMotion motion(rig.context(), diagonal(0.5, 0.3));
    corvin::foundation::SpeedModeContext::instance().setSpeedModeEnabled(true);
    EXPECT_THROW(motion.update(kDt), corvin::foundation::BemfUnavailableError);
    // Reset by hand, so no statement that returns early may be placed between the two calls, or
    // the mode would stay on for later tests in the same process.
    corvin::foundation::SpeedModeContext::instance().setSpeedModeEnabled(false);
    EXPECT_TRUE(rig.kinematics.calls.empty());
    // The refusal comes before the odometry is advanced, unlike the constraint failure, which is
    // raised after that step.
    EXPECT_TRUE(rig.odometry.updates.empty());
    motion.update(kDt);  // starts normally now
    EXPECT_EQ(motion.getTelemetry().size(), 1u);
}

TEST(DiagonalMotion, WarnsOnceAtStartWhenTheDriveCannotMoveSideways) {
    struct Case {
        double angle;
        bool lateral_drive, warns;
    };
    // Pure forward and pure backward travel need no sideways motion. The sine of kPi is about
    // 1e-16 rather than zero, so that case also shows that such a remainder must not trigger the
    // warning.
    for (Case k : {Case{kPi / 4, false, true}, Case{kPi / 2, false, true}, Case{kPi / 4, true, false},
                   Case{0.0, false, false}, Case{kPi, false, false}}) {
        SCOPED_TRACE(k.angle);
        MotionRig rig;
        rig.kinematics.lateral = k.lateral_drive;
        DiagonalMotion motion(rig.context(), diagonal(k.angle, 0.3));
        // Opened before the first update, because that is where the motion starts and logs its
        // warning.
        logging::ScopedCapture capture;
        for (int i = 0; i < 5; ++i) {
            motion.update(kDt);
        }
        std::vector<logging::Record> expected;
        if (k.warns) {
            expected.push_back({3, kSource,
                                fmt::format("DiagonalMotion: angle_rad={:.3f} needs sideways motion, which this drive "
                                            "cannot do; the robot will not reach the goal",
                                            k.angle)});
        }
        // Comparing the full list checks the text and the count together: five updates may leave
        // one record when a warning is due, and none otherwise.
        EXPECT_EQ(capture.records(), expected);
        EXPECT_EQ(motion.getTelemetry().size(), 5u);  // nothing else changes
    }
}

TEST(DiagonalMotion, ANonFiniteGoalIsRefusedAtConstruction) {
    corvin::motion::testing::expectNonFiniteFieldsRefused<DiagonalMotion>(
        "DiagonalMotion", diagonal(0.5, 0.3),
        {{"angle_rad", &DiagonalMotionConfig::angle_rad},
         {"distance_m", &DiagonalMotionConfig::distance_m},
         {"target_heading_rad", &DiagonalMotionConfig::target_heading_rad}});
}

TEST(DiagonalMotion, UnsetConstraintsThrowBeforeAnyCommand) {
    MotionRig rig;
    // A positive speed limit gets past the velocity check, so the zero acceleration is what the
    // profile rejects.
    rig.pid.linear = {0.3, 0.0, 0.0};
    DiagonalMotion motion(rig.context(), diagonal(0.5, 0.3));
    try {
        motion.update(kDt);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "TrapezoidalProfile: max_acceleration must be positive");
    }
    // The odometry advances before the profile is built, so even a failing update has used up its
    // step there.
    EXPECT_EQ(rig.odometry.updates.size(), 1u);
    EXPECT_TRUE(rig.kinematics.commands.empty());
    EXPECT_TRUE(motion.getTelemetry().empty());
}

TEST(DiagonalMotion, SaturationDeratesTheSpeedFirst) {
    MotionRig rig;
    rig.kinematics.moves = false;
    rig.kinematics.result.saturated = true;
    rig.odometry.absoluteHeading = 0.5;  // heading error 0.5, above heading_saturation_error_rad
    DiagonalMotionConfig c = diagonal(0.7, 3.0);
    c.has_distance_target = false;
    DiagonalMotion motion(rig.context(), c);
    for (int i = 0; i < 3; ++i) {
        motion.update(kDt);
    }
    const auto& t = motion.getTelemetry();
    // A record holds the scale used in its own cycle, and saturation reported by the drive lowers
    // the scale for the next one. The first record therefore still shows 1.0, followed by 0.9 and
    // 0.81.
    EXPECT_EQ(t[0].speed_scale, 1.0);
    EXPECT_NEAR(t[1].speed_scale, 0.9, 1e-12);
    EXPECT_NEAR(t[2].speed_scale, 0.81, 1e-12);
    EXPECT_EQ(t[2].heading_scale, 1.0);
    EXPECT_TRUE(t[2].saturated);
    // Both axes are multiplied by the same scale, so derating shortens the velocity vector without
    // changing its direction.
    EXPECT_NEAR(std::hypot(t[2].cmd_vx_mps, t[2].cmd_vy_mps), 0.81 * std::fabs(t[2].pid_primary_raw), 1e-12);

    // With the speed scale at its floor the heading scale derates, and the yaw-rate
    // command carries it.
    rig.pid.saturation_min_scale = 1.0;
    DiagonalMotion at_floor(rig.context(), c);
    for (int i = 0; i < 3; ++i) {
        at_floor.update(kDt);
    }
    const auto& h = at_floor.getTelemetry();
    const double expected[] = {1.0, 0.85, 0.7225};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(h[i].speed_scale, 1.0);
        EXPECT_NEAR(h[i].heading_scale, expected[i], 1e-12);
        EXPECT_NEAR(h[i].cmd_wz_radps, expected[i] * h[i].pid_heading_raw, 1e-12);
    }
    // Without this the product check above would also pass if both sides were zero.
    EXPECT_NE(h[2].cmd_wz_radps, 0.0);
}
