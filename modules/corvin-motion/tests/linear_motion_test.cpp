/*
 * Drives LinearMotion through a MotionRig and checks what it measures, what it commands and how it
 * ends. An update first validates dt, starts the motion if needed, advances the odometry, measures
 * the pose against the start pose, follows the profile and sends one drive command, leaving a
 * telemetry record unless the cycle settles. Goals without a distance target never finish, which
 * lets tests run a fixed number of cycles. Many tests hold the robot still and place the pose by
 * hand, so filter, derating and settle values can be calculated exactly.
 */
#include "corvin/motion/linear_motion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "corvin/foundation/logging.hpp"
#include "corvin/foundation/speed_mode.hpp"
#include "motion_family_suite.hpp"
#include "motion_rig.hpp"

using namespace corvin::motion;
using corvin::motion::testing::countCalls;
using corvin::motion::testing::MotionRig;
using corvin::motion::testing::runToEnd;

namespace {

constexpr double kDt = 0.01;
constexpr const char* kSource = "/project/modules/corvin-motion/src/linear_motion";

// The axis keeps its default, which commands vx; the heading to hold is left at its default as
// well.
LinearMotionConfig forward(double distance) {
    LinearMotionConfig c;
    c.distance_m = distance;
    return c;
}

// The profile still runs to the given distance and then holds it, but the motion does not finish
// there, and speed mode does not refuse it.
LinearMotionConfig untargeted(double distance) {
    LinearMotionConfig c = forward(distance);
    c.has_distance_target = false;
    return c;
}

// Scope guard for the process-wide speed mode, so a failed assertion or an exception cannot leave
// it on for later tests. The destructor switches the mode off rather than restoring an earlier
// state, so guards must not be nested: the inner one would end the mode for the outer.
class SpeedModeOn {
public:
    SpeedModeOn() { corvin::foundation::SpeedModeContext::instance().setSpeedModeEnabled(true); }
    ~SpeedModeOn() { corvin::foundation::SpeedModeContext::instance().setSpeedModeEnabled(false); }
};

}  // namespace

