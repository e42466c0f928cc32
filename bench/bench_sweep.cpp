// simhost sweep's local engine, measured through the built program:
//   Scaling/N    64 cases of about 50 ms each on N workers: cases per second, and at the end
//                the rate on N workers over the rate on one (the floor of the same run),
//                which should be at least 0.8 N up to the machine's cores;
//   IndependentRuns/N  the same 64 runs as plain `simhost run -o -` processes, N at a time:
//                what the machine gives N processes, the floor of Scaling/N;
//   CaseOverhead 64 cases of one step on one worker: the cost of a case beyond its steps
//                (simhost's start, the library side's start and load, the summary), next to
//                a single `simhost run -o -` of one step, its floor.
//   ShortCases/S/N/F  400 summary-only cases of S steps (60,096: the demo's 10 ms; 240,385:
//                40 ms) on N workers, N = 1 and 8 (or the cores, when fewer), each forked from
//                its worker's template process (F = 0) or in a fresh process (F = 1,
//                --fresh-process);
//   BareLoop/S   the floor of ShortCases/S/1: the same 400 x S steps in this one process, a
//                bare loop calling simuser through the loaded pointer and advancing the rl
//                plant, a fresh plant a case. The table after them gives -j 1 over the floor
//                and the -j N rate over N times the -j 1 rate, for the whole command and for
//                the time the cases took.
// Runs write into /dev/shm where there is one (SIMHOST_BENCH_DIR picks another folder).
#include "library/simuser_library.h"
#include "os/platform.h"
#include "run/plant.h"
#include "simuser.h"
#include "sampling_period.h"
#include "sweep/child_process.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;

