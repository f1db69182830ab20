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
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvin/hal/platform.hpp"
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
    const std::vector<std::string> actual = recordRuns();
    if (std::getenv("CORVIN_RECORD_CYCLE_TRACE") != nullptr) {
        std::ofstream out(kTracePath);
        for (const auto& line : actual) {
            out << line << '\n';
        }
        GTEST_SKIP() << "recorded " << actual.size() << " cycles to " << kTracePath;
    }

    std::ifstream in(kTracePath);
    ASSERT_TRUE(in) << "missing trace " << kTracePath;
    std::vector<std::string> expected;
    for (std::string line; std::getline(in, line);) {
        expected.push_back(line);
    }
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The first difference is the one that explains the rest.
        ASSERT_EQ(expected[i], actual[i]) << "first difference at line " << i
                                          << " (fields: shuttle cycle legs x y theta yawRate, then ticks and "
                                             "command per wheel)";
    }
}

}  // namespace