TEST(LinearMotion, DrivesForwardAndSettlesOnTheDistance) {
    MotionRig rig;
    rig.odometry.pose.heading = 0.05F;  // starts a little off the heading to hold
    LinearMotion motion(rig.context(), forward(0.5));
    EXPECT_FALSE(motion.hasReachedDistance());  // not started yet

    bool reached_at_speed = false;
    int cycles = 0;
    // The limit of 5000 cycles, 50 s of simulated time, keeps a motion that never settles from
    // hanging the test.
    while (!motion.isFinished() && cycles < 5000) {
        motion.update(kDt);
        ++cycles;
        // Accumulated over the run: it becomes true if the distance is within tolerance in some
        // cycle while the filtered speed is still 0.02 m/s or more. That shows that reaching the
        // distance alone does not finish the motion.
        reached_at_speed |=
            !motion.isFinished() && motion.hasReachedDistance() && std::fabs(motion.getFilteredVelocity()) >= 0.02;
    }
    ASSERT_TRUE(motion.isFinished());
    EXPECT_TRUE(reached_at_speed);  // the band is crossed at speed before settling
    EXPECT_TRUE(motion.hasReachedDistance());
    EXPECT_NEAR(rig.odometry.pose.x, 0.5, rig.pid.distance_tolerance_m);
    EXPECT_LT(std::fabs(rig.odometry.pose.heading), 0.01);

    const auto& t = motion.getTelemetry();
    ASSERT_EQ(t.size(), static_cast<std::size_t>(cycles - 1));  // the settle cycle adds none
    for (const auto& r : t) {
        EXPECT_LE(r.setpoint_velocity_mps, 0.5 + 1e-12);
        EXPECT_EQ(r.cmd_vy_mps, 0.0);
        EXPECT_EQ(r.pid_cross_raw, 0.0);
        EXPECT_EQ(r.distance_error_m, r.target_m - r.position_m);
        EXPECT_EQ(r.actual_error_m, r.distance_error_m);
        EXPECT_EQ(r.predicted_m, r.setpoint_position_m);
    }
    // A record is stamped with the time at the end of its cycle, so the first one reads 0.01 s and
    // the last one (cycles - 1) * kDt.
    EXPECT_NEAR(t.back().time_s, (cycles - 1) * kDt, 1e-9);
    EXPECT_EQ(t.back().setpoint_position_m, 0.5);  // the profile ends exactly on the goal
    // The settle cycle stops hard first and then still steps the drive with a zero command, so
    // applyCommand is the last call.
    EXPECT_EQ(rig.kinematics.calls.back(), "applyCommand");
    EXPECT_EQ(countCalls(rig.kinematics.calls, "hardStop"), 1);

    // A finished motion keeps commanding zero and steps the drive for usable steps only.
    const auto commands = rig.kinematics.commands.size();
    motion.update(kDt);
    for (double dt : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        motion.update(dt);
    // Five updates add a single command: the valid step is passed on to the drive, while zero,
    // negative, NaN and infinite steps are dropped.
    ASSERT_EQ(rig.kinematics.commands.size(), commands + 1);
    EXPECT_EQ(rig.kinematics.commands.back().vx, 0.0);
    EXPECT_EQ(rig.kinematics.commands.back().wz, 0.0);

    motion.start();  // has no effect once finished
    EXPECT_TRUE(motion.isFinished());
}

TEST(LinearMotion, LateralNegativeDistanceDrivesRight) {
    MotionRig rig;
    LinearMotionConfig c;
    c.axis = LinearAxis::Lateral;
    c.distance_m = -0.3;
    LinearMotion motion(rig.context(), c);
    // One step by hand, to see the direction of the very first command before the run continues.
    motion.update(kDt);
    ASSERT_FALSE(rig.kinematics.commands.empty());
    EXPECT_EQ(rig.kinematics.commands.front().vx, 0.0);
    EXPECT_LT(rig.kinematics.commands.front().vy, 0.0);
    runToEnd(motion);
    ASSERT_TRUE(motion.isFinished());
    EXPECT_NEAR(rig.odometry.pose.y, -0.3, rig.pid.distance_tolerance_m);
    EXPECT_NEAR(rig.odometry.pose.x, 0.0, 1e-6);
    // Uses the lateral constraints: max_velocity 0.4.
    double peak = 0.0;
    // Speeds are negative on this run, so the peak is the minimum. The forward limit would let it
    // go to -0.5.
    for (const auto& r : motion.getTelemetry())
        peak = std::min(peak, r.setpoint_velocity_mps);
    EXPECT_NEAR(peak, -0.4, 1e-12);
}

TEST(LinearMotion, MeasuresInTheStartPosesBodyFrame) {
    MotionRig rig;
    rig.odometry.pose = {1.0F, 2.0F, 0.0F, static_cast<float>(std::numbers::pi / 2)};
    LinearMotionConfig c = forward(0.4);
    c.target_heading_rad = std::numbers::pi / 2;
    LinearMotion motion(rig.context(), c);
    // Fixes the reference pose before the odometry is moved by hand; both projections below are
    // measured from it.
    motion.start();
    rig.odometry.pose.x = 0.9F;   // 0.1 m to the right of the start pose
    rig.odometry.pose.y = 2.25F;  // 0.25 m ahead of it
    // At a heading of 90 degrees forward is world +y and positive lateral is world -x. The world
    // offset (-0.1, 0.25) therefore becomes forward 0.25 and lateral 0.1.
    const BodyFrameOffset o = motion.projectBodyFrame();
    EXPECT_NEAR(o.forward, 0.25, 1e-6);
    EXPECT_NEAR(o.lateral, 0.1, 1e-6);
    rig.kinematics.moves = false;
    // The telemetry must agree with projectBodyFrame: forward becomes the position and lateral the
    // cross-track. The robot is held still so that the command of this cycle does not disturb the
    // pose.
    motion.update(kDt);
    EXPECT_NEAR(motion.getTelemetry().back().position_m, 0.25, 1e-6);
    EXPECT_NEAR(motion.getTelemetry().back().cross_track_m, 0.1, 1e-6);
}

TEST(LinearMotion, MeasuresThePoseAfterAdvancingTheOdometry) {
    MotionRig rig;
    rig.kinematics.moves = false;
    LinearMotion motion(rig.context(), untargeted(1.0));
    motion.start();
    // The odometry moves only when it is advanced: a pose read before the advance
    // would see the start pose.
    rig.odometry.onUpdate = [&](double) {
        // 0.125 and 0.25 are exact in float and double, which is why the checks below can compare
        // for equality.
        rig.odometry.pose.x += 0.125F;
        rig.odometry.pose.heading = 0.25F;
    };
    motion.update(kDt);
    ASSERT_EQ(rig.odometry.updates, std::vector<double>{kDt});
    const auto& r = motion.getTelemetry().back();
    EXPECT_EQ(r.position_m, 0.125);
    EXPECT_EQ(r.heading_rad, 0.25);
    EXPECT_EQ(r.yaw_error_rad, -0.25);
    // The filter weighs the new raw speed with 0.3 and the previous value with 0.7. From rest, a
    // jump of 0.125 m in 0.01 s gives 0.3 * 12.5 = 3.75 m/s.
    EXPECT_EQ(r.filtered_velocity_mps, 0.3 * 0.125 / kDt);
    EXPECT_EQ(rig.kinematics.dts, std::vector<double>{kDt});  // one drive cycle of the same step
}

TEST(LinearMotion, HeadingErrorTakesTheShorterWay) {
    MotionRig rig;
    rig.kinematics.moves = false;
    rig.odometry.pose.heading = -3.1F;
    LinearMotionConfig c = untargeted(1.0);
    c.target_heading_rad = 3.1;
    LinearMotion motion(rig.context(), c);
    motion.update(kDt);
    const auto& r = motion.getTelemetry().back();
    // The plain difference is about 6.2 rad, and taking off a full turn leaves about -0.083. The
    // float literal is widened the same way as the pose, so its rounding does not spoil the tight
    // tolerance.
    EXPECT_NEAR(r.yaw_error_rad, 3.1 - double{-3.1F} - 2.0 * std::numbers::pi, 1e-12);
    EXPECT_LT(r.yaw_error_rad, 0.0);
    EXPECT_LT(r.cmd_wz_radps, 0.0);
    EXPECT_EQ(r.heading_rad, double{-3.1F});
}

TEST(LinearMotion, UnsetConstraintsThrowFromTheFirstUpdate) {
    MotionRig rig;
    // Leaves max_velocity without a positive value, so the profile complains about that limit
    // first.
    rig.pid.linear = {};
    LinearMotion motion(rig.context(), forward(0.5));
    // The second pass shows that a failed start does not leave the motion half started: the next
    // update tries again and throws the same error.
    for (int i = 0; i < 2; ++i) {
        try {
            motion.update(kDt);
            FAIL() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "TrapezoidalProfile: max_velocity must be positive");
        }
    }
    EXPECT_EQ(rig.odometry.updates.size(), 2u);    // odometry already advanced
    EXPECT_TRUE(rig.kinematics.commands.empty());  // but no drive command
    EXPECT_TRUE(motion.getTelemetry().empty());
    EXPECT_FALSE(motion.isFinished());
}

