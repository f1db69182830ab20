#pragma once
// The behaviour every motion controller shares, as one typed test suite. A motion's
// test file instantiates it with a family description:
//
//   struct LinearFamily {
//       using Motion = LinearMotion;
//       // A config whose goal the perfect plant of MotionRig reaches and settles on.
//       static LinearMotionConfig reachableGoal();
//       // Level-3 line for an update with an unusable dt ("{:.6f}" takes dt), or
//       // nullptr when such an update stays silent; kSource is the log source.
//       static constexpr const char* kInvalidDtText = "...";
//       static constexpr const char* kSource = "...";
//       // Telemetry held before an append that trims it, and what is kept then;
//       // 0 when the telemetry is never trimmed.
//       static constexpr std::size_t kTelemetryCap = 3000, kTelemetryKeep = 1500;
//       // Optional: a config that a robot held in place does not finish within
//       // 3001 cycles, for a motion that gives up once its profile has arrived
//       // (reachableGoal() otherwise).
//       static LinearMotionConfig endlessGoal();
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Linear, EveryMotion, LinearFamily);
//
// Telemetry and hard-stop suppression are tested where the motion has them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvin/foundation/logging.hpp"
#include "motion_rig.hpp"

namespace corvin::motion::testing {

template <class Family>
class EveryMotion : public ::testing::Test {
protected:
    using M = typename Family::Motion;
    static constexpr double kDt = 0.01;
    static constexpr bool kHasTelemetry = requires(const M& m) { m.getTelemetry(); };
    static constexpr bool kCanSuppressHardStop = requires(M & m) { m.setSuppressHardStopOnComplete(true); };

    static std::unique_ptr<M> make(MotionRig& rig) {
        return std::make_unique<M>(rig.context(), Family::reachableGoal());
    }

    static std::unique_ptr<M> makeEndless(MotionRig& rig) {
        if constexpr (requires { Family::endlessGoal(); }) {
            return std::make_unique<M>(rig.context(), Family::endlessGoal());
        } else {
            return make(rig);
        }
    }

    // Puts the robot somewhere else than the origin, turned.
    static void displace(MotionRig& rig) {
        rig.odometry.pose = {0.3F, -0.2F, 0.0F, 0.4F};
        rig.odometry.absoluteHeading = 1.4;
    }

    static int count(const MotionRig& rig, const std::string& call) { return countCalls(rig.kinematics.calls, call); }

    static std::size_t telemetrySize(const M& motion) {
        if constexpr (kHasTelemetry) {
            return motion.getTelemetry().size();
        }
        return 0;
    }

