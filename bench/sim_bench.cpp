// How much simulated time the robot simulator gets through per second of wall-clock
// time, for a robot driving with four distance sensors and two line sensors that are
// all read after every step, as the mock board does when a program polls them.
#include <benchmark/benchmark.h>

#include <string>

#include "corvin/sim/sim_world.hpp"
#include "practice_run.hpp"

namespace {

using corvin::map::WorldMap;
using corvin::sim::SimWorld;

constexpr float kStepS = corvin::test::kPracticeStepS;

WorldMap emptyTable() {
    WorldMap map;
    map.widthCm = 240.0f;
    map.heightCm = 120.0f;
    return map;
}

void driveWithSensors(benchmark::State& state, const WorldMap& map) {
    SimWorld sim;
    sim.setMap(map);
    corvin::test::placeAtStart(sim);
    corvin::test::equipSixSensors(sim);
    long step = 0;
    for (auto _ : state) {
        corvin::test::commandManoeuvre(sim, step);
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
    driveWithSensors(state, corvin::test::practiceTable());
}
void BM_EmptyTable(benchmark::State& state) {
    driveWithSensors(state, emptyTable());
}

BENCHMARK(BM_PracticeTable)->UseRealTime();
BENCHMARK(BM_EmptyTable)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