TEST(LinearMotion, ANonFiniteGoalIsRefusedAtConstruction) {
    // The base goal is valid in itself, so a refusal comes from the field being tested. The member
    // pointers let one helper serve configs of different types.
    corvin::motion::testing::expectNonFiniteFieldsRefused<LinearMotion>(
        "LinearMotion", forward(0.5),
        {{"distance_m", &LinearMotionConfig::distance_m},
         {"target_heading_rad", &LinearMotionConfig::target_heading_rad}});
}

TEST(LinearMotion, InvalidStepsAreLoggedAndChangeNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double dt;
        const char* text;
    };
    // The unit follows the number without a space, so the non-finite steps read nans, infs and
    // -infs.
    for (Case k : {Case{0.0, "LinearMotion::update called with invalid dt=0.000000s (must be > 0)"},
                   Case{-0.25, "LinearMotion::update called with invalid dt=-0.250000s (must be > 0)"},
                   Case{nan, "LinearMotion::update called with invalid dt=nans (must be > 0)"},
                   Case{inf, "LinearMotion::update called with invalid dt=infs (must be > 0)"},
                   Case{-inf, "LinearMotion::update called with invalid dt=-infs (must be > 0)"}}) {
        MotionRig rig;
        LinearMotion motion(rig.context(), forward(0.5));
        logging::ScopedCapture capture;
        motion.update(k.dt);
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0], (logging::Record{3, kSource, k.text}));
        // The check on dt comes before the odometry and the drive, so a bad step leaves both
        // untouched.
        EXPECT_TRUE(rig.odometry.updates.empty());
        EXPECT_EQ(countCalls(rig.kinematics.calls, "applyCommand"), 0);
        EXPECT_TRUE(motion.getTelemetry().empty());

        // The next good cycle starts the profile from rest, not at the goal.
        motion.update(kDt);
        ASSERT_EQ(motion.getTelemetry().size(), 1u);
        const auto& r = motion.getTelemetry().back();
        // With an acceleration of 1.0 m/s², the first 0.01 s from rest covers 0.5 * 1.0 * 0.01² =
        // 0.00005 m. An infinite step added to the profile time would instead have put the
        // setpoint at the 0.5 m goal.
        EXPECT_NEAR(r.setpoint_position_m, 0.5 * 1.0 * kDt * kDt, 1e-12);
        // The rejected step does not count as elapsed time either.
        EXPECT_EQ(r.time_s, kDt);
        EXPECT_TRUE(std::isfinite(r.cmd_vx_mps));
    }
}

