/*
 * Checks how a trapezoidal speed profile steps from one state to the next, and how a PID
 * controller built on it follows. The profile's calculate is static and gets its whole state as
 * arguments, so run drives a longer move by feeding each result back in as the next start.
 * Expected values come from the formulas of uniformly accelerated motion, from a twin run that
 * must match, or from the goal itself. The controller keeps setpoint and goal between calls, so
 * its tests prepare them before they call calculate.
 */
#include "corvin/motion/trapezoidal_profile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvin/motion/profiled_pid_controller.hpp"

using corvin::motion::ProfiledPidController;
using corvin::motion::TrapezoidalProfile;
using State = TrapezoidalProfile::State;
using Constraints = TrapezoidalProfile::Constraints;

namespace {

// Advances the profile cycle by cycle until it rests on the goal.
std::vector<State> run(State from, State goal, Constraints c, double dt, int max_cycles = 100000) {
    std::vector<State> states;
    for (int i = 0; i < max_cycles; ++i) {
        from = TrapezoidalProfile::calculate(dt, from, goal, c);
        states.push_back(from);
        // Exact comparison is intended: the profile must land on the goal itself, not near it. The
        // state is stored before this test, so the goal is the last entry; a run that never
        // arrives returns max_cycles entries instead.
        if (from.position == goal.position && from.velocity == goal.velocity)
            break;
    }
    return states;
}

}  // namespace

TEST(TrapezoidalProfile, OneStepFromRest) {
    // With acceleration 1.0 the speed after 0.2 is 0.2, below the limit of 0.5, and the position
    // is 0.5 * 1.0 * 0.2 * 0.2 = 0.02.
    const State s = TrapezoidalProfile::calculate(0.2, {0.0, 0.0}, {1.0, 0.0}, {0.5, 1.0, 0.0});
    EXPECT_NEAR(s.position, 0.02, 1e-12);
    EXPECT_NEAR(s.velocity, 0.2, 1e-12);
}

TEST(TrapezoidalProfile, GoalBehindGivesMirrorImageSetpoints) {
    const Constraints c{0.5, 1.0, 2.0};
    const auto ahead = run({0.3, 0.0}, {1.3, 0.0}, c, 0.02);
    const auto behind = run({-0.3, 0.0}, {-1.3, 0.0}, c, 0.02);
    ASSERT_EQ(ahead.size(), behind.size());
    bool moved_backwards = false;
    for (std::size_t i = 0; i < ahead.size(); ++i) {
        EXPECT_NEAR(behind[i].position, -ahead[i].position, 1e-12) << "cycle " << i;
        EXPECT_NEAR(behind[i].velocity, -ahead[i].velocity, 1e-12) << "cycle " << i;
        moved_backwards |= behind[i].velocity < 0.0;
    }
    // Two runs of zero speed would also pass as mirror images, so this asks for real motion toward
    // the negative goal.
    EXPECT_TRUE(moved_backwards);
}

TEST(TrapezoidalProfile, ShortMoveWithoutCruisePeaksAtTheTriangleApex) {
    // L = 0.1, A = 1, D = 3: apex sqrt(2 L A D / (A + D)), reached after apex / A.
    const double length = 0.1, a = 1.0, d = 3.0;
    // The limit of 10 lies far above the apex of sqrt(0.15), about 0.387, so it cannot cut the
    // triangle.
    const Constraints c{10.0, a, d};
    const double apex = std::sqrt(2.0 * length * a * d / (a + d));
    const State at_apex = TrapezoidalProfile::calculate(apex / a, {0.0, 0.0}, {length, 0.0}, c);
    EXPECT_NEAR(at_apex.velocity, apex, 1e-12);

    double peak = 0.0;
    for (const State& s : run({0.0, 0.0}, {length, 0.0}, c, 0.001))
        peak = std::max(peak, s.velocity);
    EXPECT_LE(peak, apex + 1e-12);
    // The apex may fall between two samples. Braking takes at most 3 * 0.001 = 0.003 off the speed
    // per cycle, so the highest sample stays within 0.005 of it.
    EXPECT_GT(peak, apex - 0.005);
}

