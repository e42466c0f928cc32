// simhost sweep's local engine, measured through the built program:
//   Scaling/N    64 cases of about 50 ms each on N workers: cases per second, and at the end
//                the rate on N workers over the rate on one (the floor of the same run),
//                which should be at least 0.8 N up to the machine's cores;
//   IndependentRuns/N  the same 64 runs as plain `simhost run -o -` processes, N at a time:
//                what the machine gives N processes, the floor of Scaling/N;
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
#include <memory>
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
double sweep(const std::string& file, int jobs, double* engine_s = nullptr)
{
    const fs::path& d = workspace().dir;
    const double s = run({"sweep", (d / file).string(), "-o", (d / "out").string(), "--restart", "-j", std::to_string(jobs)});
    if (engine_s != nullptr) {
        const auto at = last_stdout.find(" run now in ");
        *engine_s = at == std::string::npos ? s : std::stod(last_stdout.substr(at + 12));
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
    if (overhead_per_case > 0.0) {
        std::printf("per case beyond its steps: %.1f ms (a single simhost run -o - of one step: %.1f ms)\n",
                    overhead_per_case * 1e3, single_run * 1e3);
    }
}
