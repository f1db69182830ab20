#pragma once
// One velocity axis: feed-forward (static, velocity, acceleration) plus PID on the
// velocity error, clamped to a symmetric limit.
//
// The derivative acts on the measurement (no kick when the reference steps) and is
// low-pass filtered; the integrator uses conditional integration with
// back-calculation against wind-up. Units are those of the axis (m/s or rad/s),
// time steps in seconds. Arguments are not checked: non-finite inputs propagate.

#include "corvin/foundation/types.hpp"

namespace corvin::drive {

class VelocityController {
public:
    VelocityController(foundation::PidGains gains, foundation::Feedforward ff);

    // Replacing gains or feed-forward keeps the integral and the filter state.
    void setGains(const foundation::PidGains& gains);
    void setFF(const foundation::Feedforward& ff);
    const foundation::PidGains& gains() const { return gains_; }
    const foundation::Feedforward& ff() const { return ff_; }

    // One control step. Returns the output clamped to |uMax| (an infinite limit
    // disables the clamp); `saturated`, when given, receives whether it was clamped.
    // dt <= 0 still produces an output but neither differentiates nor integrates.
    double compute(double wRef, double aRef, double wMeas, double dt, double uMax, bool* saturated);

    // Back to the constructed state; gains are kept.
    void reset();

private:
    foundation::PidGains gains_;
    foundation::Feedforward ff_;
    double integral_ = 0.0;
    double prevMeasurement_ = 0.0;
    double filteredDerivative_ = 0.0;
    double derivativeAlpha_;
    double backCalcGain_;
};

}  // namespace corvin::drive
