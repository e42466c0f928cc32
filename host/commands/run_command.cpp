// simhost run: check the scenario and the library file (run_checks.h), then for each run start
// the library side (run_library_side.h: the library loaded there alone, the loop publishing
// every step), record its steps into the traces, and finish every file and rename them all
// into place: under their own names when the run completed, as NAME.partial.EXT when the
// library crashed, hung or ended the process before the last step.
//
// One run, in the order run_once takes its steps:
//   start the library side   wait until the library is loaded (or failed to)
//   open the sinks           trace.csv, inputs.csv, trace.vcd, the plot's collector
//   consume the steps        every record from the ring into the sinks
//   collect the summary      summary only: from the library side's copies (summary_side.h)
//   close the traces         and draw the plot (finish_run from here on)
//   report                   the summary (run_report.h), in summary.json and on stdout
//   finish the files         partial names, stale outputs removed, everything renamed into place
#include "commands/run_command.h"

#include "commands/exit_status.h"
#include "side/in_process.h"
#include "commands/command_failures.h"
#include "commands/run_checks.h"
#include "side/run_library_side.h"
#include "commands/run_report.h"
#include "commands/subcommand.h"
#include "commands/timeout_option.h"
#include "os/folder_lock.h"
#include "os/interrupt.h"
#include "side/library_side_start.h"
#include "os/platform.h"
#include "os/progress.h"
#include "os/stale_files.h"
#include "scenario/scenario.h"
#include "run/scenario_loop.h"
#include "text/numbers.h"
#include "text/words.h"
#include "traces/csv_writer.h"
#include "traces/plot.h"
#include "traces/plot_labels.h"
#include "traces/staged_outputs.h"
#include "traces/summary.h"
#include "traces/trace_columns.h"
#include "traces/trace_sinks.h"
#include "traces/vcd_writer.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

namespace fs = std::filesystem;

namespace {

// What every run of the command works from: the checked scenario and the choices of the
// command line.
struct RunPlan {
    const Scenario& sc;
    Reference& reference;
    fs::path dir;
    StepSpan plot_steps;
    bool show_progress = false;
    double timeout = 0.0;
    bool digest = false;      // fold every step into a digest, to compare runs
    std::ostream* summary_stdout = nullptr;  // -o -: summary.json goes here and no file is written
    bool in_process = false;  // the library in this process (side/in_process.h)
    std::ostream* err = nullptr;  // for the notice of a library that seems stuck (no --timeout)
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
    SideOutcome outcome;
    bool loaded = false;             // the library side got as far as stepping
    std::string plot_error;
    std::optional<BucketPlan> plot_buckets;  // when the plot was drawn in buckets
    std::string plot_gate;                   // whose edges measured the period
    std::string plot_file;                   // the plot's staged name, when it was drawn
    std::vector<std::string> files;  // as committed
    std::uint64_t digest = 0;
    bool interrupted = false;        // by Ctrl-C or SIGTERM
};

// ---------------------------------------------------------------- the steps of one run

// The files a run writes while it steps, and where its steps go.
struct RunSinks {
    std::optional<StagedOutputs> outputs;  // none with -o -
    std::vector<std::pair<std::string, fs::path>> streamed;  // written during the run: name, temporary
    std::unique_ptr<CsvWriter> trace;
#ifndef _WIN32
    std::unique_ptr<TraceIndexWriter> trace_index;  // trace.bin, for simhost view
#endif
    std::unique_ptr<CsvWriter> inputs;
    std::unique_ptr<VcdWriter> vcd;
    std::unique_ptr<PlotCollector> plot;
    ProgressBar progress;
    TraceSinks sinks;