namespace {

constexpr int CASES = 64;
constexpr int SHORT_CASES = 400;  // a sweep of short cases
// About 50 ms a case: 2^21 steps of the demo problem at some 25 ns a step.
constexpr double CASE_STOP_S = 2097152 * 1.664e-7;

// The demo's step: 150 MHz clock, 200 steps a sampling period.
const double DT = sampling_period(150e6) / 200;

// Steps of a short case, and the run.stop that gives them (the loop runs while t < stop).
std::map<std::int64_t, double> short_case_stops()
{
    return {{60096, 0.01}, {240385, 0.04}};
}

fs::path bench_dir()
{
    if (const char* d = std::getenv("SIMHOST_BENCH_DIR")) {
        return d;
    }
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

struct Workspace {
    fs::path dir;
    Workspace()
    {
        dir = bench_dir() / fmt::format("simhost-sweep-bench-{}", current_process_id());
        fs::create_directories(dir);
        std::ofstream(dir / "base.toml") << fmt::format(
            "[module]\nlibrary = \"{}\"\n[run]\nstop = 0.01\n[reference]\nkind = \"step\"\nafter = 1.0\nat = 0.001\n"
            "[plant]\nsensor_gain = 0.1\n[output]\ncsv = false\nvcd = false\nplot = false\n",
            CONTROLLER_LIBRARY);
        std::ofstream(dir / "sweep.toml") << fmt::format(
            "scenario = \"base.toml\"\n[set]\n\"run.stop\" = {}\n[[axis]]\nkey = \"plant.r\"\n"
            "range = {{ from = 0.5, to = 2.0, count = {} }}\n",
            CASE_STOP_S, CASES);
        // One step a case: stop = dt.
        std::ofstream(dir / "tiny.toml") << fmt::format(
            "scenario = \"base.toml\"\n[set]\n\"run.stop\" = 1.664e-7\n[[axis]]\nkey = \"plant.r\"\n"
            "range = {{ from = 0.5, to = 2.0, count = {} }}\n",
            CASES);
        for (const auto& [steps, stop] : short_case_stops()) {
            std::ofstream(dir / fmt::format("short{}.toml", steps)) << fmt::format(
                "scenario = \"base.toml\"\n[set]\n\"run.stop\" = {}\n[[axis]]\nkey = \"plant.r\"\n"
                "range = {{ from = 0.5, to = 2.0, count = {} }}\n",
                stop, SHORT_CASES);
        }
    }
    ~Workspace()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Workspace& workspace()
{
    static Workspace w;
    return w;
}

std::string last_stdout;

double run(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {SIMHOST_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = run_and_capture(argv, 600);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.end.signaled || r.end.code != 0) {
        throw std::runtime_error("simhost failed: " + r.err);
    }
    last_stdout = r.out;
    return s;
}

// The whole command's wall time; engine_s gets the time the cases took, from the first
// start to the last end (the summary's "N run now in S s"), without the sweep's set-up and
// its results and plot, which do not grow with the workers.
double sweep(const std::string& file, int jobs, double* engine_s = nullptr, bool fresh = false)
{
    const fs::path& d = workspace().dir;
    std::vector<std::string> args = {"sweep", (d / file).string(), "-o", (d / "out").string(), "--restart", "-j",
                                     std::to_string(jobs)};
    if (fresh) {
        args.emplace_back("--fresh-process");
    }
    const double s = run(args);
    if (engine_s != nullptr) {
        *engine_s = s;
        if (const auto at = last_stdout.find(" run now in "); at != std::string::npos) {
            // "1.62 s", "497.359 ms": a number and its unit.
            std::istringstream said(last_stdout.substr(at + 12));
            double value = 0.0;
            std::string unit;
            if (said >> value >> unit) {
                unit = unit.substr(0, unit.find(','));
                const std::map<std::string, double> scale = {{"s", 1.0}, {"ms", 1e-3}, {"us", 1e-6}};
                if (const auto it = scale.find(unit); it != scale.end()) {
                    *engine_s = value * it->second;
                }
            }
        }
    }
    return s;
}

std::map<int, double> rates;          // workers: cases per second of the whole command, the best of the repetitions
std::map<int, double> engine_rates;   // the same over the time the cases took
std::map<int, double> floor_rates;  // the same runs as plain processes, N at a time

// The floor of Scaling/N: the same 64 runs as `simhost run -o -` processes, N at a time,
// with nothing of the sweep around them: what the machine itself gives N processes.
double independent_runs(int jobs)
{
    const fs::path& d = workspace().dir;
    const std::vector<std::string> argv = {SIMHOST_PROGRAM, "run", (d / "base.toml").string(), "-o", "-", "-q", "--set",
                                           fmt::format("run.stop={}", CASE_STOP_S)};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<ChildProcess>> running;
    int started = 0;
    while (started < CASES || !running.empty()) {
        while (started < CASES && static_cast<int>(running.size()) < jobs) {
            running.push_back(std::make_unique<ChildProcess>(argv));
            ++started;
        }
        std::vector<ChildProcess*> children;
        for (auto& c : running) {
            children.push_back(c.get());
        }
        poll_children(children, 100);
        for (std::size_t i = 0; i < running.size();) {
            if (running[i]->reading()) {
                ++i;
                continue;
            }
            (void)running[i]->wait();
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void IndependentRuns(benchmark::State& state)
{
    const int jobs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const double s = independent_runs(jobs);
        state.SetIterationTime(s);
        floor_rates[jobs] = std::max(floor_rates[jobs], CASES / s);
    }
    state.counters["cases_per_s"] = benchmark::Counter(CASES, benchmark::Counter::kIsRate);
}

void Scaling(benchmark::State& state)
{
    const int jobs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        double engine_s = 0.0;
        const double s = sweep("sweep.toml", jobs, &engine_s);
        state.SetIterationTime(s);
        rates[jobs] = std::max(rates[jobs], CASES / s);
        engine_rates[jobs] = std::max(engine_rates[jobs], CASES / engine_s);
    }
    state.counters["cases_per_s"] = benchmark::Counter(CASES, benchmark::Counter::kIsRate);
}

double overhead_per_case = 0.0, single_run = 0.0;

void CaseOverhead(benchmark::State& state)
{
    for (auto _ : state) {
        const double s = sweep("tiny.toml", 1);
        state.SetIterationTime(s / CASES);
        overhead_per_case = overhead_per_case == 0.0 ? s / CASES : std::min(overhead_per_case, s / CASES);
    }
}

void SingleRunFloor(benchmark::State& state)
{
    const fs::path& d = workspace().dir;
    for (auto _ : state) {
        const double s = run({"run", (d / "base.toml").string(), "-o", "-", "-q", "--set", "run.stop=1.664e-7"});
        state.SetIterationTime(s);
        single_run = single_run == 0.0 ? s : std::min(single_run, s);
    }
}

// Short cases: each rate the best of the repetitions, whole command and engine time; by
// steps, workers and fresh processes (1) or forked (0).
std::map<std::tuple<std::int64_t, int, int>, double> short_rates, short_engine_rates;
std::map<std::int64_t, double> bare_rates;  // cases per second of the bare loop

void ShortCases(benchmark::State& state)
{
    const std::int64_t steps = state.range(0);
    const int jobs = static_cast<int>(state.range(1));
    const int fresh = static_cast<int>(state.range(2));
    for (auto _ : state) {
        double engine_s = 0.0;
        const double s = sweep(fmt::format("short{}.toml", steps), jobs, &engine_s, fresh != 0);
        state.SetIterationTime(s);
        double& whole = short_rates[{steps, jobs, fresh}];
        double& engine = short_engine_rates[{steps, jobs, fresh}];
        whole = std::max(whole, SHORT_CASES / s);
        engine = std::max(engine, SHORT_CASES / engine_s);
    }
    state.counters["cases_per_s"] = benchmark::Counter(SHORT_CASES, benchmark::Counter::kIsRate);
}

// The floor of a sweep of short cases: all their steps in this process, nothing recorded.
void BareLoop(benchmark::State& state)
{
    const std::int64_t steps = state.range(0);
    SimuserLibrary library{fs::path(CONTROLLER_LIBRARY)};
    simuser_function* const simuser = library.simuser();
    PlantSettings settings;
    const double sensor_gain = 0.1;  // base.toml's
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int c = 0; c < SHORT_CASES; ++c) {
            settings.r = 0.5 + 1.5 * c / (SHORT_CASES - 1);
            RlPlant plant = make_rl_plant(settings, DT);
            double in[SIMUSER_INPUTS] = {}, out[SIMUSER_OUTPUTS] = {};
            in[2] = 150e6;
            for (std::int64_t k = 0; k < steps; ++k) {
                const double t = static_cast<double>(k) * DT;
                in[0] = t < 1e-3 ? 0.0 : 1.0;
                in[1] = sensor_gain * plant.current();
                simuser(t, DT, in, out);
                plant.advance(settings.vdc * (out[0] - out[1]));
            }
            benchmark::DoNotOptimize(plant.il);
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        bare_rates[steps] = std::max(bare_rates[steps], SHORT_CASES / s);
    }
    state.counters["cases_per_s"] = benchmark::Counter(SHORT_CASES, benchmark::Counter::kIsRate);
}

int many_workers()
{
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

void print_short_cases()
{
    if (bare_rates.empty()) {
        return;
    }
    const int n = many_workers();
    std::printf("\nshort cases, %d a sweep (best of the repetitions; engine: the time the cases took):\n", SHORT_CASES);
    std::printf("  steps a case | cases | bare loop | -j 1 whole / engine | -j 1 over the floor whole / engine "
                "| -j %d whole / engine | -j %d over %d x -j 1 whole / engine\n",
                n, n, n);
    for (const auto& [steps, bare] : bare_rates) {
        for (const int fresh : {0, 1}) {
            if (short_rates.count({steps, 1, fresh}) == 0) {
                continue;
            }
            const double one = short_rates[{steps, 1, fresh}], one_engine = short_engine_rates[{steps, 1, fresh}];
            const double many = short_rates[{steps, n, fresh}], many_engine = short_engine_rates[{steps, n, fresh}];
            std::printf("  %12lld | %-6s | %7.1f/s | %7.1f/s / %7.1f/s | %17.2fx / %.2fx | %7.1f/s / %7.1f/s "
                        "| %12.2f / %.2f\n",
                        static_cast<long long>(steps), fresh != 0 ? "fresh" : "forked", bare, one, one_engine,
                        bare / one, bare / one_engine, many, many_engine, many / (n * one),
                        many_engine / (n * one_engine));
        }
    }
}

std::vector<int> worker_counts()
{
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> n = {1};
    for (int j = 2; j < cores; j *= 2) {
        n.push_back(j);
    }
    if (cores > 1) {
        n.push_back(cores);
    }
    return n;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int jobs : worker_counts()) {
        benchmark::RegisterBenchmark("Scaling", Scaling)->Arg(jobs)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(
            benchmark::kMillisecond);
        benchmark::RegisterBenchmark("IndependentRuns", IndependentRuns)
            ->Arg(jobs)
            ->UseManualTime()
            ->Iterations(1)
            ->Repetitions(3)
            ->Unit(benchmark::kMillisecond);
    }
    for (const auto& [steps, stop] : short_case_stops()) {
        benchmark::RegisterBenchmark("BareLoop", BareLoop)->Arg(steps)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(
            benchmark::kMillisecond);
        for (const int fresh : {0, 1}) {
            for (int jobs : {1, many_workers()}) {
                benchmark::RegisterBenchmark("ShortCases", ShortCases)
                    ->Args({steps, jobs, fresh})
                    ->UseManualTime()
                    ->Iterations(1)
                    ->Repetitions(3)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    benchmark::RegisterBenchmark("CaseOverhead", CaseOverhead)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(
        benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SingleRunFloor", SingleRunFloor)->UseManualTime()->Iterations(10)->Unit(
        benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (rates.count(1) != 0) {
        std::printf("\nlocal engine, %d cases of about 50 ms (best of the repetitions):\n", CASES);
        std::printf("  workers | cases (whole command) | x one worker | / N | cases (engine) | x one worker | / N "
                    "| plain processes | sweep / plain\n");
        for (const auto& [jobs, rate] : rates) {
            const double plain = floor_rates.count(jobs) != 0 ? floor_rates[jobs] : 0.0;
            const double engine = engine_rates[jobs];
            std::printf("  %7d | %19.1f/s | %12.2f | %.2f | %12.1f/s | %12.2f | %.2f | %13.1f/s | %.2f\n", jobs, rate,
                        rate / rates[1], rate / rates[1] / jobs, engine, engine / engine_rates[1],
                        engine / engine_rates[1] / jobs, plain, plain > 0.0 ? rate / plain : 0.0);
        }
    }
    print_short_cases();
    if (overhead_per_case > 0.0) {
        std::printf("per case beyond its steps: %.1f ms (a single simhost run -o - of one step: %.1f ms)\n",
                    overhead_per_case * 1e3, single_run * 1e3);
    }
}
