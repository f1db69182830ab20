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

// Settle speed below which a travelling motion at its target counts as stopped.
inline constexpr double kLinearSettleVelocity = 0.02;  // m/s

// A config's speed_scale limited to [0.01, 1.0].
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

// Heading error in [-pi, pi], taking the shorter way round.
inline double wrapAngle(double angle) {
    return std::remainder(angle, 2.0 * std::numbers::pi);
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
                      SaturationScales scales);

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
