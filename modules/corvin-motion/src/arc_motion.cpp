/*
 * Drives a circular arc by closing one loop, on the angle turned since the start, and deriving the
 * translation from it. Each update adds the wrapped heading change to the travelled angle, feeds
 * that to a profiled PID and multiplies the clamped turn rate by the radius to get the matching
 * forward or sideways speed. The arc ends once angle and filtered turn rate have both settled.
 * start acts only once, while startWarm begins anew each time; both count from the heading at that
 * moment.
 */
#include "corvin/motion/arc_motion.hpp"

#include <algorithm>
#include <cmath>

#include "corvin/drive/drive.hpp"
#include "corvin/odometry/odometry.hpp"
#include "motion_support.hpp"

namespace corvin::motion {

namespace {

// Below this radius the arc is a turn on the angular limits alone.
constexpr double kMinRadius = 1e-6;

// The angular profile limits: the translational ones over the radius where they are tighter.
TrapezoidalProfile::Constraints arcConstraints(const UnifiedMotionPidConfig& pid, double radius, double speed_scale) {
    const AxisConstraints& angular = pid.angular;
    // The negated comparison also catches NaN, because the constructor computes the limits before
    // it checks the radius. A zero radius is kept out of the divisions below.
    if (!(radius > kMinRadius)) {
        return detail::scaledConstraints(angular, speed_scale);
    }
    const AxisConstraints& linear = pid.linear;
    // With 0.6 m/s linear, 2 rad/s angular, a radius of 0.5 m and a scale of 0.5, the smaller of
    // 1.2 and 2 is halved to 0.6 rad/s, or 0.3 m/s along the arc. The scale leaves the
    // accelerations alone.
    return {std::min(linear.max_velocity / radius, angular.max_velocity) * speed_scale,
            std::min(linear.acceleration / radius, angular.acceleration),
            std::min(linear.deceleration / radius, angular.deceleration)};
}

}  // namespace

// The limits are fixed here, so later changes to linear or angular in pid_config do not reach this
// arc, whereas angle_tolerance_rad is read live.
ArcMotion::ArcMotion(MotionContext context, ArcMotionConfig config)
    : Motion(context, "ArcMotion"),
      config_(config),
      output_limit_(arcConstraints(*context.pid_config, config.radius_m, detail::clampSpeedScale(config.speed_scale))
                        .max_velocity),
      profile_pid_(context.pid_config->heading, context.pid_config->velocity_ff,
                   arcConstraints(*context.pid_config, config.radius_m, detail::clampSpeedScale(config.speed_scale))) {
    detail::requireFinite(config_.radius_m, "ArcMotion", "radius_m");
    detail::requireFinite(config_.arc_angle_rad, "ArcMotion", "arc_angle_rad");
    detail::requireNumber(config_.speed_scale, "ArcMotion", "speed_scale");
    started_ = false;
}

void ArcMotion::start() {
    if (started_) {
        return;
    }
    begin(0.0);
    context_.drive->resetVelocityControllers();
}

// Unlike start, this restarts a running or finished arc and leaves the drive's velocity
// controllers alone.
void ArcMotion::startWarm(double /*heading_offset_rad*/, double initial_angular_velocity) {
    // A NaN start speed would stay in the velocity filter for good.
    detail::requireFinite(initial_angular_velocity, "ArcMotion", "initial_angular_velocity");
    begin(initial_angular_velocity);
}

void ArcMotion::begin(double initial_angular_velocity) {
    started_ = true;
    finished_ = false;
    start_heading_ = context_.odometry->getAbsoluteHeading();
    last_heading_ = start_heading_;
    travelled_ = 0.0;
    filtered_velocity_ = initial_angular_velocity;
    elapsed_s_ = 0.0;
    telemetry_.clear();
    profile_pid_.reset({0.0, initial_angular_velocity});
    profile_pid_.setGoal({config_.arc_angle_rad, 0.0});
}

void ArcMotion::update(double dt) {
    if (!started_) {
        start();
    }
    drive::Drive& drive = *context_.drive;
    if (detail::cycleEndsEarly(drive, finished_, dt, nullptr, nullptr)) {
        return;
    }
    elapsed_s_ += dt;
    context_.odometry->update(dt);
    const double heading = context_.odometry->getAbsoluteHeading();
    // Summed, not wrapped: a wrapped progress never settles beyond half a turn, and
    // an overshoot at half a turn would add a whole lap.
    const double increment = detail::wrapAngleRemainder(heading - last_heading_);
    // A heading going from 3.1 to -3.1 counts as +0.083 rad, not -6.2. This holds while less than
    // half a revolution passes between updates.
    last_heading_ = heading;
    travelled_ += increment;
    const double error = config_.arc_angle_rad - travelled_;
    filtered_velocity_ = 0.3 * increment / dt + 0.7 * filtered_velocity_;

    // The rate must settle too, so sweeping through the target at speed does not end the arc. The
    // settling cycle adds no telemetry record.
    if (std::fabs(error) <= context_.pid_config->angle_tolerance_rad &&
        std::fabs(filtered_velocity_) < detail::kAngularSettleVelocity) {
        complete();
        detail::holdStill(drive, dt);
        return;
    }

    const double raw = profile_pid_.calculate(travelled_, dt);
    const double omega = detail::clampSymmetric(raw, output_limit_);
    // Deriving the speed from the clamped rate keeps the commanded path at the radius even when
    // the PID output hits its limit.
    const double speed = std::fabs(omega) * config_.radius_m;
    // The translation keeps its way when the controller reverses w to correct an overshoot.
    const foundation::ChassisVelocity command =
        config_.lateral ? foundation::ChassisVelocity{0.0, config_.arc_angle_rad >= 0.0 ? speed : -speed, omega}
                        : foundation::ChassisVelocity{speed, 0.0, omega};
    drive.setVelocity(command);
    const bool saturated = drive.update(dt).saturated;

    const auto& setpoint = profile_pid_.setpoint();
    ArcMotionTelemetry record;
    record.time_s = elapsed_s_;
    record.dt = dt;
    record.target_angle_rad = config_.arc_angle_rad;
    record.heading_rad = travelled_;
    record.heading_error_rad = error;
    record.arc_position_m = std::fabs(travelled_) * config_.radius_m;
    record.arc_target_m = std::fabs(config_.arc_angle_rad) * config_.radius_m;
    record.filtered_velocity_radps = filtered_velocity_;
    record.cmd_vx_mps = command.vx;
    record.cmd_vy_mps = command.vy;
    record.cmd_wz_radps = command.wz;
    record.pid_raw = raw;
    record.setpoint_position_rad = setpoint.position;
    record.setpoint_velocity_radps = setpoint.velocity;
    record.saturated = saturated;
    telemetry_.push_back(record);
}

// Changes no state, so it can be called between updates. Once finished it stays true, even if the
// robot is moved afterwards.
bool ArcMotion::hasReachedAngle() const {
    if (finished_) {
        return true;
    }
    if (!started_) {
        return false;
    }
    // The travelled angle as of now: the sum so far plus the increment since the last update.
    const double now = travelled_ + detail::wrapAngleRemainder(context_.odometry->getAbsoluteHeading() - last_heading_);
    return std::fabs(config_.arc_angle_rad - now) <= context_.pid_config->angle_tolerance_rad;
}

void ArcMotion::complete() {
    finished_ = true;
    if (!suppress_hard_stop_) {
        context_.drive->hardStop();
    }
}

}  // namespace corvin::motion
