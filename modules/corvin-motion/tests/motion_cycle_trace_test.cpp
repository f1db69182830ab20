// The whole control cycle (motion, drive, kinematics, HAL motors, mock board and
// simulator) must reproduce, bit for bit, the recorded shuttle runs of a linear, a
// turn and a spline motion on the practice table: the simulated pose, the yaw rate,
// every wheel's encoder count and velocity command after each 10 ms cycle. Any
// change along the cycle that alters a single command shows up here with the first
// cycle that differs.
//
// To record the trace anew (only when a behaviour change is intended and reviewed):
//   CORVIN_RECORD_CYCLE_TRACE=1 build/bin/motion_cycle_trace_tests
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "corvin/hal/platform.hpp"
#include "recorded_trace.hpp"
#include "table_robot.hpp"

namespace {

using corvin::test::Shuttle;
using corvin::test::TableRobot;
using platform::mock::core::MotorDir;

const std::string kTracePath = std::string(CORVIN_SOURCE_DIR) + "/modules/corvin-motion/tests/data/motion_cycle.trace";
constexpr int kCyclesPerShuttle = 2000;  // 20 simulated seconds each

std::string bits(float v) {
    char out[9];
    std::snprintf(out, sizeof out, "%08x", std::bit_cast<std::uint32_t>(v));
    return out;
}

// One line per cycle: shuttle, cycle, legs done, pose x y theta and yaw rate as float
// bits, then encoder ticks and signed velocity command of every wheel.
std::vector<std::string> recordRuns() {
    std::vector<std::string> lines;
    const std::pair<const char*, Shuttle> runs[] = {
        {"linear", Shuttle::Linear}, {"turn", Shuttle::Turn}, {"spline", Shuttle::Spline}};
    for (const auto& [name, kind] : runs) {
        corvin::hal::platform::Platform::resetMockBoard();
        TableRobot robot(kind);
        const std::size_t wheels = robot.kinematics().wheelCount();
        for (int cycle = 0; cycle < kCyclesPerShuttle; ++cycle) {
            robot.cycle();
            const corvin::sim::SimWorld& sim = *robot.board().sim();
            std::ostringstream line;
            line << name << ' ' << cycle << ' ' << robot.legs() << ' ' << bits(sim.pose.x) << ' ' << bits(sim.pose.y)
                 << ' ' << bits(sim.pose.theta) << ' ' << bits(sim.yawRate);
            for (std::uint8_t port = 0; port < wheels; ++port) {
                const auto motor = robot.board().getMotorState(port);
                const long magnitude = static_cast<long>(motor.value);
                const long command = motor.dir == MotorDir::Forward   ? magnitude
                                     : motor.dir == MotorDir::Reverse ? -magnitude
                                                                      : 0;
                line << ' ' << sim.motorPositionTicks(port) << ' ' << command;
            }
            lines.push_back(line.str());
        }
    }
    return lines;
}

TEST(MotionCycleTrace, ReproducesTheRecordedShuttleRuns) {
    corvin::test::expectRecordedTrace(kTracePath, recordRuns(), "CORVIN_RECORD_CYCLE_TRACE",
                                      "shuttle cycle legs x y theta yawRate, then ticks and command per wheel");
}

}  // namespace
