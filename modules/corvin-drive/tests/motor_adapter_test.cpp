/*
 * Drives a MotorAdapter on top of a recording fake motor and checks both directions of its work: a
 * reference in rad/s becomes an integer tick command, and encoder positions become a filtered
 * velocity estimate. setVelocity does both in one call unless speed mode is on, while
 * updateEncoderVelocity runs the estimation step alone. The first accepted step after construction
 * or a reset only stores a baseline position, so a test needs two steps before a velocity can
 * appear. Speed mode and the log capture are process-wide state, which scoped objects switch on
 * and off around the checks.
 */
#include "corvin/drive/motor_adapter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "corvin/foundation/logging.hpp"
#include "corvin/foundation/speed_mode.hpp"
#include "corvin/hal/motor.hpp"

namespace {

using corvin::drive::MotorAdapter;
using corvin::foundation::MotorCalibration;
using corvin::foundation::SpeedModeContext;

// Captured log records are compared whole, so this has to equal the adapter's source string
// exactly, including the absent file extension.
constexpr const char* kSource = "/project/modules/corvin-drive/src/motor_adapter";
constexpr int kMaxCommand = std::numeric_limits<int>::max();
// Commands saturate symmetrically: an inverted motor negates them.
constexpr int kMinCommand = -std::numeric_limits<int>::max();

// A motor that records its commands and reports a settable encoder position. It
// accepts any calibration, as a platform other than the mock board might.
class FakeMotor : public corvin::hal::motor::IMotor {
public:
    // With 0.1 rad per tick and a filter weight of 1, the estimate equals the raw velocity. Tests
    // that leave the calibration alone count on this in their expected numbers.
    MotorCalibration calibration{0.1, 1.0, 0.0, {}, 0.0};
    int position = 0;
    int port = 2;
    // Mutable because getPosition() is const. The count reveals whether a step touched the encoder
    // even where the velocity would be the same either way.
    mutable int positionReads = 0;
    int brakes = 0;
    std::vector<int> velocityCommands;

    void setSpeed(int) override {}
    void setVelocity(int ticksPer5ms) override { velocityCommands.push_back(ticksPer5ms); }
    void moveToPosition(int, int) override {}
    void moveRelative(int, int) override {}
    int getPosition() const override {
        ++positionReads;
        return position;
    }
    int getBemf() const override { return 0; }
    bool isDone() const override { return true; }
    void brake() override { ++brakes; }
    void off() override {}
    void resetPositionCounter() override {}
    // Hands out the live field, so a test can edit the calibration after the adapter exists and
    // the next step sees the change.
    const MotorCalibration& getCalibration() const override { return calibration; }
    void setCalibration(const MotorCalibration& c) override { calibration = c; }
    int getPort() const override { return port; }
    bool isInverted() const override { return false; }
    void setFirmwarePidGains(float, float, float) override {}
    void getLastFirmwarePidGains(float& kp, float& ki, float& kd) const override { kp = ki = kd = 0.0F; }
};

// Speed mode lives in a process-wide singleton. The destructor clears it even when a failed ASSERT
// leaves the test early, so later tests start with it off. It sets false rather than the earlier
// value, so an inner guard would end the mode for an outer one.
struct SpeedModeGuard {
    explicit SpeedModeGuard(bool on) { SpeedModeContext::instance().setSpeedModeEnabled(on); }
    ~SpeedModeGuard() { SpeedModeContext::instance().setSpeedModeEnabled(false); }
};

TEST(MotorAdapterTest, CommandConversionTable) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double ticksToRad;
        double wRef;
        int command;
    };
    // The command is wRef * 0.005 s / ticksToRad, rounded: 100 * 0.005 / 0.1 = 5. At 0.1 rad per
    // tick one command unit is therefore 20 rad/s, hence the factor 20 in the boundary rows, which
    // place the quotient just beside the int limits.
    const std::vector<Case> cases = {
        {0.1, 100.0, 5},
        {0.1, -5.0, 0},  // -0.25 rounds to 0
        {0.1, 50.0, 3},  // 2.5: halves away from zero
        {0.1, -50.0, -3},
        {0.1, 0.0, 0},
        {0.0, 100.0, 0},  // no usable tick size: command 0
        {-0.1, 100.0, 0},
        {nan, 100.0, 0},
        // Inputs whose quotient has no int value: NaN stops, the rest saturates.
        {0.1, nan, 0},
        {0.1, inf, kMaxCommand},
        {0.1, -inf, kMinCommand},
        {0.1, 1e300, kMaxCommand},
        {0.1, -1e300, kMinCommand},
        {1e-300, 1.0, kMaxCommand},
        {0.1, (static_cast<double>(kMaxCommand) + 0.4) * 20.0, kMaxCommand},
        {0.1, (static_cast<double>(kMaxCommand) + 0.6) * 20.0, kMaxCommand},
        {0.1, (static_cast<double>(kMinCommand) - 0.6) * 20.0, kMinCommand},
        {0.1, (static_cast<double>(kMinCommand) + 1.0) * 20.0, kMinCommand + 1},
        {0.1, (static_cast<double>(kMaxCommand) - 1.0) * 20.0, kMaxCommand - 1},
        {inf, 100.0, 0},
    };
    for (const Case& c : cases) {
        // std::to_string prints six decimals, so the 1e-300 row shows up as 0.000000 in a failure
        // message.
        SCOPED_TRACE("t2r " + std::to_string(c.ticksToRad) + " w " + std::to_string(c.wRef));
        FakeMotor motor;
        motor.calibration.ticks_to_rad = c.ticksToRad;
        MotorAdapter adapter(&motor);
        // Starts as true so that the check below proves the adapter writes the flag. It reports
        // false even for rows whose command was limited to the int range.
        bool saturated = true;
        adapter.setVelocity(c.wRef, 0.01, &saturated);
        ASSERT_EQ(motor.velocityCommands.size(), 1U);
        EXPECT_EQ(motor.velocityCommands[0], c.command);
        EXPECT_FALSE(saturated);
    }
}

