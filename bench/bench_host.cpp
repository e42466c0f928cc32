// The cost of one closed-loop step, on one problem: the demo's 48 V H-bridge into 1 ohm and
// 1 mH, 150 MHz clock, 200 steps per sampling period, a reference step. Each figure is read
// beside its floor, measured in the same run:
//   Floor:         a bare loop calling simuser through the loaded pointer and advancing the
//                  rl plant, nothing recorded.
//   FloorFpSwitch, FloorVectorGuards, FloorCallGuards: the same with the floating-point
//                  control kept apart, the guard words checked, and both (run/call_guards.h,
//                  what a run did around each call on Windows before the page), against Floor.
//   FloorOnPage, FloorPageGuards, FloorPageCallGuards: the vectors on their guarded page
//                  (PageVectors), bare, with the page's checks, and with both guards (what a
//                  run does around each call, on Linux and Windows), against Floor and FloorOnPage.
//   RunNoTrace:    simhost run with trace.csv, trace.vcd and plot.png off (summary only),
//                  against Floor.
//   CsvBytesFloor: writing as many bytes as RunFullCsv's trace.csv to the same folder, in
//                  1 MiB writes (what dd bs=1M does).
//   RunFullCsv:    simhost run writing trace.csv for every step, against CsvBytesFloor.
// time_per_step (seconds per step, with an SI prefix) is the figure to read; the table at
// the end gives the minimum and the median of the repetitions and the ratios, and the peak
// memory of whole runs (simhost and its library side) of two lengths for each output.
// SIMHOST_BENCH_STEPS sets the steps of a run (bench/loop_instructions.sh runs few under
// callgrind), SIMHOST_BENCH_NO_MEMORY skips the memory table.
#include "ratio_table.h"
#include "library/simuser_library.h"
#include "run/call_guards.h"
#include "run/plant.h"
#include "os/platform.h"
#include "commands/replay_command.h"
#include "commands/run_command.h"
#include "sampling_period.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr double FCPU = 150e6;
constexpr std::int64_t STEPS_PER_PERIOD = 200;

// Steps of each run: 2^23, or SIMHOST_BENCH_STEPS (fewer, for a run under callgrind).
std::int64_t run_steps()
{
    const char* chosen = std::getenv("SIMHOST_BENCH_STEPS");
    const long long steps = chosen != nullptr ? std::atoll(chosen) : 0;
    return steps > 0 ? steps : std::int64_t{1} << 23;
}
const std::int64_t STEPS = run_steps();

enum class Outputs { summary, csv, inputs, vcd, plot };

std::string scenario_text(double stop, Outputs outputs)
{
    std::ostringstream s;
    s << "[module]\nlibrary = \"" << CONTROLLER_LIBRARY << "\"\n"
      << "[clock]\nfcpu = 150e6\n"
      << "[run]\nsteps_per_period = 200\nstop = " << stop << "\n"
      << "[reference]\nkind = \"step\"\nbefore = 0.0\nafter = 1.0\nat = 1e-3\n"
      << "[plant]\nkind = \"rl\"\nvdc = 48.0\nr = 1.0\nl = 1e-3\nsensor_gain = 0.1\n"
      << "[output]\ncsv = " << (outputs == Outputs::csv ? "true" : "false")
      << "\ninputs = " << (outputs == Outputs::inputs ? "true" : "false")
      << "\nvcd = " << (outputs == Outputs::vcd ? "true" : "false")
      << "\nplot = " << (outputs == Outputs::plot ? "true" : "false") << "\n";
    return s.str();
}

void set_counters(benchmark::State& state, std::int64_t steps_per_iteration)
{
    const auto steps = static_cast<double>(steps_per_iteration);
    state.counters["time_per_step"] =
        benchmark::Counter(steps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * steps_per_iteration);
}

// The guarantees of run/call_guards.h around a call, one at a time or both, for the floor
// loop to be measured with and without them.
enum class Guards { none, floating_point, vectors, both };

template <Guards guards, class Vectors = GuardedVectors>
void floor_loop(benchmark::State& state)
{
    const std::int64_t steps = state.range(0);
    SimuserLibrary library{fs::path(CONTROLLER_LIBRARY)};
    simuser_function* const simuser = library.simuser();
    const double dt = sampling_period(FCPU) / STEPS_PER_PERIOD;
    const PlantSettings settings;
    const double sensor_gain = 0.1;
    for (auto _ : state) {
        RlPlant plant = make_rl_plant(settings, dt);
        Vectors v;
        FloatingPointSwitch fp;
        for (std::int64_t k = 0; k < steps; ++k) {
            const double t = static_cast<double>(k) * dt;
            v.in[0] = t < 1e-3 ? 0.0 : 1.0;
            v.in[1] = sensor_gain * plant.current();
            v.in[2] = FCPU;
            if constexpr (guards == Guards::both) {
                guarded_call(simuser, t, dt, v, fp, static_cast<std::uint64_t>(k) + 1, k + 1 == steps);
            } else {
                if constexpr (guards == Guards::floating_point) {
                    fp.enter_library();
                }
                simuser(t, dt, v.in, v.out);
                if constexpr (guards == Guards::floating_point) {
                    fp.leave_library(static_cast<std::uint64_t>(k) + 1);
                }
                if constexpr (guards == Guards::vectors) {
                    if (!v.after_call(static_cast<std::uint64_t>(k) + 1, k + 1 == steps)) {
                        state.SkipWithError("guard words overwritten");
                        return;
                    }
                }
            }
            plant.advance(48.0 * (v.out[0] - v.out[1]));
        }
        benchmark::DoNotOptimize(plant.il);
    }
    set_counters(state, steps);
}

