#pragma once
// A PID controller on an error signal.
//
//   integral  += error * dt, held within [-integral_limit, +integral_limit]
//   derivative = (error - previous error) / dt, low-passed:
//                d = a * raw + (1 - a) * d_prev with a = derivative_filter
//                (a outside (0, 1) means no filtering); zero on the first update
//   output     = kp * error + ki * integral + kd * derivative,
//                clamped to [output_min, output_max]
//
// A step with dt <= 0 or a non-finite error or dt changes nothing and returns the
// previous output (0 before any step). The output is always finite.
// atSetpoint() reports |last error| <= tolerance. Copies are independent.

#include "corvin/foundation/types.hpp"

namespace corvin::foundation {

class PidController {
public:
    explicit PidController(const PidConfig& config);

    double update(double error, double dt);
    void reset();

    bool atSetpoint() const;
    const PidConfig& config() const { return config_; }
    double integral() const { return integral_; }

private:
    PidConfig config_;
    double integral_ = 0.0;
    double previous_error_ = 0.0;
    double derivative_ = 0.0;
    double last_output_ = 0.0;
    bool has_previous_ = false;
};

}  // namespace corvin::foundation
