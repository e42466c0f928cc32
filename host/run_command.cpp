// simhost run: check the scenario and the library file, then for each run start the library
// side (the library loaded there alone, the loop publishing every step), record its steps
// into the traces, and finish every file and rename them all into place: under their own
// names when the run completed, as NAME.partial.EXT when the library crashed, hung or ended
// the process before the last step.
#include "run_command.h"

#include "csv.h"
#include "interrupt.h"
#include "isolation.h"
#include "library_check.h"
#include "platform.h"
#include "plant.h"
#include "run_recorder.h"
#include "scenario.h"
#include "staged_outputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <type_traits>

namespace fs = std::filesystem;

namespace {

// Bad input: reported as one line, exit status 2, nothing written.
class BadInput : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct StepSpan {
    std::int64_t first = 0;
    std::int64_t end = 0;  // exclusive
};

// --window T0:T1 as the steps whose time lies in [T0, T1].
StepSpan plot_span(const std::string& window, const Scenario& sc)
{
    if (window.empty()) {
        return {0, sc.steps};
    }
    const auto colon = window.find(':');
    std::optional<double> t0;
    std::optional<double> t1;
    if (colon != std::string::npos) {
        t0 = parse_number(window.substr(0, colon));
        t1 = parse_number(window.substr(colon + 1));
    }
    if (!t0 || !t1 || !std::isfinite(*t0) || !std::isfinite(*t1) || !(*t0 < *t1)) {
        throw BadInput("--window " + window + ": expected T0:T1 in seconds with T0 < T1, e.g. 0.004:0.0042");
    }
    StepSpan span;
    // In doubles until clamped to the run, so that no conversion can leave the integer range.
    const double first = std::ceil(*t0 / sc.dt);
    span.first = first >= static_cast<double>(sc.steps) ? sc.steps : static_cast<std::int64_t>(std::max(0.0, first));
    const double last = std::floor(*t1 / sc.dt);
    span.end = last < 0.0 ? 0 : std::min<std::int64_t>(sc.steps, static_cast<std::int64_t>(std::min(last, 9e18)) + 1);
    if (span.first >= span.end) {
        throw BadInput(fmt::format("--window {}: no step of the run lies in it (the run covers 0 to {} s)", window,
                                   static_cast<double>(sc.steps) * sc.dt));
    }
    return span;
}

std::string measured_name(const PlantSettings& p)
{
    const char* state = p.kind == PlantKind::rl ? "iL" : "vC";
    if (p.sensor_gain == 1.0) {
        return fmt::format("{} ({})", state, p.kind == PlantKind::rl ? "A" : "V");
    }
    return fmt::format("{} x {}", p.sensor_gain, state);
}

std::string describe_plant(const Scenario& sc)
{
    const PlantSettings& p = sc.plant;
    std::string text = fmt::format("{:g} V H-bridge, R = {:g} ohm, L = {:g} H", p.vdc, p.r, p.l);
    if (p.kind == PlantKind::rlc) {
        text += fmt::format(", C = {:g} F, r_load = {:g} ohm", p.c, p.r_load);
    }
    return text + fmt::format(";  fcpu = {:g} Hz, Ncont = {}", sc.fcpu, sc.ncont);
}

fs::path default_output_dir(const fs::path& scenario)
{
    return fs::path("out") / scenario.stem();
}

// A file's name for the rows of a run that stopped early: trace.csv -> trace.partial.csv.
std::string partial_name(const std::string& name)
{
    const fs::path p(name);
    return p.stem().string() + ".partial" + p.extension().string();
}

// The library side of a run: loads the library (only here, never in the host process) and
// runs the loop, publishing every step.
//
// With nothing but the summary to record, the steps need not cross to the host side one by
// one: the summary is accumulated here, and every SNAPSHOT_STEPS steps a copy of it goes to
// shared memory (two slots, so that one is always whole). The steps still go into the ring,
// which the host side reads only after the end: from the last copy and the steps after it
// the host side has the summary up to the last step written, whatever stopped the run.
struct SummarySnapshots {
    static constexpr std::int64_t SNAPSHOT_STEPS = 64;
    std::atomic<std::int64_t> latest;  // the snapshot count: slot latest % 2 is whole
    std::int64_t steps[2];
    SummaryAccumulator summary[2];
    StopRequest stop;  // set by the host side after Ctrl-C; the library side looks now and then
};
static_assert(std::is_trivially_copyable_v<SummaryAccumulator>);

struct RunBody {
    const Scenario& sc;
    Reference& reference;
    SummarySnapshots* snapshots;  // summary on this side, or nullptr: every step crosses
    StopRequest& stop;

