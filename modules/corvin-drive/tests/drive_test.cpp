/*
 * Checks the drive against a kinematics that records its commands and an IMU whose readings the
 * test sets. A typical test picks an estimate and a gyro reading, steps update() and compares the
 * last recorded command with a value worked out by hand or by a separate controller. Others cover
 * stopping, replacing the tuning, passing on exceptions and ownership of the kinematics. Since the
 * fakes keep their state within a test, the order of steps matters and recorded commands are
 * counted from the start.
 */
#include "corvin/drive/drive.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_imu.hpp"
#include "recording_kinematics.hpp"

namespace {

using corvin::drive::ChassisVelocityControlConfig;
using corvin::drive::Drive;
using corvin::drive::VelocityController;
using corvin::foundation::ChassisVelocity;
using corvin::testing::FakeImu;
using corvin::testing::RecordingKinematics;

// The same limit the drive passes to its controllers, so the comparison controllers do not clamp
// either.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Gains differ between the axes, so swapping two controllers changes the commands. The pid values
// are kp, ki, kd and the feed-forward values kS, kV, kA; the kA values matter only if the drive
// passes a nonzero acceleration.
ChassisVelocityControlConfig tunedConfig() {
    ChassisVelocityControlConfig c;
    c.vx = {{1.5, 2.0, 0.05}, {0.1, 0.9, 0.7}};
    c.vy = {{0.8, 1.0, 0.0}, {0.0, 1.1, 0.0}};
    c.wz = {{2.0, 0.5, 0.1}, {0.05, 1.0, 0.3}};
    return c;
}

// Compares without tolerance, which works because the expected values come from the same
// arithmetic or from results that come out exact.
void expectCommand(const ChassisVelocity& got, double vx, double vy, double wz) {
    EXPECT_EQ(got.vx, vx);
    EXPECT_EQ(got.vy, vy);
    EXPECT_EQ(got.wz, wz);
}

// GoogleTest builds a new fixture for each test, so recordings start empty. A Drive local to the
// test body is destroyed before these members, as borrowing requires.
struct DriveFixture : ::testing::Test {
    RecordingKinematics kin;
    FakeImu imu;
};

// With zero PID gains and kV = 1 the output is the target itself: 1 * 0.25 = 0.25, whatever the
// estimate or gyro says. Zero and negative dt must still produce a command and reach the
// kinematics unchanged.
TEST_F(DriveFixture, DefaultTuningPassesTargetThroughWithDt) {
    Drive drive(kin, ChassisVelocityControlConfig{}, imu);
    kin.estimate = {0.4, -0.2, 9.0};
    imu.gyro = {0.3F, 0.2F, -1.0F};

    drive.update(0.02);  // no target yet
    drive.setVelocity({0.25, -0.125, 1.5});
    drive.update(0.0);
    drive.update(-0.01);

    ASSERT_EQ(kin.commands.size(), 3U);
    expectCommand(kin.commands[0], 0.0, 0.0, 0.0);
    expectCommand(kin.commands[1], 0.25, -0.125, 1.5);
    expectCommand(kin.commands[2], 0.25, -0.125, 1.5);
    EXPECT_EQ(kin.dts, (std::vector<double>{0.02, 0.0, -0.01}));
    // One estimate, one IMU reading and one command per cycle, in that order.
    EXPECT_EQ(imu.reads, 3);
    EXPECT_EQ(kin.calls, (std::vector<std::string>{"estimateState", "applyCommand", "estimateState", "applyCommand",
                                                   "estimateState", "applyCommand"}));
}

// Three separate controllers are stepped alongside the drive with the same inputs. They carry
// integral and filter state from cycle to cycle, so each must be computed exactly once per
// update() for the two sides to stay equal.
TEST_F(DriveFixture, UpdatePassesExactControllerOutputs) {
    const ChassisVelocityControlConfig config = tunedConfig();
    Drive drive(kin, config, imu);
    VelocityController vx(config.vx.pid, config.vx.ff);
    VelocityController vy(config.vy.pid, config.vy.ff);
    VelocityController wz(config.wz.pid, config.wz.ff);

    struct Cycle {
        ChassisVelocity target, estimate;
        float gyroZ;
        double dt;
    };
    // The 7.0 yaw estimates and the 9.0 readings on the other gyro axes are decoys that would
    // shift the yaw command if used. The targets change sign to flip the static term, and the last
    // cycle has dt = 0, which must not integrate.
    const std::vector<Cycle> cycles = {
        {{0.3, 0.1, 0.5}, {0.0, 0.0, 0.0}, 0.0F, 0.01},
        {{0.3, 0.1, 0.5}, {0.12, 0.03, 7.0}, 0.21F, 0.01},
        {{0.3, -0.2, -0.5}, {0.25, 0.08, 7.0}, 0.43F, 0.02},
        {{0.0, 0.0, 0.0}, {0.31, -0.1, 7.0}, -0.2F, 0.0},
    };
    // Set once and expected back from each update(), since the drive returns the kinematics'
    // result as it is.
    kin.result.saturated = true;
    kin.result.entries = {1.0, 2.0};
    for (const Cycle& c : cycles) {
        drive.setVelocity(c.target);
        kin.estimate = c.estimate;
        imu.gyro = {9.0F, 9.0F, c.gyroZ};
        const auto result = drive.update(c.dt);
        EXPECT_TRUE(result.saturated);
        EXPECT_EQ(result.entries, (corvin::kinematics::CommandResult::Entries{1.0, 2.0}));

        const ChassisVelocity& sent = kin.commands.back();
        // The kinematics' own wz estimate is ignored: the gyro measures yaw.
        expectCommand(sent, vx.compute(c.target.vx, 0.0, c.estimate.vx, c.dt, kInf, nullptr),
                      vy.compute(c.target.vy, 0.0, c.estimate.vy, c.dt, kInf, nullptr),
                      wz.compute(c.target.wz, 0.0, static_cast<double>(c.gyroZ), c.dt, kInf, nullptr));
        EXPECT_EQ(kin.dts.back(), c.dt);
    }
}

TEST_F(DriveFixture, YawAxisAndScaleSelectTheMeasuredRate) {
    struct Case {
        int axis;
        float scale;
        float expected;
    };
    imu.gyro = {0.1F, 0.2F, 0.3F};
    // Axes 0, 3 and -1 all fall back to z. The scaled expectations are float products because the
    // drive multiplies in float before widening to double.
    const std::vector<Case> cases = {
        {0, 1.0F, 0.3F}, {3, 1.0F, 0.3F},   {-1, 1.0F, 0.3F},       {1, 1.0F, 0.1F},
        {2, 1.0F, 0.2F}, {0, -1.0F, -0.3F}, {1, 0.7F, 0.1F * 0.7F}, {2, -2.5F, 0.2F * -2.5F},
    };
    // With only kp = 1 on yaw and a zero target, the yaw command is -measurement.
    ChassisVelocityControlConfig config;
    config.wz = {{1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("axis " + std::to_string(c.axis) + " scale " + std::to_string(c.scale));
        // A new drive for each case keeps controller state from carrying over.
        Drive drive(kin, config, imu);
        imu.yawAxis = c.axis;
        imu.yawScale = c.scale;
        drive.update(0.01);
        EXPECT_EQ(kin.commands.back().wz, -static_cast<double>(c.expected));
        EXPECT_EQ(drive.estimateState().wz, static_cast<double>(c.expected));
    }
}

TEST_F(DriveFixture, EstimateStateAsksKinematicsAndReportsLastYawRate) {
    Drive drive(kin, ChassisVelocityControlConfig{}, imu);
    kin.estimate = {0.5, 0.25, 3.0};
    imu.gyro = {0.0F, 0.0F, 0.75F};
    // The yaw rate is 0 until the first update(), although the kinematics estimates 3.0.
    expectCommand(drive.estimateState(), 0.5, 0.25, 0.0);

    drive.update(0.01);
    kin.estimate = {-0.5, 0.125, 3.0};
    imu.gyro = {0.0F, 0.0F, 2.0F};  // not read again until the next update
    expectCommand(drive.estimateState(), -0.5, 0.125, 0.75);
    EXPECT_EQ(imu.reads, 1);
}

// With an error of 1 and dt = 0.1 each update adds 0.1 to the integral. vy has no feed-forward, so
// its command comes from the integral alone.
TEST_F(DriveFixture, SoftStopKeepsIntegralsResetAndHardStopClearThem) {
    ChassisVelocityControlConfig config;
    config.vx = {{0.0, 10.0, 0.0}, {0.0, 1.0, 0.0}};
    config.vy = {{0.0, 10.0, 0.0}, {0.0, 0.0, 0.0}};
    Drive drive(kin, config, imu);
    auto windUp = [&] {
        drive.setVelocity({1.0, 1.0, 0.0});
        drive.update(0.1);
        drive.update(0.1);  // integrals of vx and vy are now 0.2
    };

    windUp();
    drive.softStop();
    drive.update(0.1);
    // 10 * 0.2 = 2.0 on both axes: the target is zero, but the integral still drives the output.
    expectCommand(kin.commands.back(), 2.0, 2.0, 0.0);
    drive.resetVelocityControllers();
    drive.update(0.1);
    expectCommand(kin.commands.back(), 0.0, 0.0, 0.0);

    windUp();
    drive.hardStop();
    drive.update(0.1);
    expectCommand(kin.commands.back(), 0.0, 0.0, 0.0);
}

// The first update leaves a filtered yaw derivative of 0.3 * (0.5 / 0.1) = 1.5. Without a reset,
// the gyro falling to 0 would pull it to 1.5 + 0.3 * (-5 - 1.5) = -0.45 and the drive would
// command a yaw of 0.45 during the stop.
TEST_F(DriveFixture, HardStopZeroesAndResetsBeforeStoppingTheMotors) {
    ChassisVelocityControlConfig config;
    config.vx = {{0.0, 10.0, 0.0}, {0.0, 1.0, 0.0}};
    config.wz = {{0.0, 0.0, 1.0}, {0.0, 1.0, 0.0}};
    Drive drive(kin, config, imu);
    drive.setVelocity({1.0, 0.5, 0.5});
    imu.gyro = {0.0F, 0.0F, 0.5F};
    drive.update(0.1);
    imu.gyro = {0.0F, 0.0F, 0.0F};

    // Whatever the drive would command while the motors are being stopped must
    // already reflect the zero target and fresh controllers.
    std::vector<ChassisVelocity> duringStop;
    kin.onHardStop = [&] {
        drive.update(0.1);
        duringStop.push_back(kin.commands.back());
    };
    // Drops the calls of the first update, so the front entry shows what hardStop() asked of the
    // kinematics first.
    kin.calls.clear();
    drive.hardStop();

    ASSERT_EQ(duringStop.size(), 1U);
    expectCommand(duringStop[0], 0.0, 0.0, 0.0);
    EXPECT_EQ(kin.calls.front(), "hardStop");
}

// A fresh controller gives 1 + 0.5 - 0.5 * 1.5 = 0.75 on vx here. After two updates the old one
// holds an integral and a decayed derivative, so state that survived the change would show as a
// different command.
TEST_F(DriveFixture, ReplacedConfigurationRebuildsControllers) {
    ChassisVelocityControlConfig config;
    config.vx = {{1.0, 5.0, 0.5}, {0.0, 1.0, 0.0}};
    Drive drive(kin, config, imu);
    drive.setVelocity({1.0, 0.0, 0.0});
    kin.estimate = {0.5, 0.0, 0.0};
    drive.update(0.1);
    drive.update(0.1);

    // The same configuration still starts the controllers from zero.
    drive.setVelocityControlConfig(config);
    drive.update(0.1);
    Drive fresh(kin, config, imu);
    fresh.setVelocity({1.0, 0.0, 0.0});
    fresh.update(0.1);
    // Both drives share one recorder: entries 0 to 2 come from the first drive, entry 3 from the
    // fresh one.
    ASSERT_EQ(kin.commands.size(), 4U);
    expectCommand(kin.commands[2], kin.commands[3].vx, kin.commands[3].vy, kin.commands[3].wz);

    ChassisVelocityControlConfig other;
    other.vx.ff.kV = 2.0;
    drive.setVelocityControlConfig(other);
    EXPECT_EQ(drive.getVelocityControlConfig().vx.ff.kV, 2.0);
    EXPECT_EQ(drive.getVelocityControlConfig().vx.pid.ki, 0.0);
    drive.update(0.1);
    // kV = 2 times the target of 1.0, which shows that replacing the tuning keeps the target.
    expectCommand(kin.commands.back(), 2.0, 0.0, 0.0);
}

TEST_F(DriveFixture, DelegatesQueriesAndPowerCommands) {
    kin.wheels = 4;
    kin.wheelRadius = 0.041;
    kin.lateral = true;
    // Null entries suffice because the drive hands the list on without dereferencing it. Three
    // motors against four wheels shows that the two queries are not mixed up.
    kin.motors = {nullptr, nullptr, nullptr};
    Drive drive(kin, ChassisVelocityControlConfig{}, imu);
    EXPECT_EQ(drive.wheelCount(), 4U);
    EXPECT_EQ(drive.getWheelRadius(), 0.041);
    EXPECT_TRUE(drive.supportsLateralMotion());
    EXPECT_EQ(drive.getMotors().size(), 3U);

    drive.setVelocity({0.3, 0.0, 0.0});
    drive.applyPowerCommand({0.0, 1.0, -0.5}, -40);
    ASSERT_EQ(kin.powerCommands.size(), 1U);
    expectCommand(kin.powerCommands[0].direction, 0.0, 1.0, -0.5);
    EXPECT_EQ(kin.powerCommands[0].powerPercent, -40);
    // The velocity target is untouched by an open-loop command.
    drive.update(0.01);
    expectCommand(kin.commands.back(), 0.3, 0.0, 0.0);
}

// Fails each stage of update() in turn and checks which yaw rate remains: 0.5 while the estimate
// or the gyro read fails, 1.0 once the gyro was read and only the command fails.
TEST_F(DriveFixture, ExceptionsPropagate) {
    Drive drive(kin, ChassisVelocityControlConfig{}, imu);
    imu.gyro = {0.0F, 0.0F, 0.5F};
    drive.update(0.01);

    kin.estimateError = "encoder gone";
    imu.gyro = {0.0F, 0.0F, 1.0F};
    EXPECT_THROW(
        {
            try {
                drive.update(0.01);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "encoder gone");
                // Rethrown so that EXPECT_THROW still sees the exception after its message was
                // checked.
                throw;
            }
        },
        std::runtime_error);
    // Cleared before estimateState() below, which asks the kinematics too.
    kin.estimateError.clear();
    EXPECT_EQ(imu.reads, 1);
    EXPECT_EQ(drive.estimateState().wz, 0.5);

    imu.readError = "IMU read failed";
    EXPECT_THROW(drive.update(0.01), std::runtime_error);
    EXPECT_EQ(drive.estimateState().wz, 0.5);
    imu.readError.clear();

    // A failing command comes after the yaw rate was measured.
    kin.applyCommandError = "bus fault";
    EXPECT_THROW(drive.update(0.01), std::runtime_error);
    EXPECT_EQ(drive.estimateState().wz, 1.0);
}

// The counter must read 1 after the owning drive's scope and stay at 1 after the borrowing drive's
// scope.
TEST(DriveOwnershipTest, OwningDriveDestroysKinematicsBorrowingDoesNot) {
    FakeImu imu;
    int destroyed = 0;
    {
        auto owned = std::make_unique<RecordingKinematics>();
        owned->onDestroy = [&] { ++destroyed; };
        Drive drive(std::move(owned), ChassisVelocityControlConfig{}, imu);
        EXPECT_EQ(drive.wheelCount(), 2U);
    }
    EXPECT_EQ(destroyed, 1);

    RecordingKinematics borrowed;
    borrowed.onDestroy = [&] { ++destroyed; };
    { Drive drive(borrowed, ChassisVelocityControlConfig{}, imu); }
    EXPECT_EQ(destroyed, 1);
    // Keeps the later destruction of the borrowed object itself from running the counting hook.
    borrowed.onDestroy = nullptr;
}

TEST(DriveOwnershipTest, NullKinematicsIsRejected) {
    FakeImu imu;
    try {
        Drive drive(std::unique_ptr<corvin::kinematics::IKinematics>{}, ChassisVelocityControlConfig{}, imu);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Kinematics pointer cannot be null");
    }
    // Construction fails without having touched the IMU.
    EXPECT_EQ(imu.reads, 0);
}

TEST(DriveConfigTest, DefaultsPassReferenceThrough) {
    const ChassisVelocityControlConfig c;
    for (const auto* axis : {&c.vx, &c.vy, &c.wz}) {
        EXPECT_EQ(axis->pid.kp, 0.0);
        EXPECT_EQ(axis->pid.ki, 0.0);
        EXPECT_EQ(axis->pid.kd, 0.0);
        EXPECT_EQ(axis->ff.kS, 0.0);
        EXPECT_EQ(axis->ff.kV, 1.0);
        EXPECT_EQ(axis->ff.kA, 0.0);
    }
}

}  // namespace
