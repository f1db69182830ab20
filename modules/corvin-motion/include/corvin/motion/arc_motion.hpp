#pragma once
// Drive along a circular arc of a given radius until the absolute heading has
// changed by a signed angle.
//
// The angle travelled is the sum of the wrapped increments of the absolute heading
// (getAbsoluteHeading), so arcs beyond half a revolution settle too. It follows a
// trapezoidal profile closed by a PID with the record's `heading` gains; the limits
// are the `angular` ones and, for a radius above 1e-6 m, the `linear` ones divided
// by the radius, whichever is tighter. The translational speed |w| x radius goes on
// vx, or on vy when `lateral` (signed by the arc angle, never by w). No derating;
// one telemetry record per active cycle, never trimmed. It settles within
// angle_tolerance_rad (read live) below 0.05 rad/s. An update with a dt that is not
// a positive finite number is ignored silently.

#include <vector>

#include "corvin/motion/motion.hpp"
#include "corvin/motion/profiled_pid_controller.hpp"

namespace corvin::motion {

struct ArcMotionConfig {
    double radius_m = 0.0;  // <= 1e-6: turn on the angular limits alone (v = |w| x radius)
    double arc_angle_rad = 0.0;
    double speed_scale = 1.0;  // fraction of the velocity limit, clamped to [0.01, 1]
    bool lateral = false;      // translate sideways instead of forward
};

struct ArcMotionTelemetry {
    double time_s = 0.0;
    double dt = 0.0;
    double target_angle_rad = 0.0;
    double heading_rad = 0.0;  // angle travelled since the start
    double heading_error_rad = 0.0;
    double arc_position_m = 0.0;
    double arc_target_m = 0.0;
    double filtered_velocity_radps = 0.0;
    double cmd_vx_mps = 0.0;
    double cmd_vy_mps = 0.0;
    double cmd_wz_radps = 0.0;
    double pid_raw = 0.0;
    double setpoint_position_rad = 0.0;
    double setpoint_velocity_radps = 0.0;
    bool saturated = false;
};

class ArcMotion : public Motion {
public:
    // Copies the config; throws std::invalid_argument "ArcMotion: <field> must be
    // finite" for a radius or arc angle that is not finite, and "ArcMotion:
    // speed_scale must be a number" for a NaN speed scale.
    ArcMotion(MotionContext context, ArcMotionConfig config);

    void start() override;
    // Starts again (also after finishing), counting the arc from the present heading
    // with the profile at initial_angular_velocity; leaves the drive's velocity
    // controllers alone. heading_offset_rad has no effect. A non-finite initial
    // velocity throws std::invalid_argument and changes nothing.
    void startWarm(double heading_offset_rad, double initial_angular_velocity);
    void update(double dt) override;
    bool isFinished() const override { return finished_; }

    // Reads the heading now: within angle_tolerance_rad of the arc angle (velocity
    // ignored); true once finished, false before the first start.
    bool hasReachedAngle() const;
    void complete();
    void setSuppressHardStopOnComplete(bool suppress) { suppress_hard_stop_ = suppress; }
    double getFilteredVelocity() const { return filtered_velocity_; }  // rad/s
    const std::vector<ArcMotionTelemetry>& getTelemetry() const { return telemetry_; }

private:
    void begin(double initial_angular_velocity);

    ArcMotionConfig config_;
    double output_limit_ = 0.0;  // rad/s
    ProfiledPidController profile_pid_;
    bool finished_ = false;
    bool suppress_hard_stop_ = false;
    double start_heading_ = 0.0;
    double last_heading_ = 0.0;
    double travelled_ = 0.0;  // unwrapped sum of the heading increments
    double filtered_velocity_ = 0.0;
    double elapsed_s_ = 0.0;
    std::vector<ArcMotionTelemetry> telemetry_;
};

}  // namespace corvin::motion
