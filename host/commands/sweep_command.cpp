// simhost sweep: many runs of one scenario over a grid of values and Monte Carlo draws, on
// this machine (the local engine: -j N cases at once) or as a job array on a Slurm cluster.
// Each case is exactly `simhost run SCENARIO --set KEY=VALUE...` in a process of its own;
// its result is kept as it ends, so that the same command again runs only the cases that
// have none. At the end (or in the collect job) results.csv, results.json, timing.csv and
// sweep.png are made from the kept results, in case order.
#include "commands/sweep_command.h"

#include "commands/exit_status.h"
#include "commands/command_failures.h"
#include "commands/outputs_over_inputs.h"
#include "commands/run_report.h"
#include "commands/subcommand.h"
#include "commands/timeout_option.h"
#include "os/interrupt.h"
#include "os/platform.h"
#include "scenario/scenario.h"
#include "sweep/case_progress.h"
#include "sweep/case_runner.h"
#include "sweep/input_files.h"
#include "sweep/local_engine.h"
#include "sweep/result_store.h"
#include "sweep/results_writer.h"
#include "sweep/slurm_engine.h"
#include "sweep/slurm_folder_check.h"
#include "sweep/sweep_folder.h"
#include "sweep/sweep_plot.h"
#include "text/numbers.h"
#include "text/words.h"
#include "traces/staged_outputs.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The names a sweep leaves in its folder (besides sweep-state/, slurm/ and cases/).
constexpr const char* SWEEP_FILES[] = {"results.csv", "results.json", "timing.csv", "sweep.png"};

// Everything a sweep works from, checked before any case runs.
struct SweepSetup {
    CaseSpace space;
    fs::path dir;
    std::vector<std::string> columns;
    std::string identity;  // sweep-state/sweep.txt
    CasePlan plan;
};

// The names a sweep writes in its folder must be free for it before the first case runs:
// its files, and the folders it keeps its state, its cases' traces and its Slurm jobs in.
void check_output_names(const fs::path& dir, bool traces)
{
    StagedOutputs::check_names(dir, {std::begin(SWEEP_FILES), std::end(SWEEP_FILES)});
    std::vector<fs::path> folders = {ResultStore::state_dir(dir), dir / "slurm"};
    if (traces) {
        folders.push_back(dir / "cases");
    }
    for (const fs::path& folder : folders) {
        std::error_code ec;
        const fs::file_status status = fs::status(folder, ec);
        if (fs::exists(status) && !fs::is_directory(status)) {
            throw OutputRefused(folder.string() + ": exists and is not a folder; the sweep keeps a folder of that name");
        }
    }
}

// The files the cases read, with their state now (a device or a fifo refused), checked
// against every name the sweep writes or removes in its folder before anything is written:
// its files and lock, and the folders it keeps (--restart discards them, the cases write
// into cases/). Throws BadInput, SweepError.
std::vector<InputFile> checked_inputs(const SweepSetup& s)
{
    std::vector<InputFile> files = input_files(s.space);
    std::vector<CommandInput> inputs{{fs::absolute(s.space.sweep().file), "the sweep file"},
                                     {s.space.sweep().scenario, "the sweep's scenario"}};
    for (const InputFile& f : files) {
        inputs.push_back({f.path, f.key + " of the sweep"});
    }
    std::vector<std::string> names(std::begin(SWEEP_FILES), std::end(SWEEP_FILES));
    names.emplace_back(FolderLock::FILE_NAME);
    refuse_outputs_over_inputs(inputs, s.dir, names, "the sweep", "give -o another folder");
    for (const char* folder : {"sweep-state", "cases", "slurm"}) {
        std::error_code ec;
        const fs::path kept = fs::weakly_canonical(s.dir / folder, ec);
        for (const CommandInput& input : inputs) {
            const fs::path path = fs::weakly_canonical(input.path, ec);
            const auto [end, at] = std::mismatch(kept.begin(), kept.end(), path.begin(), path.end());
            if (!kept.empty() && end == kept.end()) {
                throw BadInput(fmt::format("{}: is {} ({}), in the folder {} that the sweep keeps its own files in "
                                           "and --restart discards; give -o another folder",
                                           input.path.string(), input.what, (s.dir / folder).string(), folder));
            }
        }
    }
    return files;
}