    // Both rigs received the very same commands.
    static void expectSameCommands(const MotionRig& a, const MotionRig& b) {
        ASSERT_EQ(a.kinematics.commands.size(), b.kinematics.commands.size());
        for (std::size_t i = 0; i < a.kinematics.commands.size(); ++i) {
            const auto& x = a.kinematics.commands[i];
            const auto& y = b.kinematics.commands[i];
            EXPECT_EQ(x.vx, y.vx) << "cycle " << i;
            EXPECT_EQ(x.vy, y.vy) << "cycle " << i;
            EXPECT_EQ(x.wz, y.wz) << "cycle " << i;
        }
    }
};

TYPED_TEST_SUITE_P(EveryMotion);

TYPED_TEST_P(EveryMotion, FirstUpdateStartsItFromWhereTheRobotIs) {
    // Built at the origin, the robot then moved: the first update starts the motion there,
    // exactly as a motion built at that place and started explicitly.
    MotionRig lazy, eager;
    auto lazy_motion = TestFixture::make(lazy);
    TestFixture::displace(lazy);
    TestFixture::displace(eager);
    auto eager_motion = TestFixture::make(eager);
    eager_motion->start();
    EXPECT_TRUE(lazy.kinematics.commands.empty());
    EXPECT_TRUE(lazy.odometry.updates.empty());

    for (int i = 0; i < 40; ++i) {
        if (i == 20) {
            lazy_motion->start();  // a running motion ignores a second start
        }
        lazy_motion->update(TestFixture::kDt);
        eager_motion->update(TestFixture::kDt);
    }
    ASSERT_EQ(lazy.kinematics.commands.size(), 40u);
    TestFixture::expectSameCommands(lazy, eager);
    EXPECT_EQ(TestFixture::count(lazy, "hardStop"), TestFixture::count(eager, "hardStop"));
}

TYPED_TEST_P(EveryMotion, StartClearsTheDrivesVelocityControllers) {
    // Integrating drive loops wound up by commands the robot never followed: a motion
    // starts from rest, so its first command is what a fresh drive would send.
    drive::ChassisVelocityControlConfig integrating;
    integrating.vx.pid.ki = integrating.vy.pid.ki = integrating.wz.pid.ki = 1.0;
    MotionRig used, fresh;
    for (MotionRig* rig : {&used, &fresh}) {
        rig->kinematics.moves = false;
        rig->drive.setVelocityControlConfig(integrating);
    }
    for (int i = 0; i < 50; ++i) {
        used.drive.setVelocity({0.3, 0.3, 1.0});
        used.drive.update(TestFixture::kDt);
    }
    used.kinematics.commands.clear();
    auto a = TestFixture::make(used);
    auto b = TestFixture::make(fresh);
    a->update(TestFixture::kDt);
    b->update(TestFixture::kDt);
    TestFixture::expectSameCommands(used, fresh);
}

TYPED_TEST_P(EveryMotion, AnUnusableStepIsSkipped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {0.0, -0.01, nan, inf, -inf}) {
        SCOPED_TRACE(bad);
        MotionRig skipped, reference;
        auto a = TestFixture::make(skipped);
        auto b = TestFixture::make(reference);
        for (int i = 0; i < 5; ++i) {
            a->update(TestFixture::kDt);
            b->update(TestFixture::kDt);
        }
        const auto odometry_steps = skipped.odometry.updates.size();
        const auto commands = skipped.kinematics.commands.size();
        const auto records = TestFixture::telemetrySize(*a);
        {
            logging::ScopedCapture capture;
            a->update(bad);
            std::vector<logging::Record> expected;
            if (TypeParam::kInvalidDtText != nullptr) {
                expected.push_back({3, TypeParam::kSource, fmt::format(fmt::runtime(TypeParam::kInvalidDtText), bad)});
            }
            EXPECT_EQ(capture.records(), expected);
        }
        EXPECT_EQ(skipped.odometry.updates.size(), odometry_steps);
        EXPECT_EQ(skipped.kinematics.commands.size(), commands);
        EXPECT_EQ(TestFixture::telemetrySize(*a), records);

        // The motion goes on as if the step had never come: the setpoint did not jump
        // and the velocity filter holds no NaN.
        for (int i = 0; i < 30; ++i) {
            a->update(TestFixture::kDt);
            b->update(TestFixture::kDt);
        }
        TestFixture::expectSameCommands(skipped, reference);
        if constexpr (TestFixture::kHasTelemetry) {
            EXPECT_EQ(a->getTelemetry().back().time_s, b->getTelemetry().back().time_s);
        }
    }
}

TYPED_TEST_P(EveryMotion, AFinishedMotionHoldsStill) {
    MotionRig rig;
    auto motion = TestFixture::make(rig);
    runToEnd(*motion);
    ASSERT_TRUE(motion->isFinished());
    const auto pose = rig.odometry.pose;
    const auto commands = rig.kinematics.commands.size();

    motion->update(TestFixture::kDt);
    ASSERT_EQ(rig.kinematics.commands.size(), commands + 1);
    const auto& zero = rig.kinematics.commands.back();
    EXPECT_EQ(zero.vx, 0.0);
    EXPECT_EQ(zero.vy, 0.0);
    EXPECT_EQ(zero.wz, 0.0);
    EXPECT_EQ(rig.kinematics.dts.back(), TestFixture::kDt);
    // Unusable steps still command zero but never step the drive.
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        motion->update(bad);
    }
    EXPECT_EQ(rig.kinematics.commands.size(), commands + 1);

    motion->start();  // no effect once finished
    motion->update(TestFixture::kDt);
    EXPECT_TRUE(motion->isFinished());
    EXPECT_EQ(rig.kinematics.commands.back().vx, 0.0);
    EXPECT_EQ(rig.kinematics.commands.back().wz, 0.0);
    EXPECT_EQ(rig.odometry.pose.x, pose.x);
    EXPECT_EQ(rig.odometry.pose.y, pose.y);
    EXPECT_EQ(rig.odometry.pose.heading, pose.heading);
}

