/*
 * Drives the robot a set distance along its forward or lateral axis while holding an absolute
 * heading. A cold start and a warm start share begin(), which fixes the reference pose and resets
 * the controllers; update() then turns odometry into a position along the axis, tests for the
 * goal, and sends a profiled speed with a turn rate. That turn rate comes from the heading
 * controller unless an override replaces it. Saturation reported by the drive changes the scales
 * used in the following cycle.
 */
#include "corvin/motion/linear_motion.hpp"

#include <cmath>

#include "corvin/drive/drive.hpp"
#include "corvin/foundation/speed_mode.hpp"
#include "corvin/odometry/odometry.hpp"
#include "motion_support.hpp"

namespace corvin::motion {

namespace {

constexpr const char* kSource = "/project/modules/corvin-motion/src/linear_motion";
constexpr const char* kInvalidDtText = "LinearMotion::update called with invalid dt={:.6f}s (must be > 0)";

// Bounds the telemetry of a long-running motion.
constexpr std::size_t kTelemetryCap = 3000;
constexpr std::size_t kTelemetryKeep = 1500;
// Room for a few seconds of records from the start, so that a short move does not
// regrow the log every few cycles.
constexpr std::size_t kTelemetryReserve = 512;

// The output limit and the profile both take their limits from here, so they agree on the axis.
// Any value other than Lateral gets the linear limits.
const AxisConstraints& axisConstraints(const UnifiedMotionPidConfig& pid, LinearAxis axis) {
    return axis == LinearAxis::Lateral ? pid.lateral : pid.linear;
}

}  // namespace

LinearMotion::LinearMotion(MotionContext ctx, LinearMotionConfig config)
    : Motion(ctx, "LinearMotion"),
      config_(config),
      output_limit_(detail::clampSpeedScale(config.speed_scale) *
                    axisConstraints(*ctx.pid_config, config.axis).max_velocity),
      heading_pid_(createPidController(*ctx.pid_config, PidType::Heading)),
      profile_pid_(ctx.pid_config->distance, ctx.pid_config->velocity_ff,
                   detail::scaledConstraints(axisConstraints(*ctx.pid_config, config.axis),
                                             detail::clampSpeedScale(config.speed_scale))) {
    detail::requireFinite(config_.distance_m, "LinearMotion", "distance_m");
    detail::requireFinite(config_.target_heading_rad, "LinearMotion", "target_heading_rad");
    detail::requireNumber(config_.speed_scale, "LinearMotion", "speed_scale");
    started_ = false;
}

LinearMotion::~LinearMotion() = default;

void LinearMotion::start() {
    if (started_) {
        return;
    }
    begin("LinearMotion with distance target", 0.0, true);
}

// The position offset is ignored: progress counts from the pose at this call. Unlike start(),
// there is no started_ check, so calling this on a running motion restarts it from the present
// pose.
void LinearMotion::startWarm(double /*position_offset_m*/, double initial_velocity_mps) {
    // A NaN start speed would stay in the velocity filter for good.
    detail::requireFinite(initial_velocity_mps, "LinearMotion", "initial_velocity_mps");
    // Passing false leaves the drive's velocity controllers in the state the preceding movement
    // gave them.
    begin("LinearMotion warm-start with distance target", initial_velocity_mps, false);
}

// The speed mode check comes first, so if it throws, no state has changed. An omega override is
// not cleared here: one set before the start applies from the first cycle.
void LinearMotion::begin(const char* bemf_user, double initial_velocity_mps, bool reset_drive) {
    if (config_.has_distance_target) {
        foundation::SpeedModeContext::instance().assertBemfAvailable(bemf_user);
    }
    finished_ = false;
    started_ = true;
    speed_scale_ = 1.0;
    heading_scale_ = 1.0;
    saturation_hold_count_ = 0;
    last_position_ = 0.0;
    // Seeded with the real start speed, as the profile is below. Starting from 0 would make a
    // moving robot look slower than it is, and the settle test in update() relies on this value.
    filtered_velocity_ = initial_velocity_mps;
    elapsed_s_ = 0.0;
    telemetry_.clear();
    telemetry_.reserve(kTelemetryReserve);
    captureInitialPose();
    if (reset_drive) {
        context_.drive->resetVelocityControllers();
    }
    heading_pid_->reset();
    profile_pid_.reset({0.0, initial_velocity_mps});
    // The goal is relative to the captured pose, so it is the distance itself, reached at rest.
    profile_pid_.setGoal({config_.distance_m, 0.0});
}

void LinearMotion::update(double dt) {
    if (!started_) {
        start();
    }
    drive::Drive& drive = *context_.drive;
    if (detail::cycleEndsEarly(drive, finished_, dt, kSource, kInvalidDtText)) {
        return;
    }
    const UnifiedMotionPidConfig& pid = *context_.pid_config;

    elapsed_s_ += dt;
    odometry::Pose pose;
    double heading = 0.0;
    context_.odometry->updateAndRead(dt, pose, heading);
    // Uses the pose just read, so position and heading error belong to the same cycle.
    const BodyFrameOffset offset = projectBodyFrame(pose);
    const double heading_error = detail::wrapAngleRemainder(config_.target_heading_rad - heading);
    const bool lateral = config_.axis == LinearAxis::Lateral;
    const double position = lateral ? offset.lateral : offset.forward;
    const double cross_track = lateral ? offset.forward : offset.lateral;

    // The filter needs the previous position, so last_position_ may only be overwritten
    // afterwards.
    filtered_velocity_ = detail::filterVelocity(filtered_velocity_, position, last_position_, dt);
    last_position_ = position;

    // The speed test keeps a robot that is merely passing through the tolerance band from
    // finishing.
    if (config_.has_distance_target && std::fabs(config_.distance_m - position) <= pid.distance_tolerance_m &&
        std::fabs(filtered_velocity_) < detail::kLinearSettleVelocity) {
        complete();
        detail::holdStill(drive, dt);
        return;
    }

    // While an override is active the heading controller is not updated, and the telemetry's raw
    // heading value is the override.
    const double heading_raw = omega_override_active_ ? omega_override_ : heading_pid_->update(heading_error, dt);
    const double primary_raw = profile_pid_.calculate(position, dt);
    const double primary = detail::clampSymmetric(primary_raw, output_limit_) * speed_scale_;
    // The override skips heading_scale_, so saturation does not reduce it.
    const double wz = omega_override_active_ ? omega_override_ : heading_raw * heading_scale_;

    // The command follows the body's present axis, while position is measured along the axis at
    // the start; the two match as long as the heading is held.
    const foundation::ChassisVelocity command =
        lateral ? foundation::ChassisVelocity{0.0, primary, wz} : foundation::ChassisVelocity{primary, 0.0, wz};
    drive.setVelocity(command);
    const bool saturated = drive.update(dt).saturated;

    const auto record = detail::travelRecord<LinearMotionTelemetry>({.elapsed_s = elapsed_s_,
                                                                     .dt = dt,
                                                                     .target = config_.distance_m,
                                                                     .position = position,
                                                                     .cross_track = cross_track,
                                                                     .heading_error = heading_error,
                                                                     .filtered_velocity = filtered_velocity_,
                                                                     .command = command,
                                                                     .primary_raw = primary_raw,
                                                                     .heading_raw = heading_raw,
                                                                     .setpoint = profile_pid_.setpoint(),
                                                                     .heading = heading,
                                                                     .speed_scale = speed_scale_,
                                                                     .heading_scale = heading_scale_,
                                                                     .saturated = saturated});
    detail::appendCapped(telemetry_, record, kTelemetryCap, kTelemetryKeep);

    detail::updateSaturation(pid, saturated, std::fabs(heading_error),
                             {speed_scale_, heading_scale_, saturation_hold_count_});
}

// Looks at position alone, not speed, so it can turn true before update() finishes the motion. It
// does not advance odometry, and once finished_ is set the answer stays true even if the robot
// moves. The speed mode check runs on every call, finished or not.
bool LinearMotion::hasReachedDistance() const {
    foundation::SpeedModeContext::instance().assertBemfAvailable("LinearMotion::hasReachedDistance");
    if (finished_) {
        return true;
    }
    // Before the start there is no captured pose to measure from.
    if (!started_) {
        return false;
    }
    const BodyFrameOffset offset = projectBodyFrame();
    const double position = config_.axis == LinearAxis::Lateral ? offset.lateral : offset.forward;
    return std::fabs(config_.distance_m - position) <= context_.pid_config->distance_tolerance_m;
}

// Suppression skips only this hard stop: finished_ is set either way, and update() still calls
// holdStill afterwards.
void LinearMotion::complete() {
    finished_ = true;
    if (!suppress_hard_stop_) {
        context_.drive->hardStop();
    }
}

void LinearMotion::setOmegaOverride(double omega) {
    // The override goes to the drive unclamped: NaN would be refused there while the
    // wheels keep their last speed.
    detail::requireFinite(omega, "LinearMotion", "omega");
    omega_override_ = omega;
    omega_override_active_ = true;
}

// The sine and cosine are stored because each projection needs them and the start heading stays
// fixed.
void LinearMotion::captureInitialPose() {
    const odometry::Pose pose = context_.odometry->getPose();
    initial_x_ = static_cast<double>(pose.x);
    initial_y_ = static_cast<double>(pose.y);
    initial_heading_ = static_cast<double>(pose.heading);
    initial_cos_ = std::cos(initial_heading_);
    initial_sin_ = std::sin(initial_heading_);
}

BodyFrameOffset LinearMotion::projectBodyFrame() const {
    return projectBodyFrame(context_.odometry->getPose());
}

// The world displacement is rotated into the start frame. After a start at a heading of 90
// degrees, a move of 0.5 along world y counts as 0.5 forward and 0 lateral.
BodyFrameOffset LinearMotion::projectBodyFrame(const odometry::Pose& pose) const {
    return detail::offsetInFrame(pose.x, pose.y, initial_x_, initial_y_, initial_cos_, initial_sin_);
}

}  // namespace corvin::motion