std::unique_ptr<SweepSetup> set_up(const SweepOptions& o)
{
    if (o.output_dir == "-") {
        throw BadInput("-o -: a sweep writes its results into a folder, not to stdout; give a folder (./- for one "
                       "named '-')");
    }
    CaseSpace space(read_sweep_file(o.sweep_file), o.overrides);
    space.check();
    const fs::path dir = o.output_dir.empty() ? fs::path("out") / fs::path(o.sweep_file).stem() : fs::path(o.output_dir);
    check_output_names(dir, space.sweep().traces);
    auto setup = std::make_unique<SweepSetup>(SweepSetup{std::move(space), fs::absolute(dir).lexically_normal(), {}, {}, {}});
    setup->columns = metric_columns();
    std::string columns;
    for (const auto& c : setup->columns) {
        columns += " " + c;
    }
    setup->identity = setup->space.fingerprint() + "columns" + columns + "\n";
    if (o.timeout > 0.0) {  // decides which cases are timeouts, and which end ok
        setup->identity += "timeout " + shortest(o.timeout) + " s\n";
    }
    const fs::path self = executable_path();
    if (self.empty()) {
        throw std::runtime_error("cannot tell where this simhost is, to run the cases with it");
    }
    setup->plan = CasePlan{self, &setup->space, setup->dir, o.timeout, setup->columns, nullptr, o.fresh_process, {}};
    return setup;
}

// While the folder's last Slurm submission has jobs in the queue, its tasks may still write
// results: a local sweep or a second submission would run those cases again.
void refuse_while_queued(const fs::path& dir, std::ostream& err)
{
    const QueuedJobs q = queued_sweep_jobs(dir);
    if (!q.unknown.empty()) {
        std::string ids;
        for (const auto& id : q.submitted) {
            ids += (ids.empty() ? "" : " ") + id;
        }
        if (q.unknown.find("no answer") != std::string::npos) {
            throw BadInput(fmt::format("{}: cannot tell whether the sweep's jobs {} are still in the queue ({}); try "
                                       "again",
                                       dir.string(), ids, q.unknown));
        }
        err << "simhost sweep: warning: " << printable(fmt::format("{}: cannot tell whether the sweep's jobs {} are still in the queue ({}); going on",
                                                                    dir.string(), ids, q.unknown))
            << "\n";
        return;
    }
    if (!q.still.empty()) {
        std::string ids;
        for (const auto& id : q.still) {
            ids += (ids.empty() ? "" : " ") + id;
        }
        throw BadInput(fmt::format("{}: the sweep's jobs {} are still in the queue; wait for them, or scancel {}",
                                   dir.string(), ids, ids));  // one line: report_failures makes it printable
    }
}