TEST(LinearMotion, SettleNeedsErrorWithinToleranceAndSpeedStrictlyBelowLimit) {
    // Speed: a warm start at v0 on a still robot filters to 0.7 * v0 in the first cycle.
    const double v0 = 0.02 / 0.7;
    // Guards the test's own arithmetic: the limit case means something only if 0.7 * v0 rounds to
    // exactly 0.02. With another rounding, the strict comparison would be tested beside the limit.
    ASSERT_EQ(0.3 * 0.0 / kDt + 0.7 * v0, 0.02);
    // Exactly 0.02 m/s must not settle, while the next smaller start speed falls just under the
    // limit and does.
    for (auto [start_velocity, settles] : {std::pair{v0, false}, std::pair{std::nextafter(v0, 0.0), true}}) {
        MotionRig rig;
        rig.kinematics.moves = false;
        // With a zero distance on a still robot the position error is zero, so the speed alone
        // decides.
        LinearMotion motion(rig.context(), forward(0.0));
        motion.startWarm(0.0, start_velocity);
        motion.update(kDt);
        EXPECT_EQ(motion.isFinished(), settles) << start_velocity;
        EXPECT_EQ(motion.getTelemetry().size(), settles ? 0u : 1u);
    }

    // Error: exactly at the tolerance settles once the robot is still; just outside never does.
    for (auto [tolerance, settles] : {std::pair{0.25, true}, std::pair{std::nextafter(0.25, 0.0), false}}) {
        MotionRig rig;
        rig.kinematics.moves = false;
        rig.pid.distance_tolerance_m = tolerance;
        LinearMotion motion(rig.context(), forward(0.75));
        motion.start();
        // The jump looks like 50 m/s, which the filter turns into 15 m/s. That decays by 0.7 a
        // cycle and drops below 0.02 after 19 more cycles, well inside the 200 allowed.
        rig.odometry.pose.x = 0.5F;
        runToEnd(motion, kDt, 200);
        EXPECT_EQ(motion.isFinished(), settles) << tolerance;
    }
}

TEST(LinearMotion, SharedRecordTolerancesAreLiveAndTuningIsCopied) {
    // Live: widening the tolerance settles a still robot in the very next cycle.
    {
        MotionRig rig;
        rig.kinematics.moves = false;
        LinearMotion motion(rig.context(), forward(0.05));
        motion.update(kDt);
        motion.update(kDt);
        EXPECT_FALSE(motion.isFinished());
        // The still robot keeps an error of 0.05 m, which is outside the original tolerance but
        // inside 0.06.
        rig.pid.distance_tolerance_m = 0.06;
        motion.update(kDt);
        EXPECT_TRUE(motion.isFinished());
    }
    // Copied: changing the gains, feed-forward or constraints of the record after
    // construction does not reach the motion.
    MotionRig changed, reference;
    LinearMotion a(changed.context(), forward(0.5));
    LinearMotion b(reference.context(), forward(0.5));
    // These edits come after both motions were constructed. If the motion read any of these values
    // live, the two command sequences would drift apart.
    changed.pid.velocity_ff = 0.0;
    changed.pid.distance.kp = 50.0;
    changed.pid.heading.kp = 50.0;
    changed.pid.linear = {0.05, 0.1, 0.1};
    // The same heading offset on both rigs makes the heading PID work, so that a changed heading
    // gain would show in wz.
    changed.odometry.pose.heading = reference.odometry.pose.heading = 0.02F;
    for (int i = 0; i < 50; ++i) {
        a.update(kDt);
        b.update(kDt);
    }
    // Ends the test on unequal lengths, since the loop below indexes both lists with the size of
    // one.
    ASSERT_EQ(changed.kinematics.commands.size(), reference.kinematics.commands.size());
    for (std::size_t i = 0; i < changed.kinematics.commands.size(); ++i) {
        EXPECT_EQ(changed.kinematics.commands[i].vx, reference.kinematics.commands[i].vx);
        EXPECT_EQ(changed.kinematics.commands[i].wz, reference.kinematics.commands[i].wz);
    }
}

