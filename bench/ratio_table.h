// The table the benchmarks print after Google Benchmark's own report: each benchmark's time
// a step (its counter time_per_step) against its floor's in the same run, as the minimum and
// the median over the repetitions, and their ratios.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

inline double minimum(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The console's report, and every repetition's time a step kept for the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const auto counter = run.counters.find("time_per_step");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && counter != run.counters.end()) {
                times[run.run_name.function_name].push_back(counter->second.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<double>> times;
};

struct RatioRow {
    const char* name;
    const char* floor;
};

// One line a row whose benchmark and floor both ran; times in `unit` ("ns" or "us").
inline void print_ratio_table(const RatioReporter& reporter, std::span<const RatioRow> rows, const char* unit)
{
    const double scale = std::string(unit) == "us" ? 1e6 : 1e9;
    const auto time = [&](double seconds) { return fmt::format("{:.{}f} {}", seconds * scale, scale == 1e6 ? 3 : 2, unit); };
    std::printf("\n%-19s %-14s %12s %12s %12s %12s %10s %12s\n", "benchmark", "floor", "min", "floor min", "median",
                "floor median", "min ratio", "median ratio");
    for (const RatioRow& row : rows) {
        const auto a = reporter.times.find(row.name);
        const auto b = reporter.times.find(row.floor);
        if (a == reporter.times.end() || b == reporter.times.end()) {
            continue;
        }
        std::printf("%-19s %-14s %12s %12s %12s %12s %9.3fx %11.3fx   (%zu repetitions)\n", row.name, row.floor,
                    time(minimum(a->second)).c_str(), time(minimum(b->second)).c_str(), time(median(a->second)).c_str(),
                    time(median(b->second)).c_str(), minimum(a->second) / minimum(b->second),
                    median(a->second) / median(b->second), a->second.size());
    }
}
