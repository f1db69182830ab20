#include "corvin/motion/spline_motion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvin/foundation/logging.hpp"
#include "motion_family_suite.hpp"
#include "motion_rig.hpp"

using namespace corvin::motion;
using corvin::motion::testing::countCalls;
using corvin::motion::testing::MotionRig;
using corvin::motion::testing::runToEnd;

namespace {

constexpr double kDt = 0.01;
constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kSource = "/project/modules/corvin-motion/src/spline_motion";

SplineMotionConfig through(std::vector<std::pair<double, double>> waypoints) {
    SplineMotionConfig c;
    c.waypoints_m = std::move(waypoints);
    return c;
}

// The path a motion through `waypoints` drives: from (0, 0) through them.
CatmullRomSpline pathOf(const std::vector<std::pair<double, double>>& waypoints) {
    std::vector<CatmullRomSpline::Point> points = {CatmullRomSpline::Point(0.0, 0.0)};
    for (const auto& [x, y] : waypoints) {
        points.emplace_back(x, y);
    }
    return CatmullRomSpline(points);
}

// Calls `action`, which must throw std::invalid_argument with `text`.
template <class F>
void expectInvalid(F action, const std::string& text) {
    try {
        action();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

}  // namespace

TEST(SplineMotion, DrivesAStraightPathAndSettlesAtItsEnd) {
    MotionRig rig;
    SplineMotion motion(rig.context(), through({{1.0, 0.0}}));
    const int cycles = runToEnd(motion);
    ASSERT_TRUE(motion.isFinished());
    EXPECT_NEAR(rig.odometry.pose.x, 1.0, rig.pid.distance_tolerance_m);
    EXPECT_NEAR(rig.odometry.pose.y, 0.0, 1e-6);
    EXPECT_NEAR(rig.odometry.pose.heading, 0.0, 1e-6);

    const auto& t = motion.getTelemetry();
    ASSERT_EQ(t.size(), static_cast<std::size_t>(cycles - 1));  // the settle cycle adds none
    for (const auto& r : t) {
        EXPECT_NEAR(r.cmd_vy_mps, 0.0, 1e-9);
        EXPECT_NEAR(r.target_heading_rad, 0.0, 1e-9);
        EXPECT_LE(r.setpoint_velocity_mps, 0.5 + 1e-12);
        EXPECT_FALSE(r.cross_track_exceeded);
    }
    EXPECT_NEAR(t.front().arc_target_m, 1.0, 1e-9);
    EXPECT_NEAR(t.back().time_s, (cycles - 1) * kDt, 1e-9);
    EXPECT_EQ(countCalls(rig.kinematics.calls, "hardStop"), 1);

    // A finished motion logs no unusable step.
    logging::ScopedCapture capture;
    for (double dt : {0.0, -1.0, kNaN, kInf})
        motion.update(dt);
    EXPECT_TRUE(capture.records().empty());
}

TEST(SplineMotion, WaypointsAreInTheStartFrame) {
    // Facing +y at (1, 2): the waypoint 1 m ahead lies at (1, 3).
    MotionRig rig;
    rig.odometry.pose = {1.0F, 2.0F, 0.0F, static_cast<float>(kPi / 2)};
    SplineMotion motion(rig.context(), through({{1.0, 0.0}}));
    motion.update(kDt);
    const auto& first = motion.getTelemetry().front();
    EXPECT_EQ(first.heading_error_rad, 0.0);
    EXPECT_GT(first.cmd_vx_mps, 0.0);
    EXPECT_NEAR(first.cmd_vy_mps, 0.0, 1e-9);
    runToEnd(motion);
    ASSERT_TRUE(motion.isFinished());
    EXPECT_NEAR(rig.odometry.pose.x, 1.0, 1e-4);
    EXPECT_NEAR(rig.odometry.pose.y, 3.0, rig.pid.distance_tolerance_m);
}

TEST(SplineMotion, HeadingFollowsThePathWithoutKeyframes) {
    MotionRig rig;
    rig.kinematics.moves = false;
    SplineMotion motion(rig.context(), through({{1.0, 1.0}}));
    motion.update(kDt);
    const auto& first = motion.getTelemetry().front();
    EXPECT_GT(first.target_heading_rad, 0.0);
    EXPECT_GT(first.cmd_vy_mps, 0.0);
    EXPECT_GT(first.cmd_wz_radps, 0.0);
    // Along the path the target is its direction.
    EXPECT_NEAR(motion.targetHeadingAt(first.arc_target_m / 2), kPi / 4, 0.05);
}

TEST(SplineMotion, HeadingKeyframesInterpolateAlongThePath) {
    MotionRig rig;
    rig.kinematics.moves = false;
    SplineMotionConfig c = through({{1.0, 0.0}});
    c.headings_rad = {1.57};
    SplineMotion motion(rig.context(), c);
    motion.start();
    for (double s : {0.0, 0.25, 0.5, 1.0})
        EXPECT_NEAR(motion.targetHeadingAt(s), 1.57 * s, 1e-9) << s;
    EXPECT_EQ(motion.targetHeadingAt(5.0), 1.57);
    // The translation keeps to +x of the start frame while the robot turns.
    motion.update(kDt);
    EXPECT_GT(motion.getTelemetry().back().cmd_vx_mps, 0.0);
    EXPECT_NEAR(motion.getTelemetry().back().cmd_vy_mps, 0.0, 1e-12);

    // Turned robot, translation still along the start frame's +x.
    MotionRig turning;
    SplineMotion driven(turning.context(), c);
    runToEnd(driven);
    ASSERT_TRUE(driven.isFinished());
    EXPECT_NEAR(turning.odometry.pose.x, 1.0, turning.pid.distance_tolerance_m);
    EXPECT_NEAR(turning.odometry.pose.y, 0.0, 0.01);
    // The heading loop lags the ramp; the settle test does not wait for it.
    EXPECT_GT(turning.odometry.pose.heading, 1.0);
}

TEST(SplineMotion, FinalHeadingAppliesOnlyWithoutKeyframes) {
    MotionRig rig;
    SplineMotionConfig c = through({{2.0, 0.0}});
    c.final_heading_rad = 3.0;
    SplineMotion final_only(rig.context(), c);
    final_only.start();
    EXPECT_NEAR(final_only.targetHeadingAt(1.0), 1.5, 1e-9);
    EXPECT_NEAR(final_only.targetHeadingAt(2.0), 3.0, 1e-9);

    c.headings_rad = {0.5};
    SplineMotion keyframed(rig.context(), c);
    keyframed.start();
    EXPECT_NEAR(keyframed.targetHeadingAt(2.0), 0.5, 1e-9);
}

TEST(SplineMotion, KeyframeHeadingsTakeTheShorterWay) {
    MotionRig rig;
    SplineMotionConfig c = through({{1.0, 0.0}, {2.0, 0.0}});
    c.headings_rad = {3.0, -3.0};
    SplineMotion motion(rig.context(), c);
    motion.start();
    const double first = motion.targetHeadingAt(1.0);
    const double mid = motion.targetHeadingAt(1.5);
    const double last = motion.targetHeadingAt(1.999999);
    EXPECT_NEAR(first, 3.0, 1e-6);
    EXPECT_NEAR(mid, 3.0 + (2 * kPi - 6.0) / 2, 1e-6);  // upward through pi
    EXPECT_NEAR(last, 3.0 + (2 * kPi - 6.0), 1e-5);
    EXPECT_EQ(motion.targetHeadingAt(2.0), -3.0);  // the last keyframe as given
}

TEST(SplineMotion, KeyframesSitAtTheEndOfTheirWaypointsSegment) {
    // A long first leg: the keyframe of (3, 0) sits at s = 3.0.
    MotionRig rig;
    SplineMotionConfig c = through({{3.0, 0.0}, {4.0, 0.0}});
    c.headings_rad = {1.0, 2.0};
    SplineMotion motion(rig.context(), c);
    motion.start();
    EXPECT_NEAR(motion.targetHeadingAt(3.0), 1.0, 1e-6);
    EXPECT_NEAR(motion.targetHeadingAt(1.5), 0.5, 1e-6);
    EXPECT_NEAR(motion.targetHeadingAt(3.5), 1.5, 1e-6);

    // A path that comes back past its start: the keyframes still run in path order,
    // so the schedule passes every heading in turn.
    SplineMotionConfig back = through({{1.0, 0.0}, {1.0, 0.1}, {0.0, 0.1}, {-0.5, 0.1}});
    back.headings_rad = {0.4, 0.8, 1.2, 1.6};
    SplineMotion returning(rig.context(), back);
    returning.start();
    CatmullRomSpline path({CatmullRomSpline::Point(0, 0), CatmullRomSpline::Point(1, 0),
                           CatmullRomSpline::Point(1, 0.1), CatmullRomSpline::Point(0, 0.1),
                           CatmullRomSpline::Point(-0.5, 0.1)});
    for (std::size_t i = 0; i < back.headings_rad.size(); ++i)
        EXPECT_NEAR(returning.targetHeadingAt(path.arcLengths()[(i + 1) * 200]), back.headings_rad[i], 1e-9) << i;
    double previous = -1.0;
    for (double s = 0.0; s <= path.totalLength(); s += 0.01) {
        const double h = returning.targetHeadingAt(s);
        EXPECT_GE(h, previous) << s;
        previous = h;
    }
}

TEST(SplineMotion, NoWaypointIsRefusedAtEveryStartAndNothingRuns) {
    MotionRig rig;
    SplineMotion motion(rig.context(), SplineMotionConfig{});
    for (int i = 0; i < 3; ++i) {
        expectInvalid([&] { i == 0 ? motion.start() : motion.update(kDt); },
                      "CatmullRomSpline requires at least 2 waypoints");
    }
    EXPECT_FALSE(motion.isFinished());
    EXPECT_TRUE(rig.odometry.updates.empty());
    EXPECT_TRUE(rig.kinematics.calls.empty());
    EXPECT_TRUE(motion.getTelemetry().empty());
    EXPECT_EQ(motion.targetHeadingAt(0.5), 0.0);
}

TEST(SplineMotion, APathOfNonFiniteLengthIsRefusedAtStart) {
    // Finite waypoints whose path length overflows.
    MotionRig rig;
    SplineMotion motion(rig.context(), through({{1e308, 0.0}, {-1e308, 0.0}}));
    for (int i = 0; i < 2; ++i)
        expectInvalid([&] { motion.update(kDt); }, "SplineMotion: path length must be finite");
    EXPECT_TRUE(rig.odometry.updates.empty());
    EXPECT_TRUE(rig.kinematics.calls.empty());
}

TEST(SplineMotion, BadConfigsAreRefusedAtConstruction) {
    struct Case {
        SplineMotionConfig config;
        const char* text;
    };
    auto with = [](std::vector<std::pair<double, double>> waypoints, std::vector<double> headings,
                   std::optional<double> final_heading = std::nullopt) {
        SplineMotionConfig c = through(std::move(waypoints));
        c.headings_rad = std::move(headings);
        c.final_heading_rad = final_heading;
        return c;
    };
    const Case cases[] = {
        {with({{1.0, 0.0}}, {0.1, 0.2}), "SplineMotion: headings_rad must have one entry per waypoint"},
        {with({{1.0, 0.0}, {2.0, 0.0}}, {0.1}), "SplineMotion: headings_rad must have one entry per waypoint"},
        {with({}, {0.1}), "SplineMotion: headings_rad must have one entry per waypoint"},
        {with({{kNaN, 0.0}}, {}), "SplineMotion: waypoints_m must be finite"},
        {with({{1.0, 0.0}, {1.0, -kInf}}, {}), "SplineMotion: waypoints_m must be finite"},
        {with({{1.0, 0.0}}, {kNaN}), "SplineMotion: headings_rad must be finite"},
        {with({{1.0, 0.0}}, {}, kInf), "SplineMotion: final_heading_rad must be finite"},
        {with({{1.0, 0.0}}, {}, kNaN), "SplineMotion: final_heading_rad must be finite"},
    };
    for (const Case& k : cases) {
        MotionRig rig;
        expectInvalid([&] { SplineMotion motion(rig.context(), k.config); }, k.text);
        EXPECT_TRUE(rig.kinematics.calls.empty());
    }
    // A final heading beside keyframes is ignored, but still has to be a number.
    MotionRig rig;
    expectInvalid(
        [&] {
            SplineMotion motion(rig.context(), with({{1.0, 0.0}}, {0.5}, kNaN));
        },
        "SplineMotion: final_heading_rad must be finite");
}

TEST(SplineMotion, APathOfLengthZeroFinishesInTheFirstCycle) {
    MotionRig rig;
    SplineMotion motion(rig.context(), through({{0.0, 0.0}}));
    motion.update(kDt);
    EXPECT_TRUE(motion.isFinished());
    EXPECT_TRUE(motion.getTelemetry().empty());
    EXPECT_EQ(countCalls(rig.kinematics.calls, "hardStop"), 1);
}

TEST(SplineMotion, ARobotThatDoesNotFollowEndsThirtyCyclesAfterTheProfile) {
    MotionRig rig;
    rig.kinematics.moves = false;
    SplineMotion motion(rig.context(), through({{0.5, 0.0}}));
    runToEnd(motion);
    ASSERT_TRUE(motion.isFinished());
    const auto& t = motion.getTelemetry();
    const double length = t.front().arc_target_m;
    const auto arrived = [&](const SplineMotionTelemetry& r) {
        return r.setpoint_position_m >= length - rig.pid.distance_tolerance_m &&
               std::fabs(r.setpoint_velocity_mps) < 0.01;
    };
    // 29 recorded cycles at the end of the profile; the 30th completes.
    EXPECT_EQ(std::count_if(t.begin(), t.end(), arrived), 29);
    EXPECT_TRUE(arrived(t.back()));
    EXPECT_FALSE(arrived(t[t.size() - 30]));
    EXPECT_EQ(countCalls(rig.kinematics.calls, "hardStop"), 1);
    EXPECT_EQ(rig.kinematics.commands.back().vx, 0.0);
}

TEST(SplineMotion, ProgressFallsBackAtMostTwiceTheSpeedLimitPerCycle) {
    MotionRig rig;
    rig.kinematics.moves = false;
    SplineMotion motion(rig.context(), through({{2.0, 0.0}}));
    motion.start();
    rig.odometry.pose.x = 1.0F;
    for (int i = 0; i < 3; ++i)
        motion.update(kDt);
    const double reached = motion.getTelemetry().back().arc_length_m;
    EXPECT_NEAR(reached, 1.0, 1e-6);
    rig.odometry.pose.x = 0.2F;  // jumps back 0.8 m
    motion.update(kDt);
    EXPECT_NEAR(motion.getTelemetry().back().arc_length_m, reached - 2 * kDt * 0.5, 1e-12);
    motion.update(kDt);
    EXPECT_NEAR(motion.getTelemetry().back().arc_length_m, reached - 4 * kDt * 0.5, 1e-12);
}

TEST(SplineMotion, CrossTrackBeyondTheThresholdIsLoggedOncePerRun) {
    MotionRig rig;
    rig.kinematics.moves = false;
    SplineMotion motion(rig.context(), through({{1.0, 0.0}}));
    motion.start();
    logging::ScopedCapture capture;
    rig.odometry.pose.y = 0.2F;  // left of the path
    motion.update(kDt);
    rig.odometry.pose.y = -0.3F;
    motion.update(kDt);
    rig.odometry.pose.y = 0.1F;
    motion.update(kDt);
    const auto& t = motion.getTelemetry();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_NEAR(t[0].cross_track_m, 0.2, 1e-6);
    EXPECT_TRUE(t[0].cross_track_exceeded);
    EXPECT_NEAR(t[1].cross_track_m, -0.3, 1e-6);
    EXPECT_TRUE(t[1].cross_track_exceeded);
    EXPECT_FALSE(t[2].cross_track_exceeded);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(
        records[0],
        (logging::Record{3, kSource, "SplineMotion: cross-track error 0.200 m exceeds threshold at s=0.000/1.000 m"}));
}

TEST(SplineMotion, UnsetConstraintsThrowFromEveryUpdateBeforeTheDrive) {
    MotionRig rig;
    rig.pid.linear = {};
    SplineMotion motion(rig.context(), through({{1.0, 0.0}}));
    for (int i = 0; i < 2; ++i)
        expectInvalid([&] { motion.update(kDt); }, "TrapezoidalProfile: max_velocity must be positive");
    EXPECT_EQ(rig.odometry.updates.size(), 2u);
    EXPECT_TRUE(rig.kinematics.commands.empty());
    EXPECT_FALSE(motion.isFinished());

    // The profile runs before the settle test: a robot already at the end of its
    // path does not finish on constraints that cannot drive.
    MotionRig there;
    there.pid.linear = {};
    SplineMotion zero_length(there.context(), through({{0.0, 0.0}}));
    expectInvalid([&] { zero_length.update(kDt); }, "TrapezoidalProfile: max_velocity must be positive");
    EXPECT_FALSE(zero_length.isFinished());
    EXPECT_TRUE(there.kinematics.calls.empty());
}

TEST(SplineMotion, SaturationDeratesTheSpeedFirstThenTheHeading) {
    // Against a twin whose drive never saturates (both robots stand still, so the
    // controllers run alike), the commands show the scales of each cycle.
    for (double speed_floor : {0.2, 1.0}) {
        SCOPED_TRACE(speed_floor);
        MotionRig saturated, free;
        saturated.kinematics.result.saturated = true;
        std::vector<std::unique_ptr<SplineMotion>> motions;
        for (MotionRig* rig : {&saturated, &free}) {
            rig->kinematics.moves = false;
            rig->pid.saturation_min_scale = speed_floor;  // 1.0: the speed scale sits at its floor
            motions.push_back(std::make_unique<SplineMotion>(rig->context(), through({{3.0, 0.0}})));
            motions.back()->start();
            rig->odometry.pose.heading = 0.5F;  // a heading error above heading_saturation_error_rad
        }
        for (int i = 0; i < 3; ++i) {
            for (auto& m : motions)
                m->update(kDt);
        }
        const bool speed_first = speed_floor < 1.0;
        const double speed[] = {1.0, speed_first ? 0.9 : 1.0, speed_first ? 0.81 : 1.0};
        const double heading[] = {1.0, speed_first ? 1.0 : 0.85, speed_first ? 1.0 : 0.7225};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& a = saturated.kinematics.commands.at(i);
            const auto& b = free.kinematics.commands.at(i);
            EXPECT_NEAR(std::hypot(a.vx, a.vy), speed[i] * std::hypot(b.vx, b.vy), 1e-12) << i;
            EXPECT_NEAR(a.wz, heading[i] * b.wz, 1e-12) << i;
            EXPECT_TRUE(motions[0]->getTelemetry().at(i).saturated);
        }
        EXPECT_NE(free.kinematics.commands.at(2).wz, 0.0);
    }
}

TEST(SplineMotion, MeasuresThePoseAfterAdvancingTheOdometry) {
    MotionRig rig;
    rig.kinematics.moves = false;
    SplineMotion motion(rig.context(), through({{1.0, 0.0}}));
    motion.start();
    rig.odometry.onUpdate = [&](double) {
        rig.odometry.pose.x = 0.125F;
        rig.odometry.pose.heading = 0.25F;
    };
    motion.update(kDt);
    const auto& r = motion.getTelemetry().back();
    EXPECT_NEAR(r.arc_length_m, 0.125, 1e-9);
    EXPECT_EQ(r.heading_rad, 0.25);
    EXPECT_NEAR(r.heading_error_rad, -0.25, 1e-9);
    EXPECT_NEAR(r.filtered_velocity_mps, 0.3 * 0.125 / kDt, 1e-6);
    // The command points along the path as the turned body sees it.
    EXPECT_NEAR(std::atan2(r.cmd_vy_mps, r.cmd_vx_mps), r.cmd_vx_mps > 0 ? -0.25 : kPi - 0.25, 1e-6);
}

namespace {

struct SplineFamily {
    using Motion = SplineMotion;
    static SplineMotionConfig reachableGoal() { return through({{0.3, 0.1}}); }
    // Gives up 30 cycles after its profile arrives: 20 m take the profile 40 s.
    static SplineMotionConfig endlessGoal() { return through({{20.0, 0.0}}); }
    static constexpr const char* kInvalidDtText = "SplineMotion::update called with invalid dt={:.6f}s";
    static constexpr const char* kSource = "/project/modules/corvin-motion/src/spline_motion";
    static constexpr std::size_t kTelemetryCap = 0;
    static constexpr std::size_t kTelemetryKeep = 0;
};

}  // namespace

namespace corvin::motion::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Spline, EveryMotion, SplineFamily);
}

