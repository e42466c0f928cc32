// The netlist plant's cost per step, on the ideal H-bridge of examples/spice-hbridge under the
// demo's loop, beside its floor in the same run:
//   SpiceFloor:    ngspice's transient of the same circuit forced to the same time points
//                  (every t = k dt, a breakpoint at every edge of the same gate sequence,
//                  played back from a first run): the lockstep alone, no library, no record.
//   SpiceClosedLoop: the closed loop on it: the controller called at each step, its record
//                  built, nothing written (host/spice/spice_loop.h), against SpiceFloor.
//   SpiceRun:      simhost run of the same scenario, trace.csv, trace.vcd and plot.png off
//                  (the steps still cross to the host side), against SpiceFloor.
// time_per_step is the figure to read; the table at the end gives the ratios of the minima
// and the medians of the repetitions. SIMHOST_BENCH_STEPS sets the steps (default 60,096,
// the demo's 10 ms).
#include "ratio_table.h"
#include "commands/run_command.h"
#include "library/simuser_library.h"
#include "os/platform.h"
#include "run/call_guards.h"
#include "run/scenario_loop.h"
#include "scenario/scenario.h"
#include "spice/lockstep.h"
#include "spice/netlist.h"
#include "spice/spice_loop.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path SCENARIO = fs::path(EXAMPLES_DIR) / "spice-hbridge" / "scenario.toml";

std::int64_t run_steps()
{
    const char* chosen = std::getenv("SIMHOST_BENCH_STEPS");
    const long long steps = chosen != nullptr ? std::atoll(chosen) : 0;
    return steps > 0 ? steps : 60096;
}

std::vector<std::string> overrides(std::int64_t steps)
{
    return {"module.library=" + std::string(CONTROLLER_LIBRARY),
            fmt::format("run.stop={:.17g}", static_cast<double>(steps) * 33.28e-6 / 200.0),
            "output.csv=false", "output.vcd=false", "output.plot=false"};
}

void set_counters(benchmark::State& state, std::int64_t steps)
{
    state.counters["time_per_step"] = benchmark::Counter(static_cast<double>(steps),
                                                         benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

// Records nothing.
struct NoRecord {
    std::int64_t steps = 0;
    void record(const StepRecord&) { ++steps; }
    void tick(std::int64_t) {}
};

// The gates of every step, as the loop gave them.
struct GateRecord {
    std::vector<double> a;
    void record(const StepRecord& s) { a.push_back(s.out[0] - s.out[1]); }
    void tick(std::int64_t) {}
};

const Scenario& scenario(std::int64_t steps)
{
    static std::map<std::int64_t, Scenario> made;
    auto it = made.find(steps);
    if (it == made.end()) {
        it = made.emplace(steps, load_scenario(SCENARIO, overrides(steps))).first;
    }
    return it->second;
}

template <class Recorder>
void run_loop(const Scenario& sc, Recorder& recorder)
{
    FloatingPointSwitch fp;
    SimuserLibrary library(sc.library);
    fp.leave_library();
    Reference reference(sc.reference);
    run_spice_loop(library.simuser(), loop_settings_for(sc), sc, reference, recorder, fp,
                   [] {});
}

// The circuit's one source, vgate_a - vgate_b folded into gate A's: the netlist's bridge
// voltage is vdc (gate_a - gate_b), so the floor drives gate A with the difference.
struct Playback {
    const std::vector<double>* gates;
    static bool step(void* self, std::int64_t k, double, const double*, double* held)
    {
        const double g = (*static_cast<Playback*>(self)->gates)[static_cast<std::size_t>(k)];
        const bool edge = g != held[0];
        held[0] = g;
        held[1] = 0.0;
        return edge;
    }
};

void SpiceFloor(benchmark::State& state)
{
    const Scenario& sc = scenario(state.range(0));
    GateRecord gates;
    run_loop(sc, gates);
    const Circuit circuit = make_circuit(sc.spice, sc.dt, sc.steps);
    Playback playback{&gates.a};
    for (auto _ : state) {
        run_lockstep(circuit, sc.spice, sc.dt, sc.steps, {&playback, Playback::step});
    }
    set_counters(state, sc.steps);
}

void SpiceClosedLoop(benchmark::State& state)
{
    const Scenario& sc = scenario(state.range(0));
    for (auto _ : state) {
        NoRecord none;
        run_loop(sc, none);
        benchmark::DoNotOptimize(none.steps);
    }
    set_counters(state, sc.steps);
}

void SpiceRun(benchmark::State& state)
{
    const fs::path dir = make_private_temp_dir("simhost-spice-bench");
    RunOptions options;
    options.scenario = SCENARIO.string();
    options.overrides = overrides(state.range(0));
    options.output_dir = (dir / "out").string();
    options.quiet = true;
    std::ostringstream out, err;
    for (auto _ : state) {
        if (run_command(options, out, err) != 0) {
            state.SkipWithError(err.str().c_str());
            break;
        }
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(dir / "out", ec);
        state.ResumeTiming();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    set_counters(state, scenario(state.range(0)).steps);
}

void print_ratios(const RatioReporter& reporter)
{
    const RatioRow rows[] = {{"SpiceClosedLoop", "SpiceFloor"}, {"SpiceRun", "SpiceFloor"}};
    print_ratio_table(reporter, rows, "us");
}

}  // namespace

#define SPICE_BENCHMARK(name) \
    BENCHMARK(name)->Arg(run_steps())->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)

SPICE_BENCHMARK(SpiceFloor);
SPICE_BENCHMARK(SpiceClosedLoop);
SPICE_BENCHMARK(SpiceRun);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    return 0;
}
