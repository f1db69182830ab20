/*
 * Checks the controller's arithmetic step by step through update(error, dt), whose result depends
 * on the errors and times fed before it. Each test therefore builds its own controllers, and where
 * history matters a second controller fed a known sequence supplies the expected value.
 */
#include "corvin/foundation/pid_controller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using corvin::foundation::PidConfig;
using corvin::foundation::PidController;

namespace {
// Defaults the motions hand to their position loop.
const PidConfig kDistance{2.0, 0.0, 0.5, 10.0, 0.01, 0.3, -10.0, 10.0};
}  // namespace

TEST(PidController, ProportionalAndClampedOutput) {
    PidController pid(kDistance);
    EXPECT_DOUBLE_EQ(pid.update(0.5, 0.01), 1.0);  // first step: no derivative yet
    PidController saturating(kDistance);
    // The gain of 2.0 alone would give 200, which the output limit cuts to 10.
    EXPECT_DOUBLE_EQ(saturating.update(100.0, 0.01), 10.0);
    EXPECT_DOUBLE_EQ(saturating.update(-100.0, 0.01), -10.0);
}

TEST(PidController, DerivativeIsFilteredWithTheGivenWeight) {
    PidConfig c{0.0, 0.0, 1.0, 0.0, 0.0, 0.3, -1e9, 1e9};
    PidController pid(c);
    pid.update(0.0, 0.1);
    // raw derivative 10, filtered 0.3 * 10 = 3; then raw 10 again: 0.3*10 + 0.7*3 = 5.1
    EXPECT_NEAR(pid.update(1.0, 0.1), 3.0, 1e-12);
    EXPECT_NEAR(pid.update(2.0, 0.1), 5.1, 1e-12);
    c.derivative_filter = 1.0;  // unfiltered
    PidController raw(c);
    raw.update(0.0, 0.1);
    EXPECT_NEAR(raw.update(1.0, 0.1), 10.0, 1e-12);
}

TEST(PidController, IntegralIsHeldWithinItsLimit) {
    PidConfig c{0.0, 1.0, 0.0, 0.5, 0.0, 0.0, -1e9, 1e9};
    PidController pid(c);
    EXPECT_NEAR(pid.update(1.0, 0.2), 0.2, 1e-12);
    // Ten more steps would bring the sum to 2.2 without the limit of 0.5.
    for (int i = 0; i < 10; ++i)
        pid.update(1.0, 0.2);
    EXPECT_NEAR(pid.integral(), 0.5, 1e-12);
    EXPECT_NEAR(pid.update(-1.0, 0.2), 0.3, 1e-12);  // unwinds at once from the limit
}

TEST(PidController, ToleranceReportsTheSetpoint) {
    PidController pid(kDistance);
    EXPECT_FALSE(pid.atSetpoint());
    pid.update(0.01, 0.01);
    // The bound is inclusive: an error equal to the tolerance of 0.01 counts as reached.
    EXPECT_TRUE(pid.atSetpoint());
    pid.update(0.0101, 0.01);
    EXPECT_FALSE(pid.atSetpoint());
}

TEST(PidController, InvalidStepsKeepStateAndOutput) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double error, dt;
    };
    for (Case bad : {Case{1.0, 0.0}, Case{1.0, -0.1}, Case{1.0, nan}, Case{1.0, inf}, Case{nan, 0.1}, Case{inf, 0.1}}) {
        PidController pid(kDistance);
        const double first = pid.update(0.5, 0.1);
        EXPECT_DOUBLE_EQ(pid.update(bad.error, bad.dt), first);
        PidController reference(kDistance);
        reference.update(0.5, 0.1);
        // The reference never saw the bad step, so a stored error or time from it would show up
        // here through the derivative.
        EXPECT_DOUBLE_EQ(pid.update(0.4, 0.1), reference.update(0.4, 0.1));
    }
}

TEST(PidController, ResetAndCopiesAreIndependent) {
    PidController pid(kDistance);
    pid.update(1.0, 0.1);
    PidController copy = pid;
    pid.update(5.0, 0.1);
    PidController fresh(kDistance);
    // The copy must still hold 1.0 as its last error: raw derivative -8, filtered -2.4, so 0.4 -
    // 1.2 = -0.8.
    EXPECT_DOUBLE_EQ(copy.update(0.2, 0.1), [&] {
        PidController twin(kDistance);
        twin.update(1.0, 0.1);
        return twin.update(0.2, 0.1);
    }());
    pid.reset();
    EXPECT_DOUBLE_EQ(pid.update(0.3, 0.1), fresh.update(0.3, 0.1));
}

TEST(PidController, HugeGainsStillGiveFiniteOutput) {
    PidConfig c{1e308,
                1e308,
                1e308,
                1e308,
                0.0,
                0.0,
                -std::numeric_limits<double>::infinity(),
                std::numeric_limits<double>::infinity()};
    // The output limits are infinite, so clamping to them cannot hide an overflow: 1e308 * 1e308
    // already exceeds the double range.
    PidController pid(c);
    EXPECT_TRUE(std::isfinite(pid.update(1e308, 1e-300)));
    // The change of error, -2e308, overflows as well.
    EXPECT_TRUE(std::isfinite(pid.update(-1e308, 1e-300)));
}