// results.csv, results.json, timing.csv and sweep.png from what the store holds, and the
// sweep's exit status. A plot that cannot be drawn costs the plot, not the results.
int finish(const SweepSetup& s, const ResultStore& store, CasesEnd how, const SweepOptions& o, double wall_s,
           std::int64_t ran, std::ostream& out, std::ostream& err)
{
    // gnuplot draws while the results are written: it is most of a small sweep's fixed cost.
    std::optional<SweepPlotDrawing> drawing;
    std::string plot_failure;
    try {
        // The unit of what the summaries' last_tenth.measured names: the ripple's and the errors'.
        std::string measured_unit;
        try {
            measured_unit = measured_unit_of(measured_name(load_scenario(s.space.sweep().scenario, s.space.overrides(0))));
        } catch (const ScenarioError&) {
        }
        drawing.emplace(s.dir, s.space, s.columns, store, measured_unit);
    } catch (const std::exception& e) {
        plot_failure = e.what();
    }
    const SweepAnalysis analysis = analyse_sweep(s.space, s.columns, store);
    write_results(s.dir, s.space, s.columns, store, analysis);
    std::vector<std::string> files = {"results.csv", "results.json", "timing.csv"};
    bool drawn = false;
    try {
        drawn = drawing && drawing->finish();
    } catch (const std::exception& e) {
        plot_failure = e.what();
    }
    if (!plot_failure.empty()) {
        err << "simhost sweep: no sweep.png: " << plot_failure << "\n";
    }
    if (drawn) {
        files.emplace_back("sweep.png");
        if (fs::exists(s.dir / "scatter.png")) {
            files.emplace_back("scatter.png");
        }
    } else {
        std::error_code ec;  // an earlier plot would not show these results
        if (fs::is_regular_file(fs::symlink_status(s.dir / "sweep.png", ec))) {
            fs::remove(s.dir / "sweep.png", ec);
        }
    }
    const SweepTally t = tally(store);
    if (!o.quiet) {
        std::string wrote;
        for (const auto& f : files) {
            wrote += (wrote.empty() ? "" : ", ") + f;
        }
        const std::string now = ran < 0 ? "" : fmt::format(", {} run now in {}", ran, with_time_unit(wall_s));
        out << fmt::format("sweep         {} cases ({} grid point{} x {}){}, {} ok, {} not ok{}\n", s.space.size(),
                           s.space.grid_size(), s.space.grid_size() == 1 ? "" : "s", s.space.per_point(), now, t.ok,
                           t.not_ok.size(),
                           t.missing.empty() ? "" : fmt::format(", {} without a result", t.missing.size()));
        out << analysis_text(analysis);
        out << fmt::format("wrote         {}/ {}\n", printable(s.dir.string()), wrote);
    }
    if (how == CasesEnd::interrupted) {
        err << fmt::format("simhost sweep: interrupted; {} of {} cases have a result, kept in {}; the same command "
                           "runs the rest\n",
                           store.count(), s.space.size(), printable(s.dir.string()));
        return code(ExitStatus::interrupted);
    }
    if (how == CasesEnd::input_changed) {
        err << "simhost sweep: stopped: " << printable(s.plan.inputs->changed())
            << fmt::format("; the cases that ran with it have no result; {} of {} cases have a result, of the file as it "
                           "was; --restart runs every case with the file as it is now\n",
                           store.count(), s.space.size());
        return code(ExitStatus::bad_input);
    }
    if (how == CasesEnd::host_failed) {
        err << fmt::format("simhost sweep: stopped: a case could not write its files (above); {} of {} cases have a "
                           "result, kept in {}; the same command runs the rest\n",
                           store.count(), s.space.size(), printable(s.dir.string()));
        return code(ExitStatus::failed);
    }
    if (!t.missing.empty()) {
        err << fmt::format("simhost sweep: {} of {} cases have no result: {}\n", t.missing.size(), s.space.size(),
                           t.missing.text());
        return code(ExitStatus::library_stopped);
    }
    if (!t.not_ok.empty()) {
        err << fmt::format("simhost sweep: {} of {} cases did not end ok: {} (status and message in results.csv)\n",
                           t.not_ok.size(), s.space.size(), t.not_ok.text());
        return code(ExitStatus::library_stopped);
    }
    if (o.fail_on_limits && analysis.yield.passed < analysis.yield.cases) {
        err << fmt::format("simhost sweep: {} of {} cases broke a limit (limits.pass and limits.broken in results.csv)\n",
                           analysis.yield.cases - analysis.yield.passed, analysis.yield.cases);
        return code(ExitStatus::limits_broken);
    }
    return code(ExitStatus::done);
}

int run_local(const SweepOptions& o, std::ostream& out, std::ostream& err)
{
    const auto s = set_up(o);
    const std::vector<InputFile> inputs = checked_inputs(*s);
    const SweepFolder folder(s->dir);  // before anything in it is read or discarded
    refuse_while_queued(s->dir, err);
    if (o.restart) {
        folder.discard_earlier();
    }
    ResultStore store(folder, s->identity, s->space.size(), o.restart);
    check_input_files(s->space, store, inputs);
    InputWatch watch(inputs);  // each case runs the files just kept in the record, or has no result
    s->plan.inputs = &watch;
    CaseProgress* drawing = nullptr;  // the progress bar, cleared before a notice
    s->plan.notice = [&](const std::string& line) {
        if (drawing != nullptr) {
            drawing->finish();
        }
        err << "simhost sweep: " << printable(line) << "\n" << std::flush;
    };
    const std::int64_t kept = store.count();
    std::int64_t next = 0;
    const NextCase next_missing = [&]() -> std::optional<std::int64_t> {
        while (next < s->space.size() && store.has(next)) {
            ++next;
        }
        return next < s->space.size() ? std::optional<std::int64_t>(next++) : std::nullopt;
    };
    const int jobs = o.jobs > 0 ? o.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    CaseProgress progress(s->space.size(), store.count(), !o.quiet && stderr_is_terminal());
    drawing = &progress;
    const auto start = std::chrono::steady_clock::now();
    auto last_sync = start;
    const CasesEnd end = run_cases(
        s->plan, next_missing, jobs, [](int slot) { return fmt::format("local/{}", slot); },
        [&](const CaseResult& r) {
            store.append(r);  // written: a kill -9 of simhost from here on keeps it
            if (std::chrono::steady_clock::now() - last_sync > std::chrono::seconds(1)) {
                store.sync();  // and on the disk: a crash of the machine keeps it too
                last_sync = std::chrono::steady_clock::now();
            }
        },
        [&](std::int64_t c, const std::string& why) {
            progress.finish();
            err << "simhost sweep: " << printable(fmt::format("case {} did not run: {}; it has no result, and the same "
                                                              "command runs it again", c, why))
                << "\n";
        },
        &progress,
        [&](std::int64_t c, const std::string& line) {
            progress.finish();
            err << "simhost sweep: " << printable(fmt::format("case {}: {}", c, line)) << "\n" << std::flush;
        });
    store.sync();
    progress.finish();
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::int64_t ran = store.count() - kept;
    return finish(*s, store, end, o, wall_s, ran, out, err);
}

