#include "corvin/drive/velocity_controller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using corvin::drive::VelocityController;
using corvin::foundation::Feedforward;
using corvin::foundation::PidGains;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The state is private; read it back through the public arithmetic on a copy.
// With only ki = 1 and dt = 0 the output is exactly the integral.
double integralOf(VelocityController c) {
    c.setGains({0.0, 1.0, 0.0});
    c.setFF({0.0, 0.0, 0.0});
    return c.compute(0.0, 0.0, 0.0, 0.0, kInf, nullptr);
}

// With only kd = 1 and dt = 0 the filter decays to 70 % and the output is -0.7 d.
double derivativeOf(VelocityController c) {
    c.setGains({0.0, 0.0, 1.0});
    c.setFF({0.0, 0.0, 0.0});
    return -c.compute(0.0, 0.0, 0.0, 0.0, kInf, nullptr) / 0.7;
}

struct Step {
    double wRef, aRef, wMeas, dt, uMax;
};

struct Case {
    std::string name;
    PidGains gains;
    Feedforward ff;
    std::optional<Step> before;  // a step run first, from the fresh state
    Step step;
    double output;
    bool saturated;
    double integralAfter;
    double derivativeAfter;
};

const std::vector<Case>& cases() {
    // clang-format off
    static const std::vector<Case> table = {
        {"pass-through with kV only", {0, 0, 0}, {0, 1, 0}, {}, {0.7, 0, 0.2, 0.01, kInf}, 0.7, false, 0, 6.0},
        {"acceleration feed-forward", {0, 0, 0}, {0, 0, 2}, {}, {0, 0.5, 0, 0.01, kInf}, 1.0, false, 0, 0},
        {"proportional on error", {2, 0, 0}, {0, 0, 0}, {}, {1, 0, 0.25, 0.01, kInf}, 1.5, false, 0, 7.5},
        // First step: previous measurement is 0, so d = 0.3 * 2 / 0.1.
        {"derivative on measurement, first step", {0, 0, 1}, {0, 0, 0}, {}, {0, 0, 2, 0.1, kInf}, -6.0, false, 0, 6.0},
        // The reference steps while the measurement holds: no derivative kick.
        {"no kick on reference step", {0, 0, 1}, {0, 0, 0}, Step{0, 0, 1, 0.1, kInf}, {5, 0, 1, 0.1, kInf}, -2.1, false, 0, 2.1},
        {"filter follows second sample", {0, 0, 1}, {0, 0, 0}, Step{0, 0, 1, 0.1, kInf}, {0, 0, 2, 0.1, kInf}, -5.1, false, 0, 5.1},
        {"static term, positive reference, negative error", {0, 0, 0}, {0.2, 0, 0}, {}, {0.5, 0, 1, 0.01, kInf}, 0.2, false, 0, 30},
        {"static term, negative reference", {0, 0, 0}, {0.2, 0, 0}, {}, {-0.5, 0, -1, 0.01, kInf}, -0.2, false, 0, -30},
        {"static term, zero reference", {0, 0, 0}, {0.2, 0, 0}, {}, {0, 0, 1, 0.01, kInf}, 0.0, false, 0, 30},
        {"clamp high", {0, 0, 0}, {0, 1, 0}, {}, {2, 0, 0, 0.01, 0.5}, 0.5, true, 0, 0},
        {"negative limit acts as its magnitude", {0, 0, 0}, {0, 1, 0}, {}, {2, 0, 0, 0.01, -0.5}, 0.5, true, 0, 0},
        {"negative limit, clamp low", {0, 0, 0}, {0, 1, 0}, {}, {-2, 0, 0, 0.01, -0.5}, -0.5, true, 0, 0},
        {"zero limit, non-zero output", {0, 0, 0}, {0, 1, 0}, {}, {1, 0, 0, 0.01, 0}, 0.0, true, 0, 0},
        {"zero limit, zero output", {0, 0, 0}, {0, 1, 0}, {}, {0, 0, 0, 0.01, 0}, 0.0, false, 0, 0},
        {"infinite limit never clamps", {0, 0, 0}, {0, 1, 0}, {}, {1e300, 0, 0, 0.01, kInf}, 1e300, false, 0, 0},
        // Integral enters with its value from before the step.
        {"integrate while unclamped", {0, 1, 0}, {0, 0, 0}, {}, {1, 0, 0, 0.1, kInf}, 0.0, false, 0.1, 0},
        {"integral used on next step", {0, 1, 0}, {0, 0, 0}, Step{1, 0, 0, 0.1, kInf}, {1, 0, 0, 0.1, kInf}, 0.1, false, 0.2, 0},
        {"clamped high, positive error: hold", {0, 1, 0}, {0, 1, 0}, {}, {2, 0, 0, 0.1, 1}, 1.0, true, 0, 0},
        // u = 2, u_sat = 1, e = -1: I += 0.1 * (-1 + 0.4 * -1).
        {"clamped high, negative error: back-calculate", {0, 1, 0}, {0, 1, 0}, {}, {2, 0, 3, 0.1, 1}, 1.0, true, -0.14, 9},
        {"clamped low, positive error: back-calculate", {0, 1, 0}, {0, 1, 0}, {}, {-2, 0, -3, 0.1, 1}, -1.0, true, 0.14, -9},
        {"zero limit, error toward zero output", {0, 1, 0}, {0, 1, 0}, {}, {1, 0, 2, 0.1, 0}, 0.0, true, -0.14, 6},
        {"zero limit, error away from zero output", {0, 1, 0}, {0, 1, 0}, {}, {1, 0, 0, 0.1, 0}, 0.0, true, 0, 0},
        {"zero ki never integrates", {1, 0, 0}, {0, 0, 0}, {}, {1, 0, 0, 0.1, kInf}, 1.0, false, 0, 0},
        {"negative ki never integrates", {0, -1, 0}, {0, 0, 0}, {}, {1, 0, 0, 0.1, kInf}, 0.0, false, 0, 0},
        // dt = 0: no derivative sample (d decays to 70 %), no integration, output still formed.
        {"zero dt", {1, 1, 1}, {0, 0, 0}, Step{2, 0, 1, 0.1, kInf}, {1, 0, 0.5, 0, kInf}, 0.5 + 0.1 - 2.1, false, 0.1, 2.1},
        {"negative dt", {1, 1, 1}, {0, 0, 0}, Step{2, 0, 1, 0.1, kInf}, {1, 0, 0.5, -0.1, kInf}, 0.5 + 0.1 - 2.1, false, 0.1, 2.1},
    };
    // clang-format on
    return table;
}

