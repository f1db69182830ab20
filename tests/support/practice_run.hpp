// The simulator's reference drive: a robot with four distance sensors and two line
// sensors on the bundled practice table, driven through a fixed round of power
// manoeuvres in 10 ms steps. The simulator benchmark times it and the trace test holds
// the simulator to the poses and readings it once produced.
#pragma once

#include <cstdint>
#include <string>

#include "corvin/map/world_map.hpp"
#include "corvin/sim/sim_world.hpp"

namespace corvin::test {

inline constexpr float kPracticeStepS = 0.01f;
inline constexpr long kStepsPerManoeuvre = 100;  // one simulated second each

inline corvin::map::WorldMap practiceTable() {
    corvin::map::WorldMap map;
    map.loadFtmap(std::string(CORVIN_SOURCE_DIR) + "/maps/practice_table.ftmap");
    return map;
}

// Distance sensors on ports 0..3 (front, back, left, right), line sensors on 4 and 5.
inline void equipSixSensors(corvin::sim::SimWorld& sim) {
    using corvin::sim::kPi;
    sim.attachDistanceSensor(0, 9.0f, 0.0f, 0.0f, 80.0f, "front");
    sim.attachDistanceSensor(1, -9.0f, 0.0f, kPi, 80.0f, "back");
    sim.attachDistanceSensor(2, 0.0f, 9.0f, kPi / 2.0f, 80.0f, "left");
    sim.attachDistanceSensor(3, 0.0f, -9.0f, -kPi / 2.0f, 80.0f, "right");
    sim.attachLineSensor(4, 8.0f, 2.0f, "line left");
    sim.attachLineSensor(5, 8.0f, -2.0f, "line right");
}

// A robot on the start of the practice table's tape loop, heading along it.
inline void placeAtStart(corvin::sim::SimWorld& sim) {
    sim.setPose({80.0f, 30.0f, 0.0f});
}

// Straight runs, curves, a turn on the spot and reversing, one per simulated second, so
// that the robot also meets walls and slides along them. Call before every step.
inline void commandManoeuvre(corvin::sim::SimWorld& sim, long step) {
    static constexpr int kPattern[][2] = {{80, 80},   {80, 50},   {60, 90}, {-40, 40},
                                          {100, 100}, {-70, -60}, {90, 70}, {30, -30}};
    if (step % kStepsPerManoeuvre != 0) {
        return;
    }
    const auto& powers = kPattern[(step / kStepsPerManoeuvre) % 8];
    sim.setMotorCommand(0, powers[0]);
    sim.setMotorCommand(1, powers[1]);
}

}  // namespace corvin::test