// Before the sweep is submitted, a job on the cluster looks for the folder, simhost and the
// sweep file (sweep/slurm_folder_check.h): refused (exit 2) when the node lacks one, a
// warning when the check cannot tell.
void check_folder_seen(const SweepOptions& o, const SweepSetup& s, std::ostream& err)
{
    const FolderCheckRequest request{s.dir, s.plan.simhost, fs::absolute(o.sweep_file), o.sbatch_args,
                                     o.folder_check_timeout};
    const FolderCheckVerdict verdict = check_nodes_see_folder(request);
    if (verdict.outcome == FolderCheckVerdict::unknown) {
        err << "simhost sweep: warning: " << printable(verdict.why) << "; submitting without the check\n" << std::flush;
    }
}

// Submits the cases without a result as a job array and its collect job; with every case
// done already, writes the results here. The folder is held until the jobs are submitted and
// named in jobs.txt (from then on a second submission or a local sweep sees them queued),
// and let go before --wait waits for the collect job, which takes it.
int run_slurm(const SweepOptions& o, std::ostream& out, std::ostream& err)
{
    const auto s = set_up(o);
    check_slurm_folder(s->dir);
    const std::vector<InputFile> inputs = checked_inputs(*s);
    std::optional<SlurmJobs> jobs;
    {
        const SweepFolder folder(s->dir);
        if (!o.dry_run) {
            refuse_while_queued(s->dir, err);
        }
        if (o.restart) {
            folder.discard_earlier();
        }
        ResultStore store(folder, s->identity, s->space.size(), o.restart);
        check_input_files(s->space, store, inputs);
        if (store.count() == s->space.size()) {
            if (!o.quiet) {
                out << "every case has a result already; nothing to submit\n";
            }
            return finish(*s, store, CasesEnd::complete, o, 0.0, -1, out, err);
        }
        if (!o.dry_run && !o.no_folder_check) {
            check_folder_seen(o, *s, err);
        }
        const SlurmRequest request{o.sweep_file,   o.output_dir,  o.overrides, o.timeout, o.cases_per_task,
                                   o.max_parallel, o.sbatch_args, o.dry_run,   o.wait,    o.quiet,
                                   o.fresh_process};
        jobs = submit_slurm(s->plan, s->dir, store, request, out);
    }
    return jobs && o.wait ? wait_for_sweep(s->dir, *jobs, o.quiet, out, err) : 0;
}

// The collect job: the results of every task. Another simhost may hold the folder for a
// moment (a submission of the same sweep, writing its jobs): it waits for it, a while.
constexpr std::chrono::seconds COLLECT_WAIT{300};

int run_collect(const SweepOptions& o, std::ostream& out, std::ostream& err)
{
    const auto s = set_up(o);
    try {
        const SweepFolder folder(s->dir, COLLECT_WAIT, &err);
        ResultStore store(folder, s->identity, s->space.size(), false);
        const int status = finish(*s, store, CasesEnd::complete, o, 0.0, -1, out, err);  // the tasks ran the cases
        write_collect_status(s->dir, status);
        return status;
    } catch (const StoreMismatch&) {
        write_collect_status(s->dir, code(ExitStatus::bad_input));  // --wait gives the same status
        throw;
    } catch (const FolderUnavailable&) {
        write_collect_status(s->dir, code(ExitStatus::bad_input));
        throw;
    }
}

int run_sweep(const SweepOptions& o, std::ostream& out, std::ostream& err)
{
    if (!o.slurm_task.empty()) {
        const auto s = set_up(o);
        s->plan.notice = [&](const std::string& line) { err << "simhost sweep: " << printable(line) << "\n"; };
        return run_slurm_task(s->plan, s->dir, s->identity, o.slurm_task, err);
    }
    if (o.slurm_collect) {
        return run_collect(o, out, err);
    }
    if (o.engine == "slurm") {
        return run_slurm(o, out, err);
    }
    return run_local(o, out, err);
}

}  // namespace

