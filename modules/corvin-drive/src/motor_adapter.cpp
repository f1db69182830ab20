#include "corvin/drive/motor_adapter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "corvin/foundation/logging.hpp"
#include "corvin/foundation/speed_mode.hpp"
#include "corvin/hal/motor.hpp"

namespace corvin::drive {

namespace {

constexpr const char* kLogSource = "/project/modules/corvin-drive/src/motor_adapter";

// 5 ms control periods per second: the motor's velocity unit is ticks per period.
constexpr double kPeriodsPerSecond = 200.0;
// Jump allowance when the calibration gives no usable tick size.
constexpr std::int64_t kFallbackJumpLimitTicks = 500000;
// Five wheel revolutions between two samples cannot be real motion.
constexpr double kJumpLimitRad = 10.0 * std::numbers::pi;

// Nearest integer, halves away from zero; NaN gives 0 and values beyond the int range
// saturate (a plain conversion would be undefined there). The range is kept
// symmetric because an inverted motor negates the command.
int toTickCommand(double ticksPerPeriod) {
    if (std::isnan(ticksPerPeriod)) {
        return 0;
    }
    constexpr int kMaxCommand = std::numeric_limits<int>::max();
    const double rounded = std::round(ticksPerPeriod);
    if (rounded >= static_cast<double>(kMaxCommand)) {
        return kMaxCommand;
    }
    if (rounded <= -static_cast<double>(kMaxCommand)) {
        return -kMaxCommand;
    }
    return static_cast<int>(rounded);
}

std::int64_t jumpLimitTicks(double ticksToRad) {
    if (!(ticksToRad > 0.0)) {
        return kFallbackJumpLimitTicks;
    }
    // A tiny tick size makes the quotient exceed the 64-bit range (or become infinite).
    const double limit = std::trunc(kJumpLimitRad / ticksToRad);
    constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63, exactly representable
    if (limit >= kInt64Bound) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(limit);
}

}  // namespace

MotorAdapter::MotorAdapter(hal::motor::IMotor* motor) : motor_(motor) {
    if (motor_ == nullptr) {
        CORVIN_LOG(logging::kWarning, kLogSource, "MotorAdapter constructed with null motor pointer");
    }
}

void MotorAdapter::setVelocity(double wRef, double dt, bool* saturated) {
    if (motor_ == nullptr) {
        if (saturated != nullptr) {
            *saturated = false;
        }
        return;
    }
    const double ticksToRad = motor_->getCalibration().ticks_to_rad;
    const int command = ticksToRad > 0.0 ? toTickCommand(wRef / (ticksToRad * kPeriodsPerSecond)) : 0;
    motor_->setVelocity(command);
    if (saturated != nullptr) {
        *saturated = false;
    }
    // In speed mode a command leaves the estimate as it is; only a direct
    // updateEncoderVelocity call reads the encoder then.
    if (!foundation::SpeedModeContext::instance().isSpeedModeEnabled()) {
        updateEncoderVelocity(dt);
    }
}

void MotorAdapter::updateEncoderVelocity(double dt) {
    if (motor_ == nullptr || !(dt > 0.0)) {
        return;
    }
    const std::int64_t current = motor_->getPosition();
    if (!hasBaseline_) {
        lastTicks_ = current;
        hasBaseline_ = true;
        return;
    }
    const std::int64_t delta = current - lastTicks_;
    const double ticksToRad = motor_->getCalibration().ticks_to_rad;
    if (std::abs(delta) > jumpLimitTicks(ticksToRad)) {
        const int port = motor_->getPort();
        CORVIN_LOG(logging::kWarning, kLogSource,
                   "MotorAdapter::updateEncoderVelocity port={} implausible delta {} ticks (prev={}, cur={}) "
                   "\u2014 resyncing baseline",
                   port, delta, lastTicks_, current);
        velocity_ = 0.0;
        lastTicks_ = current;
        return;
    }
    lastTicks_ = current;
    const double raw = static_cast<double>(delta) * ticksToRad / dt;
    const double alpha = std::clamp(motor_->getCalibration().vel_lpf_alpha, 0.0, 1.0);
    velocity_ = (1.0 - alpha) * velocity_ + alpha * raw;
}

void MotorAdapter::brake() {
    if (motor_ != nullptr) {
        motor_->brake();
    }
}

void MotorAdapter::resetEncoderTracking() {
    velocity_ = 0.0;
    hasBaseline_ = false;
}

}  // namespace corvin::drive
