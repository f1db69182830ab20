// Simulated seconds per wall-clock second of the full control cycle on the mock
// board: LinearMotion -> Drive -> differential kinematics -> HAL motors -> board
// -> simulator step, with the odometry and the gyro read back every cycle. The
// robot shuttles 0.5 m forward and back on the practice table, a new motion per leg.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "corvin/drive/drive.hpp"
#include "corvin/hal/imu.hpp"
#include "corvin/hal/motor.hpp"
#include "corvin/hal/platform.hpp"
#include "corvin/kinematics/wheeled_kinematics.hpp"
#include "corvin/motion/linear_motion.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace {

using corvin::motion::LinearMotion;
using corvin::motion::LinearMotionConfig;
using platform::mock::core::MockPlatform;

constexpr double kDt = 0.01;

corvin::foundation::MotorCalibration simulatorCalibration() {
    corvin::foundation::MotorCalibration c;
    c.ticks_to_rad = 0.0043633231299858238;  // 2*pi / 1440: the simulator's encoders
    c.vel_lpf_alpha = 0.5;
    return c;
}

void BM_LinearMotionCycle(benchmark::State& state) {
    MockPlatform& board = MockPlatform::instance();
    corvin::map::WorldMap map;
    map.loadFtmap(std::string(CORVIN_SOURCE_DIR) + "/maps/practice_table.ftmap");
    const corvin::sim::RobotConfig robot;
    board.configureSim(robot, corvin::sim::SimMotorMap{}, map, {80.0f, 30.0f, 0.0f});

    auto left = std::make_shared<corvin::hal::motor::Motor>(0, false, simulatorCalibration());
    auto right = std::make_shared<corvin::hal::motor::Motor>(1, false, simulatorCalibration());
    auto kinematics = std::make_shared<corvin::kinematics::DifferentialKinematics>(left, right, robot.wheelRadiusM,
                                                                                   robot.trackWidthM);
    corvin::hal::imu::IMU imu;
    corvin::drive::Drive drive(*kinematics, corvin::drive::ChassisVelocityControlConfig{}, imu);
    const auto odometry = corvin::hal::platform::Platform::createOdometry(kinematics);
    corvin::motion::UnifiedMotionPidConfig pid;
    pid.linear = {0.3, 0.6, 0.0};

    LinearMotionConfig leg;
    leg.distance_m = 0.5;
    auto motion = std::make_unique<LinearMotion>(corvin::motion::MotionContext{&drive, odometry.get(), &pid}, leg);
    long cycles = 0;
    long legs = 0;
    for (auto _ : state) {
        motion->update(kDt);
        board.tickSim(static_cast<float>(kDt));
        ++cycles;
        if (motion->isFinished()) {
            leg.distance_m = -leg.distance_m;
            motion = std::make_unique<LinearMotion>(corvin::motion::MotionContext{&drive, odometry.get(), &pid}, leg);
            ++legs;
        }
    }
    state.counters["sim_seconds_per_second"] =
        benchmark::Counter(static_cast<double>(cycles) * kDt, benchmark::Counter::kIsRate);
    state.counters["legs"] = static_cast<double>(legs);
    motion.reset();
    kinematics->hardStop();
    board.detachSim();
}

}  // namespace

BENCHMARK(BM_LinearMotionCycle);
BENCHMARK_MAIN();
