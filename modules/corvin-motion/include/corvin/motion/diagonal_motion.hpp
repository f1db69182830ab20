#pragma once
// Straight move along any direction, given as an angle in the body frame at the
// start (from +x forward toward +y left), over a signed distance, while a second
// PID holds a heading in the odometry's absolute (world) frame.
//
// Progress and cross-track are measured in the start pose's frame; the distance
// follows a trapezoidal profile on the `linear` constraints (whatever the direction)
// with the record's `distance` gains, and its command is derated while the drive
// saturates. While the robot turns toward the held heading the command is rotated
// back by the heading turned since the start, so the travel keeps to the start
// frame's direction. On a drive without sideways motion a direction with a sideways
// part cannot be driven: start() warns at level 3. One telemetry record per active
// cycle, never trimmed; an object runs once (no warm start).

#include <memory>
#include <vector>

#include "corvin/motion/motion.hpp"
#include "corvin/motion/profiled_pid_controller.hpp"
#include "corvin/motion/travel_telemetry.hpp"

namespace corvin::motion {

struct DiagonalMotionConfig {
    double angle_rad = 0.0;           // body-frame direction at the start
    double distance_m = 0.0;          // along the direction; negative travels against it
    double speed_scale = 1.0;         // fraction of linear.max_velocity, clamped to [0.01, 1]
    double target_heading_rad = 0.0;  // absolute (world-frame) heading to hold
    // distance_m is a real goal: the motion settles on it and needs back-EMF distance.
    bool has_distance_target = true;
};

struct DiagonalMotionTelemetry : TravelTelemetry {};

class DiagonalMotion : public Motion {
public:
    // Copies the config; throws std::invalid_argument "DiagonalMotion: <field> must
    // be finite" for an angle, distance or target heading that is not finite, and
    // "DiagonalMotion: speed_scale must be a number" for a NaN speed scale.
    DiagonalMotion(MotionContext context, DiagonalMotionConfig config);
    ~DiagonalMotion() override;

    void start() override;
    void update(double dt) override;
    bool isFinished() const override { return finished_; }
    void complete();  // always stops hard
    const std::vector<DiagonalMotionTelemetry>& getTelemetry() const { return telemetry_; }

private:
    DiagonalMotionConfig config_;
    double output_limit_ = 0.0;
    double direction_x_ = 1.0;  // cos(angle_rad)
    double direction_y_ = 0.0;  // sin(angle_rad)
    std::unique_ptr<PidController> heading_pid_;
    ProfiledPidController profile_pid_;
    double initial_x_ = 0.0;
    double initial_y_ = 0.0;
    double initial_heading_ = 0.0;  // pose heading, relative to the odometry origin
    // Its cosine and sine, taken once per start.
    double initial_cos_ = 1.0;
    double initial_sin_ = 0.0;
    bool finished_ = false;
    double speed_scale_ = 1.0;
    double heading_scale_ = 1.0;
    int saturation_hold_count_ = 0;
    double last_position_ = 0.0;
    double filtered_velocity_ = 0.0;
    double elapsed_s_ = 0.0;
    std::vector<DiagonalMotionTelemetry> telemetry_;
};

}  // namespace corvin::motion
