#pragma once
// Turn in place by a signed angle, counted in the direction in which the odometry
// heading increases.
//
// The angle turned is the sum of the wrapped heading increments of the odometry
// (getHeading), so turns beyond half a revolution are measured correctly. It follows
// a trapezoidal profile on the `angular` constraints, closed by a PID with the
// record's `heading` gains; a static-friction term kS (rad/s) pushes toward the goal
// near the end. The turn commands no translation, does not derate on saturation and
// keeps no telemetry. It settles when within angle_tolerance_rad (read live) and
// slower than 0.05 rad/s. An update with a dt that is not a positive finite number
// is ignored silently.

#include "corvin/motion/motion.hpp"
#include "corvin/motion/profiled_pid_controller.hpp"

namespace corvin::motion {

struct TurnConfig {
    double target_angle_rad = 0.0;
    double speed_scale = 1.0;  // fraction of angular.max_velocity, clamped to [0.01, 1]
    double kS = 0.0;           // rad/s; only a positive value acts
    // target_angle_rad is a real goal: the turn settles on it and needs back-EMF.
    bool has_angle_target = true;
};

class TurnMotion : public Motion {
public:
    // Copies the config; throws std::invalid_argument "TurnMotion: <field> must be
    // finite" for a target angle or kS that is not finite, and "TurnMotion:
    // speed_scale must be a number" for a NaN speed scale.
    TurnMotion(MotionContext context, TurnConfig config);

    void start() override;
    // Starts again (also after finishing) from the present heading, the profile at
    // initial_angular_velocity; leaves the drive's velocity controllers alone.
    // heading_offset_rad has no effect. A non-finite initial velocity throws
    // std::invalid_argument and changes nothing.
    void startWarm(double heading_offset_rad, double initial_angular_velocity);
    void update(double dt) override;
    bool isFinished() const override { return finished_; }

    // Angle of the last update within angle_tolerance_rad (velocity ignored); true
    // once finished, false before the first start. Needs back-EMF.
    bool hasReachedAngle() const;
    void complete();
    void setSuppressHardStopOnComplete(bool suppress) { suppress_hard_stop_ = suppress; }
    double getFilteredVelocity() const { return filtered_velocity_; }  // rad/s

private:
    void begin(double initial_angular_velocity);
    // kS pushed toward the goal, fading inside the tolerance band.
    double staticFriction(double remaining) const;

    TurnConfig config_;
    double output_limit_ = 0.0;
    bool finished_ = false;
    bool suppress_hard_stop_ = false;
    ProfiledPidController profile_pid_;
    double last_heading_ = 0.0;
    double accumulated_angle_ = 0.0;
    double filtered_velocity_ = 0.0;
};

}  // namespace corvin::motion