TYPED_TEST_P(EveryMotion, FinishesWithAHardStopUnlessToldNotTo) {
    {
        MotionRig rig;
        auto motion = TestFixture::make(rig);
        runToEnd(*motion);
        ASSERT_TRUE(motion->isFinished());
        EXPECT_EQ(TestFixture::count(rig, "hardStop"), 1);
        // The settle cycle ends with a zero command and one drive cycle.
        EXPECT_EQ(rig.kinematics.calls.back(), "applyCommand");
        EXPECT_EQ(rig.kinematics.commands.back().vx, 0.0);
    }
    if constexpr (TestFixture::kCanSuppressHardStop) {
        MotionRig rig;
        auto motion = TestFixture::make(rig);
        motion->setSuppressHardStopOnComplete(true);
        runToEnd(*motion);
        ASSERT_TRUE(motion->isFinished());
        EXPECT_EQ(TestFixture::count(rig, "hardStop"), 0);
    }
}

TYPED_TEST_P(EveryMotion, ANanSpeedScaleIsRefusedAndAnInfiniteOneIsClamped) {
    // NaN would pass the clamp to [0.01, 1] and fail every update with the profile's
    // "max_velocity must be positive"; an infinite scale clamps like any other number.
    using Built = typename TypeParam::Motion;
    auto config = TypeParam::reachableGoal();
    {
        MotionRig rig;
        config.speed_scale = std::numeric_limits<double>::quiet_NaN();
        try {
            Built motion(rig.context(), config);
            ADD_FAILURE() << "a NaN speed_scale was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(std::string(e.what()).ends_with(": speed_scale must be a number")) << e.what();
        }
        EXPECT_TRUE(rig.kinematics.calls.empty());
    }
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& [infinite, finite] : {std::pair{inf, 1.0}, std::pair{-inf, 0.0}}) {
        SCOPED_TRACE(infinite);
        MotionRig a, b;
        config.speed_scale = infinite;
        Built clamped(a.context(), config);
        config.speed_scale = finite;
        Built reference(b.context(), config);
        for (int i = 0; i < 20; ++i) {
            clamped.update(TestFixture::kDt);
            reference.update(TestFixture::kDt);
        }
        TestFixture::expectSameCommands(a, b);
    }
}

TYPED_TEST_P(EveryMotion, TelemetryIsCappedOnlyWhereItIsCapped) {
    if constexpr (!TestFixture::kHasTelemetry) {
        GTEST_SKIP() << "this motion keeps no telemetry";
    } else {
        MotionRig rig;
        rig.kinematics.moves = false;  // never arrives, never finishes
        auto motion = TestFixture::makeEndless(rig);
        const std::size_t cycles = 3001;
        for (std::size_t i = 0; i < cycles; ++i) {
            motion->update(TestFixture::kDt);
        }
        const auto& t = motion->getTelemetry();
        ASSERT_FALSE(motion->isFinished());
        if (TypeParam::kTelemetryCap == 0) {
            EXPECT_EQ(t.size(), cycles);
        } else {
            ASSERT_LT(TypeParam::kTelemetryCap, cycles);
            EXPECT_LE(t.size(), TypeParam::kTelemetryCap);
            EXPECT_GT(t.size(), TypeParam::kTelemetryKeep);
        }
        EXPECT_NEAR(t.back().time_s, static_cast<double>(cycles) * TestFixture::kDt, 1e-9);
    }
}

TYPED_TEST_P(EveryMotion, ANullPartIsRefused) {
    MotionRig rig;
    for (const auto forget :
         {+[](MotionContext& c) { c.drive = nullptr; }, +[](MotionContext& c) { c.odometry = nullptr; },
          +[](MotionContext& c) { c.pid_config = nullptr; }}) {
        MotionContext context = rig.context();
        forget(context);
        try {
            typename TestFixture::M motion(context, TypeParam::reachableGoal());
            ADD_FAILURE() << "a context with a null part was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(std::string_view(e.what()).ends_with("Motion: drive, odometry and pid_config must not be null"))
                << e.what();
        }
    }
}

REGISTER_TYPED_TEST_SUITE_P(EveryMotion, FirstUpdateStartsItFromWhereTheRobotIs,
                            StartClearsTheDrivesVelocityControllers, AnUnusableStepIsSkipped, AFinishedMotionHoldsStill,
                            FinishesWithAHardStopUnlessToldNotTo, ANanSpeedScaleIsRefusedAndAnInfiniteOneIsClamped,
                            TelemetryIsCappedOnlyWhereItIsCapped, ANullPartIsRefused);

}  // namespace corvin::motion::testing
