#pragma once
// A HAL motor behind a velocity interface in rad/s.
//
// Commands become the motor's integer rate in encoder ticks per 5 ms, using the
// motor's calibration (ticks_to_rad). The wheel speed is estimated from successive
// encoder positions, low-pass filtered with the calibration's vel_lpf_alpha; a jump
// of more than five wheel revolutions between two samples resynchronises the
// baseline instead of producing a spike. The adapter never owns its motor, which must
// outlive it; with a null motor every operation does nothing.

#include <cstdint>

namespace corvin::hal::motor {
class IMotor;
}

namespace corvin::drive {

class MotorAdapter {
public:
    explicit MotorAdapter(hal::motor::IMotor* motor);

    // Commands wRef (rad/s) and, unless speed mode is on, runs one estimation step of
    // dt seconds. `saturated`, when given, receives false: the adapter never limits.
    // A NaN command sends 0; commands beyond the int range saturate at +-INT_MAX.
    void setVelocity(double wRef, double dt, bool* saturated);

    // One estimation step over dt seconds (nothing happens for dt <= 0). The first
    // step after construction or resetEncoderTracking only takes the baseline.
    void updateEncoderVelocity(double dt);

    // Filtered wheel speed, rad/s.
    double getVelocity() const { return velocity_; }

    void brake();

    // Estimate to 0; the next estimation step takes a new baseline.
    void resetEncoderTracking();

    hal::motor::IMotor* motor() { return motor_; }
    const hal::motor::IMotor* motor() const { return motor_; }

private:
    hal::motor::IMotor* motor_;
    double velocity_ = 0.0;
    std::int64_t lastTicks_ = 0;
    bool hasBaseline_ = false;
};

}  // namespace corvin::drive
