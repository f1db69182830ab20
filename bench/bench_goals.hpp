// Runs the registered benchmarks, then prints each speed goal as met or not met.
//
//   int main(int argc, char** argv) {
//       return corvin::bench::runWithGoals(argc, argv, [](const corvin::bench::Results& r) {
//           corvin::bench::rateGoal(r, "BM_PracticeTable", "sim_seconds_per_second", 50000.0, "...");
//       });
//   }
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace corvin::bench {

using Results = std::map<std::string, benchmark::BenchmarkReporter::Run>;

// The console output as usual, keeping every run for the goals.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            results[run.benchmark_name()] = run;
        }
    }
    Results results;
};

inline void printGoal(bool met, const std::string& text) {
    std::printf("goal %s: %s\n", met ? "MET" : "NOT MET", text.c_str());
}

// Goal: counter `counter` of benchmark `name` is at least `atLeast`.
inline void rateGoal(const Results& results, const std::string& name, const std::string& counter, double atLeast,
                     const std::string& what) {
    const auto run = results.find(name);
    if (run == results.end() || run->second.counters.count(counter) == 0) {
        std::printf("goal NOT RUN: %s (%s was not run)\n", what.c_str(), name.c_str());
        return;
    }
    const double value = run->second.counters.at(counter).value;
    printGoal(value >= atLeast, what + ": " + std::to_string(static_cast<long long>(value)) + " (at least " +
                                    std::to_string(static_cast<long long>(atLeast)) + ")");
}

// Wall-clock seconds per iteration of a run.
inline double secondsPerIteration(const benchmark::BenchmarkReporter::Run& run) {
    return run.real_accumulated_time / static_cast<double>(run.iterations);
}

inline int runWithGoals(int argc, char** argv, const std::function<void(const Results&)>& goals) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    goals(reporter.results);
    return 0;
}

}  // namespace corvin::bench
