/*
 * Each accepted update() carries its integral, error and filtered derivative into the next, so
 * samples must come in time order, with reset() between unrelated runs.
 */
#include "corvin/foundation/pid_controller.hpp"

#include <algorithm>
#include <cmath>

namespace corvin::foundation {

namespace {
double finiteOr(double value, double fallback) {
    return std::isfinite(value) ? value : fallback;
}
}  // namespace

PidController::PidController(const PidConfig& config) : config_(config) {}

double PidController::update(double error, double dt) {
    // Negated so that a NaN dt is rejected too.
    if (!(dt > 0.0) || !std::isfinite(dt) || !std::isfinite(error)) {
        return last_output_;
    }
    // clamp needs ordered bounds; a limit of -2 acts as 2.
    const double limit = std::fabs(config_.integral_limit);
    integral_ = std::clamp(finiteOr(integral_ + error * dt, integral_), -limit, limit);

    if (has_previous_) {
        // An overflowing quotient counts as 0, keeping infinity out of the filter state.
        const double raw = finiteOr((error - previous_error_) / dt, 0.0);
        const double a = config_.derivative_filter;
        // With a = 0.25, raw = 8 and a previous 4: 2 + 3 = 5.
        derivative_ = (a > 0.0 && a < 1.0) ? a * raw + (1.0 - a) * derivative_ : raw;
    }
    previous_error_ = error;
    has_previous_ = true;

    double output = config_.kp * error + config_.ki * integral_ + config_.kd * derivative_;
    const double lo = std::min(config_.output_min, config_.output_max);
    const double hi = std::max(config_.output_min, config_.output_max);
    // NaN would pass through clamp unchanged, so it is replaced first.
    output = std::isnan(output) ? 0.0 : std::clamp(output, lo, hi);
    last_output_ = finiteOr(output, 0.0);
    return last_output_;
}

void PidController::reset() {
    integral_ = 0.0;
    previous_error_ = 0.0;
    derivative_ = 0.0;
    last_output_ = 0.0;
    has_previous_ = false;
}

bool PidController::atSetpoint() const {
    // False until a step has been accepted, although previous_error_ starts at 0.
    return has_previous_ && std::fabs(previous_error_) <= config_.tolerance;
}

}  // namespace corvin::foundation