    // Between two ticks of the loop: has the host side asked the run to stop?
    static void check_stop(const StopRequest& stop)
    {
        if (stop.requested.load(std::memory_order_relaxed) != 0) {
            throw StopRequested{};
        }
    }

    struct Publishing {
        StepPublisher<StepRecord>& publisher;
        StopRequest& stop;
        [[gnu::always_inline]] StepRecord& slot() { return publisher.slot(); }
        [[gnu::always_inline]] void record(const StepRecord&) { publisher.commit(); }
        void tick(std::int64_t) { check_stop(stop); }
    };
    struct Summarizing {
        StepPublisher<StepRecord>& publisher;
        SummarySnapshots& shared;
        StopRequest& stop;
        SummaryAccumulator summary;
        std::int64_t count = 0;
        [[gnu::always_inline]] StepRecord& slot() { return publisher.slot(); }
        [[gnu::always_inline]] void record(const StepRecord& s)
        {
            summary.add(s);
            publisher.commit();
            if (((s.k + 1) & (SummarySnapshots::SNAPSHOT_STEPS - 1)) == 0) {
                snapshot(s.k + 1);
            }
        }
        void snapshot(std::int64_t steps)
        {
            const std::int64_t next = count + 1;
            std::memcpy(static_cast<void*>(&shared.summary[next & 1]), &summary, sizeof summary);
            shared.steps[next & 1] = steps;
            shared.latest.store(next, std::memory_order_release);
            count = next;
        }
        void tick(std::int64_t) { check_stop(stop); }
    };

    template <class Plant, class Recorder>
    void loop(SimuserFunction simuser, Plant& plant, Recorder& recorder)
    {
        const LoopSettings settings{sc.dt, sc.fcpu, sc.plant.vdc, sc.steps};
        run_closed_loop(simuser, settings, plant, reference, recorder);
    }
    template <class Recorder>
    void loop(SimuserFunction simuser, Recorder& recorder)
    {
        if (sc.plant.kind == PlantKind::rl) {
            RlPlant plant = make_rl_plant(sc.plant, sc.dt);
            loop(simuser, plant, recorder);
        } else {
            RlcPlant plant = make_rlc_plant(sc.plant, sc.dt);
            loop(simuser, plant, recorder);
        }
    }

