/*
 * Drives the robot in a straight line at a fixed angle to its starting pose while a separate
 * controller holds an absolute heading. start() freezes the pose that progress is measured from.
 * Each update() then reads odometry, projects the displacement onto the travel direction, tests
 * for the goal, and otherwise runs both controllers and sends one chassis command. The drive's
 * saturation flag closes a second loop: it adjusts the speed and heading scales at the end of a
 * cycle, and they shape the command of the next.
 */
#include "corvin/motion/diagonal_motion.hpp"

#include <cmath>

#include "corvin/drive/drive.hpp"
#include "corvin/foundation/logging.hpp"
#include "corvin/foundation/speed_mode.hpp"
#include "corvin/odometry/odometry.hpp"
#include "motion_support.hpp"

namespace corvin::motion {

namespace {

constexpr const char* kSource = "/project/modules/corvin-motion/src/diagonal_motion";
constexpr const char* kInvalidDtText = "DiagonalMotion::update called with invalid dt={:.6f}s (must be > 0)";

// A direction whose sideways part is below this is driven along the body x axis
// alone (sin of a double pi is about 1e-16, not 0).
constexpr double kSidewaysEpsilon = 1e-9;

}  // namespace

// The clamped speed scale enters twice, in the output limit and in the profile's constraints, so
// the profile does not plan for a speed that the clamp would cut. The linear limits serve every
// angle, sideways travel included. context.pid_config is dereferenced here and must not be null.
DiagonalMotion::DiagonalMotion(MotionContext context, DiagonalMotionConfig config)
    : Motion(context, "DiagonalMotion"),
      config_(config),
      output_limit_(detail::clampSpeedScale(config.speed_scale) * context.pid_config->linear.max_velocity),
      direction_x_(std::cos(config.angle_rad)),
      direction_y_(std::sin(config.angle_rad)),
      heading_pid_(createPidController(*context.pid_config, PidType::Heading)),
      profile_pid_(context.pid_config->distance, context.pid_config->velocity_ff,
                   detail::scaledConstraints(context.pid_config->linear, detail::clampSpeedScale(config.speed_scale))) {
    detail::requireFinite(config_.angle_rad, "DiagonalMotion", "angle_rad");
    detail::requireFinite(config_.distance_m, "DiagonalMotion", "distance_m");
    detail::requireFinite(config_.target_heading_rad, "DiagonalMotion", "target_heading_rad");
    detail::requireNumber(config_.speed_scale, "DiagonalMotion", "speed_scale");
    // start() returns at once while this is true, so it has to be false for the first update() to
    // capture the starting pose.
    started_ = false;
}

DiagonalMotion::~DiagonalMotion() = default;

void DiagonalMotion::start() {
    if (started_) {
        return;
    }
    // Checked before started_ is set, so a check that throws leaves the motion unstarted.
    if (config_.has_distance_target) {
        foundation::SpeedModeContext::instance().assertBemfAvailable("DiagonalMotion with distance target");
    }
    drive::Drive& drive = *context_.drive;
    // This only warns: the motion still starts, and the sideways part stays in the command.
    if (std::fabs(direction_y_) > kSidewaysEpsilon && !drive.supportsLateralMotion()) {
        CORVIN_LOG(logging::kWarning, kSource,
                   "DiagonalMotion: angle_rad={:.3f} needs sideways motion, which this drive cannot do; the robot "
                   "will not reach the goal",
                   config_.angle_rad);
    }
    started_ = true;
    finished_ = false;
    speed_scale_ = 1.0;
    heading_scale_ = 1.0;
    saturation_hold_count_ = 0;
    last_position_ = 0.0;
    filtered_velocity_ = 0.0;
    elapsed_s_ = 0.0;
    telemetry_.clear();
    const odometry::Pose pose = context_.odometry->getPose();
    initial_x_ = static_cast<double>(pose.x);
    initial_y_ = static_cast<double>(pose.y);
    initial_heading_ = static_cast<double>(pose.heading);
    initial_cos_ = std::cos(initial_heading_);
    initial_sin_ = std::sin(initial_heading_);
    drive.resetVelocityControllers();
    heading_pid_->reset();
    // The profile works in metres travelled since the start, so it begins at 0 and at rest. The
    // goal is set even without a distance target; that flag only decides whether update() may
    // complete the motion.
    profile_pid_.reset({0.0, 0.0});
    profile_pid_.setGoal({config_.distance_m, 0.0});
}

void DiagonalMotion::update(double dt) {
    if (!started_) {
        start();
    }
    drive::Drive& drive = *context_.drive;
    // Has to come before dt is used, because elapsed time, odometry and the velocity filter all
    // take it below.
    if (detail::cycleEndsEarly(drive, finished_, dt, kSource, kInvalidDtText)) {
        return;
    }
    const UnifiedMotionPidConfig& pid = *context_.pid_config;

    elapsed_s_ += dt;
    context_.odometry->update(dt);
    const odometry::Pose pose = context_.odometry->getPose();
    const BodyFrameOffset offset =
        detail::offsetInFrame(pose.x, pose.y, initial_x_, initial_y_, initial_cos_, initial_sin_);
    // The displacement is split along and across the travel direction. At 90 degrees, an offset of
    // 0.1 forward and 0.5 lateral gives a position of 0.5 and a cross track of -0.1. The cross
    // track is only recorded; no controller acts on it.
    const double position = direction_x_ * offset.forward + direction_y_ * offset.lateral;
    const double cross_track = direction_x_ * offset.lateral - direction_y_ * offset.forward;

    const double heading = context_.odometry->getAbsoluteHeading();
    const double heading_error = detail::wrapAngleRemainder(config_.target_heading_rad - heading);

    filtered_velocity_ = detail::filterVelocity(filtered_velocity_, position, last_position_, dt);
    last_position_ = position;

    // Both tests must hold, so a robot that crosses the goal at speed carries on and has to come
    // back. The absolute difference accepts a small overshoot as well as a small shortfall.
    if (config_.has_distance_target && std::fabs(config_.distance_m - position) <= pid.distance_tolerance_m &&
        std::fabs(filtered_velocity_) < detail::kLinearSettleVelocity) {
        complete();
        detail::holdStill(drive, dt);
        return;
    }

    const double heading_raw = heading_pid_->update(heading_error, dt);
    const double primary_raw = profile_pid_.calculate(position, dt);
    // Scaling comes after the clamp so that a reduction always takes effect: with a raw value of
    // 0.8, a limit of 0.5 and a scale of 0.6 the result is 0.3, where the reverse order would give
    // 0.48.
    const double magnitude = detail::clampSymmetric(primary_raw, output_limit_) * speed_scale_;

    // The direction belongs to the start frame: while the body turns toward the held
    // heading, turn the command back by what it has turned, or the travel would turn
    // with the body and the progress could stop growing.
    const double turned = static_cast<double>(pose.heading) - initial_heading_;
    const double c = std::cos(turned);
    const double s = std::sin(turned);
    const double along_x = direction_x_ * magnitude;
    const double along_y = direction_y_ * magnitude;
    // This rotates the vector by minus the turned angle. With direction (1, 0), a magnitude of 0.4
    // and a turn of 90 degrees, the command is (0, -0.4) in body axes.
    const foundation::ChassisVelocity command{along_x * c + along_y * s, -along_x * s + along_y * c,
                                              heading_raw * heading_scale_};
    drive.setVelocity(command);
    const bool saturated = drive.update(dt).saturated;

    telemetry_.push_back(detail::travelRecord<DiagonalMotionTelemetry>({.elapsed_s = elapsed_s_,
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
                                                                        .saturated = saturated}));

    // Runs after the telemetry record, which thus holds the scales that produced this cycle's
    // command.
    detail::updateSaturation(pid, saturated, std::fabs(heading_error),
                             {speed_scale_, heading_scale_, saturation_hold_count_});
}

// started_ stays true, so a later start() does nothing.
void DiagonalMotion::complete() {
    finished_ = true;
    context_.drive->hardStop();
}

}  // namespace corvin::motion
