// How much simulated time the robot simulator gets through per second of wall-clock
// time, for a robot driving with four distance sensors and two line sensors that are
// all read after every step, as the mock board does when a program polls them.
#include <benchmark/benchmark.h>

#include <string>

#include "corvin/sim/sim_world.hpp"

namespace {

using corvin::map::WorldMap;
using corvin::sim::kPi;
using corvin::sim::SimWorld;

constexpr float kStepS = 0.01f;

WorldMap practiceTable() {
    WorldMap map;
    map.loadFtmap(std::string(CORVIN_SOURCE_DIR) + "/maps/practice_table.ftmap");
    return map;
}

WorldMap emptyTable() {
    WorldMap map;
    map.widthCm = 240.0f;
    map.heightCm = 120.0f;
    return map;
}

void equip(SimWorld& sim) {
    sim.attachDistanceSensor(0, 9.0f, 0.0f, 0.0f, 80.0f, "front");
    sim.attachDistanceSensor(1, -9.0f, 0.0f, kPi, 80.0f, "back");
    sim.attachDistanceSensor(2, 0.0f, 9.0f, kPi / 2.0f, 80.0f, "left");
    sim.attachDistanceSensor(3, 0.0f, -9.0f, -kPi / 2.0f, 80.0f, "right");
    sim.attachLineSensor(4, 8.0f, 2.0f, "line left");
    sim.attachLineSensor(5, 8.0f, -2.0f, "line right");
}

// A fixed round of manoeuvres, one per simulated second: straight runs, curves, a turn
// on the spot and reversing, so that the robot also meets walls and slides along them.
void command(SimWorld& sim, long step) {
    static constexpr int kPattern[][2] = {{80, 80},   {80, 50},   {60, 90}, {-40, 40},
                                          {100, 100}, {-70, -60}, {90, 70}, {30, -30}};
    const auto& powers = kPattern[(step / 100) % 8];
    sim.setMotorCommand(0, powers[0]);
    sim.setMotorCommand(1, powers[1]);
}

void driveWithSensors(benchmark::State& state, const WorldMap& map) {
    SimWorld sim;
    sim.setMap(map);
    sim.setPose({80.0f, 30.0f, 0.0f});
    equip(sim);
    long step = 0;
    for (auto _ : state) {
        if (step % 100 == 0) {
            command(sim, step);
        }
        sim.tick(kStepS);
        for (std::uint8_t port = 0; port < 6; ++port) {
            benchmark::DoNotOptimize(sim.readAnalog(port));
        }
        benchmark::DoNotOptimize(sim.motorBemf(0));
        benchmark::DoNotOptimize(sim.motorPositionTicks(1));
        ++step;
        if (step % 100000 == 0) {
            // Keep the ever-growing trail from turning the benchmark into a memory test.
            state.PauseTiming();
            sim.setPose(sim.pose);
            state.ResumeTiming();
        }
    }
    state.counters["sim_seconds_per_second"] =
        benchmark::Counter(static_cast<double>(step) * kStepS, benchmark::Counter::kIsRate);
}

void BM_PracticeTable(benchmark::State& state) {
    driveWithSensors(state, practiceTable());
}
void BM_EmptyTable(benchmark::State& state) {
    driveWithSensors(state, emptyTable());
}

BENCHMARK(BM_PracticeTable)->UseRealTime();
BENCHMARK(BM_EmptyTable)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
