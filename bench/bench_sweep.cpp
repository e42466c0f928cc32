// simhost sweep's local engine, measured through the built program:
//   Scaling/N    64 cases of about 50 ms each on N workers: cases per second, and at the end
//                the rate on N workers over the rate on one (the floor of the same run),
//                which should be at least 0.8 N up to the machine's cores;
//   CaseOverhead 64 cases of one step on one worker: the cost of a case beyond its steps
//                (simhost's start, the library side's start and load, the summary), next to
//                a single `simhost run -o -` of one step, its floor.
// Runs write into /dev/shm where there is one (SIMHOST_BENCH_DIR picks another folder).
#include "os/platform.h"
#include "sweep/child_process.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr int CASES = 64;
// About 50 ms a case: 2^21 steps of the demo problem at some 25 ns a step.
constexpr double CASE_STOP_S = 2097152 * 1.664e-7;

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
    return s;
}

double sweep(const std::string& file, int jobs)
{
    const fs::path& d = workspace().dir;
    return run({"sweep", (d / file).string(), "-o", (d / "out").string(), "-q", "--restart", "-j", std::to_string(jobs)});
}

std::map<int, double> rates;  // workers: cases per second, the best of the repetitions

void Scaling(benchmark::State& state)
{
    const int jobs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const double s = sweep("sweep.toml", jobs);
        state.SetIterationTime(s);
        rates[jobs] = std::max(rates[jobs], CASES / s);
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
        for (const auto& [jobs, rate] : rates) {
            std::printf("  %3d workers: %7.2f cases/s = %5.2f x one worker = %.2f N\n", jobs, rate, rate / rates[1],
                        rate / rates[1] / jobs);
        }
    }
    if (overhead_per_case > 0.0) {
        std::printf("per case beyond its steps: %.1f ms (a single simhost run -o - of one step: %.1f ms)\n",
                    overhead_per_case * 1e3, single_run * 1e3);
    }
}
