/*
 * Follows a moving setpoint: each calculation steps the trapezoidal profile towards the goal, then
 * adds velocity feedforward to the controller's correction.
 */
#include "corvin/motion/profiled_pid_controller.hpp"

namespace corvin::motion {

ProfiledPidController::ProfiledPidController(const foundation::PidConfig& config, double velocity_ff,
                                             const Constraints& constraints)
    : config_(config), velocity_ff_(velocity_ff), constraints_(constraints), controller_(config_) {}

void ProfiledPidController::reset(const State& setpoint) {
    setpoint_ = setpoint;
    controller_.reset();
}

double ProfiledPidController::calculate(double measurement, double dt) {
    // Stepped first, so the error and the feedforward both use the new setpoint.
    setpoint_ = TrapezoidalProfile::calculate(dt, setpoint_, goal_, constraints_);
    return controller_.update(setpoint_.position - measurement, dt) + velocity_ff_ * setpoint_.velocity;
}

}  // namespace corvin::motion
