// Simulated seconds per second (CPU time) of the full control cycle on the mock
// board: motion -> Drive -> kinematics -> HAL motors -> board -> simulator step,
// with the odometry and the gyro read back every cycle. Each benchmark shuttles the
// robot back and forth on the practice table, a new motion per leg (the runs of
// tests/support/table_robot.hpp).
//
// The *SimStepsOnly benchmarks replay the simulator steps of the same runs alone:
// the wheel commands of 60 simulated seconds are recorded first, then each
// iteration sets them on the simulation and steps it once. The difference between a
// cycle and its replayed step is what the control side (motion, drive, kinematics,
// HAL and board) costs.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_goals.hpp"
#include "table_robot.hpp"

namespace {

using corvin::test::Shuttle;
using corvin::test::TableRobot;
using platform::mock::core::MotorDir;

constexpr int kRecordedCycles = 6000;

void shuttle(benchmark::State& state, Shuttle kind) {
    TableRobot robot(kind);
    long cycles = 0;
    for (auto _ : state) {
        robot.cycle();
        ++cycles;
    }
    state.counters["sim_seconds_per_second"] =
        benchmark::Counter(static_cast<double>(cycles) * corvin::test::kCycleS, benchmark::Counter::kIsRate);
    state.counters["legs"] = static_cast<double>(robot.legs());
}

using Commands = std::array<int, platform::mock::core::MockPlatform::kMotorChannels>;

// The signed velocity command of every channel after each control cycle's motion update.
std::vector<Commands> recordCommands(Shuttle kind) {
    TableRobot robot(kind);
    std::vector<Commands> commands;
    commands.reserve(kRecordedCycles);
    for (int i = 0; i < kRecordedCycles; ++i) {
        robot.cycle();
        Commands c{};
        for (std::uint8_t ch = 0; ch < c.size(); ++ch) {
            const auto motor = robot.board().getMotorState(ch);
            const int magnitude = static_cast<int>(motor.value);
            c[ch] = motor.dir == MotorDir::Forward ? magnitude : motor.dir == MotorDir::Reverse ? -magnitude : 0;
        }
        commands.push_back(c);
    }
    return commands;
}

void simStepsOnly(benchmark::State& state, Shuttle kind) {
    const std::vector<Commands> commands = recordCommands(kind);
    std::size_t next = commands.size();
    std::unique_ptr<TableRobot> robot;
    for (auto _ : state) {
        if (next == commands.size()) {
            state.PauseTiming();
            robot.reset();
            robot = std::make_unique<TableRobot>(kind);
            next = 0;
            state.ResumeTiming();
        }
        corvin::sim::SimWorld& sim = *robot->board().sim();
        const Commands& c = commands[next++];
        for (std::uint8_t ch = 0; ch < c.size(); ++ch) {
            sim.setMotorVelocityCommand(ch, c[ch]);
        }
        robot->board().tickSim(static_cast<float>(corvin::test::kCycleS));
    }
}

void BM_LinearMotionCycle(benchmark::State& state) {
    shuttle(state, Shuttle::Linear);
}
void BM_TurnMotionCycle(benchmark::State& state) {
    shuttle(state, Shuttle::Turn);
}
void BM_SplineMotionCycle(benchmark::State& state) {
    shuttle(state, Shuttle::Spline);
}
void BM_LinearSimStepsOnly(benchmark::State& state) {
    simStepsOnly(state, Shuttle::Linear);
}
void BM_TurnSimStepsOnly(benchmark::State& state) {
    simStepsOnly(state, Shuttle::Turn);
}
void BM_SplineSimStepsOnly(benchmark::State& state) {
    simStepsOnly(state, Shuttle::Spline);
}

}  // namespace

BENCHMARK(BM_LinearMotionCycle);
BENCHMARK(BM_TurnMotionCycle);
BENCHMARK(BM_SplineMotionCycle);
BENCHMARK(BM_LinearSimStepsOnly);
BENCHMARK(BM_TurnSimStepsOnly);
BENCHMARK(BM_SplineSimStepsOnly);

int main(int argc, char** argv) {
    return corvin::bench::runWithGoals(argc, argv, [](const corvin::bench::Results& results) {
        for (const char* name : {"BM_LinearMotionCycle", "BM_TurnMotionCycle", "BM_SplineMotionCycle"}) {
            corvin::bench::rateGoal(
                results, name, "sim_seconds_per_second", 20000.0,
                std::string("full control cycle from C++, ") + name + ", simulated seconds per second");
        }
    });
}
