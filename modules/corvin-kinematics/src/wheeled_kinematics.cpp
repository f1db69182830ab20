/*
 * Turns body velocities into motor commands and encoder changes back into a body velocity. The
 * base class does the limiting, unit conversion, motor calls and estimation, and leaves the
 * chassis geometry to its subclasses through wheelSpeedsInto and bodyVelocityOf, which must agree
 * on wheel order. One applyCommand makes up a control cycle: it updates the estimates from the
 * encoders, then sends the new speeds. estimateState only converts the stored estimates and reads
 * no motor. The per-wheel vectors have one entry per motor and share its index.
 */
#include "corvin/kinematics/wheeled_kinematics.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "corvin/foundation/logging.hpp"
#include "corvin/foundation/speed_mode.hpp"
#include "corvin/hal/motor.hpp"

namespace corvin::kinematics {

using foundation::ChassisVelocity;

namespace {

// Velocity commands count encoder ticks per 5 ms period.
constexpr double kPeriodsPerSecond = 200.0;
constexpr double kPi = 3.141592653589793;

bool isFinite(const ChassisVelocity& v) {
    return std::isfinite(v.vx) && std::isfinite(v.vy) && std::isfinite(v.wz);
}

// Nearest integer, halves away from zero, held within the int range (a tiny
// ticks_to_rad would otherwise overflow the conversion); NaN gives 0. The same as
// std::lround made an int, without the library call (every wheel, every cycle).
int roundToInt(double x) {
    // The range checks precede the cast because converting an out-of-range double to int is
    // undefined. They also leave room for the rounding step: below INT_MAX the whole part is at
    // most INT_MAX - 1, so adding 1 cannot overflow.
    if (x >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (x <= static_cast<double>(INT_MIN))
        return INT_MIN;
    // NaN fails both comparisons above and would otherwise reach the cast.
    if (std::isnan(x))
        return 0;  // lround's "invalid" result, LONG_MIN, made an int
    // Within the int range the conversion drops the fraction exactly, and the
    // fraction is exactly x minus the whole part.
    const int whole = static_cast<int>(x);
    // For -2.5 the whole part is -2 and the fraction -0.5, giving -3. Adding 0.5 before truncating
    // would be shorter but wrong for 0.49999999999999994, which would become 1.
    const double fraction = x - static_cast<double>(whole);
    if (fraction >= 0.5)
        return whole + 1;
    if (fraction <= -0.5)
        return whole - 1;
    return whole;
}

// Converts rad/s to ticks per 5 ms. With 0.01 rad per tick, 30 rad/s is 30 / (0.01 * 200) = 15
// ticks, and 0.9 rad/s is 0.45 ticks, which rounds to a standstill.
int ticksPerPeriod(const hal::motor::Motor& motor, double omega) {
    const double t2r = motor.getCalibration().ticks_to_rad;
    // Written as a negation so that NaN is caught too; a motor without a usable calibration is
    // commanded to 0.
    if (!(t2r > 0.0))
        return 0;
    return roundToInt(omega / (t2r * kPeriodsPerSecond));
}

}  // namespace

// The vectors are sized from the member motors_, not from the parameter, which has been moved from
// by then. This relies on motors_ being declared before them in the class, since members are
// initialised in declaration order.
WheeledKinematics::WheeledKinematics(std::string name, std::vector<MotorPtr> motors, double wheelRadiusM,
                                     double trackWidthM, double maxWheelVelocity)
    : name_(std::move(name)),
      wheelRadius_(wheelRadiusM),
      trackWidth_(trackWidthM),
      motors_(std::move(motors)),
      maxWheelVelocity_(maxWheelVelocity),
      lastTicks_(motors_.size(), 0),
      ticks_(motors_.size(), 0),
      commands_(motors_.size(), 0),
      estimate_(motors_.size(), 0.0) {
    for (const auto& motor : motors_) {
        if (!motor)
            throw std::invalid_argument(name_ + ": motor must not be None");
        // The raw handles stay valid because motors_ owns the same motors and is not changed after
        // construction.
        motorHandles_.push_back(motor.get());
    }
    // Both values are divisors in the chassis formulas, so zero must not get past this point.
    requirePositive(name_, "wheel_radius_m", wheelRadiusM);
    requirePositive(name_, "track_width_m", trackWidthM);
    // An unlimited wheel speed would let one large command become billions of ticks.
    requirePositive(name_, "max_wheel_velocity", maxWheelVelocity);
}

void WheeledKinematics::requirePositive(const std::string& name, const char* what, double value) {
    if (!(std::isfinite(value) && value > 0.0))
        throw std::invalid_argument(name + ": " + what + " must be finite and > 0");
}

std::size_t WheeledKinematics::wheelCount() const {
    return motors_.size();
}

CommandResult WheeledKinematics::applyCommand(const ChassisVelocity& command, double dt) {
    // NaN would slip through the limiter, since comparisons with it are false, and an infinite
    // speed would be scaled to NaN; either would end up as a command of 0. Checking first also
    // leaves the estimate and its baseline untouched by a refused command.
    if (!isFinite(command)) {
        throw std::invalid_argument("applyCommand: command must be finite");
    }
    // Read before the new speeds go out, so the change over dt belongs to the previous command. A
    // dt that the estimate ignores does not keep the command from being sent.
    updateEstimate(dt);

    CommandResult result;
    // wheelSpeedsInto writes through a bare pointer, so the entries must exist before the call.
    result.entries.resize(motors_.size());
    wheelSpeedsInto(command, result.entries.data());
    double largest = 0.0;
    for (double w : result.entries)
        largest = std::max(largest, std::abs(w));
    // With a maximum of 30, wheel speeds 20 and 40 are scaled by 0.75 to 15 and 30, which keeps
    // their ratio and so the path of the robot.
    if (largest > maxWheelVelocity_) {
        const double scale = maxWheelVelocity_ / largest;
        for (double& w : result.entries)
            w *= scale;
        result.saturated = true;
    }
    // Only the commands are rounded to whole ticks; the entries returned to the caller keep the
    // exact limited speeds.
    for (std::size_t i = 0; i < motors_.size(); ++i) {
        commands_[i] = ticksPerPeriod(*motors_[i], result.entries[i]);
    }
    hal::motor::Motor::setVelocities(motorHandles_.data(), commands_.data(), motorHandles_.size());
    return result;
}

void WheeledKinematics::updateEstimate(double dt) {
    // The negated comparison also rejects NaN.
    if (!(dt > 0.0) || !std::isfinite(dt))
        return;
    // Speed mode has no encoder feedback; the baseline is retaken afterwards.
    if (foundation::SpeedModeContext::instance().isSpeedModeEnabled()) {
        // Forgetting the baseline keeps ticks counted during speed mode from being divided by a
        // single dt later.
        hasBaseline_ = false;
        return;
    }
    hal::motor::Motor::getPositions(motorHandles_.data(), ticks_.data(), motorHandles_.size());
    // Without a previous reading there is no change to measure: a counter that starts at 5000
    // would otherwise look like 5000 ticks of motion.
    if (!hasBaseline_) {
        lastTicks_.assign(ticks_.begin(), ticks_.end());
        hasBaseline_ = true;
        return;
    }
    for (std::size_t i = 0; i < motors_.size(); ++i) {
        const double t2r = motors_[i]->getCalibration().ticks_to_rad;
        // lastTicks_ is 64-bit, so the subtraction is too, and a jump across the whole int range
        // does not overflow.
        const std::int64_t delta = ticks_[i] - lastTicks_[i];
        // Stored before the jump check, so that after a reset the next cycle measures from the new
        // count instead of rejecting every reading.
        lastTicks_[i] = ticks_[i];
        // A counter reset (a new simulation, say) is no wheel motion.
        const double limit = t2r > 0.0 ? 10.0 * kPi / t2r : 500000.0;
        // Five revolutions are 10 pi rad, about 3141.6 ticks at 0.01 rad per tick. The limit
        // applies to the change between two readings, whatever dt is.
        if (std::abs(static_cast<double>(delta)) > limit) {
            estimate_[i] = 0.0;
            continue;
        }
        // At 0.01 rad per tick, 15 ticks in 0.005 s give 15 * 0.01 / 0.005 = 30 rad/s, the inverse
        // of ticksPerPeriod.
        estimate_[i] = t2r > 0.0 ? static_cast<double>(delta) * t2r / dt : 0.0;
    }
}

std::vector<double> WheeledKinematics::wheelSpeeds(const ChassisVelocity& body) const {
    std::vector<double> wheels(motors_.size());
    wheelSpeedsInto(body, wheels.data());
    return wheels;
}

ChassisVelocity WheeledKinematics::bodyVelocity(const std::vector<double>& wheels) const {
    // The chassis formulas index the vector without checking, so this is where a wrong length has
    // to be stopped.
    if (wheels.size() != motors_.size()) {
        throw std::invalid_argument(name_ + ": body_velocity needs " + std::to_string(motors_.size()) +
                                    " wheel speeds, got " + std::to_string(wheels.size()));
    }
    return bodyVelocityOf(wheels);
}

ChassisVelocity WheeledKinematics::estimateState() {
    return bodyVelocity(estimate_);
}

// Leaves the estimates and the baseline alone, so estimateState keeps reporting the last measured
// motion until the next update.
void WheeledKinematics::hardStop() {
    // Every motor logs its brake line: one write to standard error for all of them.
    const logging::LineBatch lines;
    for (const auto& motor : motors_)
        motor->brake();
}

double WheeledKinematics::getMaxWheelVelocity() const {
    return maxWheelVelocity_;
}

double WheeledKinematics::getWheelRadius() const {
    return wheelRadius_;
}

double WheeledKinematics::getTrackWidth() const {
    return trackWidth_;
}

std::vector<hal::motor::Motor*> WheeledKinematics::getMotors() {
    std::vector<hal::motor::Motor*> out;
    out.reserve(motors_.size());
    for (const auto& motor : motors_)
        out.push_back(motor.get());
    return out;
}

void WheeledKinematics::applyPowerCommand(const ChassisVelocity& direction, int powerPercent) {
    if (powerPercent < -100 || powerPercent > 100)
        throw std::out_of_range("speed -100 - 100");
    if (!isFinite(direction)) {
        throw std::invalid_argument("applyPowerCommand: direction must be finite");
    }
    // The maximum wheel speed is not applied here: only the ratios between the wheels count, and
    // the length of `direction` cancels out below.
    const std::vector<double> wheels = wheelSpeeds(direction);
    double largest = 0.0;
    for (double w : wheels)
        largest = std::max(largest, std::abs(w));
    for (std::size_t i = 0; i < motors_.size(); ++i) {
        // Wheel speeds 10 and 20 at a power of -50 give -25 and -50 percent. A zero direction has
        // no largest wheel to divide by, and every motor is then set to 0.
        const int percent = largest > 0.0 ? roundToInt(wheels[i] / largest * powerPercent) : 0;
        motors_[i]->setSpeed(std::clamp(percent, -100, 100));
    }
}

DifferentialKinematics::DifferentialKinematics(MotorPtr left, MotorPtr right, double wheelRadiusM, double trackWidthM,
                                               double maxWheelVelocity)
    : WheeledKinematics("DifferentialKinematics", {std::move(left), std::move(right)}, wheelRadiusM, trackWidthM,
                        maxWheelVelocity) {}

// With r = 0.03 and W = 0.15, vx = 0.3 and wz = 2 give turn = 0.15, so left is 0.15 / 0.03 = 5 and
// right is 0.45 / 0.03 = 15 rad/s.
void DifferentialKinematics::wheelSpeedsInto(const ChassisVelocity& body, double* wheels) const {
    const double turn = body.wz * trackWidth_ * 0.5;
    wheels[0] = (body.vx - turn) / wheelRadius_;
    wheels[1] = (body.vx + turn) / wheelRadius_;
}

// Undoes wheelSpeedsInto: 5 and 15 rad/s give vx = 0.015 * 20 = 0.3 and wz = 0.2 * 10 = 2. The
// sideways speed is 0 by construction.
ChassisVelocity DifferentialKinematics::bodyVelocityOf(const std::vector<double>& wheels) const {
    return {wheelRadius_ * 0.5 * (wheels[0] + wheels[1]), 0.0, wheelRadius_ / trackWidth_ * (wheels[1] - wheels[0])};
}

MecanumKinematics::MecanumKinematics(std::array<MotorPtr, 4> motors, double wheelRadiusM, double trackWidthM,
                                     double wheelbaseM, double maxWheelVelocity)
    : WheeledKinematics("MecanumKinematics",
                        {std::move(motors[0]), std::move(motors[1]), std::move(motors[2]), std::move(motors[3])},
                        wheelRadiusM, trackWidthM, maxWheelVelocity),
      wheelbase_(wheelbaseM) {
    // Runs after the base class has checked the motors and the other dimensions, so their errors
    // are reported first. Together with the positive track width it keeps halfSum() above zero, by
    // which bodyVelocityOf divides.
    requirePositive("MecanumKinematics", "wheelbase_m", wheelbaseM);
}

// With r = 0.03 and halfSum() = 0.15, vx = 0.3, vy = 0.15 and wz = 1 give 10, 10, 0 and 20 rad/s.
void MecanumKinematics::wheelSpeedsInto(const ChassisVelocity& body, double* wheels) const {
    const double turn = halfSum() * body.wz;
    const double r = wheelRadius_;
    wheels[0] = (body.vx + body.vy - turn) / r;
    wheels[1] = (body.vx - body.vy + turn) / r;
    wheels[2] = (body.vx - body.vy - turn) / r;
    wheels[3] = (body.vx + body.vy + turn) / r;
}

// Each component sums the wheels with the signs they have in wheelSpeedsInto: 10, 10, 0 and 20
// give back 0.3, 0.15 and 1. Four speeds describe only three components, so a pattern such as 1,
// 1, -1, -1, which no body motion produces, cancels to zero.
ChassisVelocity MecanumKinematics::bodyVelocityOf(const std::vector<double>& w) const {
    const double q = wheelRadius_ * 0.25;
    return {(w[0] + w[1] + w[2] + w[3]) * q, (w[0] - w[1] - w[2] + w[3]) * q,
            (-w[0] + w[1] - w[2] + w[3]) * q / halfSum()};
}

}  // namespace corvin::kinematics