// The bare loop: simuser through the loaded pointer and the rl plant.
void Floor(benchmark::State& state)
{
    floor_loop<Guards::none>(state);
}
// The same with the floating-point control kept apart around each call.
void FloorFpSwitch(benchmark::State& state)
{
    floor_loop<Guards::floating_point>(state);
}
// The same with the guard words around the vectors checked after each call.
void FloorVectorGuards(benchmark::State& state)
{
    floor_loop<Guards::vectors>(state);
}
// Both, as a run called simuser on Windows before the vectors had their page there.
void FloorCallGuards(benchmark::State& state)
{
    floor_loop<Guards::both>(state);
}
// The bare loop with the vectors on their guarded page, no check.
void FloorOnPage(benchmark::State& state)
{
    floor_loop<Guards::none, PageVectors>(state);
}
// The page's checks after each call: the two words next to the vectors, the whole page
// every 4096 calls.
void FloorPageGuards(benchmark::State& state)
{
    floor_loop<Guards::vectors, PageVectors>(state);
}
// Both guards with the vectors on their page, as a run calls simuser (Linux and Windows).
void FloorPageCallGuards(benchmark::State& state)
{
    floor_loop<Guards::both, PageVectors>(state);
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

fs::path bench_dir()
{
    return output_root() / ("simhost-bench-" + std::to_string(current_process_id()));
}

// Options for a run of exactly `steps` calls with the given outputs, into bench_dir()/out.
RunOptions run_options(std::int64_t steps, Outputs outputs)
{
    const fs::path dir = bench_dir();
    fs::create_directories(dir);
    const double dt = sampling_period(FCPU) / STEPS_PER_PERIOD;
    // Half a step over the whole number, so that the run has exactly `steps` calls.
    const double stop = (static_cast<double>(steps) + 0.5) * dt;
    const fs::path file = dir / "bench.toml";
    std::ofstream(file) << scenario_text(stop, outputs);
    RunOptions options;
    options.scenario = file.string();
    options.output_dir = (dir / "out").string();
    options.quiet = true;
    return options;
}

void run_scenario(benchmark::State& state, Outputs outputs)
{
    const std::int64_t steps = state.range(0);
    const RunOptions options = run_options(steps, outputs);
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
        fs::remove_all(bench_dir() / "out", ec);
        state.ResumeTiming();
    }
    set_counters(state, steps);
}

void RunNoTrace(benchmark::State& state)
{
    run_scenario(state, Outputs::summary);
}

void RunFullCsv(benchmark::State& state)
{
    run_scenario(state, Outputs::csv);
}

// The bytes of a run's trace.csv: the first MiB of it, and its length (from one untimed run).
struct TraceBytes {
    std::string first_mib;
    std::uintmax_t length = 0;
};

const TraceBytes& trace_bytes(std::int64_t steps)
{
    static std::map<std::int64_t, TraceBytes> known;
    auto [at, added] = known.try_emplace(steps);
    if (added) {
        std::ostringstream out, err;
        if (run_command(run_options(steps, Outputs::csv), out, err) == 0) {
            const fs::path trace = bench_dir() / "out" / "trace.csv";
            at->second.length = fs::file_size(trace);
            std::ifstream in(trace, std::ios::binary);
            at->second.first_mib.resize(std::size_t{1} << 20);
            in.read(at->second.first_mib.data(), static_cast<std::streamsize>(at->second.first_mib.size()));
            at->second.first_mib.resize(static_cast<std::size_t>(in.gcount()));
        }
        std::error_code ec;
        fs::remove_all(bench_dir() / "out", ec);
    }
    return at->second;
}

void CsvBytesFloor(benchmark::State& state)
{
    const std::int64_t steps = state.range(0);
    const TraceBytes& bytes = trace_bytes(steps);
    if (bytes.first_mib.empty()) {
        state.SkipWithError("the run that measures trace.csv failed");
        return;
    }
    const fs::path file = bench_dir() / "bytes.csv";
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (std::uintmax_t left = bytes.length; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, bytes.first_mib.size()));
            if (fd < 0 || ::write(fd, bytes.first_mib.data(), n) != static_cast<ssize_t>(n)) {
                state.SkipWithError(("cannot write " + file.string()).c_str());
                break;
            }
            left -= n;
        }
        ::close(fd);
        state.PauseTiming();
        std::error_code ec;
        fs::remove(file, ec);
        state.ResumeTiming();
    }
    set_counters(state, steps);
}

