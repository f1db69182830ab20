// The simulator must reproduce, bit for bit, a recorded 60 s drive on the practice
// table: the pose, every sensor reading, the encoder ticks and the back-EMF after each
// 10 ms step. Any change to the simulator's arithmetic (an index, a cache, a reordered
// sum) that alters a single result shows up here with the first step that differs.
//
// To record the trace anew (only when a behaviour change is intended and reviewed):
//   CORVIN_RECORD_SIM_TRACE=1 build/bin/sim_tests --gtest_filter='SimTrace.*'
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "corvin/sim/sim_world.hpp"
#include "practice_run.hpp"
#include "recorded_trace.hpp"

namespace {

using corvin::sim::SimWorld;

const std::string kTracePath = std::string(CORVIN_SOURCE_DIR) + "/modules/corvin-sim/tests/data/practice_run.trace";
constexpr long kSteps = 6000;  // 60 simulated seconds

std::string bits(float v) {
    char out[9];
    std::snprintf(out, sizeof out, "%08x", std::bit_cast<std::uint32_t>(v));
    return out;
}

// One line per step: step, pose x y theta and yaw rate as float bits, the six analog
// readings, then encoder ticks and back-EMF of ports 0 and 1.
std::vector<std::string> recordDrive() {
    SimWorld sim;
    sim.setMap(corvin::test::practiceTable());
    corvin::test::placeAtStart(sim);
    corvin::test::equipSixSensors(sim);
    std::vector<std::string> lines;
    lines.reserve(kSteps);
    for (long step = 0; step < kSteps; ++step) {
        corvin::test::commandManoeuvre(sim, step);
        sim.tick(corvin::test::kPracticeStepS);
        std::string line = std::to_string(step) + " " + bits(sim.pose.x) + " " + bits(sim.pose.y) + " " +
                           bits(sim.pose.theta) + " " + bits(sim.yawRate);
        for (std::uint8_t port = 0; port < 6; ++port) {
            line += " " + std::to_string(sim.readAnalog(port).value_or(65535));
        }
        for (std::uint8_t port = 0; port < 2; ++port) {
            line += " " + std::to_string(sim.motorPositionTicks(port)) + " " + std::to_string(sim.motorBemf(port));
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

TEST(SimTrace, ReproducesTheRecordedPracticeTableDrive) {
    const std::vector<std::string> actual = recordDrive();
    // The first difference is the one that explains the rest.
    corvin::test::expectRecordedTrace(kTracePath, actual, "CORVIN_RECORD_SIM_TRACE",
                                      "step x y theta yawRate a0..a5 ticks0 bemf0 ticks1 bemf1");
}

}  // namespace
