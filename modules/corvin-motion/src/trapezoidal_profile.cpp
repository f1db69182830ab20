/*
 * Computes where a trapezoidal motion profile stands t seconds after `current` on its way to
 * `goal`, in closed form and with nothing kept between calls. The limits are checked first, then
 * the move is mirrored so that it runs forwards, and the phase end times follow from the distance.
 * The phase that t falls in gives the state, which is mirrored back on return.
 */
#include "corvin/motion/trapezoidal_profile.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace corvin::motion {

TrapezoidalProfile::State TrapezoidalProfile::calculate(double t, const State& current, const State& goal,
                                                        const Constraints& constraints) {
    // Negated comparisons so that NaN limits fail too.
    if (!(constraints.max_velocity > 0.0)) {
        throw std::invalid_argument("TrapezoidalProfile: max_velocity must be positive");
    }
    if (!(constraints.max_acceleration > 0.0)) {
        throw std::invalid_argument("TrapezoidalProfile: max_acceleration must be positive");
    }
    if (!(constraints.max_deceleration >= 0.0)) {
        throw std::invalid_argument("TrapezoidalProfile: max_deceleration must be >= 0");
    }
    const double a = constraints.max_acceleration;
    // A deceleration of 0 means braking at the acceleration limit.
    const double d = constraints.max_deceleration > 0.0 ? constraints.max_deceleration : a;
    const double m = constraints.max_velocity;

    // Work in the frame where the goal lies ahead, mirror back at the end.
    const double s = current.position > goal.position ? -1.0 : 1.0;
    const double p = s * current.position;
    double v = s * current.velocity;
    const double g = s * goal.position;
    const double w = s * goal.velocity;
    if (std::fabs(v) > m) {
        v = std::copysign(m, v);
    }

    // Extend the trapezoid backwards to zero speed on both ends, so that the
    // phases below are times measured from `current`.
    const double cb = v / a;
    const double ce = w / d;
    // Squaring also suits a start speed away from the goal: with v = -1 and a = 1 the move first
    // backs up by 0.5, and that stretch is added to the distance.
    const double full = cb * cb * a / 2.0 + (g - p) + ce * ce * d / 2.0;
    double cruise_velocity = m;
    double ta = m / a;
    double td = m / d;
    double cruise_distance = full - ta * ta * a / 2.0 - td * td * d / 2.0;
    if (cruise_distance < 0.0) {
        // Too short to reach m, so the peak solves v*v/(2a) + v*v/(2d) = full. With a = d = 1 and
        // full = 0.25 the peak is 0.5 and each ramp takes 0.5 s.
        cruise_velocity = std::sqrt(std::max(0.0, 2.0 * std::max(full, 0.0) * a * d / (a + d)));
        ta = cruise_velocity / a;
        td = cruise_velocity / d;
        cruise_distance = 0.0;
    }

    const double end_accel = ta - cb;
    // A peak of zero, as when start and goal coincide at rest, would make this 0/0.
    const double end_cruise = cruise_velocity > 1e-10 ? end_accel + cruise_distance / cruise_velocity : end_accel;
    const double end_decel = end_cruise + td - ce;

    State result;
    if (t < end_accel) {
        result.velocity = v + a * t;
        result.position = p + (v + a * t / 2.0) * t;
    } else if (t < end_cruise) {
        result.velocity = cruise_velocity;
        result.position = p + (v + a * end_accel / 2.0) * end_accel + cruise_velocity * (t - end_accel);
    } else if (t <= end_decel) {
        // Counted back from the end, so the ramp meets the goal position and speed exactly at
        // end_decel.
        const double remaining = end_decel - t;
        result.velocity = w + d * remaining;
        result.position = g - (w + d * remaining / 2.0) * remaining;
    } else {
        result.position = g;
        result.velocity = w;
    }
    result.position *= s;
    result.velocity *= s;
    return result;
}

}  // namespace corvin::motion
