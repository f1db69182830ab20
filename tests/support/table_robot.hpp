// The control cycle's reference runs: a simulated robot on the practice table, with
// its drive, odometry and tuning, shuttled back and forth by one kind of motion, a
// new motion per leg. The control-cycle benchmark times these runs and the cycle
// trace test holds the whole cycle (motion, drive, kinematics, HAL, board and
// simulator) to the poses and encoder counts they once produced.
//   linear: a differential robot, 0.5 m forward and back;
//   turn: a differential robot, a quarter turn left and right in place;
//   spline: a four-wheel robot along a gentle 0.5 m curve and back, heading held
//   (two segments, so every cycle searches a 401-entry path table).
#pragma once

#include <array>
#include <memory>
#include <numbers>
#include <string>

#include "corvin/drive/drive.hpp"
#include "corvin/hal/imu.hpp"
#include "corvin/hal/motor.hpp"
#include "corvin/hal/platform.hpp"
#include "corvin/kinematics/wheeled_kinematics.hpp"
#include "corvin/motion/linear_motion.hpp"
#include "corvin/motion/spline_motion.hpp"
#include "corvin/motion/turn_motion.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace corvin::test {

enum class Shuttle { Linear, Turn, Spline };

inline constexpr double kCycleS = 0.01;

// A simulated robot at the start of the practice table's course, on the process's
// board; detaches the simulation when done. One at a time: it claims motor ports.
class TableRobot {
public:
    explicit TableRobot(Shuttle shuttle) : shuttle_(shuttle), board_(platform::mock::core::MockPlatform::instance()) {
        const bool four_wheels = shuttle == Shuttle::Spline;
        corvin::map::WorldMap map;
        map.loadFtmap(std::string(CORVIN_SOURCE_DIR) + "/maps/practice_table.ftmap");
        const corvin::sim::RobotConfig robot;
        corvin::sim::SimMotorMap motor_map;
        motor_map.driveKind = four_wheels ? 1 : 0;
        board_.configureSim(robot, motor_map, map, {80.0f, 30.0f, 0.0f});

        auto motor = [](int port) {
            corvin::foundation::MotorCalibration c;
            c.ticks_to_rad = 0.0043633231299858238;  // 2*pi / 1440: the simulator's encoders
            c.vel_lpf_alpha = 0.5;
            return std::make_shared<corvin::hal::motor::Motor>(port, false, c);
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
        motion_ = makeLeg();
    }
    ~TableRobot() {
        motion_.reset();
        kinematics_->hardStop();
        board_.detachSim();
    }
    TableRobot(const TableRobot&) = delete;
    TableRobot& operator=(const TableRobot&) = delete;

    // One control cycle and one simulator step; the next leg starts when a motion
    // finishes.
    void cycle() {
        motion_->update(kCycleS);
        board_.tickSim(static_cast<float>(kCycleS));
        if (motion_->isFinished()) {
            ++legs_;
            motion_ = makeLeg();
        }
    }

    int legs() const { return legs_; }
    const corvin::kinematics::WheeledKinematics& kinematics() const { return *kinematics_; }
    platform::mock::core::MockPlatform& board() { return board_; }

private:
    std::unique_ptr<corvin::motion::Motion> makeLeg() {
        const corvin::motion::MotionContext context{drive_.get(), odometry_.get(), &pid_};
        const double way = legs_ % 2 == 0 ? 1.0 : -1.0;
        switch (shuttle_) {
            case Shuttle::Linear: {
                corvin::motion::LinearMotionConfig config;
                config.distance_m = 0.5 * way;
                return std::make_unique<corvin::motion::LinearMotion>(context, config);
            }
            case Shuttle::Turn: {
                corvin::motion::TurnConfig config;
                config.target_angle_rad = std::numbers::pi / 2 * way;
                config.kS = 0.2;  // settles where the smallest wheel commands round to zero
                return std::make_unique<corvin::motion::TurnMotion>(context, config);
            }
            case Shuttle::Spline:
                break;
        }
        corvin::motion::SplineMotionConfig config;
        config.waypoints_m = {{0.25 * way, 0.1}, {0.5 * way, 0.0}};
        config.final_heading_rad = 0.0;
        return std::make_unique<corvin::motion::SplineMotion>(context, config);
    }

    Shuttle shuttle_;
    platform::mock::core::MockPlatform& board_;
    corvin::hal::imu::IMU imu_;
    std::shared_ptr<corvin::kinematics::WheeledKinematics> kinematics_;
    std::unique_ptr<corvin::drive::Drive> drive_;
    std::shared_ptr<corvin::odometry::IOdometry> odometry_;
    corvin::motion::UnifiedMotionPidConfig pid_;
    std::unique_ptr<corvin::motion::Motion> motion_;
    int legs_ = 0;
};

}  // namespace corvin::test
