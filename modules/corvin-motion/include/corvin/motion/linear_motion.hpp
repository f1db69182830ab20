#pragma once
// Straight motion along one body axis over a signed distance from the start pose,
// on a trapezoidal profile, while a separate PID holds a target heading.
//
// The heading PID can be replaced cycle by cycle by a caller's yaw rate (omega
// override, sent unscaled, active until cleared). Without a distance target the
// motion drives to and holds distance_m but never finishes by itself. A warm start
// continues from the present pose and speed without resetting the drive. Every
// active cycle appends a telemetry record; the record count is capped at 3000
// (then the newest 1500 are kept).

#include <memory>
#include <vector>

#include "corvin/motion/motion.hpp"
#include "corvin/motion/profiled_pid_controller.hpp"
#include "corvin/motion/travel_telemetry.hpp"

namespace corvin::odometry {
struct Pose;
}

namespace corvin::motion {

enum class LinearAxis : int {
    Forward = 0,  // body x, command in vx
    Lateral = 1,  // body y (left positive), command in vy
};

struct LinearMotionConfig {
    LinearAxis axis = LinearAxis::Forward;
    double distance_m = 0.0;   // signed, along axis, from the start pose
    double speed_scale = 1.0;  // fraction of the axis max_velocity, clamped to [0.01, 1]
    double target_heading_rad = 0.0;
    // distance_m is a real goal: the motion settles on it and needs back-EMF distance.
    bool has_distance_target = true;
};

struct LinearMotionTelemetry : TravelTelemetry {};

class LinearMotion : public Motion {
public:
    // Copies the config; throws std::invalid_argument "LinearMotion: <field> must be
    // finite" when distance_m or target_heading_rad is not finite, and
    // "LinearMotion: speed_scale must be a number" for a NaN speed scale.
    LinearMotion(MotionContext ctx, LinearMotionConfig config);
    ~LinearMotion() override;

    void start() override;
    // Starts again from the present pose with the profile at initial_velocity_mps;
    // leaves the drive's velocity controllers alone. position_offset_m has no effect.
    // A non-finite initial velocity throws std::invalid_argument and changes nothing.
    void startWarm(double position_offset_m, double initial_velocity_mps);
    void update(double dt) override;
    bool isFinished() const override { return finished_; }

    // Within distance_tolerance_m of the target now (velocity ignored); true once
    // finished, false before the first start.
    bool hasReachedDistance() const;
    void complete();
    void setSuppressHardStopOnComplete(bool suppress) { suppress_hard_stop_ = suppress; }
    double getFilteredVelocity() const { return filtered_velocity_; }
    const std::vector<LinearMotionTelemetry>& getTelemetry() const { return telemetry_; }

    // Yaw rate (rad/s) sent in place of the heading PID's, unscaled, until cleared
    // (across starts). A non-finite omega throws std::invalid_argument "LinearMotion:
    // omega must be finite" and changes nothing.
    void setOmegaOverride(double omega);
    void clearOmegaOverride() { omega_override_active_ = false; }

    void captureInitialPose();
    BodyFrameOffset projectBodyFrame() const;

private:
    BodyFrameOffset projectBodyFrame(const odometry::Pose& pose) const;
    void begin(const char* bemf_user, double initial_velocity_mps, bool reset_drive);

    LinearMotionConfig config_;
    double output_limit_ = 0.0;
    std::unique_ptr<PidController> heading_pid_;
    ProfiledPidController profile_pid_;
    double initial_x_ = 0.0;
    double initial_y_ = 0.0;
    double initial_heading_ = 0.0;
    // Its cosine and sine, taken once per start.
    double initial_cos_ = 1.0;
    double initial_sin_ = 0.0;
    bool finished_ = false;
    bool suppress_hard_stop_ = false;
    double speed_scale_ = 1.0;
    double heading_scale_ = 1.0;
    int saturation_hold_count_ = 0;
    double last_position_ = 0.0;
    double filtered_velocity_ = 0.0;
    double omega_override_ = 0.0;
    bool omega_override_active_ = false;
    double elapsed_s_ = 0.0;
    std::vector<LinearMotionTelemetry> telemetry_;
};

}  // namespace corvin::motion