TEST(VelocityControllerTest, ComputeTable) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        VelocityController controller(c.gains, c.ff);
        if (c.before) {
            const Step& b = *c.before;
            controller.compute(b.wRef, b.aRef, b.wMeas, b.dt, b.uMax, nullptr);
        }
        bool saturated = !c.saturated;
        const Step& s = c.step;
        const double out = controller.compute(s.wRef, s.aRef, s.wMeas, s.dt, s.uMax, &saturated);
        EXPECT_NEAR(out, c.output, 1e-12 * std::max(1.0, std::fabs(c.output)));
        EXPECT_EQ(saturated, c.saturated);
        EXPECT_NEAR(integralOf(controller), c.integralAfter, 1e-12);
        EXPECT_NEAR(derivativeOf(controller), c.derivativeAfter, 1e-9);
    }
}

TEST(VelocityControllerTest, NullFlagPointerGivesSameStep) {
    VelocityController withFlag({1, 1, 1}, {0.1, 1, 0});
    VelocityController withoutFlag = withFlag;
    bool flag = false;
    for (double meas : {0.0, 0.4, 0.9}) {
        EXPECT_EQ(withFlag.compute(1.0, 0.0, meas, 0.02, 0.8, &flag),
                  withoutFlag.compute(1.0, 0.0, meas, 0.02, 0.8, nullptr));
    }
    EXPECT_EQ(integralOf(withFlag), integralOf(withoutFlag));
}

TEST(VelocityControllerTest, DtZeroStoresMeasurement) {
    VelocityController c({0, 0, 1}, {0, 0, 0});
    c.compute(0, 0, 3.0, 0.0, kInf, nullptr);  // stores 3 without differentiating
    EXPECT_EQ(derivativeOf(c), 0.0);
    // Same measurement a step later: the raw derivative is 0, not 3 / dt.
    EXPECT_DOUBLE_EQ(c.compute(0, 0, 3.0, 0.1, kInf, nullptr), 0.0);
}

TEST(VelocityControllerTest, NewGainsKeepStateResetClearsIt) {
    VelocityController c({0, 1, 1}, {0, 0, 0});
    c.compute(1.0, 0.0, 0.5, 0.1, kInf, nullptr);
    const double integral = integralOf(c);
    ASSERT_NEAR(integral, 0.05, 1e-12);

    c.setGains({0, 3, 0});
    c.setFF({0, 2, 0});
    EXPECT_EQ(c.gains().ki, 3.0);
    EXPECT_EQ(c.ff().kV, 2.0);
    // The old integral is multiplied by the new ki.
    EXPECT_NEAR(c.compute(0.0, 0.0, 0.5, 0.0, kInf, nullptr), 3 * integral, 1e-12);

    c.reset();
    EXPECT_EQ(c.gains().ki, 3.0);
    EXPECT_EQ(integralOf(c), 0.0);
    EXPECT_EQ(derivativeOf(c), 0.0);
    // Previous measurement is 0 again: the first sample jumps the filter to 0.3 * m / dt.
    c.setGains({0, 0, 1});
    EXPECT_NEAR(c.compute(0.0, 0.0, 1.0, 0.5, kInf, nullptr), -0.6, 1e-12);
}

TEST(VelocityControllerTest, NonFiniteInputsPropagate) {
    VelocityController c({1, 0, 0}, {0, 1, 0});
    EXPECT_TRUE(std::isnan(c.compute(std::nan(""), 0, 0, 0.01, 1.0, nullptr)));
}

}  // namespace
