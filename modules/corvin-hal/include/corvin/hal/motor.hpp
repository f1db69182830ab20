#pragma once
// DC motor with encoder and back-EMF on one controller-board port.
//
// Power commands are percentages -100..100, velocity commands encoder ticks per
// 5 ms, positions encoder ticks. An inverted motor mirrors its commands; readings
// are reported as the board gives them. Every motor claims its port in the motor
// registry (a second claim only warns) and keeps a validated copy of its
// calibration. One thread at a time uses a motor object; disableAll() may run on
// any thread.
//
// IMotor's virtual operations are a binary interface shared with the platform
// libraries: keep their order.

#include <chrono>
#include <cstddef>

#include "corvin/foundation/types.hpp"
#include "corvin/hal/detail/port_registry.hpp"
#include "corvin/hal/export.hpp"

namespace corvin::hal::motor {

class CORVIN_HAL_API IMotor {
public:
    virtual ~IMotor() = default;

    virtual void setSpeed(int percent) = 0;
    virtual void setVelocity(int ticksPer5ms) = 0;
    virtual void moveToPosition(int velocity, int position) = 0;
    virtual void moveRelative(int velocity, int delta) = 0;
    virtual int getPosition() const = 0;
    virtual int getBemf() const = 0;
    virtual bool isDone() const = 0;
    virtual void brake() = 0;
    virtual void off() = 0;
    virtual void resetPositionCounter() = 0;
    virtual const foundation::MotorCalibration& getCalibration() const = 0;
    virtual void setCalibration(const foundation::MotorCalibration& calibration) = 0;
    virtual int getPort() const = 0;
    virtual bool isInverted() const = 0;
    virtual void setFirmwarePidGains(float kp, float ki, float kd) = 0;
    virtual void getLastFirmwarePidGains(float& kp, float& ki, float& kd) const = 0;
};

class CORVIN_HAL_API Motor : public IMotor {
public:
    // Throws std::invalid_argument (first failed calibration check) or
    // std::out_of_range "Port number out of range" (port outside 0..4); a failed
    // construction claims nothing.
    Motor(int port, bool inverted, const foundation::MotorCalibration& calibration);
    // Brakes the channel, then releases the port.
    ~Motor() override;
    Motor(const Motor&) = delete;
    Motor& operator=(const Motor&) = delete;

    // Throws std::out_of_range "speed -100 - 100" outside -100..100.
    void setSpeed(int percent) override;
    // Restarts the simulated back-EMF response when one is set.
    void setVelocity(int ticksPer5ms) override;
    void moveToPosition(int velocity, int position) override;  // no effect on the mock board
    void moveRelative(int velocity, int delta) override;       // no effect on the mock board
    int getPosition() const override;                          // asks the speed-mode context first
    int getBemf() const override;
    bool isDone() const override;  // always true on the mock board
    void brake() override;
    void off() override;
    void resetPositionCounter() override;  // no effect on the mock board
    const foundation::MotorCalibration& getCalibration() const override;
    // Validates like the constructor; the old calibration stays on failure.
    void setCalibration(const foundation::MotorCalibration& calibration) override;
    int getPort() const override;
    bool isInverted() const override;
    void setFirmwarePidGains(float kp, float ki, float kd) override;
    void getLastFirmwarePidGains(float& kp, float& ki, float& kd) const override;

    // Back-EMF readings follow (1 - exp(-t / tau)) * steadyState from now on
    // (tau at least 1e-6 s); setVelocity restarts the curve.
    void setSimulatedBemfResponse(int steadyState, double tau);
    void clearSimulatedBemfResponse();

    // setVelocity(ticksPer5ms[i]) on motors[i] and getPosition() of motors[i] into
    // positions[i], for i = 0..count-1 in order, with the same effects and readings,
    // but the board's locks taken once for all of them rather than once per motor (a
    // kinematics commands and reads every wheel each control cycle). When any of the
    // motors is of a class derived from Motor, each gets its own call instead.
    static void setVelocities(Motor* const* motors, const int* ticksPer5ms, std::size_t count);
    static void getPositions(const Motor* const* motors, int* positions, std::size_t count);

    // Switches board channels 0..3 off, then logs; safe on any thread. It never waits
    // on a blocked standard error or log sink for more than 100 ms (the line is then
    // dropped), so the fail-safe can always go on to end the process.
    static void disableAll();
    static void enableAll();                    // nothing to do on the mock board
    static void registerMotorPort(int port);    // warns when already claimed
    static void unregisterMotorPort(int port);  // silent

    inline static detail::PortRegistry registry_;

private:
    int port;
    bool inverted;
    foundation::MotorCalibration calibration;
    bool simBemfEnabled = false;
    int simBemfSteadyState = 0;
    double simBemfTau = 0.1;
    std::chrono::steady_clock::time_point simBemfStart{};
    float lastKp = 0.0f;
    float lastKi = 0.0f;
    float lastKd = 0.0f;
};

}  // namespace corvin::hal::motor
