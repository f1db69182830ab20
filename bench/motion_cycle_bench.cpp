// Simulated seconds per wall-clock second of the full control cycle on the mock
// board: motion -> Drive -> kinematics -> HAL motors -> board -> simulator step,
// with the odometry and the gyro read back every cycle. Each benchmark shuttles the
// robot back and forth on the practice table, a new motion per leg:
//   LinearMotion: a differential robot, 0.5 m forward and back;
//   TurnMotion: a differential robot, a quarter turn left and right in place;
//   SplineMotion: a four-wheel robot along a gentle 0.5 m curve and back, heading
//   held (two segments, so every cycle searches a 401-entry path table).
#include <benchmark/benchmark.h>

#include <array>
#include <functional>
#include <memory>
#include <numbers>
#include <string>

#include "bench_goals.hpp"
#include "corvin/drive/drive.hpp"
#include "corvin/hal/imu.hpp"
#include "corvin/hal/motor.hpp"
#include "corvin/hal/platform.hpp"
#include "corvin/kinematics/wheeled_kinematics.hpp"
#include "corvin/motion/linear_motion.hpp"
#include "corvin/motion/spline_motion.hpp"
#include "corvin/motion/turn_motion.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace {

using corvin::motion::Motion;
using corvin::motion::MotionContext;
using platform::mock::core::MockPlatform;

constexpr double kDt = 0.01;

corvin::foundation::MotorCalibration simulatorCalibration() {
    corvin::foundation::MotorCalibration c;
    c.ticks_to_rad = 0.0043633231299858238;  // 2*pi / 1440: the simulator's encoders
    c.vel_lpf_alpha = 0.5;
    return c;
}

// A simulated robot at the start of the practice table's course, with its drive
// and odometry; detaches the simulation when done.
class TableRobot {
public:
    explicit TableRobot(bool four_wheels) : board_(MockPlatform::instance()) {
        corvin::map::WorldMap map;
        map.loadFtmap(std::string(CORVIN_SOURCE_DIR) + "/maps/practice_table.ftmap");
        const corvin::sim::RobotConfig robot;
        corvin::sim::SimMotorMap motor_map;
        motor_map.driveKind = four_wheels ? 1 : 0;
        board_.configureSim(robot, motor_map, map, {80.0f, 30.0f, 0.0f});

        auto motor = [](int port) {
            return std::make_shared<corvin::hal::motor::Motor>(port, false, simulatorCalibration());
        };
        if (four_wheels) {
            kinematics_ = std::make_shared<corvin::kinematics::MecanumKinematics>(
                std::array{motor(0), motor(1), motor(2), motor(3)}, robot.wheelRadiusM, robot.trackWidthM,
                robot.wheelbaseM);
        } else {
            kinematics_ = std::make_shared<corvin::kinematics::DifferentialKinematics>(
                motor(0), motor(1), robot.wheelRadiusM, robot.trackWidthM);
        }
        drive_ =
            std::make_unique<corvin::drive::Drive>(*kinematics_, corvin::drive::ChassisVelocityControlConfig{}, imu_);
        odometry_ = corvin::hal::platform::Platform::createOdometry(kinematics_);
        pid_.linear = {0.3, 0.6, 0.6};
        pid_.angular = {2.0, 4.0, 4.0};
    }
    ~TableRobot() {
        kinematics_->hardStop();
        board_.detachSim();
    }
    TableRobot(const TableRobot&) = delete;
    TableRobot& operator=(const TableRobot&) = delete;

    MotionContext context() { return {drive_.get(), odometry_.get(), &pid_}; }

    // Runs the benchmark's cycles, starting the next leg whenever a motion finishes.
    void shuttle(benchmark::State& state, const std::function<std::unique_ptr<Motion>(int leg)>& make_leg) {
        int legs = 0;
        long cycles = 0;
        std::unique_ptr<Motion> motion = make_leg(legs);
        for (auto _ : state) {
            motion->update(kDt);
            board_.tickSim(static_cast<float>(kDt));
            ++cycles;
            if (motion->isFinished()) {
                motion = make_leg(++legs);
            }
        }
        state.counters["sim_seconds_per_second"] =
            benchmark::Counter(static_cast<double>(cycles) * kDt, benchmark::Counter::kIsRate);
        state.counters["legs"] = static_cast<double>(legs);
    }

private:
    MockPlatform& board_;
    corvin::hal::imu::IMU imu_;
    std::shared_ptr<corvin::kinematics::WheeledKinematics> kinematics_;
    std::unique_ptr<corvin::drive::Drive> drive_;
    std::shared_ptr<corvin::odometry::IOdometry> odometry_;
    corvin::motion::UnifiedMotionPidConfig pid_;
};

void BM_LinearMotionCycle(benchmark::State& state) {
    TableRobot robot(false);
    robot.shuttle(state, [&](int leg) {
        corvin::motion::LinearMotionConfig config;
        config.distance_m = leg % 2 == 0 ? 0.5 : -0.5;
        return std::make_unique<corvin::motion::LinearMotion>(robot.context(), config);
    });
}

void BM_TurnMotionCycle(benchmark::State& state) {
    TableRobot robot(false);
    robot.shuttle(state, [&](int leg) {
        corvin::motion::TurnConfig config;
        config.target_angle_rad = leg % 2 == 0 ? std::numbers::pi / 2 : -std::numbers::pi / 2;
        config.kS = 0.2;  // settles where the smallest wheel commands round to zero
        return std::make_unique<corvin::motion::TurnMotion>(robot.context(), config);
    });
}

void BM_SplineMotionCycle(benchmark::State& state) {
    TableRobot robot(true);
    robot.shuttle(state, [&](int leg) {
        const double way = leg % 2 == 0 ? 1.0 : -1.0;
        corvin::motion::SplineMotionConfig config;
        config.waypoints_m = {{0.25 * way, 0.1}, {0.5 * way, 0.0}};
        config.final_heading_rad = 0.0;
        return std::make_unique<corvin::motion::SplineMotion>(robot.context(), config);
    });
}

}  // namespace

BENCHMARK(BM_LinearMotionCycle);
BENCHMARK(BM_TurnMotionCycle);
BENCHMARK(BM_SplineMotionCycle);
int main(int argc, char** argv) {
    return corvin::bench::runWithGoals(argc, argv, [](const corvin::bench::Results& results) {
        for (const char* name : {"BM_LinearMotionCycle", "BM_TurnMotionCycle", "BM_SplineMotionCycle"}) {
            corvin::bench::rateGoal(
                results, name, "sim_seconds_per_second", 20000.0,
                std::string("full control cycle from C++, ") + name + ", simulated seconds per second");
        }
    });
}
