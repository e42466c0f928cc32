/*
 * Turns everything that can be wrong with a scenario and its command line into BadInput before the
 * first run, so that a refused run leaves no output behind. The caller first takes its overrides
 * from scenario_overrides, loads the scenario with them, lets leave_out_plot_without_gnuplot
 * switch the plot off, and only then calls plot_span and check_before_running, which read the
 * settled output switches. The folder is locked last, once nothing is left to refuse. The Scenario
 * is the only state these steps share, and only the gnuplot step changes it.
 */
#include "commands/run_checks.h"

#ifdef SIMHOST_SPICE
#include "spice/netlist.h"
#endif

#include "side/in_process.h"
#include "commands/command_failures.h"
#include "commands/outputs_over_inputs.h"
#include "library/library_check.h"
#include "os/platform.h"
#include "run/plant.h"
#include "text/numbers.h"
#include "text/words.h"
#include "traces/gnuplot.h"
#include "traces/staged_outputs.h"
#include "traces/vcd_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Every name the scenario's runs may write in the output folder, complete and partial.
std::vector<std::string> output_names(const Scenario& sc)
{
    std::vector<std::string> names;
    // trace.bin follows the csv switch and summary.json has none. Both forms of a name are listed
    // because only the end of the run decides between, say, trace.csv and trace.partial.csv. A new
    // output belongs here and in RUN_FILES.
    const std::pair<bool, const char*> files[] = {{sc.output.csv, "trace.csv"},
                                                  {sc.output.csv, "trace.bin"},
                                                  {sc.output.inputs, "inputs.csv"},
                                                  {sc.output.vcd, "trace.vcd"},
                                                  {sc.output.plot, "plot.png"},
                                                  {true, "summary.json"}};
    for (const auto& [written, name] : files) {
        if (written) {
            names.emplace_back(name);
            names.push_back(partial_name(name));
        }
    }
    return names;
}

// The files the runs read, and where the scenario names them.
std::vector<CommandInput> run_inputs(const Scenario& sc)
{
    std::vector<CommandInput> inputs{{sc.file, "the scenario file"}, {sc.library, sc.library_origin}};
    // The reference and the netlist count as inputs only for the kinds that read them; other kinds
    // may leave these paths unset.
    if (sc.reference.kind == ReferenceKind::csv) {
        inputs.push_back({sc.reference.file, sc.reference.file_origin});
    }
    if (sc.plant.kind == PlantKind::spice) {
        inputs.push_back({sc.spice.netlist, sc.spice.netlist_origin});
    }
    return inputs;
}

// Every name a run writes or removes in its output folder: its files, complete and partial,
// and the folder's lock.
std::vector<std::string> names_a_run_touches()
{
    // Unlike output_names, this ignores the output switches: a run also removes the RUN_FILES it
    // did not write, so a switched-off output still endangers a file of that name.
    std::vector<std::string> names{FolderLock::FILE_NAME};
    for (const char* name : RUN_FILES) {
        names.emplace_back(name);
        names.push_back(partial_name(name));
    }
    return names;
}

}  // namespace

// Rounds T0 up and T1 down to whole steps, then makes the end exclusive. With dt = 0.5 and 10
// steps, 0.6:2.2 gives first = ceil(1.2) = 2 and end = floor(4.4) + 1 = 5: steps 2, 3 and 4, at
// 1.0, 1.5 and 2.0 s.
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
    // A window without a colon leaves both times empty and so ends here too, as does T0 equal to
    // T1.
    if (!t0 || !t1 || !std::isfinite(*t0) || !std::isfinite(*t1) || !(*t0 < *t1)) {
        throw BadInput("--window " + window + ": expected T0:T1 in seconds with T0 < T1, e.g. 0.004:0.0042");
    }
    StepSpan span;
    // In doubles until clamped to the run, so that no conversion can leave the integer range.
    const double first = std::ceil(*t0 / sc.dt);
    span.first = first >= static_cast<double>(sc.steps) ? sc.steps : static_cast<std::int64_t>(std::max(0.0, first));
    const double last = std::floor(*t1 / sc.dt);
    // The cap of 9e18 keeps both the cast and the + 1 inside int64 for a huge T1; the outer min
    // then cuts the end to the run.
    span.end = last < 0.0 ? 0 : std::min<std::int64_t>(sc.steps, static_cast<std::int64_t>(std::min(last, 9e18)) + 1);
    // Catches windows outside the run and those that fall between two steps: with dt = 0.5,
    // 0.6:0.9 gives first = 2 and end = 2.
    if (span.first >= span.end) {
        throw BadInput(fmt::format("--window {}: no step of the run lies in it (the run covers 0 to {} s)", window,
                                   readable(static_cast<double>(sc.steps) * sc.dt)));
    }
    return span;
}

