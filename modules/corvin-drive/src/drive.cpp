/*
 * Turns a stored target velocity into kinematics commands, one cycle per update(). setVelocity()
 * and softStop() change only the stored target; update() then reads the wheel estimate and the
 * gyro, runs the three controllers and sends their outputs on. The yaw rate it stores on the way
 * is what estimateState() reports later. The controllers are built from config_, the drive's own
 * copy of the tuning, and rebuilt when that copy is replaced.
 */
#include "corvin/drive/drive.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "corvin/hal/imu.hpp"

namespace corvin::drive {

namespace {

// The drive never clamps: saturation is the kinematics' business.
constexpr double kUnlimited = std::numeric_limits<double>::infinity();

// Runs inside the member initialiser, so a null pointer is rejected before any controller is
// built. release() gives up the raw pointer because kinematics_ uses a different deleter type.
kinematics::IKinematics* requireKinematics(std::unique_ptr<kinematics::IKinematics> kinematics) {
    if (!kinematics) {
        throw std::invalid_argument("Kinematics pointer cannot be null");
    }
    return kinematics.release();
}

}  // namespace

void Drive::KinematicsDeleter::operator()(kinematics::IKinematics* kinematics) const noexcept {
    if (owned) {
        delete kinematics;
    }
}

// config_ is declared ahead of the controllers, which is what lets their initialisers read it.
Drive::Drive(std::unique_ptr<kinematics::IKinematics> kinematics, const ChassisVelocityControlConfig& config,
             hal::imu::IIMU& imu)
    : kinematics_(requireKinematics(std::move(kinematics)), KinematicsDeleter{true}),
      config_(config),
      imu_(imu),
      vxController_(config_.vx.pid, config_.vx.ff),
      vyController_(config_.vy.pid, config_.vy.ff),
      wzController_(config_.wz.pid, config_.wz.ff) {}

Drive::Drive(kinematics::IKinematics& kinematics, const ChassisVelocityControlConfig& config, hal::imu::IIMU& imu)
    : kinematics_(&kinematics, KinematicsDeleter{false}),
      config_(config),
      imu_(imu),
      vxController_(config_.vx.pid, config_.vx.ff),
      vyController_(config_.vy.pid, config_.vy.ff),
      wzController_(config_.wz.pid, config_.wz.ff) {}

void Drive::setVelocity(const foundation::ChassisVelocity& target) {
    target_ = target;
}

kinematics::CommandResult Drive::update(double dt) {
    // Read before the gyro: if this throws, lastYawRate_ keeps its previous value.
    const foundation::ChassisVelocity measured = kinematics_->estimateState();

    float angular[3] = {0.0F, 0.0F, 0.0F};
    imu_.getAngularVelocity(angular);
    // The IMU may be mounted on its side; it tells which gyro axis is the yaw axis.
    float yawComponent = angular[2];
    // Values other than 1 and 2 keep the z axis. Axis 2 with scale -2.5 and a y rate of 0.2 gives
    // -0.5.
    if (imu_.yawAxis == 1) {
        yawComponent = angular[0];
    } else if (imu_.yawAxis == 2) {
        yawComponent = angular[1];
    }
    lastYawRate_ = yawComponent * imu_.yawScale;

    // The reference acceleration is 0, so kA has no effect here.
    const double uVx = vxController_.compute(target_.vx, 0.0, measured.vx, dt, kUnlimited, nullptr);
    const double uVy = vyController_.compute(target_.vy, 0.0, measured.vy, dt, kUnlimited, nullptr);
    const double uWz =
        wzController_.compute(target_.wz, 0.0, static_cast<double>(lastYawRate_), dt, kUnlimited, nullptr);

    return kinematics_->applyCommand(foundation::ChassisVelocity{uVx, uVy, uWz}, dt);
}

foundation::ChassisVelocity Drive::estimateState() const {
    const foundation::ChassisVelocity wheels = kinematics_->estimateState();
    return foundation::ChassisVelocity{wheels.vx, wheels.vy, static_cast<double>(lastYawRate_)};
}

std::size_t Drive::wheelCount() const {
    return kinematics_->wheelCount();
}

void Drive::softStop() {
    // With ki = 10 and an integral of 0.2, the next update still adds 2.0 to the command.
    target_ = foundation::ChassisVelocity{0.0, 0.0, 0.0};
}

void Drive::hardStop() {
    // Cleared before the motors stop, so an update() made during the kinematics' hardStop()
    // already works from a zero target and fresh controllers.
    target_ = foundation::ChassisVelocity{0.0, 0.0, 0.0};
    resetVelocityControllers();
    kinematics_->hardStop();
}

void Drive::setVelocityControlConfig(const ChassisVelocityControlConfig& config) {
    config_ = config;
    initControllers();
}

const ChassisVelocityControlConfig& Drive::getVelocityControlConfig() const {
    return config_;
}

void Drive::resetVelocityControllers() {
    vxController_.reset();
    vyController_.reset();
    wzController_.reset();
}

double Drive::getWheelRadius() const {
    return kinematics_->getWheelRadius();
}

void Drive::applyPowerCommand(const foundation::ChassisVelocity& direction, int powerPercent) {
    kinematics_->applyPowerCommand(direction, powerPercent);
}

bool Drive::supportsLateralMotion() const {
    return kinematics_->supportsLateralMotion();
}

std::vector<hal::motor::Motor*> Drive::getMotors() {
    return kinematics_->getMotors();
}

void Drive::initControllers() {
    // Assigning new objects drops the integral and the derivative filter, which setGains() and
    // setFF() would keep.
    vxController_ = VelocityController(config_.vx.pid, config_.vx.ff);
    vyController_ = VelocityController(config_.vy.pid, config_.vy.ff);
    wzController_ = VelocityController(config_.wz.pid, config_.wz.ff);
}

}  // namespace corvin::drive
