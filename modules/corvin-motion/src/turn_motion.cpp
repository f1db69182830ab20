/*
 * Turns the robot in place by an angle relative to the heading at the start. Each update adds the
 * latest heading change to a running total, and a profiled PID on that total, plus a static
 * friction term, gives the angular velocity sent to the drive. Cold and warm starts share begin(),
 * which zeroes the total and clears the finished flag. An update on a motion not yet started
 * performs the cold start itself.
 */
#include "corvin/motion/turn_motion.hpp"

#include <algorithm>
#include <cmath>

#include "corvin/drive/drive.hpp"
#include "corvin/foundation/speed_mode.hpp"
#include "corvin/odometry/odometry.hpp"
#include "motion_support.hpp"

namespace corvin::motion {

TurnMotion::TurnMotion(MotionContext context, TurnConfig config)
    : Motion(context, "TurnMotion"),
      config_(config),
      output_limit_(detail::clampSpeedScale(config.speed_scale) * context.pid_config->angular.max_velocity),
      profile_pid_(
          context.pid_config->heading, context.pid_config->velocity_ff,
          detail::scaledConstraints(context.pid_config->angular, detail::clampSpeedScale(config.speed_scale))) {
    detail::requireFinite(config_.target_angle_rad, "TurnMotion", "target_angle_rad");
    detail::requireFinite(config_.kS, "TurnMotion", "kS");
    detail::requireNumber(config_.speed_scale, "TurnMotion", "speed_scale");
    started_ = false;
}

// Does nothing once started, so a later call cannot throw away the progress of a running turn.
void TurnMotion::start() {
    if (started_) {
        return;
    }
    if (config_.has_angle_target) {
        foundation::SpeedModeContext::instance().assertBemfAvailable("TurnMotion with angle target");
    }
    begin(0.0);
    context_.drive->resetVelocityControllers();
}

// Unlike start(), this begins again even when the motion is running or finished, and it leaves the
// drive's velocity controllers as they are. The heading offset is ignored, since progress counts
// from the heading at the call. The checks come before begin(), so a throw leaves the old state in
// place.
void TurnMotion::startWarm(double /*heading_offset_rad*/, double initial_angular_velocity) {
    // A NaN start speed would stay in the velocity filter for good.
    detail::requireFinite(initial_angular_velocity, "TurnMotion", "initial_angular_velocity");
    if (config_.has_angle_target) {
        foundation::SpeedModeContext::instance().assertBemfAvailable("TurnMotion warm-start with angle target");
    }
    begin(initial_angular_velocity);
}

void TurnMotion::begin(double initial_angular_velocity) {
    started_ = true;
    finished_ = false;
    last_heading_ = context_.odometry->getHeading();
    accumulated_angle_ = 0.0;
    filtered_velocity_ = initial_angular_velocity;
    profile_pid_.reset({0.0, initial_angular_velocity});
    profile_pid_.setGoal({config_.target_angle_rad, 0.0});
}

void TurnMotion::update(double dt) {
    if (!started_) {
        start();
    }
    drive::Drive& drive = *context_.drive;
    if (detail::cycleEndsEarly(drive, finished_, dt, nullptr, nullptr)) {
        return;
    }
    context_.odometry->update(dt);
    const double heading = context_.odometry->getHeading();
    const double increment = detail::headingIncrement(heading, last_heading_);
    last_heading_ = heading;
    accumulated_angle_ += increment;
    // Low-pass filter giving the new sample a weight of 0.3. From rest, 0.02 rad in 0.01 s is 2
    // rad/s, which reads as 0.6 after one cycle and 1.02 after a second like it.
    filtered_velocity_ = 0.3 * increment / dt + 0.7 * filtered_velocity_;
    const double remaining = config_.target_angle_rad - accumulated_angle_;
    drive.estimateState();  // asked once per cycle; the turn does not use the answer

    // Both conditions are needed: passing through the tolerance band at speed must not end the
    // turn.
    if (config_.has_angle_target && std::fabs(remaining) <= context_.pid_config->angle_tolerance_rad &&
        std::fabs(filtered_velocity_) < detail::kAngularSettleVelocity) {
        complete();
        detail::holdStill(drive, dt);
        return;
    }

    // Friction is added before the clamp below, so the sum is what gets held to output_limit_.
    const double output = profile_pid_.calculate(accumulated_angle_, dt) + staticFriction(remaining);
    drive.setVelocity({0.0, 0.0, detail::clampSymmetric(output, output_limit_)});
    drive.update(dt);
}

double TurnMotion::staticFriction(double remaining) const {
    if (!(config_.kS > 0.0)) {
        return 0.0;
    }
    const double tolerance = context_.pid_config->angle_tolerance_rad;
    // Only a finite positive band scales the term; a negative tolerance would flip
    // its sign (pushing away from the goal) and 0 or NaN would make it NaN.
    if (tolerance > 0.0 && std::isfinite(tolerance)) {
        return config_.kS * std::clamp(remaining / tolerance, -1.0, 1.0);
    }
    // copysign would return a full kS even for a zero error.
    if (remaining == 0.0) {
        return 0.0;
    }
    return std::copysign(config_.kS, remaining);
}

// Looks at the angle alone, not the speed, so it can be true before the motion finishes. The total
// dates from the last update, and once finished the answer stays true until a new start.
bool TurnMotion::hasReachedAngle() const {
    foundation::SpeedModeContext::instance().assertBemfAvailable("TurnMotion::hasReachedAngle");
    if (finished_) {
        return true;
    }
    if (!started_) {
        return false;
    }
    return std::fabs(config_.target_angle_rad - accumulated_angle_) <= context_.pid_config->angle_tolerance_rad;
}

void TurnMotion::complete() {
    finished_ = true;
    if (!suppress_hard_stop_) {
        context_.drive->hardStop();
    }
}

}  // namespace corvin::motion
