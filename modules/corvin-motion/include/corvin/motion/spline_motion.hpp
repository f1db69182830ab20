#pragma once
// Motion along a smooth path through waypoints given in the start frame.
//
// The start frame has its origin at the robot's position when the motion starts
// and its x axis along the heading θ0 it has then (y: the direction in which
// headings increase). The path is the centripetal Catmull-Rom spline through (0, 0)
// and the waypoints (metres). Progress is the arc length of the path point nearest
// to the measured position; it follows a trapezoidal profile from 0 to the path
// length L under the profiled PID, and the command points along the path direction
// at the profile setpoint. The heading follows the path direction, or is
// interpolated between keyframes (one per waypoint, or one final heading), all
// relative to θ0. The motion completes when it has settled at the end of the path
// (distance_tolerance_m, 0.02 m/s), or on the 30th cycle in a row in which the
// profile has arrived but the robot has not settled; it always hard-stops the
// drive. A cross-track error above 0.15 m is logged once per run (level 3).
//
// Errors (std::invalid_argument): at construction, a waypoint, heading keyframe or
// final heading that is not finite ("SplineMotion: <field> must be finite"), a NaN
// speed scale ("SplineMotion: speed_scale must be a number") and a keyframe list
// whose length differs from the waypoint list ("SplineMotion: headings_rad must
// have one entry per waypoint"); at start (also the first update), no waypoint
// ("CatmullRomSpline requires at least 2 waypoints") or a path of non-finite length
// ("SplineMotion: path length must be finite") - nothing changes then and every
// later update raises the same error; the profile constraint errors in every active
// update. A dt that is not a finite positive number is logged and ignored.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "corvin/motion/catmull_rom_spline.hpp"
#include "corvin/motion/motion.hpp"
#include "corvin/motion/profiled_pid_controller.hpp"

namespace corvin::motion {

struct SplineMotionConfig {
    // (x, y) in the start frame (m), in driving order; the path starts at (0, 0).
    std::vector<std::pair<double, double>> waypoints_m;
    // Empty, or one heading per waypoint to have reached there (rad, relative to θ0).
    std::vector<double> headings_rad;
    double speed_scale = 1.0;  // fraction of linear.max_velocity, clamped to [0.01, 1]
    // Heading at the end of the path (rad, relative to θ0); only when headings_rad is empty.
    std::optional<double> final_heading_rad;
};

struct SplineMotionTelemetry {
    double time_s = 0.0;
    double dt = 0.0;
    double arc_length_m = 0.0;   // progress s of this cycle
    double arc_target_m = 0.0;   // path length L
    double cross_track_m = 0.0;  // signed, positive on the +y side of the path direction
    double heading_rad = 0.0;
    double target_heading_rad = 0.0;  // not wrapped
    double heading_error_rad = 0.0;   // wrapped
    double filtered_velocity_mps = 0.0;
    double cmd_vx_mps = 0.0;
    double cmd_vy_mps = 0.0;
    double cmd_wz_radps = 0.0;
    double setpoint_position_m = 0.0;  // not clamped to the path
    double setpoint_velocity_mps = 0.0;
    bool saturated = false;
    bool cross_track_exceeded = false;  // |cross_track_m| > 0.15 m
};

class SplineMotion : public Motion {
public:
    using Point = CatmullRomSpline::Point;

    // Copies the config; validates it (see above) but builds no path.
    SplineMotion(MotionContext context, SplineMotionConfig config);
    ~SplineMotion() override;

    // Builds the path and the heading schedule from the present pose; runs once.
    void start() override;
    void update(double dt) override;
    bool isFinished() const override { return finished_; }

    // Finishes and hard-stops the drive.
    void complete();
    // Target heading at arc length s, relative to θ0, not wrapped. Before the first
    // start there is no schedule: 0.
    double targetHeadingAt(double s) const;
    // Every record of the run, oldest first; one per active cycle that did not
    // complete the motion.
    const std::vector<SplineMotionTelemetry>& getTelemetry() const { return telemetry_; }

private:
    // Path direction at arc length s, in the start frame (0 where the tangent vanishes).
    double pathDirectionAt(double s) const;
    void buildHeadingSchedule();
    // Settle and end-stall cycles: finish, command zero, step the drive once.
    void finish(double dt);

    SplineMotionConfig config_;
    // Shared: a path driven again is taken from the paths of recent motions.
    std::shared_ptr<const CatmullRomSpline> spline_;
    double output_limit_ = 0.0;
    ProfiledPidController profile_pid_;
    std::unique_ptr<PidController> heading_pid_;
    bool finished_ = false;
    Point initial_position_ = Point::Zero();
    double initial_heading_ = 0.0;
    // Its cosine and sine, taken once per start.
    double initial_cos_ = 1.0;
    double initial_sin_ = 0.0;
    std::vector<double> keyframe_arc_lengths_;
    std::vector<double> keyframe_headings_;
    bool has_heading_keyframes_ = false;
    double arc_position_ = 0.0;
    // arc_position_'s place on the path (clamped onto it), the next search's hint.
    CatmullRomSpline::PathPoint progress_place_;
    double filtered_velocity_ = 0.0;
    int stall_count_ = 0;
    double speed_scale_ = 1.0;
    double heading_scale_ = 1.0;
    int saturation_hold_count_ = 0;
    bool cross_track_warned_ = false;
    double elapsed_s_ = 0.0;
    std::vector<SplineMotionTelemetry> telemetry_;
};

}  // namespace corvin::motion