TEST(SplineMotion, ProgressAndCrossTrackAreThoseOfThePathQueries) {
    // The motion keeps the place of its progress on the path between cycles, takes the
    // point and tangent from the search and the target heading from the path
    // direction it steers by: every record must hold what the path's own queries
    // give, bit for bit. The measured positions wander on both sides of
    // a curved path, stand still, and jump back (the progress then falls back by its
    // limit and its place is no longer the one found).
    MotionRig rig;
    rig.kinematics.moves = false;
    const std::vector<std::pair<double, double>> waypoints = {{0.4, 0.15}, {0.8, 0.0}, {1.1, 0.3}};
    SplineMotion motion(rig.context(), through(waypoints));
    const CatmullRomSpline path = pathOf(waypoints);
    const double length = path.totalLength();
    motion.start();

    double progress = 0.0;
    for (int i = 0; i < 240; ++i) {
        const double along = i < 100 ? 0.009 * i : i < 140 ? 0.3 : 0.6 + 0.004 * (i - 140);
        const CatmullRomSpline::Point on = path.pointAt(along);
        rig.odometry.pose.x = static_cast<float>(on.x() + 0.02 * std::sin(i * 0.7));
        rig.odometry.pose.y = static_cast<float>(on.y() + 0.03 * std::cos(i * 0.45));
        motion.update(kDt);
        ASSERT_FALSE(motion.isFinished()) << i;

        const CatmullRomSpline::Point p(rig.odometry.pose.x, rig.odometry.pose.y);
        progress = std::max(path.findNearestArcLength(p, progress), progress - 2.0 * kDt * 0.5);
        const CatmullRomSpline::Point tangent = path.tangentAt(progress);
        const CatmullRomSpline::Point direction = tangent / tangent.norm();
        const CatmullRomSpline::Point offset = p - path.pointAt(progress);
        const SplineMotionTelemetry& record = motion.getTelemetry().back();
        ASSERT_EQ(record.arc_length_m, progress) << i;
        ASSERT_EQ(record.cross_track_m, direction.x() * offset.y() - direction.y() * offset.x()) << i;
        ASSERT_EQ(record.arc_target_m, length);
        // Without keyframes the target heading is the path direction at the setpoint.
        const CatmullRomSpline::Point ahead = path.tangentAt(std::clamp(record.setpoint_position_m, 0.0, length));
        const double norm = ahead.norm();
        ASSERT_EQ(record.target_heading_rad, std::atan2(ahead.y() / norm, ahead.x() / norm)) << i;
    }
}