TEST(MotorAdapterTest, SetVelocityRunsOneEstimationStep) {
    FakeMotor motor;
    MotorAdapter adapter(&motor);
    motor.position = 10;
    adapter.setVelocity(1.0, 0.01, nullptr);  // baseline only
    EXPECT_EQ(adapter.getVelocity(), 0.0);
    motor.position = 12;
    adapter.setVelocity(1.0, 0.01, nullptr);
    // 2 ticks * 0.1 rad / 0.01 s = 20 rad/s, measured from the baseline of 10 and not from 0.
    EXPECT_NEAR(adapter.getVelocity(), 2 * 0.1 / 0.01, 1e-12);
    EXPECT_EQ(motor.positionReads, 2);
}

TEST(MotorAdapterTest, EstimatorBaselineFilterAndDt) {
    FakeMotor motor;
    motor.calibration.vel_lpf_alpha = 0.5;
    MotorAdapter adapter(&motor);

    motor.position = 100;
    adapter.updateEncoderVelocity(0.0);  // nothing, not even the baseline
    adapter.updateEncoderVelocity(-1.0);
    // Only the read count can show that no baseline was taken: the position stays at 100, so the
    // velocities below would come out the same.
    EXPECT_EQ(motor.positionReads, 0);

    adapter.updateEncoderVelocity(0.1);  // baseline at 100
    EXPECT_EQ(adapter.getVelocity(), 0.0);
    motor.position = 110;  // 10 ticks * 0.1 rad / 0.1 s = 10 rad/s
    adapter.updateEncoderVelocity(0.1);
    EXPECT_NEAR(adapter.getVelocity(), 5.0, 1e-12);
    motor.position = 120;
    adapter.updateEncoderVelocity(0.1);
    // The filter moves the estimate by alpha times its distance to the raw value: 0 + 0.5 * (10 -
    // 0) = 5, then 5 + 0.5 * (10 - 5) = 7.5.
    EXPECT_NEAR(adapter.getVelocity(), 7.5, 1e-12);

    // Reset: estimate 0 at once; the next step only takes a new baseline.
    adapter.resetEncoderTracking();
    EXPECT_EQ(adapter.getVelocity(), 0.0);
    motor.position = 500;
    adapter.updateEncoderVelocity(0.1);
    EXPECT_EQ(adapter.getVelocity(), 0.0);
    motor.position = 502;
    adapter.updateEncoderVelocity(0.1);
    // The filter restarts from 0 as well: 2 ticks give 2 rad/s raw, and half of that is 1.
    EXPECT_NEAR(adapter.getVelocity(), 1.0, 1e-12);
}

TEST(MotorAdapterTest, FilterWeightIsClampedToUnitRange) {
    struct Case {
        double alpha;
        double expected;  // after 2.0 rad/s from a 1.0 rad/s estimate
    };
    // Expected values follow 1 + clamp(alpha, 0, 1) * (2 - 1), so 2.0 acts like 1 and -1.0 freezes
    // the estimate.
    for (const Case& c : std::vector<Case>{{1.0, 2.0}, {0.0, 1.0}, {2.0, 2.0}, {-1.0, 1.0}, {0.25, 1.25}}) {
        SCOPED_TRACE(c.alpha);
        FakeMotor motor;
        MotorAdapter adapter(&motor);
        adapter.updateEncoderVelocity(0.1);
        motor.position = 1;  // 1.0 rad/s with alpha 1
        adapter.updateEncoderVelocity(0.1);
        ASSERT_NEAR(adapter.getVelocity(), 1.0, 1e-12);
        motor.calibration.vel_lpf_alpha = c.alpha;  // read again on every step
        motor.position = 3;
        adapter.updateEncoderVelocity(0.1);
        EXPECT_NEAR(adapter.getVelocity(), c.expected, 1e-12);
    }
}

