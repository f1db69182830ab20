#pragma once
// Pieces of the control cycle that every motion runs the same way.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "corvin/foundation/types.hpp"
#include "corvin/motion/motion.hpp"
#include "corvin/motion/trapezoidal_profile.hpp"

namespace corvin::drive {
class Drive;
}

namespace corvin::motion::detail {

// Settle speeds below which a motion at its target counts as stopped.
inline constexpr double kLinearSettleVelocity = 0.02;   // m/s
inline constexpr double kAngularSettleVelocity = 0.05;  // rad/s

// A NaN or infinite goal would send NaN to the drive (which refuses it while the
// wheels keep their last speed) or drive for ever: refused before the robot moves.
// Throws std::invalid_argument "<motion>: <field> must be finite".
void requireFinite(double value, const char* motion, const char* field);
// Throws std::invalid_argument "<motion>: <field> must be a number" for NaN.
void requireNumber(double value, const char* motion, const char* field);

// A config's speed_scale limited to [0.01, 1.0] (an infinite one too). NaN passes
// through, so every motion refuses a NaN speed_scale when it is constructed.
inline double clampSpeedScale(double k) {
    if (k < 0.01)
        return 0.01;
    if (k > 1.0)
        return 1.0;
    return k;
}

// Profile limits of an axis at speed fraction k: only the velocity is scaled.
inline TrapezoidalProfile::Constraints scaledConstraints(const AxisConstraints& axis, double k) {
    return {k * axis.max_velocity, axis.acceleration, axis.deceleration};
}

// A NaN or infinite step passes a plain `dt <= 0` test and would run the profile
// to its goal and push NaN into the drive; it is refused like a negative one.
inline bool isValidDt(double dt) {
    return dt > 0.0 && std::isfinite(dt);
}

// The motions' heading error: the IEEE remainder by 2 pi, in [-pi, pi], taking the
// shorter way round (unlike the odometry's half-open wrap). The remainder is exact,
// so the common cases need no library call: within [-pi, pi] the angle itself, and
// within one turn beyond that the angle less one turn, which is exact there (the
// two differ by at most a factor of two). Halfway cases and everything else go to
// std::remainder, which rounds the quotient to even.
inline double wrapAngleRemainder(double angle) {
    constexpr double turn = 2.0 * std::numbers::pi;
    constexpr double half = std::numbers::pi;  // turn / 2, exactly
    if (std::fabs(angle) <= half) {
        return angle;
    }
    if (angle > half && angle <= 2.0 * turn) {
        const double r = angle - turn;
        if (r < half) {
            return r;
        }
    } else if (angle < -half && angle >= -2.0 * turn) {
        const double r = angle + turn;
        if (r > -half) {
            return r == 0.0 ? -0.0 : r;  // a zero remainder takes the angle's sign
        }
    }
    return std::remainder(angle, turn);
}

// Where (x, y) lies seen from the pose at (x0, y0) whose heading has the cosine c and
// the sine s, all in the odometry frame.
inline BodyFrameOffset offsetInFrame(double x, double y, double x0, double y0, double c, double s) {
    const double dx = x - x0;
    const double dy = y - y0;
    return {dx * c + dy * s, -dx * s + dy * c};
}

// The same from the pose (x0, y0, heading0).
inline BodyFrameOffset offsetInFrame(double x, double y, double x0, double y0, double heading0) {
    return offsetInFrame(x, y, x0, y0, std::cos(heading0), std::sin(heading0));
}

// Heading change between two readings, wrapped to [-pi, pi).
inline double headingIncrement(double heading, double last_heading) {
    constexpr double pi = std::numbers::pi;
    double d = std::fmod(heading - last_heading + pi, 2.0 * pi);
    if (d < 0.0) {
        d += 2.0 * pi;
    }
    return d - pi;
}

// Low-pass filter of the primary velocity from successive positions.
inline double filterVelocity(double filtered, double position, double last_position, double dt) {
    return 0.3 * (position - last_position) / dt + 0.7 * filtered;
}

inline double clampSymmetric(double value, double limit) {
    return std::min(std::max(value, -limit), limit);
}

// Zero body velocity, then one drive cycle when dt is usable (result discarded).
void holdStill(drive::Drive& drive, double dt);

// What every update does once the motion is started, before it measures anything:
// a finished motion holds still, and an unusable dt is skipped, logged at level 3
// with `invalid_dt_text` ("{:.6f}" takes dt) when the motion has such a text. True
// when the cycle ends there.
bool cycleEndsEarly(drive::Drive& drive, bool finished, double dt, const char* source, const char* invalid_dt_text);

// Speed and heading derating while the drive saturates, and stepwise recovery
// after saturation_hold_cycles quiet cycles. Reads the record's current values;
// whatever they are, both scales stay within [0, 1] and the hold count stops at
// its maximum.
struct SaturationScales {
    double& speed_scale;
    double& heading_scale;
    int& hold_count;
};
void updateSaturation(const UnifiedMotionPidConfig& config, bool saturated, double heading_error_abs,
                      const SaturationScales& scales);

// What a straight or diagonal move measured and commanded in one active cycle.
struct TravelCycle {
    double elapsed_s = 0.0;
    double dt = 0.0;
    double target = 0.0;
    double position = 0.0;
    double cross_track = 0.0;
    double heading_error = 0.0;
    double filtered_velocity = 0.0;
    foundation::ChassisVelocity command{};
    double primary_raw = 0.0;
    double heading_raw = 0.0;
    TrapezoidalProfile::State setpoint{};
    double heading = 0.0;
    double speed_scale = 0.0;  // the scales used for this cycle's command
    double heading_scale = 0.0;
    bool saturated = false;
};

// The telemetry record of such a cycle; both moves record the same 22 fields.
template <class Record>
Record travelRecord(const TravelCycle& c) {
    Record r;
    r.time_s = c.elapsed_s;
    r.dt = c.dt;
    r.target_m = c.target;
    r.position_m = c.position;
    r.predicted_m = c.setpoint.position;
    r.cross_track_m = c.cross_track;
    r.distance_error_m = c.target - c.position;
    r.actual_error_m = r.distance_error_m;
    r.yaw_error_rad = c.heading_error;
    r.filtered_velocity_mps = c.filtered_velocity;
    r.cmd_vx_mps = c.command.vx;
    r.cmd_vy_mps = c.command.vy;
    r.cmd_wz_radps = c.command.wz;
    r.pid_primary_raw = c.primary_raw;
    r.pid_cross_raw = 0.0;  // no cross-track controller
    r.pid_heading_raw = c.heading_raw;
    r.setpoint_position_m = c.setpoint.position;
    r.setpoint_velocity_mps = c.setpoint.velocity;
    r.heading_rad = c.heading;
    r.speed_scale = c.speed_scale;
    r.heading_scale = c.heading_scale;
    r.saturated = c.saturated;
    return r;
}

// Appends `record`; a log already holding `cap` or more records first drops the
// oldest so that the newest `keep` remain.
template <class T>
void appendCapped(std::vector<T>& log, const T& record, std::size_t cap, std::size_t keep) {
    if (log.size() >= cap) {
        log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(keep));
    }
    log.push_back(record);
}

}  // namespace corvin::motion::detail