TEST(SplineMotion, ACycleWhoseDriveThrowsStillHintsTheNextSearchWithItsProgress) {
    // The progress is taken before the drive hears of the cycle; when the drive then
    // throws (a kinematics that refuses), the caller may go on, and the next search is
    // hinted by that progress. Here the robot leaps ahead while the drive refuses, then
    // goes on from there: a search hinted by an older progress would not reach it.
    MotionRig rig;
    rig.kinematics.moves = false;
    const std::vector<std::pair<double, double>> waypoints = {{0.4, 0.15}, {0.8, 0.0}, {1.1, 0.3}};
    SplineMotion motion(rig.context(), through(waypoints));
    const CatmullRomSpline path = pathOf(waypoints);
    motion.start();

    struct Cycle {
        double along;  // where the robot is, as an arc length of the path
        bool driveThrows;
    };
    const Cycle cycles[] = {{0.05, false}, {0.1, false},  {0.45, true}, {0.8, true},
                            {1.1, false},  {1.12, false}, {0.9, true},  {0.91, false}};
    double progress = 0.0;
    for (const Cycle& cycle : cycles) {
        const CatmullRomSpline::Point on = path.pointAt(cycle.along);
        rig.odometry.pose.x = static_cast<float>(on.x() + 0.01);
        rig.odometry.pose.y = static_cast<float>(on.y() - 0.01);
        rig.kinematics.applyCommandError = cycle.driveThrows ? "bus fault" : "";
        const std::size_t records = motion.getTelemetry().size();
        if (cycle.driveThrows) {
            EXPECT_THROW(motion.update(kDt), std::runtime_error) << cycle.along;
        } else {
            motion.update(kDt);
        }
        ASSERT_FALSE(motion.isFinished()) << cycle.along;

        const CatmullRomSpline::Point p(rig.odometry.pose.x, rig.odometry.pose.y);
        progress = std::max(path.findNearestArcLength(p, progress), progress - 2.0 * kDt * 0.5);
        if (!cycle.driveThrows) {
            ASSERT_EQ(motion.getTelemetry().size(), records + 1);
            EXPECT_EQ(motion.getTelemetry().back().arc_length_m, progress) << cycle.along;
        }
    }
}