TEST(LinearMotion, SaturationDeratesSpeedThenHeadingAndRecovers) {
    MotionRig rig;
    rig.kinematics.moves = false;
    rig.kinematics.result.saturated = true;
    rig.odometry.pose.heading = 0.5F;  // well above heading_saturation_error_rad
    LinearMotion motion(rig.context(), untargeted(10.0));
    // Refers to the live telemetry, so back() below means the record of the latest update.
    const auto& t = motion.getTelemetry();

    // Saturated with a small heading error: nothing changes.
    rig.odometry.pose.heading = 0.005F;
    for (int i = 0; i < 3; ++i)
        motion.update(kDt);
    EXPECT_EQ(t.back().speed_scale, 1.0);
    EXPECT_EQ(t.back().heading_scale, 1.0);
    EXPECT_TRUE(t.back().saturated);

    rig.odometry.pose.heading = 0.5F;
    for (int i = 0; i < 40; ++i)
        motion.update(kDt);
    std::vector<double> speed, heading;
    // Skips the three records with the small heading error, so index 0 is the first cycle with an
    // error of 0.5 rad.
    for (std::size_t i = 3; i < t.size(); ++i) {
        speed.push_back(t[i].speed_scale);
        heading.push_back(t[i].heading_scale);
    }
    // Still undiminished, because the scale lowered by one cycle's saturation is first used in the
    // next cycle.
    EXPECT_EQ(speed[0], 1.0);
    EXPECT_NEAR(speed[1], 0.9, 1e-12);
    EXPECT_NEAR(speed[2], 0.81, 1e-12);
    // 0.9^15 is about 0.206, the last value above the floor of 0.2; the next step would be 0.185
    // and is raised to the floor.
    EXPECT_NEAR(speed[15], std::pow(0.9, 15), 1e-12);
    EXPECT_EQ(speed[16], 0.2);  // 0.9^16 would fall below the floor
    for (int i = 0; i <= 16; ++i)
        EXPECT_EQ(heading[i], 1.0) << i;  // speed first
    // Cycle 16 is the first to begin with the speed scale at its floor, so its saturation lowers
    // the heading scale and cycle 17 is the first to use it.
    EXPECT_NEAR(heading[17], 0.85, 1e-12);
    // 0.85^8 is about 0.272, while a ninth step would give 0.232, below the heading floor of 0.25.
    EXPECT_NEAR(heading[24], std::pow(0.85, 8), 1e-12);
    EXPECT_EQ(heading[25], 0.25);  // 0.85^9 would fall below the floor
    EXPECT_EQ(heading.back(), 0.25);
    EXPECT_EQ(speed.back(), 0.2);

    // Quiet cycles: not saturated, heading error below heading_recovery_error_rad.
    // A cycle with a middling error neither counts nor resets the count.
    rig.kinematics.result.saturated = false;
    auto quiet = [&] {
        rig.odometry.pose.heading = 0.0F;
        motion.update(kDt);
    };
    for (int i = 0; i < 3; ++i)
        quiet();
    rig.odometry.pose.heading = 0.007F;
    // This cycle falls between the third and the fourth quiet one. Had it reset the count, the two
    // quiet cycles after it would not be enough to start the recovery.
    motion.update(kDt);
    quiet();
    quiet();  // the fifth quiet cycle: the first recovery step
    // The record shows the scale used during the fifth quiet cycle; the raised value appears one
    // cycle later.
    EXPECT_EQ(t.back().speed_scale, 0.2);
    quiet();
    // Both scales recover together, unlike derating, which lowers the speed first and the heading
    // afterwards.
    EXPECT_NEAR(t.back().speed_scale, 0.23, 1e-12);
    EXPECT_NEAR(t.back().heading_scale, 0.30, 1e-12);
    for (int i = 0; i < 60; ++i)
        quiet();
    // A range, because the speed scale may come to rest anywhere from the threshold of 0.95 up to
    // 1.0, depending on where the last step lands.
    EXPECT_GE(t.back().speed_scale, 0.95);
    EXPECT_LE(t.back().speed_scale, 1.0);
    EXPECT_EQ(t.back().heading_scale, 1.0);
    const double settled_speed = t.back().speed_scale;
    for (int i = 0; i < 10; ++i)
        quiet();
    EXPECT_EQ(t.back().speed_scale, settled_speed);  // recovery ends at the threshold
    for (const auto& r : t) {
        EXPECT_LE(r.speed_scale, 1.0);
        EXPECT_LE(r.heading_scale, 1.0);
    }
}

