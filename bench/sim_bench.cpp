// How much simulated time the robot simulator gets through per second of wall-clock
// time, for a robot driving with four distance sensors and two line sensors that are
// all read after every step, as the mock board does when a program polls them. The
// same drive on a map of 100,000 walls shows that a step costs what the walls near the
// robot and its rays cost, not what the whole table holds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_goals.hpp"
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

// The practice table in one corner of a 130 x 130 m table, framed by walls where its
// edges are, and the rest of the table filled with short walls 40 cm apart: 100,000
// wall segments in all. Inside the frame the robot meets exactly what it meets on the
// practice table.
WorldMap generatedMap() {
    constexpr std::size_t kWalls = 100000;
    WorldMap map = corvin::test::practiceTable();
    const float w = map.widthCm;
    const float h = map.heightCm;
    using corvin::map::SegmentKind;
    map.segments.push_back({SegmentKind::Wall, 0.0f, 0.0f, w, 0.0f, 0.0f});
    map.segments.push_back({SegmentKind::Wall, w, 0.0f, w, h, 0.0f});
    map.segments.push_back({SegmentKind::Wall, w, h, 0.0f, h, 0.0f});
    map.segments.push_back({SegmentKind::Wall, 0.0f, h, 0.0f, 0.0f, 0.0f});
    map.widthCm = 13000.0f;
    map.heightCm = 13000.0f;
    for (int row = 0; map.segments.size() < kWalls; ++row) {
        for (int col = 0; col < 316 && map.segments.size() < kWalls; ++col) {
            const float x = 300.0f + 40.0f * static_cast<float>(col);
            const float y = 20.0f + 40.0f * static_cast<float>(row);
            const bool upright = (row + col) % 2 == 0;
            map.segments.push_back({SegmentKind::Wall, x, y, upright ? x : x + 10.0f, upright ? y + 10.0f : y, 2.0f});
        }
    }
    return map;
}

// What a step does besides moving the robot: read all six sensors (as a polling program
// does), only the front distance sensor, or nothing; and whether the trail restarts now
// and then.
enum class Readings { Six, FrontOnly, None };
enum class Trail { RestartedNowAndThen, KeptWhole };

void drive(benchmark::State& state, const WorldMap& map, Readings readings, Trail trail = Trail::RestartedNowAndThen) {
    SimWorld sim;
    sim.setMap(map);
    corvin::test::placeAtStart(sim);
    corvin::test::equipSixSensors(sim);
    benchmark::DoNotOptimize(sim.readAnalog(0));  // indexes the walls before the clock starts
    long step = 0;
    for (auto _ : state) {
        corvin::test::commandManoeuvre(sim, step);
        sim.tick(kStepS);
        if (readings == Readings::Six) {
            for (std::uint8_t port = 0; port < 6; ++port) {
                benchmark::DoNotOptimize(sim.readAnalog(port));
            }
            benchmark::DoNotOptimize(sim.motorBemf(0));
            benchmark::DoNotOptimize(sim.motorPositionTicks(1));
        } else if (readings == Readings::FrontOnly) {
            benchmark::DoNotOptimize(sim.readAnalog(0));
        }
        ++step;
        if (trail == Trail::RestartedNowAndThen && step % 100000 == 0) {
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
    drive(state, corvin::test::practiceTable(), Readings::Six);
}
void BM_EmptyTable(benchmark::State& state) {
    drive(state, emptyTable(), Readings::Six);
}
void BM_GeneratedMap100k(benchmark::State& state) {
    drive(state, generatedMap(), Readings::Six);
}
// The practice drive reading one distance sensor per step: the other sensors cost it
// nothing.
void BM_PracticeTableFrontSensorOnly(benchmark::State& state) {
    drive(state, corvin::test::practiceTable(), Readings::FrontOnly);
}
// The practice drive without the readings: what the step alone costs; and the same
// with a trail that is never restarted, as in a long run, where every new page of it
// costs a page fault.
void BM_PracticeTableStepsOnly(benchmark::State& state) {
    drive(state, corvin::test::practiceTable(), Readings::None);
}
void BM_PracticeTableStepsLongTrail(benchmark::State& state) {
    drive(state, corvin::test::practiceTable(), Readings::None, Trail::KeptWhole);
}

BENCHMARK(BM_PracticeTable)->UseRealTime();
BENCHMARK(BM_EmptyTable)->UseRealTime();
BENCHMARK(BM_GeneratedMap100k)->UseRealTime();
BENCHMARK(BM_PracticeTableFrontSensorOnly)->UseRealTime();
BENCHMARK(BM_PracticeTableStepsOnly)->UseRealTime();
BENCHMARK(BM_PracticeTableStepsLongTrail)->UseRealTime();

}  // namespace

// Seconds per step of a run, by CPU time and by the wall clock. The CPU time is what the
// goals judge: on a shared machine the wall clock also counts the time other processes
// held the core, which says nothing about the simulator.
double cpuSecondsPerStep(const corvin::bench::Results::mapped_type& run) {
    return run.cpu_accumulated_time / static_cast<double>(run.iterations);
}

int main(int argc, char** argv) {
    return corvin::bench::runWithGoals(argc, argv, [](const corvin::bench::Results& results) {
        const auto practice = results.find("BM_PracticeTable/real_time");
        if (practice == results.end()) {
            std::printf("goal NOT RUN: simulator, 6 sensors, practice table, at least 50000x real time\n");
        } else {
            const double byCpu = static_cast<double>(kStepS) / cpuSecondsPerStep(practice->second);
            const double byWall = static_cast<double>(kStepS) / corvin::bench::secondsPerIteration(practice->second);
            corvin::bench::printGoal(
                byCpu >= 50000.0, "simulator, 6 sensors, practice table, simulated seconds per second: " +
                                      std::to_string(static_cast<long long>(byCpu)) + " by CPU time (at least 50000; " +
                                      std::to_string(static_cast<long long>(byWall)) +
                                      " by the wall clock, which counts other " + "processes' time on the core too)");
        }
        const auto generated = results.find("BM_GeneratedMap100k/real_time");
        if (practice == results.end() || generated == results.end()) {
            std::printf("goal NOT RUN: a step on 100,000 walls at most 3x one on the practice table\n");
            return;
        }
        const double ratio = cpuSecondsPerStep(generated->second) / cpuSecondsPerStep(practice->second);
        corvin::bench::printGoal(ratio <= 3.0, "a step on 100,000 walls costs " + std::to_string(ratio) +
                                                   "x one on the practice table by CPU time (at most 3x)");
    });
}
