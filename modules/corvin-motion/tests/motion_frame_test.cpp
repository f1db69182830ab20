/*
 * Checks the pieces that motion controllers share, with no robot or drive behind them: the default
 * tuning record, the controllers built from it, the rule that scales speed and heading down under
 * saturation and back up afterwards, and the wrap of the heading error. The saturation tests share
 * a fixture whose record, two scales and hold counter persist from step to step, so each expected
 * value depends on the steps before it. The wrap is compared with the standard library over a
 * dense sweep plus chosen edge values.
 */
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "corvin/motion/motion.hpp"
#include "motion_support.hpp"

using namespace corvin::motion;
using corvin::foundation::PidConfig;

namespace {

// The values must come in the order of the local array below, since a mismatch is reported by
// index alone.
void expectPidConfig(const PidConfig& c, const double (&values)[8]) {
    const double got[8] = {c.kp,         c.ki,        c.kd, c.integral_limit, c.tolerance, c.derivative_filter,
                           c.output_min, c.output_max};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(got[i], values[i]) << "member " << i;
}

}  // namespace

TEST(UnifiedMotionPidConfig, DefaultsInFieldOrder) {
    const UnifiedMotionPidConfig c;
    expectPidConfig(c.distance, {2.0, 0.0, 0.5, 10.0, 0.01, 0.3, -10.0, 10.0});
    expectPidConfig(c.heading, {2.0, 0.0, 0.3, 10.0, 0.01, 0.3, -10.0, 10.0});
    EXPECT_EQ(c.velocity_ff, 1.0);
    EXPECT_EQ(c.saturation_derating_factor, 0.9);
    EXPECT_EQ(c.saturation_min_scale, 0.2);
    EXPECT_EQ(c.saturation_recovery_rate, 0.03);
    EXPECT_EQ(c.heading_saturation_derating_factor, 0.85);
    EXPECT_EQ(c.heading_min_scale, 0.25);
    EXPECT_EQ(c.heading_recovery_rate, 0.05);
    EXPECT_EQ(c.saturation_hold_cycles, 5);
    EXPECT_EQ(c.saturation_recovery_threshold, 0.95);
    EXPECT_EQ(c.distance_tolerance_m, 0.01);
    EXPECT_EQ(c.angle_tolerance_rad, 0.035);
    // The two limits leave a band between them: an error of 0.007 is too small to derate and too
    // large to count as quiet, so the scales do not flicker around one threshold.
    EXPECT_EQ(c.heading_saturation_error_rad, 0.01);
    EXPECT_EQ(c.heading_recovery_error_rad, 0.005);
    for (const AxisConstraints* a : {&c.linear, &c.lateral, &c.angular}) {
        EXPECT_EQ(a->max_velocity, 0.0);
        EXPECT_EQ(a->acceleration, 0.0);
        EXPECT_EQ(a->deceleration, 0.0);
    }
}

// By default the distance and heading configs differ in kd alone, so kd is what shows which one
// was picked. The value 7 names no enumerator and must fall back to the distance config.
TEST(CreatePidController, PicksTheRecordsConfigAndCopiesIt) {
    UnifiedMotionPidConfig c;
    c.distance.kd = 0.5;
    c.heading.kd = 0.3;
    struct Case {
        PidType type;
        double kd;
    };
    for (Case k : {Case{PidType::Heading, 0.3}, Case{PidType::Distance, 0.5}, Case{static_cast<PidType>(7), 0.5}}) {
        auto pid = createPidController(c, k.type);
        ASSERT_NE(pid, nullptr);
        EXPECT_EQ(pid->config().kd, k.kd);
    }
    auto pid = createPidController(c, PidType::Heading);
    // Editing the record after the build must not reach the controller, which keeps the default kp
    // of 2.0.
    c.heading.kp = 99.0;
    EXPECT_EQ(pid->config().kp, 2.0);
}

// Drives the derating rule directly with the record's defaults.
class SaturationRule : public ::testing::Test {
protected:
    UnifiedMotionPidConfig config;
    double speed = 1.0, heading = 1.0;
    int hold = 0;
    void step(bool saturated, double heading_error) {
        // The braced list passes the scales and the counter so that the rule updates the fixture's
        // own members, which the tests then read back.
        detail::updateSaturation(config, saturated, heading_error, {speed, heading, hold});
    }
};

TEST_F(SaturationRule, HoldCounterStopsAtItsCeiling) {
    // A target-less motion may run quietly for ever; the count must not overflow.
    hold = INT_MAX - 1;
    step(false, 0.0);
    EXPECT_EQ(hold, INT_MAX);
    step(false, 0.0);
    EXPECT_EQ(hold, INT_MAX);
    // Recovery still follows a long quiet stretch.
    speed = 0.5;
    heading = 0.5;
    step(false, 0.0);
    // One quiet step adds one recovery rate: 0.5 + 0.03 and 0.5 + 0.05. The tolerance absorbs
    // binary rounding of the sums.
    EXPECT_NEAR(speed, 0.53, 1e-12);
    EXPECT_NEAR(heading, 0.55, 1e-12);
}

