#pragma once
// Closed-loop chassis velocity drive.
//
// Each update() measures the body velocity (vx, vy from the kinematics' wheel
// estimate, wz from the IMU gyro), runs one VelocityController per axis and hands the
// corrected command to the kinematics. The drive owns its kinematics when given a
// unique_ptr and only borrows it when given a reference; the IMU is always borrowed.
// Borrowed objects must outlive the drive. Exceptions from the kinematics or the IMU
// propagate unchanged. The layout is shared by every module that steps a Drive.

#include <cstddef>
#include <memory>
#include <vector>

#include "corvin/drive/velocity_controller.hpp"
#include "corvin/foundation/types.hpp"
#include "corvin/kinematics/kinematics.hpp"

namespace corvin::hal::imu {
class IIMU;
}
namespace corvin::hal::motor {
class Motor;
}

namespace corvin::drive {

// Tuning of one axis; the defaults pass the reference straight through.
struct AxisVelocityControlConfig {
    foundation::PidGains pid{0.0, 0.0, 0.0};
    foundation::Feedforward ff{0.0, 1.0, 0.0};
};

struct ChassisVelocityControlConfig {
    AxisVelocityControlConfig vx;  // forward
    AxisVelocityControlConfig vy;  // lateral
    AxisVelocityControlConfig wz;  // yaw
};

class Drive {
public:
    // Takes ownership; throws std::invalid_argument "Kinematics pointer cannot be null".
    Drive(std::unique_ptr<kinematics::IKinematics> kinematics, const ChassisVelocityControlConfig& config,
          hal::imu::IIMU& imu);
    // Borrows the kinematics.
    Drive(kinematics::IKinematics& kinematics, const ChassisVelocityControlConfig& config, hal::imu::IIMU& imu);

    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

    void setVelocity(const foundation::ChassisVelocity& target);

    // One control cycle of dt seconds; returns what the kinematics reported.
    kinematics::CommandResult update(double dt);

    // vx, vy freshly estimated by the kinematics; wz is the yaw rate of the last update.
    foundation::ChassisVelocity estimateState() const;
    std::size_t wheelCount() const;

    // Zero target; integrals and filters are kept.
    void softStop();
    // Zero target, controller reset, then the kinematics stops the motors.
    void hardStop();

    // Replaces the tuning and restarts all three controllers from zero.
    void setVelocityControlConfig(const ChassisVelocityControlConfig& config);
    const ChassisVelocityControlConfig& getVelocityControlConfig() const;
    void resetVelocityControllers();

    double getWheelRadius() const;
    // Open-loop power along a body direction; target and controllers are untouched.
    void applyPowerCommand(const foundation::ChassisVelocity& direction, int powerPercent);
    bool supportsLateralMotion() const;
    // The kinematics' motors; they stay owned by the kinematics.
    std::vector<hal::motor::Motor*> getMotors();

private:
    // Destroys the kinematics only when the drive owns it.
    struct KinematicsDeleter {
        bool owned = true;
        void operator()(kinematics::IKinematics* kinematics) const noexcept;
    };

    void initControllers();

    std::unique_ptr<kinematics::IKinematics, KinematicsDeleter> kinematics_;
    foundation::ChassisVelocity target_{0.0, 0.0, 0.0};
    ChassisVelocityControlConfig config_;
    hal::imu::IIMU& imu_;
    VelocityController vxController_;
    VelocityController vyController_;
    VelocityController wzController_;
    float lastYawRate_ = 0.0F;
};

}  // namespace corvin::drive