int sweep_command(const SweepOptions& options, std::ostream& out, std::ostream& err)
{
    return report_failures("sweep", err, [&] {
        try {
            return run_sweep(options, out, err);
        } catch (const SweepError& e) {
            throw BadInput(e.what());
        } catch (const StoreMismatch& e) {
            throw BadInput(e.what());
        } catch (const FolderUnavailable& e) {
            throw BadInput(e.what());
        } catch (const SlurmFolderRefused& e) {
            throw BadInput(e.what());
        } catch (const SlurmRequestRefused& e) {
            throw BadInput(e.what());
        } catch (const SweepInterrupted& e) {
            err << "simhost sweep: " << e.what() << "\n";
            return code(ExitStatus::interrupted);
        }
    });
}

// A count on the command line (cases per task, tasks at once): a whole number, 1 or more.
const CLI::Validator WHOLE_NUMBER_ABOVE_0(
    [](std::string& text) {
        std::int64_t n = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
        const bool whole = error == std::errc() && end == text.data() + text.size() && n >= 1;
        return whole ? std::string() : "expected a whole number, 1 or more, got " + text;
    },
    "N >= 1");

Subcommand add_sweep_command(CLI::App& simhost)
{
    auto o = std::make_shared<SweepOptions>();
    auto* app = simhost.add_subcommand(
        "sweep", "Run a scenario over a grid of values and Monte Carlo draws, here or on a Slurm cluster, and write "
                 "results.csv, results.json, timing.csv and sweep.png");
    app->add_option("sweep_file", o->sweep_file, "Sweep file (TOML): scenario, [set], [[axis]], [montecarlo]")->required();
    app->add_option("-o,--output", o->output_dir, "Output folder (default: out/<sweep file name without extension>)");
    app->add_option("-j,--jobs", o->jobs, "Cases at once on this machine (default: the number of cores)")
        ->type_name("N")
        ->check(CLI::Range(1, 4096));
    app->add_option("--engine", o->engine, "Where the cases run: local (this machine) or slurm (a job array)")
        ->check(CLI::IsMember({"local", "slurm"}));
    app->add_option("--set", o->overrides, "Override a scenario key in every case, e.g. --set run.stop=0.005")
        ->type_name("KEY=VALUE");
    app->add_flag("-q,--quiet", o->quiet, "No progress bar and no summary on stdout");
    add_timeout_option(app, o->timeout, "Wall-clock seconds a case may take; a case still running then is a timeout");
    app->add_flag("--fail-on-limits", o->fail_on_limits,
                  "Exit with status 4 when a case breaks one of the sweep file's [limits] (for CI)");
    app->add_flag("--fresh-process", o->fresh_process,
                  "Run each case in a fresh simhost process instead of forking it from a worker's template process "
                  "(which has loaded the library; the results are the same, the start of a case slower)");
    app->add_flag("--restart", o->restart, "Discard the results kept in the output folder and run every case again");
    app->add_option("--cases-per-task", o->cases_per_task,
                    "slurm: cases per array task (default: from a few cases timed here first, about one task for each "
                    "CPU of the partition or --max-parallel, each task of 1 s to 10 s, the array within 1000 tasks "
                    "and the cluster's MaxArraySize)")
        ->type_name("K")
        ->check(WHOLE_NUMBER_ABOVE_0);
    app->add_option("--max-parallel", o->max_parallel, "slurm: array tasks running at once (--array=...%P)")
        ->type_name("P")
        ->check(WHOLE_NUMBER_ABOVE_0);
    app->add_option("--sbatch-arg", o->sbatch_args,
                    "slurm: an argument for sbatch, e.g. --sbatch-arg=--partition=short (repeatable)")
        ->type_name("ARG")
        ->allow_extra_args(false);
    app->add_flag("--dry-run", o->dry_run, "slurm: write the batch scripts and print the sbatch lines, submit nothing");
    app->add_flag("--wait", o->wait, "slurm: wait until the collect job has ended and exit with the sweep's status");
    app->add_flag("--no-folder-check", o->no_folder_check,
                  "slurm: submit without first running a job that checks that the nodes see the output folder, "
                  "simhost and the sweep file");
    app->add_option("--folder-check-timeout", o->folder_check_timeout,
                    "slurm: seconds the check's job may take from its submission (a busy queue); past them the sweep "
                    "is submitted with a warning")
        ->type_name("S")
        ->capture_default_str()
        ->check(CLI::Range(1.0, 86400.0));
    app->add_option("--slurm-task", o->slurm_task, "(internal) run one task of the sweep's job array")->group("");
    app->add_flag("--slurm-collect", o->slurm_collect, "(internal) the collect job of the sweep's job array")->group("");
    app->footer(SWEEP_EXIT_STATUS_HELP);
    return {app, [o](std::ostream& out, std::ostream& err) {
                catch_interrupts();
                return sweep_command(*o, out, err);
            }};
}