TEST(LinearMotion, OmegaOverrideReplacesTheHeadingPidUnscaled) {
    MotionRig rig;
    rig.kinematics.moves = false;
    rig.kinematics.result.saturated = true;
    rig.odometry.pose.heading = 0.5F;
    LinearMotion motion(rig.context(), untargeted(10.0));
    // Thirty saturated cycles are enough to bring the speed scale to its floor, which has to
    // happen before the heading scale moves at all.
    for (int i = 0; i < 30; ++i)
        motion.update(kDt);  // heading scale derated
    ASSERT_LT(motion.getTelemetry().back().heading_scale, 1.0);

    motion.setOmegaOverride(0.7);
    motion.update(kDt);
    // With the heading scale at its floor of 0.25, a scaled override would arrive as 0.175.
    // Exactly 0.7 shows that the scale is bypassed.
    EXPECT_EQ(rig.kinematics.commands.back().wz, 0.7);
    EXPECT_EQ(motion.getTelemetry().back().pid_heading_raw, 0.7);
    EXPECT_EQ(motion.getTelemetry().back().cmd_wz_radps, 0.7);
    // Derating still follows the heading error while overridden.
    EXPECT_LT(motion.getTelemetry().back().heading_scale, 1.0);

    motion.startWarm(0.0, 0.0);  // the override survives starts
    motion.update(kDt);
    EXPECT_EQ(rig.kinematics.commands.back().wz, 0.7);

    // Hands the yaw rate back to the heading PID from the next update on.
    motion.clearOmegaOverride();
    motion.update(kDt);
    EXPECT_LT(rig.kinematics.commands.back().wz, 0.0);  // heading PID turns back toward 0
    EXPECT_NE(motion.getTelemetry().back().pid_heading_raw, 0.7);
}

TEST(LinearMotion, ANonFiniteOmegaOverrideIsRefusedAndChangesNothing) {
    // A NaN yaw rate would reach the drive, which refuses it while the wheels keep
    // their last speed.
    MotionRig rig;
    rig.kinematics.moves = false;
    LinearMotion motion(rig.context(), untargeted(10.0));
    for (bool overridden : {true, false}) {
        SCOPED_TRACE(overridden);
        if (overridden) {
            // An override already in force must outlast the refused calls: the update after them
            // still has to command 0.7.
            motion.setOmegaOverride(0.7);
        }
        for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
            try {
                motion.setOmegaOverride(bad);
                // Records the failure without leaving the test, so the remaining bad values are
                // still tried.
                ADD_FAILURE() << bad << " accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "LinearMotion: omega must be finite");
            }
        }
        motion.update(kDt);
        const double wz = rig.kinematics.commands.back().wz;
        EXPECT_TRUE(overridden ? wz == 0.7 : wz == motion.getTelemetry().back().pid_heading_raw) << wz;
    }
}

TEST(LinearMotion, SpeedScaleIsClampedBetweenOnePercentAndFull) {
    struct Case {
        double speed_scale, limit;
    };
    // The clamp to 0.01 to 1 acts on the linear limit of 0.5 m/s, so 0 and -3 both give 0.005 and
    // 2 gives 0.5.
    for (Case k : {Case{0.0, 0.005}, Case{-3.0, 0.005}, Case{0.5, 0.25}, Case{2.0, 0.5}}) {
        MotionRig rig;
        // Three seconds at up to 0.5 m/s stay far short of 5 m, so the speed peak does not depend
        // on the end of the profile.
        LinearMotionConfig c = untargeted(5.0);
        c.speed_scale = k.speed_scale;
        LinearMotion motion(rig.context(), c);
        double peak_setpoint = 0.0, peak_command = 0.0;
        for (int i = 0; i < 300; ++i) {
            motion.update(kDt);
            peak_setpoint = std::max(peak_setpoint, motion.getTelemetry().back().setpoint_velocity_mps);
            peak_command = std::max(peak_command, rig.kinematics.commands.back().vx);
        }
        EXPECT_NEAR(peak_setpoint, k.limit, 1e-12) << k.speed_scale;
        // An upper bound only: the command includes the PID correction, which must not push it
        // past the limit that holds for the setpoint.
        EXPECT_LE(peak_command, k.limit + 1e-12) << k.speed_scale;
    }
}