    explicit RunSinks(const RunPlan& plan)
        : progress(plan.sc.steps, plan.show_progress),
          sinks{summary_accumulator(plan.sc)}
    {
        if (plan.summary_stdout == nullptr) {
            outputs.emplace(plan.dir);
        }
    }
    fs::path stage(const std::string& name)
    {
        streamed.emplace_back(name, outputs->stage(name));
        return streamed.back().second;
    }
};

std::unique_ptr<RunSinks> open_sinks(const RunPlan& plan)
{
    const Scenario& sc = plan.sc;
    std::unique_ptr<RunSinks> run;
    try {
        run = std::make_unique<RunSinks>(plan);  // creates the output folder
    } catch (const std::runtime_error& e) {
        throw BadInput(e.what());
    }
    if (sc.output.csv) {
        run->trace = std::make_unique<CsvWriter>(run->stage("trace.csv"), trace_header(sc));
#ifndef _WIN32
        const std::int64_t rows = (sc.steps + sc.output.every - 1) / sc.output.every;
        const std::vector<std::string> columns = trace_header(sc);
        run->trace_index = std::make_unique<TraceIndexWriter>(run->stage("trace.bin"), columns, rows,
                                                              trace_labels(sc, columns));
#endif
    }
    if (sc.output.inputs) {
        std::vector<std::string> columns{"t", "dt"};
        for (int i = 0; i < sc.library_info.widths.inputs; ++i) {
            columns.push_back(input_slot_name(i));
        }
        run->inputs = std::make_unique<CsvWriter>(run->stage("inputs.csv"), columns);
    }
    if (sc.output.vcd) {
        run->vcd = std::make_unique<VcdWriter>(run->stage("trace.vcd"), sc.dt, sc.steps, vcd_signals(sc.library_info));
    }
    if (sc.output.plot) {
        run->plot = std::make_unique<PlotCollector>(plan.plot_steps.first, plan.plot_steps.end, sc.dt,
                                                    plot_period(sc), sc.library_info.gates, sc.library_info.plot,
                                                    sc.library_info.widths.outputs);
    }
    TraceSinks& sinks = run->sinks;
    sinks.dt = sc.dt;
    sinks.trace = run->trace.get();
#ifndef _WIN32
    sinks.trace_index = run->trace_index.get();
#endif
    sinks.every = sc.output.every;
    sinks.layout = trace_layout(sc);
    sinks.inputs = run->inputs.get();
    sinks.vcd = run->vcd.get();
    sinks.plot = run->plot.get();
    sinks.progress = &run->progress;
    return run;
}

// Every step from the ring into the sinks, until the library side has ended.
SideOutcome consume_steps(LibrarySide<StepRecord>& side, RunSinks& run, double deadline, TraceDigest* digest)
{
    TraceSinks& sinks = run.sinks;
    return side.run(deadline, [&](const StepRecord* s) {
        if (s == nullptr) {
            sinks.tick(side.written());  // summary only: the steps stay on the library side
            return;
        }
        sinks.record(*s);
        if ((s->k & (TICK_STEPS - 1)) == 0) {
            sinks.tick(s->k);
        }
        if (digest != nullptr) {
            digest->add(*s);
        }
    });
}


std::string describe_plant(const Scenario& sc)
{
    const PlantSettings& p = sc.plant;
    // Resistances as an engineer writes them: 0.5 ohm, 2.2 kohm.
    const auto ohm = [](double r) {
        return std::fabs(r) >= 1e-3 && std::fabs(r) < 1e3 ? readable(r) + " ohm" : with_si_prefix(r, "ohm");
    };
    std::string text = p.kind == PlantKind::spice
                           ? "netlist " + sc.spice.netlist.filename().string()
                           : fmt::format("{} H-bridge, R = {}, L = {}", with_si_prefix(p.vdc, "V"), ohm(p.r),
                                         with_si_prefix(p.l, "H"));
    if (p.kind == PlantKind::rlc) {
        text += fmt::format(", C = {}, r_load = {}", with_si_prefix(p.c, "F"), ohm(p.r_load));
    } else if (p.kind == PlantKind::dcmotor) {
        text += fmt::format(", ke = {:g} V s/rad, J = {:g} kg m2, b = {:g} N m s/rad", p.ke, p.j, p.b);
    }
    if (p.dead_time_steps > 0) {
        text += ", dead time " + with_time_unit(p.dead_time);
    }
    const SensorSettings& sensor = sc.sensor;
    if (sensor.noise > 0.0) {
        text += fmt::format(";  sensor noise {:g}", sensor.noise);
    }
    if (sensor.bits > 0) {
        text += fmt::format("{} {}-bit ADC on [{:g}, {:g}]", sensor.noise > 0.0 ? "," : ";  sensor", sensor.bits, sensor.lo,
                            sensor.hi);
    }
    if (sensor.delay_steps > 0) {
        text += (sensor.noise > 0.0 || sensor.bits > 0 ? ", delay " : ";  sensor delay ") + with_time_unit(sensor.delay);
    }
    if (!sc.library_info.ncont_timing) {
        return text + fmt::format(";  fcpu = {}, dt = {}", with_si_prefix(sc.fcpu, "Hz"), with_si_prefix(sc.dt, "s"));
    }
    return text + fmt::format(";  fcpu = {}, Ncont = {}", with_si_prefix(sc.fcpu, "Hz"), sc.ncont);
}

// A plot that cannot be drawn costs the plot, not the traces of the run: the error is kept
// for the report.
void draw_plot(const Scenario& sc, RunSinks& run, std::int64_t kept, bool complete, const std::string& png,
               RunResult& result)
{
    PlotLabels labels{fmt::format("{}:  {}", sc.file.filename().string(), describe_plant(sc)),
                      "measured: " + in1_name(sc), {}};
    if (sc.reference.kind != ReferenceKind::csv && sc.sensor.gain == 1.0) {
        labels.measured = in1_name(sc);
    }
    label_signals(sc.library_info, labels);
    if (!complete) {
        labels.title += fmt::format("  [PARTIAL: {} of {} steps]", kept, sc.steps);
    }
    for (const ScenarioEvent& event : sc.events) {
        std::string text;
        for (const auto& [key, value] : event.set) {
            text += (text.empty() ? "" : ", ") + key + " = " + shortest(value);
        }
        labels.markers.push_back({static_cast<double>(event.step) * sc.dt, text});
    }
    try {
        run.plot->render(run.outputs->stage(png), run.outputs->scratch("plot.gp"), labels);
        result.plot_file = png;
        if (run.plot->bucketed()) {
            result.plot_buckets = run.plot->plan();
            result.plot_gate = labels.gate_a;
        }
    } catch (const std::exception& e) {
        run.outputs->discard(png);
        result.plot_error = e.what();
    }
}

// A Ctrl-C after the last step, while the files were finished (gnuplot, in simhost's
// process group, ends on it too): the run is interrupted, and its files say so.
void interrupted_after_the_last_step(RunSinks& run, RunResult& result)
{
    result.interrupted = true;
    result.plot_error.clear();  // gnuplot ended on the Ctrl-C
    if (!result.plot_file.empty() && run.outputs) {
        run.outputs->rename_staged(result.plot_file, partial_name(result.plot_file));
    }
}


// The streamed files get their partial names when the run stopped early; summary.json is
// written; any of simhost's own names that this run did not write goes, so that a partial
// trace never sits next to a complete one, nor an old inputs.csv next to a new summary
// (only files of those names, and the files links of those names point to, the links
// staying: nothing else in the folder is touched), and so do the temporary files of those
// names that a killed simhost left; then everything is renamed into place.
void finish_files(RunSinks& run, bool complete, const SummaryReport& report, const std::vector<std::string>& files,
                  std::ostream* summary_stdout)
{
    if (summary_stdout != nullptr) {
        *summary_stdout << summary_json(report) << std::flush;
        return;
    }
    StagedOutputs& outputs = *run.outputs;
    if (!complete) {
        for (const auto& entry : run.streamed) {
            outputs.rename_staged(entry.first, partial_name(entry.first));
        }
    }
    const std::string summary_name = complete ? "summary.json" : partial_name("summary.json");
    {
        const fs::path json = outputs.stage(summary_name);
        std::ofstream out(json, std::ios::binary);
        out << summary_json(report);
        if (!out.flush()) {
            throw std::runtime_error(json.string() + ": cannot write");
        }
    }
    for (const char* name : {"plot.dat", "plot.gp"}) {
        remove_stale_temporaries(outputs.final_path(name));
    }
    for (const char* name : RUN_FILES) {
        for (const std::string& old : {std::string(name), partial_name(name)}) {
            remove_stale_temporaries(outputs.final_path(old));  // of a simhost that was killed while writing it
            if (std::find(files.begin(), files.end(), old) == files.end()) {
                outputs.remove_stale(old);
            }
        }
    }
    outputs.commit();
}

// The library loaded into simhost's own process, its steps straight into the sinks.
std::unique_ptr<RunSinks> step_in_process(const RunPlan& plan, RunResult& result, TraceDigest& digest)
{
    const Scenario& sc = plan.sc;
    InProcessLibrary library(sc.library, sc.library_origin + ": " + sc.library.string());
    result.loaded = true;
    std::unique_ptr<RunSinks> run = open_sinks(plan);
    result.outcome = library.run(sc, plan.reference, run->sinks, [&](const StepRecord& s) {
        if (plan.digest) {
            digest.add(s);
        }
    });
    return run;
}

// The library on the library side, its steps through the ring into the sinks; none when it
// crashed, ended or timed out while loading (then nothing is written).
std::unique_ptr<RunSinks> step_on_library_side(const RunPlan& plan, double deadline, RunResult& result,
                                               TraceDigest& digest)
{
    const Scenario& sc = plan.sc;
    // Only the summary to record (and no repeat check): it is accumulated on the library side.
    const bool summary_only = !sc.output.csv && !sc.output.inputs && !sc.output.vcd && !sc.output.plot && !plan.digest &&
                              sc.plant.kind != PlantKind::spice;  // a netlist's steps always cross
    LibrarySide<StepRecord> side(summary_only, sizeof(SummarySnapshots), sc.steps);
    auto& snapshots = *static_cast<SummarySnapshots*>(side.extra());
    // The reference is advanced only on the library side, in a copy: every run starts from
    // the one made before the first.
    RunLibrarySide body{sc, plan.reference, summary_only ? &snapshots : nullptr, side.stop_request()};
    SideEntry<StepRecord, RunLibrarySide> entry{body, side.publisher()};
    if (plan.timeout <= 0.0 && plan.err != nullptr) {
        // A netlist is read on the library side after the library has loaded, before step 0.
        say_when_quiet(side, "run", sc.dt, *plan.err,
                       sc.plant.kind == PlantKind::spice ? "the library or the netlist " + sc.spice.netlist.string()
                                                         : std::string("the library"));
    }
    // The library side names the library when it cannot load it; what fails after that (a
    // netlist ngspice cannot run) names itself.
    if (!start_library_side(side, entry, deadline, "", result.outcome)) {
        return nullptr;
    }
    result.loaded = true;

    std::unique_ptr<RunSinks> run = open_sinks(plan);
    result.outcome = consume_steps(side, *run, deadline, plan.digest ? &digest : nullptr);
    if (summary_only) {
        run->sinks.summary = collect_summary(snapshots, run->sinks.summary, std::min(result.outcome.steps, sc.steps));
    }
    return run;
}

// After the last step: the traces closed, the plot drawn, the report made and every file
// finished under the name that says whether the run was complete.
void finish_run(const RunPlan& plan, RunSinks& run, double wall_s, RunResult& result)
{
    const Scenario& sc = plan.sc;
    const SideOutcome& how = result.outcome;
    result.interrupted = interrupt_requested();
    bool complete = how.end == SideEnd::finished && how.steps == sc.steps && !result.interrupted;
    const std::int64_t kept = how.steps;
    auto final_name = [&](const std::string& name) { return complete ? name : partial_name(name); };

    if (run.trace) {
        run.trace->close();
    }
#ifndef _WIN32
    if (run.trace_index) {
        run.trace_index->close();
    }
#endif
    if (run.inputs) {
        run.inputs->close();
    }
    if (run.vcd) {
        run.vcd->close(kept);
    }
    if (run.plot && kept > 0) {
        draw_plot(sc, run, kept, complete, final_name("plot.png"), result);
    }
    if (complete && interrupt_requested()) {
        interrupted_after_the_last_step(run, result);
        complete = false;
    }
    for (const auto& entry : run.streamed) {
        result.files.push_back(final_name(entry.first));
    }
    if (!result.plot_file.empty()) {
        result.files.push_back(final_name("plot.png"));
    }
    const RunReportFacts facts{complete, result.interrupted, plan.timeout, wall_s,
                               result.plot_buckets, result.plot_gate, plan.dir};
    result.report = make_report(sc, run.sinks.summary, how, facts);
    if (plan.summary_stdout == nullptr) {
        result.files.push_back(final_name("summary.json"));
    }
    result.report.files = result.files;
    finish_files(run, complete, result.report, result.files, plan.summary_stdout);
}

RunResult run_once(const RunPlan& plan)
{
    RunResult result;
    const auto start = std::chrono::steady_clock::now();
    const double deadline = plan.timeout > 0.0 ? steady_seconds() + plan.timeout : 0.0;
    TraceDigest digest;
    const std::unique_ptr<RunSinks> run =
        plan.in_process ? step_in_process(plan, result, digest) : step_on_library_side(plan, deadline, result, digest);
    if (!run) {
        return result;  // crashed, ended or timed out while loading: nothing written
    }
    result.digest = digest.value;
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run->progress.finish();
    finish_run(plan, *run, wall_s, result);
    return result;
}

std::string resource_line(const ResourceUse& before, const ResourceUse& after)
{
    auto pair = [](long a, long b) { return a < 0 ? std::string("unknown") : fmt::format("{} -> {}", a, b); };
    return fmt::format("open files {}, mappings {}, mapped files {}, RSS {} KiB", pair(before.open_files, after.open_files),
                       pair(before.mappings, after.mappings), pair(before.mapped_files, after.mapped_files),
                       pair(before.rss_kib, after.rss_kib));
}

// The scenario's warnings, and --window when there is no plot for it.
void warn_before_running(const Scenario& sc, const RunOptions& options, std::ostream& err)
{
    for (const auto& warning : sc.warnings) {
        err << "simhost: warning: " << printable(warning) << "\n";
    }
    if (!options.window.empty() && !sc.output.plot) {
        err << "simhost: warning: --window " << printable(options.window)
            << " chooses the span of plot.png, which output.plot = false leaves out\n";
    }
}

// The exit status of a run that did not complete, said on err: the library did not load
// (nothing written), or stopped before the last step (what it did kept as *.partial.*).
std::optional<int> stopped_run_status(const RunPlan& plan, const RunOptions& options, const RunResult& result,
                                      const std::string& prefix, std::ostream& err)
{
    const SideOutcome& how = result.outcome;
    if (!result.loaded) {
        const bool interrupted = interrupt_requested();
        const Scenario& sc = plan.sc;
        std::string what = sc.library.string() + ": " +
                           (interrupted ? "interrupted while loading the library" : describe_load_stop(how, options.timeout));
        if (sc.plant.kind == PlantKind::spice && how.end == SideEnd::timed_out && !interrupted) {
            what = fmt::format("{}: loading the library and ngspice's reading of the netlist took longer than the "
                               "--timeout of {} s",
                               sc.spice.netlist.string(), options.timeout);
        }
        err << "simhost run: " << prefix << printable(what) << "; nothing written\n";
        return code(stopped_status(interrupted));
    }
    if (result.report.stopped.empty()) {
        return std::nullopt;
    }
    if (plan.summary_stdout != nullptr) {
        err << "simhost run: " << prefix << printable(result.report.stopped) << "\n";
        return code(stopped_status(result.interrupted));
    }
    std::string kept;
    for (const auto& file : result.files) {
        kept += (kept.empty() ? "" : ", ") + file;
    }
    err << "simhost run: " << prefix
        << printable(fmt::format("{}; the {} steps before it are kept in {} as {}", result.report.stopped, how.steps,
                                 (plan.dir / "").string(), kept))
        << "\n";
    return code(stopped_status(result.interrupted));
}

// The runs of the plan (one, or --repeat N, each checked against the first) and their reports.
int run_repeatedly(const RunPlan& plan, const RunOptions& options, std::ostream& out, std::ostream& err)
{
    const bool repeating = options.repeat > 1;
    std::uint64_t first_digest = 0;
    ResourceUse after_first;
    for (int run = 1; run <= options.repeat; ++run) {
        const std::string prefix = repeating ? fmt::format("run {} of {}: ", run, options.repeat) : "";
        const RunResult result = run_once(plan);
        if (const std::optional<int> status = stopped_run_status(plan, options, result, prefix, err)) {
            return *status;
        }
        if (const std::string after = describe_after_last_step(result.outcome, options.timeout); !after.empty()) {
            err << "simhost run: " << prefix << "warning: " << after << "\n";
        }
        if (run == 1) {
            first_digest = result.digest;
            if (repeating) {
                after_first = current_resource_use();  // read from /proc: only when --repeat prints it
            }
        } else if (result.digest != first_digest) {
            err << "simhost run: " << prefix
                << "its steps differ from run 1's: the library did not start from a fresh state\n";
            return code(ExitStatus::failed);
        }
        if (!result.plot_error.empty()) {
            err << "simhost run: " << prefix << "no plot.png: " << printable(result.plot_error) << "\n";
            return code(ExitStatus::failed);
        }
        if (!options.quiet && plan.summary_stdout == nullptr && (!repeating || run == options.repeat)) {
            out << summary_text(result.report);
        }
    }
    if (repeating && !options.quiet && plan.summary_stdout == nullptr) {
        out << fmt::format("repeat        {} runs, every run's steps identical to the first; after run 1 and after "
                           "run {}: {}\n",
                           options.repeat, options.repeat, resource_line(after_first, current_resource_use()));
    }
    return code(ExitStatus::done);
}

// The scenario loaded and checked, the output folder locked, and the runs.
int run_all(const RunOptions& options, std::ostream& out, std::ostream& err)
{
    Scenario sc = load_scenario(options.scenario, scenario_overrides(options));
    const std::string no_plot = leave_out_plot_without_gnuplot(sc, options);
    const StepSpan plot_steps = sc.output.plot ? plot_span(options.window, sc) : StepSpan{};
    Reference reference(sc.reference);
    const fs::path dir = options.output_dir.empty() ? fs::path("out") / sc.file.stem() : fs::path(options.output_dir);
    // The warnings once the run can go ahead: a scenario or library it refuses gets one line.
    check_before_running(sc, options, dir);
    warn_before_running(sc, options, err);
    if (!no_plot.empty()) {
        err << "simhost run: warning: " << printable(no_plot) << "\n";
    }
    // A library side process (Windows) writes nothing: the folder is its parent's.
    const bool no_lock = options.output_dir == STDOUT_DIR || library_side_start() != nullptr;
    const std::unique_ptr<FolderLock> lock = no_lock ? nullptr : lock_output_folder(dir);
    const bool repeating = options.repeat > 1;
    const RunPlan plan{sc,
                       reference,
                       dir,
                       plot_steps,
                       !options.quiet && stderr_is_terminal() && !repeating,
                       options.timeout,
                       repeating,
                       options.output_dir == STDOUT_DIR ? &out : nullptr,
                       options.in_process,
                       &err};
    return run_repeatedly(plan, options, out, err);
}

}  // namespace

