#pragma once
// Position loop on a trapezoidal profile: each step advances the setpoint by one
// cycle, runs the PID on (setpoint position - measurement) and adds velocity_ff
// times the new setpoint velocity. The result is the raw command, before the
// caller's clamp and derating.

#include "corvin/foundation/pid_controller.hpp"
#include "corvin/foundation/types.hpp"
#include "corvin/motion/trapezoidal_profile.hpp"

namespace corvin::motion {

class ProfiledPidController {
public:
    using State = TrapezoidalProfile::State;
    using Constraints = TrapezoidalProfile::Constraints;

    ProfiledPidController(const foundation::PidConfig& config, double velocity_ff, const Constraints& constraints);

    // Restarts the profile from `setpoint` and clears the PID state.
    void reset(const State& setpoint);
    void setGoal(const State& goal) { goal_ = goal; }

    // One cycle; throws std::invalid_argument on bad constraints before the PID runs.
    double calculate(double measurement, double dt);

    const State& setpoint() const { return setpoint_; }
    const State& goal() const { return goal_; }
    const Constraints& constraints() const { return constraints_; }

private:
    foundation::PidConfig config_;
    double velocity_ff_;
    Constraints constraints_;
    foundation::PidController controller_;
    State goal_;
    State setpoint_;
};

}  // namespace corvin::motion