TEST(LinearMotion, WarmStartKeepsTheDriveAndStartsAtTheGivenSpeed) {
    // An integrating vx loop makes the drive's controller state visible in its commands.
    MotionRig rig;
    rig.kinematics.moves = false;
    corvin::drive::ChassisVelocityControlConfig tuning;
    tuning.vx.pid.ki = 1.0;
    rig.drive.setVelocityControlConfig(tuning);

    // Since the robot does not move, the vx error persists and the drive's integral builds up over
    // these 50 cycles. It lives in rig.drive, so it outlasts this motion.
    LinearMotion first(rig.context(), untargeted(2.0));
    for (int i = 0; i < 50; ++i)
        first.update(kDt);

    // Runs one cycle of a fresh motion on the same drive and returns the vx that reached the
    // kinematics together with the motion's own record. The pair copies the record, because the
    // motion and its telemetry end with the call.
    auto nextCommand = [&](bool warm) {
        LinearMotion m(rig.context(), untargeted(2.0));
        if (warm) {
            m.startWarm(0.0, 0.25);
        } else {
            m.start();
        }
        m.update(kDt);
        return std::pair{rig.kinematics.commands.back().vx, m.getTelemetry().back()};
    };
    // The warm case has to run first: a cold start resets the drive and would clear the integral
    // this check looks for.
    const auto [warm_vx, warm] = nextCommand(true);
    // The profile picks up at 0.25 m/s and accelerates at 1.0 m/s² for one step, reaching 0.26.
    EXPECT_NEAR(warm.setpoint_velocity_mps, 0.25 + 1.0 * kDt, 1e-12);
    // The filter is seeded with the given speed. The still robot contributes zero, which leaves
    // 0.7 * 0.25 = 0.175.
    EXPECT_NEAR(warm.filtered_velocity_mps, 0.7 * 0.25, 1e-12);
    // The accumulated integral still acts: the drive command exceeds the motion's own.
    EXPECT_GT(warm_vx, warm.cmd_vx_mps + 0.01);

    const auto [cold_vx, cold] = nextCommand(false);
    // Equality holds because the drive adds no correction of its own once its integral is cleared.
    EXPECT_EQ(cold_vx, cold.cmd_vx_mps);  // integral restarted from zero
}

TEST(LinearMotion, ANonFiniteWarmStartSpeedIsRefusedAndChangesNothing) {
    // A NaN start speed would stay in the velocity filter and the profile for good.
    MotionRig refused, reference;
    LinearMotion a(refused.context(), forward(0.5));
    LinearMotion b(reference.context(), forward(0.5));
    // Both motions are well under way before the refused calls, so an accidental restart of the
    // first would show in its record count, times and commands.
    for (int i = 0; i < 20; ++i) {
        a.update(kDt);
        b.update(kDt);
    }
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        try {
            // The check has to come before any state is changed, because the call hits a motion
            // that is running.
            a.startWarm(0.0, bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "LinearMotion: initial_velocity_mps must be finite");
        }
    }
    runToEnd(a);
    runToEnd(b);
    ASSERT_TRUE(a.isFinished());
    ASSERT_EQ(a.getTelemetry().size(), b.getTelemetry().size());  // the run went on, not restarted
    EXPECT_EQ(a.getTelemetry().back().time_s, b.getTelemetry().back().time_s);
    EXPECT_EQ(a.getFilteredVelocity(), b.getFilteredVelocity());
    ASSERT_EQ(refused.kinematics.commands.size(), reference.kinematics.commands.size());
    for (std::size_t i = 0; i < refused.kinematics.commands.size(); ++i) {
        // Exact equality in each cycle: the refused calls must not leave even a rounding
        // difference behind.
        EXPECT_EQ(refused.kinematics.commands[i].vx, reference.kinematics.commands[i].vx) << i;
    }
}

TEST(LinearMotion, SecondStartChangesNothing) {
    MotionRig rig;
    LinearMotion motion(rig.context(), forward(0.5));
    for (int i = 0; i < 20; ++i)
        motion.update(kDt);
    const auto size = motion.getTelemetry().size();
    // Counting pose reads shows whether start took a new reference. Doing so in mid-run would move
    // the origin, and the robot would travel the distance already covered once more.
    const auto pose_reads = rig.odometry.poseReads;
    motion.start();
    EXPECT_EQ(motion.getTelemetry().size(), size);
    EXPECT_EQ(rig.odometry.poseReads, pose_reads);
}