std::string leave_out_plot_without_gnuplot(Scenario& sc, const RunOptions& options)
{
    if (!sc.output.plot || program_on_path("gnuplot")) {
        return {};
    }
    // Only the key is compared, with blanks around it trimmed.
    const auto set_plot = std::find_if(options.overrides.begin(), options.overrides.end(), [](const std::string& set) {
        return trim(set.substr(0, set.find('='))) == "output.plot";
    });
    if (set_plot != options.overrides.end() || !options.window.empty()) {
        const std::string asked = set_plot != options.overrides.end() ? "--set " + *set_plot : "--window " + options.window;
        throw BadInput(asked + " asks for plot.png, but gnuplot was not found on PATH: " + GNUPLOT_INSTALL_HINT);
    }
    // Changed in the scenario itself, so that the later checks, the sinks and the --window warning
    // all see a run without a plot.
    sc.output.plot = false;
    return std::string("plot.png is not drawn: gnuplot was not found on PATH (") + GNUPLOT_INSTALL_HINT +
           "); the other outputs are written. --set output.plot=false leaves the plot out without this warning";
}

void check_before_running(const Scenario& sc, const RunOptions& options, const fs::path& dir)
{
    try {
        check_plant_constants(sc.plant, sc.dt);
    } catch (const std::domain_error& e) {
        throw BadInput(sc.file.string() + ": plant: " + e.what());
    }
#ifdef SIMHOST_SPICE
    if (sc.plant.kind == PlantKind::spice) {
        // The circuit is built only for the errors it throws, and dropped at once.
        try {
            (void)make_circuit(sc.spice, sc.dt, sc.steps);  // what simhost refuses in a netlist, before anything runs
        } catch (const NetlistError& e) {
            throw BadInput(e.what());
        }
    }
#endif
    // Each event brings its own plant settings, so they are checked now, under the event's origin,
    // instead of failing in the middle of a run.
    for (const ScenarioEvent& event : sc.events) {
        try {
            check_plant_constants(event.plant, sc.dt);
        } catch (const std::domain_error& e) {
            throw BadInput(event.origin + ": plant: " + e.what());
        }
    }
    if (sc.output.vcd) {
        try {
            (void)VcdWriter::timescale(sc.dt, sc.steps);
        } catch (const std::domain_error& e) {
            throw BadInput(sc.file.string() + ": output.vcd: " + e.what() + "; --set output.vcd=false leaves out trace.vcd");
        }
    }
    // The library is looked at here and loaded only on the library side of each run.
    if (const std::string problem = library_file_problem(sc.library); !problem.empty()) {
        throw BadInput(sc.library_origin + ": " + sc.library.string() + ": " + problem);
    }
    // scenario_overrides already appends false for these four with -o -; this refuses a scenario
    // loaded without those overrides.
    const bool traces = sc.output.csv || sc.output.vcd || sc.output.plot || sc.output.inputs;
    if (options.output_dir == STDOUT_DIR && traces) {
        throw BadInput("-o -: the summary goes to stdout and no file is written, so the traces must be off: "
                       "--set output.csv=false --set output.vcd=false --set output.plot=false (and output.inputs)");
    }
    // The command line parser has its own range check; this one covers callers that fill
    // RunOptions themselves.
    if (options.repeat < 1) {
        throw BadInput("--repeat " + std::to_string(options.repeat) + ": expected a number of runs, 1 or more");
    }
    if (options.in_process && options.timeout > 0.0) {
        throw BadInput(IN_PROCESS_NO_TIMEOUT);
    }
    if (options.in_process && options.output_dir == STDOUT_DIR) {
        throw BadInput(IN_PROCESS_NO_STDOUT);
    }
    if (options.output_dir != STDOUT_DIR) {
        // Compared with every name a run touches: a reference read from trace.csv in this folder
        // would be removed as stale even with output.csv off.
        refuse_outputs_over_inputs(run_inputs(sc), dir, names_a_run_touches(), "the run", "give -o another folder");
        StagedOutputs::check_names(dir, output_names(sc));
    }
}

std::vector<std::string> scenario_overrides(const RunOptions& options)
{
    std::vector<std::string> overrides = options.overrides;
    if (options.output_dir != STDOUT_DIR) {
        return overrides;
    }
    constexpr const char* FILE_OUTPUTS[] = {"output.csv", "output.vcd", "output.plot", "output.inputs"};
    for (const std::string& set : options.overrides) {
        const auto equals = set.find('=');
        const std::string key = set.substr(0, equals);
        const bool a_file_output = std::any_of(std::begin(FILE_OUTPUTS), std::end(FILE_OUTPUTS),
                                               [&](const char* output) { return key == output; });
        // Only a plain true is refused. A --set output.csv=false passes, being no contradiction.
        if (a_file_output && equals != std::string::npos && trim(set.substr(equals + 1)) == "true") {
            throw BadInput("-o -: --set " + set + " asks for a file, and -o - writes none (summary.json goes to stdout)");
        }
    }
    // Appended after the user's own overrides, so that these come last for each key.
    for (const char* output : FILE_OUTPUTS) {
        overrides.push_back(std::string(output) + "=false");
    }
    return overrides;
}

std::unique_ptr<FolderLock> lock_output_folder(const fs::path& dir)
{
    try {
        // The caller must keep the returned lock alive until its last run has finished.
        return std::make_unique<FolderLock>(dir);
    } catch (const std::runtime_error& e) {  // FolderLock::Busy among them
        throw BadInput(e.what());
    }
}