TEST_F(SaturationRule, BoundaryErrorsChangeNothing) {
    speed = 0.5;
    heading = 0.5;
    // Already past the default hold of 5 cycles, so a step wrongly taken as quiet would raise the
    // scales at once, and a wrong reset or increment would show in the counter.
    hold = 7;
    step(true, config.heading_saturation_error_rad);  // not above: no derating
    step(false, config.heading_recovery_error_rad);   // not below: not a quiet cycle
    EXPECT_EQ(speed, 0.5);
    EXPECT_EQ(heading, 0.5);
    EXPECT_EQ(hold, 7);
}

TEST_F(SaturationRule, ScalesStayWithinZeroAndOneWhateverTheRecordSays) {
    // Each case: a record edit, whether the cycles saturate, and the heading error.
    struct Case {
        const char* what;
        void (*edit)(UnifiedMotionPidConfig&);
        bool saturated;
    };
    const Case cases[] = {
        {"derating factors above one",
         [](UnifiedMotionPidConfig& c) {
             c.saturation_derating_factor = 1.5;
             c.heading_saturation_derating_factor = 1.5;
             c.saturation_min_scale = 2.0;  // speed scale "at its floor": the heading derates
         },
         true},
        {"negative derating factors",
         [](UnifiedMotionPidConfig& c) {
             c.saturation_derating_factor = -0.5;
             // The floor goes negative as well, because the default floor of 0.2 would hide a
             // scale driven below zero.
             c.saturation_min_scale = -1.0;
             c.heading_saturation_derating_factor = -0.5;
             c.heading_min_scale = -1.0;
         },
         true},
        {"floors above one",
         [](UnifiedMotionPidConfig& c) {
             c.saturation_min_scale = 1.5;
             c.heading_min_scale = 1.5;
         },
         true},
        {"negative recovery rates",
         [](UnifiedMotionPidConfig& c) {
             c.saturation_recovery_rate = -0.3;
             c.heading_recovery_rate = -0.3;
         },
         false},
        {"recovery rates beyond one",
         [](UnifiedMotionPidConfig& c) {
             c.saturation_recovery_rate = 5.0;
             c.heading_recovery_rate = 5.0;
         },
         false},
    };
    for (const Case& k : cases) {
        config = UnifiedMotionPidConfig{};
        k.edit(config);
        // No waiting time, so the recovery cases act from the first cycle. Unbounded, a rate of
        // -0.3 would take 0.5 to 0.2 and then to -0.1, and a rate of 5.0 would give 5.5
        // immediately.
        config.saturation_hold_cycles = 0;
        speed = heading = 0.5;
        hold = 0;
        for (int i = 0; i < 40; ++i) {
            step(k.saturated, k.saturated ? 1.0 : 0.0);
            ASSERT_GE(speed, 0.0) << k.what << " cycle " << i;
            ASSERT_LE(speed, 1.0) << k.what << " cycle " << i;
            ASSERT_GE(heading, 0.0) << k.what << " cycle " << i;
            ASSERT_LE(heading, 1.0) << k.what << " cycle " << i;
        }
    }
    // A record that yields no number leaves the scales as they were.
    config = UnifiedMotionPidConfig{};
    config.saturation_derating_factor = std::numeric_limits<double>::quiet_NaN();
    speed = heading = 0.5;
    step(true, 1.0);
    EXPECT_EQ(speed, 0.5);
}

// The heading error's wrap answers bit for bit as std::remainder by 2 pi does, also at
// the halfway points (where the quotient rounds to even) and for what is not finite.
TEST(WrapAngleRemainder, AnswersExactlyAsTheLibraryRemainder) {
    const double turn = 2.0 * std::numbers::pi;
    // At halfway points the even quotient decides the sign: 1.5 turns rounds to 2 and leaves -pi,
    // while 2.5 turns also rounds to 2 and leaves +pi.
    std::vector<double> angles = {0.0,
                                  -0.0,
                                  std::numbers::pi,
                                  -std::numbers::pi,
                                  turn,
                                  -turn,
                                  1.5 * turn,
                                  -1.5 * turn,
                                  2.0 * turn,
                                  -2.0 * turn,
                                  2.5 * turn,
                                  -2.5 * turn,
                                  1e300,
                                  -1e300,
                                  4.9e-324,
                                  -4.9e-324,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity()};
    // Loops over a copy, since push_back may reallocate the vector being extended. Finite nonzero
    // edges gain their nearest neighbour on either side.
    for (const double edge : std::vector<double>(angles)) {
        angles.push_back(std::nextafter(edge, 0.0));
        angles.push_back(std::nextafter(edge, edge < 0.0 ? -1e308 : 1e308));
    }
    // Covers -30 to 30 rad in steps of 0.0001, nearly five turns each way.
    for (int i = -300000; i <= 300000; ++i) {
        angles.push_back(i * 1e-4);
    }
    for (const double angle : angles) {
        const double got = detail::wrapAngleRemainder(angle);
        const double want = std::remainder(angle, turn);
        // Comparing bits tells -0.0 from 0.0 and lets the NaN results for infinite angles match,
        // which == would not.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << angle;
    }
    EXPECT_TRUE(std::isnan(detail::wrapAngleRemainder(std::numeric_limits<double>::quiet_NaN())));
}