TEST(LinearMotion, CompleteStopsHardUnlessSuppressed) {
    for (bool suppress : {false, true}) {
        MotionRig rig;
        LinearMotion motion(rig.context(), forward(0.2));
        // Must be set before the run, because the hard stop happens in the cycle that settles. The
        // motion finishes either way.
        motion.setSuppressHardStopOnComplete(suppress);
        runToEnd(motion);
        ASSERT_TRUE(motion.isFinished());
        EXPECT_EQ(countCalls(rig.kinematics.calls, "hardStop"), suppress ? 0 : 1);
    }
}

TEST(LinearMotion, TelemetryIsCappedToTheNewestHalf) {
    MotionRig rig;
    rig.kinematics.moves = false;
    LinearMotion motion(rig.context(), untargeted(1.0));
    for (int i = 0; i < 3000; ++i)
        motion.update(kDt);
    const auto& t = motion.getTelemetry();
    // Exactly 3000 records are still allowed; trimming happens with the next one.
    ASSERT_EQ(t.size(), 3000u);
    // Copied as a value, since trimming moves this record to the front and index 1500 then means
    // another one.
    const double time_of_cycle_1501 = t[1500].time_s;
    motion.update(kDt);
    // The record of cycle 3001 exceeds the cap, so the oldest 1500 are dropped: 3001 - 1500 =
    // 1501, beginning with cycle 1501.
    ASSERT_EQ(t.size(), 1501u);
    EXPECT_EQ(t.front().time_s, time_of_cycle_1501);
    // Index 1499 is now the last but one, so this checks that the new record was appended in time
    // order behind the kept ones.
    EXPECT_GT(t.back().time_s, t[1499].time_s);
    // 1501 + 1499 = 3000 fills the buffer to the cap again without a second trim.
    for (int i = 0; i < 1499; ++i)
        motion.update(kDt);
    EXPECT_EQ(t.size(), 3000u);
}

TEST(LinearMotion, SpeedModeGuardsOnlyDistanceTargets) {
    MotionRig rig;
    LinearMotion targeted(rig.context(), forward(0.5));
    LinearMotion free_running(rig.context(), untargeted(0.3));
    {
        SpeedModeOn speed_mode;
        EXPECT_THROW(targeted.update(kDt), corvin::foundation::BemfUnavailableError);
        // A warm start is guarded like the implicit start in update, so it offers no other way
        // into a distance target while speed mode is on.
        EXPECT_THROW(targeted.startWarm(0.0, 0.0), corvin::foundation::BemfUnavailableError);
        EXPECT_TRUE(rig.kinematics.commands.empty());  // refused before any state change

        // Six seconds are ample for 0.3 m, so the profile has ended and the motion is holding its
        // goal.
        for (int i = 0; i < 600; ++i)
            free_running.update(kDt);
        EXPECT_FALSE(free_running.isFinished());  // holds the goal, never finishes
        EXPECT_EQ(free_running.getTelemetry().back().setpoint_position_m, 0.3);
        EXPECT_EQ(free_running.getTelemetry().back().setpoint_velocity_mps, 0.0);
        // The query depends on measured distance, so it is refused in speed mode even though this
        // motion has no distance target and may run.
        EXPECT_THROW(free_running.hasReachedDistance(), corvin::foundation::BemfUnavailableError);
    }
    EXPECT_TRUE(free_running.hasReachedDistance());
    // The earlier refusals left this motion unstarted, so it takes its reference pose now, after
    // the other motion has moved the shared robot.
    targeted.update(kDt);  // starts normally once distance sensing is back
    EXPECT_EQ(targeted.getTelemetry().size(), 1u);
}

namespace {

struct LinearFamily {
    using Motion = LinearMotion;
    static LinearMotionConfig reachableGoal() { return forward(0.3); }
    // Holds a placeholder for dt, whereas the invalid-step test above spells out the finished
    // messages.
    static constexpr const char* kInvalidDtText = "LinearMotion::update called with invalid dt={:.6f}s (must be > 0)";
    static constexpr const char* kSource = "/project/modules/corvin-motion/src/linear_motion";
    // The same limits as in the telemetry test above: up to 3000 records are held, and 1500
    // earlier ones remain when the next arrives. A change to the motion's cap has to be made in
    // both places.
    static constexpr std::size_t kTelemetryCap = 3000;
    static constexpr std::size_t kTelemetryKeep = 1500;
};

}  // namespace

namespace corvin::motion::testing {
// Placed in the namespace of EveryMotion because the macro uses the suite's unqualified name;
// LinearFamily is still found from here through the enclosing global scope.
INSTANTIATE_TYPED_TEST_SUITE_P(Linear, EveryMotion, LinearFamily);
}