// ---------------------------------------------------------------- the table of ratios

void print_ratios(const RatioReporter& reporter)
{
    const RatioRow rows[] = {{"FloorFpSwitch", "Floor"},       {"FloorVectorGuards", "Floor"},
                             {"FloorCallGuards", "Floor"},     {"FloorOnPage", "Floor"},
                             {"FloorPageGuards", "Floor"},     {"FloorPageGuards", "FloorOnPage"},
                             {"FloorPageCallGuards", "Floor"}, {"RunNoTrace", "Floor"},
                             {"RunFullCsv", "CsvBytesFloor"}};
    print_ratio_table(reporter, rows, "ns");
}

// Peak resident memory, in MiB, of what body does in a child process (for a run: simhost
// there, its library side in a grandchild; wait4 reports the larger). -1 when it failed.
template <class Body>
double peak_mib_of(Body body)
{
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        std::ostringstream out, err;
        _exit(body(out, err));
    }
    int status = 0;
    rusage use{};
    const bool ran = child > 0 && wait4(child, &status, 0, &use) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::error_code ec;
    fs::remove_all(bench_dir() / "out", ec);
    return ran ? static_cast<double>(use.ru_maxrss) / 1024.0 : -1.0;
}

double peak_mib_of_run(std::int64_t steps, Outputs outputs)
{
    const RunOptions options = run_options(steps, outputs);
    return peak_mib_of([&](std::ostream& out, std::ostream& err) { return run_command(options, out, err); });
}

// A replay of the inputs.csv of a run of `steps` calls (recorded first, untimed).
double peak_mib_of_replay(std::int64_t steps)
{
    std::ostringstream out, err;
    if (run_command(run_options(steps, Outputs::inputs), out, err) != 0) {
        return -1.0;
    }
    const fs::path recorded = bench_dir() / "inputs.csv";
    std::error_code ec;
    fs::rename(bench_dir() / "out" / "inputs.csv", recorded, ec);
    ReplayOptions options;
    options.library = CONTROLLER_LIBRARY;
    options.input = recorded.string();
    options.output = (bench_dir() / "out" / "replayed.csv").string();
    fs::create_directories(bench_dir() / "out");
    const double peak = peak_mib_of([&](std::ostream& o, std::ostream& e) { return replay_command(options, o, e); });
    fs::remove(recorded, ec);
    return peak;
}

void print_memory()
{
    const std::pair<const char*, Outputs> kinds[] = {{"summary only", Outputs::summary}, {"trace.csv", Outputs::csv},
                                                     {"inputs.csv", Outputs::inputs},    {"trace.vcd", Outputs::vcd},
                                                     {"plot.png", Outputs::plot}};
    const std::int64_t shorter = STEPS / 4;
    std::printf("\npeak memory (simhost or its library side, the larger), for two run lengths:\n");
    std::printf("  %-13s %12lld steps %12lld steps\n", "output", static_cast<long long>(shorter), static_cast<long long>(STEPS));
    auto row = [](const char* name, double a, double b) { std::printf("  %-13s %14.1f MiB %14.1f MiB\n", name, a, b); };
    for (const auto& [name, outputs] : kinds) {
        if (outputs == Outputs::plot && !program_on_path("gnuplot")) {
            continue;
        }
        row(name, peak_mib_of_run(shorter, outputs), peak_mib_of_run(STEPS, outputs));
    }
    row("replay", peak_mib_of_replay(shorter), peak_mib_of_replay(STEPS));
}

}  // namespace

// Wall-clock time: trace.csv is formatted on worker threads, and a run is done when its
// files are. Five repetitions each; on a shared machine read the minimum, the run that
// other work disturbed least.
#define SIMHOST_BENCHMARK(name)                                                                          \
    BENCHMARK(name)->Arg(STEPS)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", minimum)

SIMHOST_BENCHMARK(Floor);
SIMHOST_BENCHMARK(FloorFpSwitch);
SIMHOST_BENCHMARK(FloorVectorGuards);
SIMHOST_BENCHMARK(FloorCallGuards);
SIMHOST_BENCHMARK(FloorOnPage);
SIMHOST_BENCHMARK(FloorPageGuards);
SIMHOST_BENCHMARK(FloorPageCallGuards);
SIMHOST_BENCHMARK(RunNoTrace);
SIMHOST_BENCHMARK(CsvBytesFloor);
SIMHOST_BENCHMARK(RunFullCsv);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    if (std::getenv("SIMHOST_BENCH_NO_MEMORY") == nullptr) {
        print_memory();
    }
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(bench_dir(), ec);
    return 0;
}
