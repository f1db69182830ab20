#pragma once
// Trapezoidal velocity profile, advanced one control cycle at a time.
//
// calculate(t, current, goal) returns the state reached t seconds after `current`
// on the time-optimal trapezoid (accelerate, cruise at max_velocity, brake) toward
// `goal`. Evaluating it from the previous setpoint every cycle makes the setpoint
// follow the profile and end exactly on the goal. Units are those of the axis.
// Throws std::invalid_argument when max_velocity or max_acceleration is not
// positive or max_deceleration is negative (0 brakes with max_acceleration).

namespace corvin::motion {

class TrapezoidalProfile {
public:
    struct Constraints {
        double max_velocity = 0.0;
        double max_acceleration = 0.0;
        double max_deceleration = 0.0;
    };

    struct State {
        double position = 0.0;
        double velocity = 0.0;
    };

    static State calculate(double t, const State& current, const State& goal, const Constraints& constraints);
};

}  // namespace corvin::motion