TEST(SplineMotion, APathDrivenAgainAnswersAsAFreshOneAndEveryOtherPathIsItsOwn) {
    // A motion over the waypoints of a recent motion takes that path's table; any other
    // path, however close, must be built from its own points. Six paths (more than are
    // kept) go round twice, with neighbours that differ in one coordinate of one
    // waypoint by a hair, and a path too long to keep. Every first cycle must report
    // the length and progress that a path built from its own points gives, bit for bit.
    using Waypoints = std::vector<std::pair<double, double>>;
    const double hair = 1e-9;
    std::vector<Waypoints> paths = {
        {{0.25, 0.1}, {0.5, 0.0}},
        {{0.25, 0.1 + hair}, {0.5, 0.0}},
        {{0.25 + hair, 0.1}, {0.5, 0.0}},
        {{0.25, 0.1}, {0.5 + hair, 0.0}},
        {{0.25, 0.1}, {0.5, hair}},
        {{-0.25, 0.1}, {-0.5, 0.0}},
        {{0.25, 0.1}, {0.5, 0.0}, {0.75, 0.1}},
    };
    Waypoints longPath;
    for (int i = 1; i <= 20; ++i) {
        longPath.emplace_back(0.1 * i, 0.05 * (i % 2));
    }
    paths.push_back(longPath);
    for (int round = 0; round < 2; ++round) {
        for (const Waypoints& waypoints : paths) {
            MotionRig rig;
            rig.kinematics.moves = false;
            SplineMotion motion(rig.context(), through(waypoints));
            motion.start();
            rig.odometry.pose.x = 0.05F;
            rig.odometry.pose.y = 0.02F;
            motion.update(kDt);
            const CatmullRomSpline path = pathOf(waypoints);
            const SplineMotionTelemetry& record = motion.getTelemetry().back();
            const CatmullRomSpline::Point p(rig.odometry.pose.x, rig.odometry.pose.y);
            EXPECT_EQ(record.arc_target_m, path.totalLength()) << round << " " << waypoints.size();
            EXPECT_EQ(record.arc_length_m, path.findNearestArcLength(p, 0.0)) << round << " " << waypoints.size();
        }
    }
}