TEST(MotorAdapterTest, ImplausibleJumpResyncsBaseline) {
    FakeMotor motor;
    // Differs from the fake's default of 2, so the logged port must come from the motor.
    motor.port = 3;
    MotorAdapter adapter(&motor);
    adapter.updateEncoderVelocity(0.1);
    // The limit is inclusive: a delta of 314 passes and 315, tried next, is rejected.
    motor.position = 314;  // limit with 0.1 rad/tick: trunc(10 pi / 0.1) = 314
    adapter.updateEncoderVelocity(0.1);
    EXPECT_NEAR(adapter.getVelocity(), 314.0, 1e-9);

    logging::ScopedCapture capture;
    motor.position = 314 + 315;
    adapter.updateEncoderVelocity(0.1);
    EXPECT_EQ(adapter.getVelocity(), 0.0);
    EXPECT_EQ(capture.records(),
              (std::vector<logging::Record>{
                  {3, kSource,
                   "MotorAdapter::updateEncoderVelocity port=3 implausible delta 315 ticks (prev=314, cur=629) "
                   "\u2014 resyncing baseline"}}));
    // The jump became the new baseline.
    motor.position = 630;
    // One tick from 629 gives 1 rad/s. Against the old baseline of 314 the delta would be 316 and
    // be rejected again.
    adapter.updateEncoderVelocity(0.1);
    EXPECT_NEAR(adapter.getVelocity(), 1.0, 1e-12);
}

TEST(MotorAdapterTest, UnusableTickSizeUsesFallbackLimit) {
    FakeMotor motor;
    motor.calibration.ticks_to_rad = 0.0;
    MotorAdapter adapter(&motor);
    adapter.updateEncoderVelocity(0.1);
    logging::ScopedCapture capture;
    motor.position = 500000;  // accepted, but scales to 0 rad/s
    adapter.updateEncoderVelocity(0.1);
    EXPECT_EQ(adapter.getVelocity(), 0.0);
    EXPECT_TRUE(capture.records().empty());
    // The delta from 500000 is 500001, one more than the step accepted above, which pins the
    // fallback limit at 500000 ticks. The velocity is 0 in both cases, so the log record is what
    // tells them apart.
    motor.position = 1000001;
    adapter.updateEncoderVelocity(0.1);
    EXPECT_EQ(capture.records().size(), 1U);

    // A tick size so small that the limit leaves the 64-bit range: every jump is plausible.
    FakeMotor fine;
    fine.calibration.ticks_to_rad = 1e-300;
    MotorAdapter fineAdapter(&fine);
    fineAdapter.updateEncoderVelocity(0.1);
    fine.position = kMaxCommand;
    fineAdapter.updateEncoderVelocity(0.1);
    // The expected value is about 2.1e-290, so the tolerance has to be this tiny; 1e-12 would also
    // accept 0.
    EXPECT_NEAR(fineAdapter.getVelocity(), kMaxCommand * 1e-300 / 0.1, 1e-300);
    // The capture is still running and holds the first motor's warning, so an unchanged count
    // means this jump logged nothing.
    EXPECT_EQ(capture.records().size(), 1U);
}

TEST(MotorAdapterTest, SpeedModeCommandsWithoutReadingTheEncoder) {
    FakeMotor motor;
    MotorAdapter adapter(&motor);
    adapter.updateEncoderVelocity(0.1);
    motor.position = 5;
    adapter.updateEncoderVelocity(0.1);
    const double before = adapter.getVelocity();

    SpeedModeGuard speedMode(true);
    motor.position = 50;
    const int reads = motor.positionReads;
    adapter.setVelocity(100.0, 0.1, nullptr);
    EXPECT_EQ(motor.velocityCommands.back(), 5);
    EXPECT_EQ(motor.positionReads, reads);
    EXPECT_EQ(adapter.getVelocity(), before);

    adapter.updateEncoderVelocity(0.1);  // a direct call always reads
    EXPECT_EQ(motor.positionReads, reads + 1);
    // The baseline stayed at 5 during speed mode, so this step sees 45 ticks and yields 45 rad/s
    // instead of the earlier 5.
    EXPECT_NE(adapter.getVelocity(), before);
}

TEST(MotorAdapterTest, NullMotorIsInertAndWarnsOnce) {
    // Has to start before the adapter is built, because the one expected warning comes from the
    // constructor.
    logging::ScopedCapture capture;
    MotorAdapter adapter(nullptr);
    bool saturated = true;
    adapter.setVelocity(3.0, 0.1, &saturated);
    adapter.updateEncoderVelocity(0.1);
    adapter.brake();
    EXPECT_FALSE(saturated);
    EXPECT_EQ(adapter.getVelocity(), 0.0);
    EXPECT_EQ(adapter.motor(), nullptr);
    EXPECT_EQ(capture.records(),
              (std::vector<logging::Record>{{3, kSource, "MotorAdapter constructed with null motor pointer"}}));
}

TEST(MotorAdapterTest, BrakeReachesTheMotor) {
    FakeMotor motor;
    MotorAdapter adapter(&motor);
    adapter.brake();
    EXPECT_EQ(motor.brakes, 1);
    EXPECT_EQ(adapter.motor(), &motor);
}

}  // namespace
