// Runs the registered benchmarks with the console reporter, keeping each run's figures so
// that a benchmark program can print its ratios to the references measured in the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace velmo_bench {

class KeepingReporter : public benchmark::ConsoleReporter {
public:
    KeepingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Iteration) kept_[r.run_name.str()].push_back(r);
            else if (r.aggregate_name == "median") medians_[r.run_name.str()] = r;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Seconds per iteration (the median over repetitions), or a negative value when the
    // benchmark did not run (filtered out or failed).
    double seconds(const std::string& name) const {
        return pick(name, [](const Run& r) { return r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit); });
    }

    // CPU seconds of the benchmark's thread per iteration (the median over repetitions), or a
    // negative value.
    double cpu_seconds(const std::string& name) const {
        return pick(name, [](const Run& r) { return r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit); });
    }

    // A user counter (the median over repetitions), or a negative value.
    double counter(const std::string& name, const std::string& key) const {
        return pick(name, [&key](const Run& r) {
            auto it = r.counters.find(key);
            return it == r.counters.end() ? -1.0 : it->second.value;
        });
    }

private:
    template <class F>
    double pick(const std::string& name, F value) const {
        if (auto m = medians_.find(name); m != medians_.end()) return value(m->second);
        std::vector<double> v;
        if (auto it = kept_.find(name); it != kept_.end())
            for (const Run& r : it->second) v.push_back(value(r));
        if (v.empty()) return -1;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    std::map<std::string, std::vector<Run>> kept_;
    std::map<std::string, Run> medians_;
};

// Runs what the command line selects; the reporter then holds the figures. By default
// each benchmark runs three times, the repetitions of all benchmarks interleaved at
// random, so that a change in the machine's load weighs on figure and reference alike;
// only the aggregates are shown. Flags on the command line override these.
inline void run_benchmarks(int argc, char** argv, KeepingReporter& reporter) {
    std::vector<char*> args{argv[0]};
    static char reps[] = "--benchmark_repetitions=3";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    args.insert(args.end(), {reps, interleave, aggregates});
    args.insert(args.end(), argv + 1, argv + argc);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

// One line: a figure, its reference and their ratio (reference / figure for times, so
// that 1.0 means "as fast as the reference"; a benchmark that pairs each figure with its
// reference passes the paired ratio), and whether the goal is met.
inline void print_ratio(const char* what, double figure_s, double reference_s, double goal, double ratio = -1) {
    if (figure_s <= 0 || reference_s <= 0) return;
    if (ratio < 0) ratio = reference_s / figure_s;
    std::printf("ratio %-22s %10.2f us against %10.2f us: %.2fx (goal >= %.2fx: %s)\n", what, figure_s * 1e6,
                reference_s * 1e6, ratio, goal, ratio >= goal ? "met" : "missed");
}

}  // namespace velmo_bench
