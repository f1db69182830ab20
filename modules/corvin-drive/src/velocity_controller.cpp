#include "corvin/drive/velocity_controller.hpp"

#include <algorithm>
#include <cmath>

namespace corvin::drive {

namespace {
// Weight of the newest derivative sample; heavier smoothing lags the D term too much
// at the drive's cycle rates.
constexpr double kDerivativeAlpha = 0.3;
constexpr double kBackCalcGain = 0.4;
}  // namespace

VelocityController::VelocityController(foundation::PidGains gains, foundation::Feedforward ff)
    : gains_(gains), ff_(ff), derivativeAlpha_(kDerivativeAlpha), backCalcGain_(kBackCalcGain) {}

void VelocityController::setGains(const foundation::PidGains& gains) {
    gains_ = gains;
}

void VelocityController::setFF(const foundation::Feedforward& ff) {
    ff_ = ff;
}

double VelocityController::compute(double wRef, double aRef, double wMeas, double dt, double uMax, bool* saturated) {
    const double rawDerivative = dt > 0.0 ? (wMeas - prevMeasurement_) / dt : 0.0;
    filteredDerivative_ += derivativeAlpha_ * (rawDerivative - filteredDerivative_);
    prevMeasurement_ = wMeas;

    // The static term overcomes friction in the commanded direction, so it follows
    // the reference, not the error.
    double staticTerm = 0.0;
    if (wRef > 0.0) {
        staticTerm = ff_.kS;
    } else if (wRef < 0.0) {
        staticTerm = -ff_.kS;
    }

    const double error = wRef - wMeas;
    const double u = staticTerm + ff_.kV * wRef + ff_.kA * aRef + gains_.kp * error + gains_.ki * integral_ -
                     gains_.kd * filteredDerivative_;

    const double limit = std::fabs(uMax);
    const double uSat = std::min(std::max(u, -limit), limit);
    if (saturated != nullptr) {
        *saturated = u != uSat;
    }

    // Integrate while unclamped, or while the error drives the output back into
    // range; the back-calculation term then bleeds the integral toward the limit.
    if (gains_.ki > 0.0 && dt > 0.0) {
        const double excess = uSat - u;
        if (u == uSat || error * excess > 0.0) {
            integral_ += dt * (error + backCalcGain_ * excess);
        }
    }
    return uSat;
}

void VelocityController::reset() {
    integral_ = 0.0;
    prevMeasurement_ = 0.0;
    filteredDerivative_ = 0.0;
}

}  // namespace corvin::drive