    int operator()(StepPublisher<StepRecord>& publisher)
    {
        library_side_takes_interrupts_as_default();
        std::unique_ptr<SimuserLibrary> library;
        try {
            library = std::make_unique<SimuserLibrary>(sc.library);
        } catch (const LibraryError& e) {
            publisher.fail(e.what());
            return 2;
        }
        publisher.ready();
        if (snapshots != nullptr) {
            Summarizing recorder{publisher, *snapshots, stop, SummaryAccumulator(sc.steps, sc.plant.vdc)};
            loop(library->simuser(), recorder);
            recorder.snapshot(sc.steps);
        } else {
            Publishing recorder{publisher, stop};
            loop(library->simuser(), recorder);
        }
        publisher.finish();
        return 0;
    }
};

// The bits of every step record, folded into one number: two runs that give the same
// number gave the same steps.
struct TraceDigest {
    std::uint64_t value = 0xcbf29ce484222325ull;
    void add(const StepRecord& s)
    {
        std::uint64_t words[sizeof(StepRecord) / 8];
        static_assert(sizeof(StepRecord) % 8 == 0);
        std::memcpy(words, &s, sizeof words);
        for (std::uint64_t w : words) {
            value = (value ^ w) * 0x100000001b3ull;
            value ^= value >> 29;
        }
    }
};

struct RunResult {
    SummaryReport report;
    LibraryOutcome outcome;
    std::string plot_error;
    std::vector<std::string> files;  // as committed
    std::uint64_t digest = 0;
    bool interrupted = false;  // by Ctrl-C or SIGTERM
};

// What happened to the library, for the one-line report: "the library crashed at step 12
// (t = 0.1 s): signal SIGSEGV (segmentation fault)".
std::string describe_stop(const LibraryOutcome& how, double t, double timeout)
{
    const std::string where = fmt::format("at step {} (t = {} s)", how.steps, t);
    switch (how.end) {
    case LibraryEnd::crashed: return "the library crashed " + where + ": " + how.cause;
    case LibraryEnd::timed_out:
        return fmt::format("the library timed out {}: still running after the --timeout of {} s", where, timeout);
    case LibraryEnd::exited: return "the library ended its process " + where + " (" + how.cause + ")";
    case LibraryEnd::failed: return "the library side failed " + where + ": " + how.cause;
    case LibraryEnd::finished: break;
    }
    return {};
}

// The same, for a library side that never got as far as the first step.
std::string describe_load_stop(const LibraryOutcome& how, double timeout)
{
    switch (how.end) {
    case LibraryEnd::crashed: return "the library crashed while loading: " + how.cause;
    case LibraryEnd::timed_out: return fmt::format("loading the library took longer than the --timeout of {} s", timeout);
    default: return "the library ended its process while loading (" + how.cause + ")";
    }
}

RunResult run_isolated(const Scenario& sc, Reference& reference, const fs::path& dir, const StepSpan& plot_steps,
                       bool show_progress, double timeout, bool digest)
{
    RunResult result;
    const auto start = std::chrono::steady_clock::now();
    const double deadline = timeout > 0.0 ? steady_seconds() + timeout : 0.0;

    // Only the summary to record (and no repeat check): it is accumulated on the library side.
    const bool summary_only = !sc.output.csv && !sc.output.inputs && !sc.output.vcd && !sc.output.plot && !digest;
    IsolatedSteps<StepRecord> ring(summary_only, sizeof(SummarySnapshots));
    auto* snapshots = static_cast<SummarySnapshots*>(ring.extra());
    RunBody body{sc, reference, summary_only ? snapshots : nullptr, snapshots->stop};
    LibraryBody<StepRecord, RunBody> library_side{body, ring.publisher()};
    ring.start(&LibraryBody<StepRecord, RunBody>::call, &library_side);
    if (!ring.wait_ready(deadline, result.outcome)) {
        if (result.outcome.end == LibraryEnd::failed) {
            throw BadInput(sc.library_origin + ": " + sc.library.string() + ": " + result.outcome.cause);
        }
        return result;  // crashed, ended or timed out while loading: nothing written
    }

    std::unique_ptr<StagedOutputs> staged;
    try {
        staged = std::make_unique<StagedOutputs>(dir);
    } catch (const std::runtime_error& e) {
        throw BadInput(e.what());
    }
    StagedOutputs& outputs = *staged;

    std::vector<std::string> columns{"t",    "in0",  "in1",  "in2",  "out0", "out1", "out2",
                                     "out3", "out4", "out5", "out6", "out7", "vab",  "iL"};
    if (sc.plant.kind == PlantKind::rlc) {
        columns.push_back("vC");
    }
    std::vector<std::pair<std::string, fs::path>> streamed;  // written during the run: name, temporary
    std::unique_ptr<CsvWriter> trace;
    std::unique_ptr<CsvWriter> inputs;
    std::unique_ptr<VcdWriter> vcd;
    std::unique_ptr<PlotCollector> plot;
    auto stage = [&](const std::string& name) {
        streamed.emplace_back(name, outputs.stage(name));
        return streamed.back().second;
    };
    if (sc.output.csv) {
        trace = std::make_unique<CsvWriter>(stage("trace.csv"), columns);
    }
    if (sc.output.inputs) {
        inputs = std::make_unique<CsvWriter>(stage("inputs.csv"), std::vector<std::string>{"t", "dt", "in0", "in1", "in2"});
    }
    if (sc.output.vcd) {
        vcd = std::make_unique<VcdWriter>(stage("trace.vcd"), sc.dt);
    }
    if (sc.output.plot) {
        const std::int64_t period = sc.ncont >= 2 ? 2 * (sc.ncont / 2) : 0;  // counter's period in calls
        plot = std::make_unique<PlotCollector>(plot_steps.first, plot_steps.end, sc.dt, period);
    }
    ProgressBar progress(sc.steps, show_progress);

    RunRecorder recorder{SummaryAccumulator(sc.steps, sc.plant.vdc)};
    recorder.dt = sc.dt;
    recorder.trace = trace.get();
    recorder.every = sc.output.every;
    recorder.trace_vc = sc.plant.kind == PlantKind::rlc;
    recorder.inputs = inputs.get();
    recorder.vcd = vcd.get();
    recorder.plot = plot.get();
    recorder.progress = &progress;

    TraceDigest trace_digest;
    auto pass_on_interrupt = [&] {
        if (interrupt_requested()) {
            snapshots->stop.requested.store(1, std::memory_order_relaxed);
        }
    };
    result.outcome = ring.run(deadline, [&](const StepRecord* s) {
        if (s == nullptr) {
            recorder.tick(ring.written());  // summary only: the steps stay on the library side
            pass_on_interrupt();
            return;
        }
        recorder.record(*s);
        if ((s->k & (TICK_STEPS - 1)) == 0) {
            recorder.tick(s->k);
            pass_on_interrupt();
        }
        if (digest) {
            trace_digest.add(*s);
        }
    });
    if (summary_only) {
        // The last whole copy of the summary, and the steps written after it.
        const std::int64_t latest = snapshots->latest.load(std::memory_order_acquire);
        std::int64_t from = 0;
        if (latest > 0) {
            std::memcpy(static_cast<void*>(&recorder.summary), &snapshots->summary[latest & 1], sizeof recorder.summary);
            from = snapshots->steps[latest & 1];
        }
        ring.history(from, result.outcome.steps, [&](const StepRecord& s) { recorder.summary.add(s); });
    }
    result.digest = trace_digest.value;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    progress.finish();
    const LibraryOutcome& how = result.outcome;
    result.interrupted = interrupt_requested();
    const bool complete = how.end == LibraryEnd::finished && how.steps == sc.steps && !result.interrupted;
    const std::int64_t kept = how.steps;
    auto final_name = [&](const std::string& name) { return complete ? name : partial_name(name); };

    if (trace) {
        trace->close();
    }
    if (inputs) {
        inputs->close();
    }
    if (vcd) {
        vcd->close(kept);
    }
    std::vector<std::string> files;
    for (const auto& entry : streamed) {
        files.push_back(final_name(entry.first));
    }
    if (plot && kept > 0) {
        PlotLabels labels{fmt::format("{}:  {}", sc.file.filename().string(), describe_plant(sc)),
                          "measured: " + measured_name(sc.plant)};
        if (sc.reference.kind != ReferenceKind::csv && sc.plant.sensor_gain == 1.0) {
            labels.measured = measured_name(sc.plant);
        }
        if (!complete) {
            labels.title += fmt::format("  [PARTIAL: {} of {} steps]", kept, sc.steps);
        }
        // A plot that cannot be drawn costs the plot, not the traces of the run.
        const std::string png = final_name("plot.png");
        try {
            plot->render(outputs.stage(png), outputs.scratch("plot.dat"), outputs.scratch("plot.gp"), labels);
            files.push_back(png);
        } catch (const std::exception& e) {
            outputs.discard(png);
            result.plot_error = e.what();
        }
    }

    SummaryReport& report = result.report;
    report.scenario = sc.file.string();
    report.library = sc.library.string();
    report.plant = sc.plant.kind == PlantKind::rl ? "rl" : "rlc";
    report.measured_name = measured_name(sc.plant);
    report.fcpu = sc.fcpu;
    report.dt = sc.dt;
    report.steps_per_period = sc.steps_per_period;
    report.ncont = sc.ncont;
    report.dt_nudges = sc.dt_nudges;
    report.steps = kept;
    report.steps_planned = sc.steps;
    if (!complete) {
        const double t = static_cast<double>(kept) * sc.dt;
        report.stopped = result.interrupted ? fmt::format("interrupted at step {} (t = {} s)", kept, t)
                                            : describe_stop(how, t, timeout);
    }
    report.nonfinite_output_steps = recorder.summary.nonfinite_steps();
    report.bridge_off_steps = recorder.summary.bridge_off_steps();
    report.simulated_s = static_cast<double>(kept) * sc.dt;
    report.wall_s = wall;
    report.samples = recorder.summary.samples();
    report.tail_from_s = static_cast<double>(recorder.summary.tail_start()) * sc.dt;
    report.tail_to_s = report.simulated_s;
    if (report.tail_from_s > report.tail_to_s) {
        report.tail_from_s = report.tail_to_s;  // stopped before the last tenth: it is empty
    }
    report.measured_mean = recorder.summary.measured_mean();
    report.measured_ripple = recorder.summary.measured_ripple();
    report.error_mean = recorder.summary.error_mean();
    report.pwm1_duty = recorder.summary.pwm1_duty();
    report.pwm2_duty = recorder.summary.pwm2_duty();
    report.output_dir = outputs.dir().string();
    files.push_back(final_name("summary.json"));
    report.files = files;

    // The files written during the run get their partial names when it stopped early.
    if (!complete) {
        for (const auto& entry : streamed) {
            outputs.rename_staged(entry.first, partial_name(entry.first));
        }
    }
    {
        const fs::path json = outputs.stage(final_name("summary.json"));
        std::ofstream out(json, std::ios::binary);
        out << summary_json(report);
        if (!out.flush()) {
            throw std::runtime_error(json.string() + ": cannot write");
        }
    }
    // The folder holds this run's files alone: any of simhost's own names (complete or
    // partial) that this run did not write is an earlier run's and goes, so that a partial
    // trace never sits next to a complete one, nor an old inputs.csv next to a new summary.
    // Only files and links of those names are removed; nothing else in the folder is touched.
    for (const char* name : {"trace.csv", "inputs.csv", "trace.vcd", "plot.png", "summary.json"}) {
        for (const std::string& old : {std::string(name), partial_name(name)}) {
            const fs::path path = outputs.final_path(old);
            std::error_code ec;
            const fs::file_status status = fs::symlink_status(path, ec);
            if (std::find(files.begin(), files.end(), old) == files.end() &&
                (fs::is_regular_file(status) || fs::is_symlink(status))) {
                fs::remove(path, ec);
            }
        }
    }
    outputs.commit();
    result.files = files;
    return result;
}

std::string resource_line(const ResourceUse& before, const ResourceUse& after)
{
    auto pair = [](long a, long b) { return a < 0 ? std::string("unknown") : fmt::format("{} -> {}", a, b); };
    return fmt::format("open files {}, mappings {}, mapped files {}, RSS {} KiB", pair(before.open_files, after.open_files),
                       pair(before.mappings, after.mappings), pair(before.mapped_files, after.mapped_files),
                       pair(before.rss_kib, after.rss_kib));
}

}  // namespace

