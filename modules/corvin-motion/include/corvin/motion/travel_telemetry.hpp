#pragma once
// The record that a straight or a diagonal move keeps of each active cycle: 21
// doubles and the drive's saturation flag, in this order. Distances are along the
// direction of travel, measured from the start pose; heading_rad is the heading the
// move holds against (the odometry's for the straight move, the absolute one for the
// diagonal move).

namespace corvin::motion {

struct TravelTelemetry {
    double time_s = 0.0;
    double dt = 0.0;
    double target_m = 0.0;
    double position_m = 0.0;
    double predicted_m = 0.0;
    double cross_track_m = 0.0;
    double distance_error_m = 0.0;
    double actual_error_m = 0.0;
    double yaw_error_rad = 0.0;
    double filtered_velocity_mps = 0.0;
    double cmd_vx_mps = 0.0;
    double cmd_vy_mps = 0.0;
    double cmd_wz_radps = 0.0;
    double pid_primary_raw = 0.0;
    double pid_cross_raw = 0.0;
    double pid_heading_raw = 0.0;
    double setpoint_position_m = 0.0;
    double setpoint_velocity_mps = 0.0;
    double heading_rad = 0.0;
    double speed_scale = 0.0;
    double heading_scale = 0.0;
    bool saturated = false;
};

}  // namespace corvin::motion
