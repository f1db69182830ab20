#pragma once
// Plain value records shared by the drive, the motions and the HAL.

#include <optional>

namespace corvin::foundation {

// Body velocity: vx forward (m/s), vy to the left (m/s), wz counter-clockwise (rad/s).
struct ChassisVelocity {
    double vx = 0.0;
    double vy = 0.0;
    double wz = 0.0;
};

struct PidGains {
    double kp = 0.0;
    double ki = 0.0;
    double kd = 0.0;
};

// Velocity feed-forward: static (kS), velocity (kV) and acceleration (kA) terms.
struct Feedforward {
    double kS = 0.0;
    double kV = 0.0;
    double kA = 0.0;
};

// Per-motor calibration. ticks_to_rad converts encoder ticks to wheel radians.
struct MotorCalibration {
    double ticks_to_rad = 0.0;
    double vel_lpf_alpha = 0.0;
    double bemf_offset = 0.0;
    std::optional<PidGains> pid_gains;  // firmware velocity-loop gains, when set
    double static_friction_pct = 0.0;
};

// Configuration of a PidController; see pid_controller.hpp for the control law.
struct PidConfig {
    double kp = 0.0;
    double ki = 0.0;
    double kd = 0.0;
    double integral_limit = 0.0;     // |integral of error| is held at or below this
    double tolerance = 0.0;          // |error| at or below this counts as "at setpoint"
    double derivative_filter = 0.0;  // weight of the newest derivative sample, 0..1 (0 or 1: unfiltered)
    double output_min = 0.0;
    double output_max = 0.0;
};

}  // namespace corvin::foundation
