// The board's IMU (an MPU9250 on the real robot) on the mock board.
#include <stdexcept>

#include "corvin/foundation/logging.hpp"
#include "corvin/hal/imu.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace corvin::hal::imu {

namespace {

constexpr const char* kSource = "/project/modules/corvin-platforms/mock/imu/src/MPU9250";

using platform::mock::core::MockPlatform;

// Shared null check for the getters with a single output; the caller supplies the message so that
// it names the failing call.
void requireOutput(const float* out, const char* text) {
    if (out == nullptr) {
        throw std::runtime_error(text);
    }
}

void writeZeros(float* out) {
    out[0] = 0.0f;
    out[1] = 0.0f;
    out[2] = 0.0f;
}

}  // namespace

bool IMU::imuInstanceCreated = false;

IMU::IMU() {
    yawAxis = 0;
    yawScale = 1.0f;
    // A further instance only logs a warning and skips the board's init(). It can still be read,
    // because the readings come from the shared board and not from the object.
    if (imuInstanceCreated) {
        CORVIN_LOG(logging::kWarning, kSource, "IMU is already initialized!");
        return;
    }
    imuInstanceCreated = true;
    MockPlatform::instance().init();
}

IMU::~IMU() {
    imuInstanceCreated = false;
}

void IMU::read(float* accel, float* gyro, float* mag) {
    // All three pointers are checked before the first write, so a failed call leaves every array
    // untouched. Each array needs room for three floats.
    if (accel == nullptr || gyro == nullptr || mag == nullptr) {
        throw std::runtime_error("IMU read failed! One or more output pointers are null.");
    }
    const MockPlatform& board = MockPlatform::instance();
    accel[0] = board.getAccelX();
    accel[1] = board.getAccelY();
    accel[2] = board.getAccelZ();
    gyro[0] = board.getGyroX();
    gyro[1] = board.getGyroY();
    gyro[2] = board.getGyroZ();
    mag[0] = board.getMagX();
    mag[1] = board.getMagY();
    mag[2] = board.getMagZ();
}

void IMU::calibrate() {
    CORVIN_LOG(logging::kProgress, kSource, "[IMU Mock] Calibration complete (simulated).");
}

float IMU::getHeading() {
    return 0.0f;
}

void IMU::getAngularVelocity(float* out) {
    requireOutput(out, "IMU getAngularVelocity failed! Output pointer is null.");
    MockPlatform::instance().getGyro(out);
}

void IMU::getLinearAcceleration(float* out) {
    requireOutput(out, "IMU getLinearAcceleration failed! Output pointer is null.");
    // Always zero, even when the board holds a non-zero acceleration; read() is the call that
    // reports that.
    writeZeros(out);
}

void IMU::getIntegratedVelocity(float* out) {
    requireOutput(out, "IMU getIntegratedVelocity failed! Output pointer is null.");
    writeZeros(out);
}

// Nothing to reset: getIntegratedVelocity writes zeros and accumulates nothing.
void IMU::resetIntegratedVelocity() {}

bool IMU::waitForReady(int /*timeoutMs*/) {
    // Answers at once, whatever the timeout.
    return true;
}

}  // namespace corvin::hal::imu
