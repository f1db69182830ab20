#pragma once
// A drive on fakes for motion tests: the fake odometry, a recording kinematics that
// can move the odometry like a perfect drivetrain, and an IMU whose gyro reads zero.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvin/drive/drive.hpp"
#include "corvin/hal/imu.hpp"
#include "corvin/motion/motion.hpp"
#include "fake_imu.hpp"
#include "fake_odometry.hpp"
#include "recording_kinematics.hpp"

namespace corvin::motion::testing {

// Integrates every commanded body velocity into the odometry pose, and the yaw
// rate into the absolute heading too, when `moves`.
class PlantKinematics : public corvin::testing::RecordingKinematics {
public:
    explicit PlantKinematics(corvin::testing::FakeOdometry& odometry) : odometry_(odometry) {}

    bool moves = true;

    kinematics::CommandResult applyCommand(const foundation::ChassisVelocity& command, double dt) override {
        auto out = RecordingKinematics::applyCommand(command, dt);
        if (moves) {
            auto& p = odometry_.pose;
            const double h = p.heading;
            p.x = static_cast<float>(p.x + (command.vx * std::cos(h) - command.vy * std::sin(h)) * dt);
            p.y = static_cast<float>(p.y + (command.vx * std::sin(h) + command.vy * std::cos(h)) * dt);
            p.heading = static_cast<float>(h + command.wz * dt);
            odometry_.absoluteHeading += command.wz * dt;
        }
        return out;
    }

private:
    corvin::testing::FakeOdometry& odometry_;
};

// How often `name` appears in a record of calls.
inline int countCalls(const std::vector<std::string>& calls, const std::string& name) {
    return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

struct MotionRig {
    corvin::testing::FakeOdometry odometry;
    PlantKinematics kinematics{odometry};
    corvin::testing::FakeImu imu;  // gyro reads zero
    UnifiedMotionPidConfig pid;
    drive::Drive drive{kinematics, drive::ChassisVelocityControlConfig{}, imu};

    MotionRig() {
        kinematics.lateral = true;  // the plant moves sideways as commanded
        pid.linear = {0.5, 1.0, 0.0};
        pid.lateral = {0.4, 0.8, 1.2};
        pid.angular = {2.0, 4.0, 0.0};
    }
    MotionContext context() { return {&drive, &odometry, &pid}; }
};

// Updates every dt until the motion finishes or `limit` cycles have passed; returns
// the number of cycles.
template <class M>
int runToEnd(M& motion, double dt = 0.01, int limit = 5000) {
    int cycles = 0;
    while (!motion.isFinished() && cycles < limit) {
        motion.update(dt);
        ++cycles;
    }
    return cycles;
}

// Builds M from `base` with one field at a time set to NaN, +inf and -inf: each
// must be refused with "<motion>: <field> must be finite" before the drive hears of it.
template <class M, class Config>
void expectNonFiniteFieldsRefused(const char* motion, const Config& base,
                                  std::initializer_list<std::pair<const char*, double Config::*>> fields) {
    for (const auto& [name, field] : fields) {
        for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
            MotionRig rig;
            Config config = base;
            config.*field = bad;
            try {
                M built(rig.context(), config);
                ADD_FAILURE() << name << " = " << bad << " accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), std::string(motion) + ": " + name + " must be finite");
            }
            EXPECT_TRUE(rig.kinematics.calls.empty()) << name;
        }
    }
}

}  // namespace corvin::motion::testing
