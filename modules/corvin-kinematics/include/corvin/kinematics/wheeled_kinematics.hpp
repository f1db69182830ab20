#pragma once
// Chassis kinematics over one HAL motor per driven wheel.
//
// Wheel speeds are rad/s, positive when the wheel pushes the robot forward; a
// motor mounted the other way round is made with `inverted`. Velocity commands
// go to Motor::setVelocity in encoder ticks per 5 ms, converted with each
// motor's own calibration. When a wheel would exceed the maximum wheel speed,
// all wheels are scaled by the same factor (the direction of motion is kept)
// and the result reports `saturated`.
//
// The body velocity estimate comes from the encoders: every applyCommand (or
// updateEstimate) reads the positions and divides the change since the previous
// reading by its dt. One thread at a time; the motors are shared with whoever
// created them and stay alive as long as the kinematics does.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvin/kinematics/kinematics.hpp"

namespace corvin::kinematics {

class WheeledKinematics : public IKinematics {
public:
    using MotorPtr = std::shared_ptr<hal::motor::Motor>;

    std::size_t wheelCount() const override;
    // Updates the estimate over dt, then commands the limited wheel speeds;
    // `entries` are those speeds (rad/s, wheel order). Throws
    // std::invalid_argument for a command that is not finite (nothing sent).
    CommandResult applyCommand(const foundation::ChassisVelocity& command, double dt) override;
    foundation::ChassisVelocity estimateState() override;
    void hardStop() override;
    double getMaxWheelVelocity() const override;
    double getWheelRadius() const override;
    std::vector<hal::motor::Motor*> getMotors() override;
    // The same motors, as the shared handles the kinematics holds.
    const std::vector<MotorPtr>& sharedMotors() const { return motors_; }
    double getTrackWidth() const override;
    // Wheel powers proportional to the wheel speeds of `direction`, the largest
    // at |powerPercent|; a negative power reverses. Throws std::out_of_range
    // "speed -100 - 100" outside -100..100 before any motor is touched.
    void applyPowerCommand(const foundation::ChassisVelocity& direction, int powerPercent) override;

    // Reads the encoders and sets the wheel speed estimates from the change over
    // the last dt seconds. dt <= 0 (or not finite) and speed mode leave the
    // estimate as it is; the first reading, and one after a jump of more than five
    // wheel revolutions, only takes a new baseline (that wheel's estimate is 0).
    void updateEstimate(double dt);
    // Per-wheel estimates, rad/s.
    const std::vector<double>& wheelVelocityEstimates() const { return estimate_; }

    // Inverse and forward kinematics of the chassis (rad/s per wheel <-> body).
    std::vector<double> wheelSpeeds(const foundation::ChassisVelocity& body) const;
    // Throws std::invalid_argument "<name>: body_velocity needs <n> wheel speeds, got <m>"
    // unless `wheels` holds exactly one speed per wheel.
    foundation::ChassisVelocity bodyVelocity(const std::vector<double>& wheels) const;

protected:
    // Throws std::invalid_argument "<name>: ..." for a null motor or a geometry value
    // (maximum wheel speed included) that is not a finite number > 0.
    WheeledKinematics(std::string name, std::vector<MotorPtr> motors, double wheelRadiusM, double trackWidthM,
                      double maxWheelVelocity);

    static void requirePositive(const std::string& name, const char* what, double value);
    // wheelSpeeds into `wheels`, which holds one entry per wheel.
    virtual void wheelSpeedsInto(const foundation::ChassisVelocity& body, double* wheels) const = 0;
    // bodyVelocity with `wheels` already checked to hold one speed per wheel.
    virtual foundation::ChassisVelocity bodyVelocityOf(const std::vector<double>& wheels) const = 0;

    std::string name_;
    double wheelRadius_;
    double trackWidth_;

private:
    std::vector<MotorPtr> motors_;
    // The same motors for the HAL's batch calls, which command and read all wheels
    // with the board's locks taken once.
    std::vector<hal::motor::Motor*> motorHandles_;
    double maxWheelVelocity_;
    std::vector<std::int64_t> lastTicks_;
    // This cycle's readings and commands, kept to spare allocations per cycle.
    std::vector<int> ticks_;
    std::vector<int> commands_;
    bool hasBaseline_ = false;
    std::vector<double> estimate_;
};

// Two wheels, left (0) and right (1): vx = r (wl + wr) / 2, wz = r (wr - wl) / W.
// No sideways motion: vy of a command is ignored.
class DifferentialKinematics final : public WheeledKinematics {
public:
    DifferentialKinematics(MotorPtr left, MotorPtr right, double wheelRadiusM = 0.03, double trackWidthM = 0.15,
                           double maxWheelVelocity = 30.0);

    bool supportsLateralMotion() const override { return false; }

protected:
    void wheelSpeedsInto(const foundation::ChassisVelocity& body, double* wheels) const override;
    foundation::ChassisVelocity bodyVelocityOf(const std::vector<double>& wheels) const override;
};

// Four wheels with sideways motion, numbered as the simulator numbers them: all
// push forward alike; wheels 1 and 3 turn the robot counter-clockwise, 0 and 2
// clockwise; wheels 0 and 3 push it to its left, 1 and 2 to its right. With
// k = (wheelbase + track width) / 2:
//   w0 = (vx + vy - k wz) / r    w1 = (vx - vy + k wz) / r
//   w2 = (vx - vy - k wz) / r    w3 = (vx + vy + k wz) / r
class MecanumKinematics final : public WheeledKinematics {
public:
    MecanumKinematics(std::array<MotorPtr, 4> motors, double wheelRadiusM = 0.03, double trackWidthM = 0.15,
                      double wheelbaseM = 0.15, double maxWheelVelocity = 30.0);

    bool supportsLateralMotion() const override { return true; }
    double getWheelbase() const { return wheelbase_; }

protected:
    void wheelSpeedsInto(const foundation::ChassisVelocity& body, double* wheels) const override;
    foundation::ChassisVelocity bodyVelocityOf(const std::vector<double>& wheels) const override;

private:
    double halfSum() const { return (wheelbase_ + trackWidth_) * 0.5; }

    double wheelbase_;
};

}  // namespace corvin::kinematics