TEST(TrapezoidalProfile, NeverExceedsMaxVelocityAndEndsExactlyOnTheGoal) {
    struct Case {
        State from, goal;
        Constraints c;
        double dt;
    };
    const Case cases[] = {
        {{0.0, 0.0}, {1.0, 0.0}, {0.5, 1.0, 0.0}, 0.02},
        {{0.0, 0.0}, {-2.5, 0.0}, {0.8, 0.6, 1.5}, 0.01},
        {{0.2, 0.0}, {0.25, 0.0}, {0.4, 2.0, 0.5}, 0.05},
        // Starting faster than allowed: the speed is cut to the limit at once.
        {{0.0, 1.5}, {3.0, 0.0}, {0.5, 1.0, 1.0}, 0.02},
        {{0.0, 0.3}, {1.0, 0.0}, {0.5, 1.0, 0.0}, 0.0137},
    };
    for (const Case& k : cases) {
        const auto states = run(k.from, k.goal, k.c, k.dt);
        ASSERT_FALSE(states.empty());
        for (const State& s : states)
            EXPECT_LE(std::fabs(s.velocity), k.c.max_velocity + 1e-12);
        EXPECT_EQ(states.back().position, k.goal.position);
        EXPECT_EQ(states.back().velocity, 0.0);
        EXPECT_LT(states.size(), 100000u);
    }
}

TEST(TrapezoidalProfile, ZeroDecelerationBrakesWithTheAcceleration) {
    // A deceleration of 0 stands for the acceleration value, not for a move without braking; the
    // two runs must agree bit for bit.
    const auto zero = run({0.0, 0.0}, {1.0, 0.0}, {0.5, 1.0, 0.0}, 0.01);
    const auto same = run({0.0, 0.0}, {1.0, 0.0}, {0.5, 1.0, 1.0}, 0.01);
    ASSERT_EQ(zero.size(), same.size());
    for (std::size_t i = 0; i < zero.size(); ++i) {
        EXPECT_EQ(zero[i].position, same[i].position);
        EXPECT_EQ(zero[i].velocity, same[i].velocity);
    }
}

TEST(TrapezoidalProfile, InvalidConstraintsAreRejectedInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Constraints c;
        const char* text;
    };
    // Where several limits are bad, the text shows which is tested first: velocity, then
    // acceleration, then deceleration. NaN has its own case because it compares false with
    // everything, so a plain `<= 0` test would let it pass.
    const Case cases[] = {
        {{0.0, 1.0, 0.0}, "TrapezoidalProfile: max_velocity must be positive"},
        {{-1.0, -1.0, -1.0}, "TrapezoidalProfile: max_velocity must be positive"},
        {{nan, 1.0, 0.0}, "TrapezoidalProfile: max_velocity must be positive"},
        {{1.0, 0.0, 0.0}, "TrapezoidalProfile: max_acceleration must be positive"},
        {{1.0, -2.0, -1.0}, "TrapezoidalProfile: max_acceleration must be positive"},
        {{1.0, 1.0, -0.1}, "TrapezoidalProfile: max_deceleration must be >= 0"},
    };
    for (const Case& k : cases) {
        try {
            TrapezoidalProfile::calculate(0.01, {0.0, 0.0}, {1.0, 0.0}, k.c);
            ADD_FAILURE() << "no exception for " << k.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), k.text);
        }
    }
}

TEST(ProfiledPidController, StepsTheProfileThenAddsFeedForward) {
    // Pure proportional gain 2, feed-forward 0.5.
    const corvin::foundation::PidConfig p{2.0, 0.0, 0.0, 0.0, 0.0, 0.0, -100.0, 100.0};
    ProfiledPidController pid(p, 0.5, {0.5, 1.0, 0.0});
    pid.reset({0.0, 0.0});
    pid.setGoal({1.0, 0.0});
    // The measurement comes first here and the time step second. The error is taken against the
    // setpoint after the step: 2 * 0.015 + 0.5 * 0.2 = 0.13.
    const double out = pid.calculate(0.005, 0.2);
    EXPECT_NEAR(pid.setpoint().position, 0.02, 1e-12);
    EXPECT_NEAR(pid.setpoint().velocity, 0.2, 1e-12);
    EXPECT_NEAR(out, 2.0 * (0.02 - 0.005) + 0.5 * 0.2, 1e-12);

    // A restart from a moving setpoint continues from it.
    pid.reset({0.0, 0.25});
    // The goal set earlier survives the reset, so the profile speeds up toward 1.0: 0.25 + 1.0 *
    // 0.1 = 0.35.
    pid.calculate(0.0, 0.1);
    EXPECT_NEAR(pid.setpoint().velocity, 0.35, 1e-12);
}

TEST(ProfiledPidController, BadConstraintsThrowBeforeThePidRuns) {
    const corvin::foundation::PidConfig p{0.0, 1.0, 0.0, 100.0, 0.0, 0.0, -100.0, 100.0};
    ProfiledPidController pid(p, 1.0, {0.0, 0.0, 0.0});
    pid.setGoal({1.0, 0.0});
    EXPECT_THROW(pid.calculate(0.0, 0.1), std::invalid_argument);
    EXPECT_EQ(pid.setpoint().position, 0.0);
}