int run_command(const RunOptions& options, std::ostream& out, std::ostream& err)
{
    try {
        // Everything that can be wrong with the input is found before a file is created.
        const Scenario sc = load_scenario(options.scenario, options.overrides);
        for (const auto& warning : sc.warnings) {
            err << "simhost: warning: " << warning << "\n";
        }
        const StepSpan plot_steps = sc.output.plot ? plot_span(options.window, sc) : StepSpan{};
        Reference reference(sc.reference);
        try {
            if (sc.plant.kind == PlantKind::rlc) {
                (void)make_rlc_plant(sc.plant, sc.dt);
            } else {
                (void)make_rl_plant(sc.plant, sc.dt);
            }
        } catch (const std::domain_error& e) {
            throw BadInput(sc.file.string() + ": plant: " + e.what());
        }
        if (sc.output.plot && !program_on_path("gnuplot")) {
            throw BadInput("gnuplot not found on PATH: install gnuplot-nox, or --set output.plot=false");
        }
        // The library is looked at here and loaded only on the library side of each run.
        if (const std::string problem = library_file_problem(sc.library); !problem.empty()) {
            throw BadInput(sc.library_origin + ": " + sc.library.string() + ": " + problem);
        }
        if (options.repeat < 1) {
            throw BadInput("--repeat " + std::to_string(options.repeat) + ": expected a number of runs, 1 or more");
        }
        const fs::path dir = options.output_dir.empty() ? default_output_dir(sc.file) : fs::path(options.output_dir);
        const bool show_progress = !options.quiet && stderr_is_terminal() && options.repeat == 1;
        const bool repeating = options.repeat > 1;

        std::uint64_t first_digest = 0;
        ResourceUse after_first;
        for (int run = 1; run <= options.repeat; ++run) {
            const std::string prefix = repeating ? fmt::format("run {} of {}: ", run, options.repeat) : "";
            // The reference is advanced only on the library side, in a copy: every run starts
            // from the one made here.
            RunResult result = run_isolated(sc, reference, dir, plot_steps, show_progress, options.timeout, repeating);
            const LibraryOutcome& how = result.outcome;
            if (result.report.steps_planned == 0) {
                // It never got as far as stepping: nothing was written.
                err << "simhost run: " << prefix << sc.library.string() << ": " << describe_load_stop(how, options.timeout)
                    << "; nothing written\n";
                return 3;
            }
            if (!result.report.stopped.empty()) {
                std::string kept;
                for (const auto& file : result.files) {
                    kept += (kept.empty() ? "" : ", ") + file;
                }
                err << "simhost run: " << prefix << result.report.stopped << "; the " << how.steps
                    << " steps before it are kept in " << (dir / "").string() << " as " << kept << "\n";
                return result.interrupted ? INTERRUPTED_STATUS : 3;
            }
            if (run == 1) {
                first_digest = result.digest;
                after_first = current_resource_use();
            } else if (result.digest != first_digest) {
                err << "simhost run: " << prefix
                    << "its steps differ from run 1's: the library did not start from a fresh state\n";
                return 1;
            }
            if (!result.plot_error.empty()) {
                err << "simhost run: " << prefix << "no plot.png: " << result.plot_error << "\n";
                return 1;
            }
            if (!options.quiet && (!repeating || run == options.repeat)) {
                out << summary_text(result.report);
            }
        }
        if (repeating && !options.quiet) {
            out << fmt::format("repeat        {} runs, every run's steps identical to the first; after run 1 and after "
                               "run {}: {}\n",
                               options.repeat, options.repeat, resource_line(after_first, current_resource_use()));
        }
        return 0;
    } catch (const ScenarioError& e) {
        err << "simhost run: " << e.what() << "\n";
        return 2;
    } catch (const BadInput& e) {
        err << "simhost run: " << e.what() << "\n";
        return 2;
    } catch (const OutputRefused& e) {
        err << "simhost run: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        err << "simhost run: " << e.what() << "\n";
        return 1;
    }
}