int run_command(const RunOptions& options, std::ostream& out, std::ostream& err)
{
    return report_failures("run", err, [&] { return run_all(options, out, err); });
}

Subcommand add_run_command(CLI::App& simhost)
{
    auto options = std::make_shared<RunOptions>();
    auto* app = simhost.add_subcommand("run", "Run a scenario in closed loop and write trace.csv, trace.vcd, plot.png and summary.json");
    app->add_option("scenario", options->scenario, "Scenario file (TOML)")->required();
    app->add_option("-o,--output", options->output_dir,
                    "Output folder (default: out/<scenario file name without extension>); - for summary.json on stdout "
                    "and no file (the traces off)");
    app->add_option("--set", options->overrides, "Override a scenario key, e.g. --set plant.r=2 (TOML value; bare words are strings)")
        ->type_name("KEY=VALUE");
    app->add_option("--window", options->window, "Plot only the span T0:T1, in seconds, e.g. --window 0.004:0.0042")
        ->type_name("T0:T1");
    app->add_flag("-q,--quiet", options->quiet, "No progress bar and no summary on stdout");
    app->add_flag("--in-process", options->in_process, IN_PROCESS_HELP);
    add_timeout_option(app, options->timeout, "Wall-clock seconds a run may take; a library still running then is stopped (exit 3)");
    app->add_option("--repeat", options->repeat, "Run the scenario N times in this process; every run's steps must equal the first's")
        ->type_name("N")
        ->check(CLI::Range(1, 100000000));
    app->footer(RUN_EXIT_STATUS_HELP);
    return {app, [options](std::ostream& out, std::ostream& err) {
                catch_interrupts();  // Ctrl-C stops the run, keeping what it did as *.partial.*
                return run_command(*options, out, err);
            }};
}
