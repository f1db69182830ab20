#pragma once
// An IMU double: reports a settable gyro triple through read() (so the interface's
// default getAngularVelocity is the one in use), counts reads and can throw.

#include <array>
#include <stdexcept>
#include <string>

#include "corvin/hal/imu.hpp"

namespace corvin::testing {

class FakeImu : public hal::imu::IIMU {
public:
    std::array<float, 3> gyro{0.0F, 0.0F, 0.0F};
    int reads = 0;
    std::string readError;  // when set, read() throws std::runtime_error with it

    void read(float* accel, float* gyroOut, float* mag) override {
        ++reads;
        if (!readError.empty())
            throw std::runtime_error(readError);
        for (int i = 0; i < 3; ++i) {
            accel[i] = 0.0F;
            gyroOut[i] = gyro[static_cast<std::size_t>(i)];
            mag[i] = 0.0F;
        }
        accel[2] = 9.81F;
    }
    void calibrate() override {}
    float getHeading() override { return 0.0F; }
    void getLinearAcceleration(float* out) override { out[0] = out[1] = out[2] = 0.0F; }
    void getIntegratedVelocity(float* out) override { out[0] = out[1] = out[2] = 0.0F; }
    void resetIntegratedVelocity() override {}
    bool waitForReady(int) override { return true; }
};

}  // namespace corvin::testing
