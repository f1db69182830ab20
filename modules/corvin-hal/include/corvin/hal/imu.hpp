#pragma once
// Nine-axis IMU: accelerometer (m/s^2), gyroscope (rad/s), magnetometer (board units).
//
// Every pointer argument addresses three floats (x, y, z). yawAxis and yawScale
// tell a drive which gyro component is the yaw rate (1: x, 2: y, otherwise z) and
// how to scale it. IIMU's virtual operations are a binary interface shared with
// the platform libraries: keep their order.

#include <stdexcept>

#include "corvin/hal/export.hpp"

namespace corvin::hal::imu {

class CORVIN_HAL_API IIMU {
public:
    virtual ~IIMU() = default;

    virtual void read(float* accel, float* gyro, float* mag) = 0;
    virtual void calibrate() = 0;
    virtual float getHeading() = 0;
    // Default: the gyro triple of one read().
    virtual void getAngularVelocity(float* out) {
        if (out == nullptr) {
            throw std::runtime_error("IMU getAngularVelocity failed! Output pointer is null.");
        }
        float accel[3];
        float gyro[3];
        float mag[3];
        read(accel, gyro, mag);
        out[0] = gyro[0];
        out[1] = gyro[1];
        out[2] = gyro[2];
    }
    virtual void getLinearAcceleration(float* out) = 0;
    virtual void getIntegratedVelocity(float* out) = 0;
    virtual void resetIntegratedVelocity() = 0;
    virtual bool waitForReady(int timeoutMs) = 0;

    int yawAxis = 0;
    float yawScale = 1.0f;
};

// The board's IMU. Meant to exist once; a second object warns and still works.
// Queries with a null output pointer throw std::runtime_error and write nothing.
class CORVIN_HAL_API IMU : public IIMU {
public:
    IMU();
    // Clears the single-instance mark, also when a second object goes.
    ~IMU() override;

    void read(float* accel, float* gyro, float* mag) override;
    void calibrate() override;
    float getHeading() override;  // 0 on the mock board
    void getAngularVelocity(float* out) override;
    void getLinearAcceleration(float* out) override;  // zeros on the mock board
    void getIntegratedVelocity(float* out) override;  // zeros on the mock board
    void resetIntegratedVelocity() override;
    bool waitForReady(int timeoutMs) override;  // ready at once on the mock board

    static bool imuInstanceCreated;
};

}  // namespace corvin::hal::imu
