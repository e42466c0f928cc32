// The cost of one closed-loop step, on one problem: the demo's 48 V H-bridge into 1 ohm and
// 1 mH, 150 MHz clock, 200 steps per sampling period, a reference step.
//   Floor:        a bare loop calling simuser through the loaded pointer and advancing the
//                 rl plant, nothing recorded.
//   RunNoTrace:   simhost run with trace.csv, trace.vcd and plot.png off (summary only).
//   RunFullCsv:   simhost run writing trace.csv for every step.
// time_per_step (seconds per step, with an SI prefix) is the figure to read.
#include "library/simuser_library.h"
#include "run/plant.h"
#include "os/platform.h"
#include "commands/run_command.h"
#include "sampling_period.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr double FCPU = 150e6;
constexpr std::int64_t STEPS_PER_PERIOD = 200;

std::string scenario_text(double stop, bool csv)
{
    std::ostringstream s;
    s << "[module]\nlibrary = \"" << CONTROLLER_LIBRARY << "\"\n"
      << "[clock]\nfcpu = 150e6\n"
      << "[run]\nsteps_per_period = 200\nstop = " << stop << "\n"
      << "[reference]\nkind = \"step\"\nbefore = 0.0\nafter = 1.0\nat = 1e-3\n"
      << "[plant]\nkind = \"rl\"\nvdc = 48.0\nr = 1.0\nl = 1e-3\nsensor_gain = 0.1\n"
      << "[output]\ncsv = " << (csv ? "true" : "false") << "\nvcd = false\nplot = false\n";
    return s.str();
}

void set_counters(benchmark::State& state, std::int64_t steps_per_iteration)
{
    const auto steps = static_cast<double>(steps_per_iteration);
    state.counters["time_per_step"] =
        benchmark::Counter(steps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * steps_per_iteration);
}

void Floor(benchmark::State& state)
{
    const std::int64_t steps = state.range(0);
    SimuserLibrary library{fs::path(CONTROLLER_LIBRARY)};
    simuser_function* const simuser = library.simuser();
    const double dt = sampling_period(FCPU) / STEPS_PER_PERIOD;
    PlantSettings settings;
    settings.sensor_gain = 0.1;
    for (auto _ : state) {
        RlPlant plant = make_rl_plant(settings, dt);
        double out[8] = {};
        for (std::int64_t k = 0; k < steps; ++k) {
            const double t = static_cast<double>(k) * dt;
            double in[SIMUSER_INPUTS] = {t < 1e-3 ? 0.0 : 1.0, plant.measured(), FCPU};
            simuser(t, dt, in, out);
            plant.advance(48.0 * (out[0] - out[1]));
        }
        benchmark::DoNotOptimize(plant.il);
    }
    set_counters(state, steps);
}

// Where a benchmarked run writes its files: SIMHOST_BENCH_DIR if set, else memory
// (/dev/shm) where the system has it, so that the figures are simhost's cost and not the
// disk's (whose write-back of one run's gigabyte slows the next); else the temporary folder.
fs::path output_root()
{
    if (const char* chosen = std::getenv("SIMHOST_BENCH_DIR"); chosen != nullptr && *chosen != '\0') {
        return chosen;
    }
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec)) {
        return "/dev/shm";
    }
    return fs::temp_directory_path();
}

void run_scenario(benchmark::State& state, bool csv)
{
    const std::int64_t steps = state.range(0);
    const fs::path dir = output_root() / ("simhost-bench-" + std::to_string(current_process_id()));
    fs::create_directories(dir);
    const double dt = sampling_period(FCPU) / STEPS_PER_PERIOD;
    // Half a step over the whole number, so that the run has exactly `steps` calls.
    const double stop = (static_cast<double>(steps) + 0.5) * dt;
    const fs::path file = dir / "bench.toml";
    std::ofstream(file) << scenario_text(stop, csv);
    RunOptions options;
    options.scenario = file.string();
    options.output_dir = (dir / "out").string();
    options.quiet = true;
    std::ostringstream out, err;
    for (auto _ : state) {
        if (run_command(options, out, err) != 0) {
            state.SkipWithError(err.str().c_str());
            break;
        }
        // Each run writes into a fresh folder: freeing the previous run's files is not
        // part of a run.
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(dir / "out", ec);
        state.ResumeTiming();
    }
    set_counters(state, steps);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void RunNoTrace(benchmark::State& state)
{
    run_scenario(state, false);
}

void RunFullCsv(benchmark::State& state)
{
    run_scenario(state, true);
}

}  // namespace

// Wall-clock time: trace.csv is formatted on worker threads, and a run is done when its
// files are. Five repetitions each; on a shared machine read the minimum, the run that
// other work disturbed least.
namespace {
double minimum(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}
}  // namespace
#define SIMHOST_BENCHMARK(name)                                                                          \
    BENCHMARK(name)->Arg(1 << 23)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", minimum)

SIMHOST_BENCHMARK(Floor);
SIMHOST_BENCHMARK(RunNoTrace);
SIMHOST_BENCHMARK(RunFullCsv);

BENCHMARK_MAIN();
