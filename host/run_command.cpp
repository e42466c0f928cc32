// simhost run: check the scenario, load a private copy of the library, run the loop into
// the recorders, then finish every file and rename them all into place.
#include "run_command.h"

#include "csv.h"
#include "platform.h"
#include "plant.h"
#include "run_recorder.h"
#include "scenario.h"
#include "staged_outputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>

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
    span.first = static_cast<std::int64_t>(std::max(0.0, std::ceil(*t0 / sc.dt)));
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

SummaryReport run_loaded(const Scenario& sc, SimuserFunction simuser, Reference& reference, StagedOutputs& outputs,
                         const StepSpan& plot_steps, bool show_progress, const std::string& library_name,
                         std::string& plot_error)
{
    std::vector<std::string> columns{"t",    "in0",  "in1",  "in2",  "out0", "out1", "out2",
                                     "out3", "out4", "out5", "out6", "out7", "vab",  "iL"};
    if (sc.plant.kind == PlantKind::rlc) {
        columns.push_back("vC");
    }
    std::vector<std::string> files;
    std::unique_ptr<CsvWriter> trace;
    std::unique_ptr<CsvWriter> inputs;
    std::unique_ptr<VcdWriter> vcd;
    std::unique_ptr<PlotCollector> plot;
    if (sc.output.csv) {
        trace = std::make_unique<CsvWriter>(outputs.stage("trace.csv"), columns);
        files.push_back("trace.csv");
    }
    if (sc.output.inputs) {
        inputs = std::make_unique<CsvWriter>(outputs.stage("inputs.csv"),
                                             std::vector<std::string>{"t", "dt", "in0", "in1", "in2"});
        files.push_back("inputs.csv");
    }
    if (sc.output.vcd) {
        vcd = std::make_unique<VcdWriter>(outputs.stage("trace.vcd"), sc.dt);
        files.push_back("trace.vcd");
    }
    if (sc.output.plot) {
        const std::int64_t period = sc.ncont >= 2 ? 2 * (sc.ncont / 2) : 0;  // counter's period in calls
        plot = std::make_unique<PlotCollector>(plot_steps.first, plot_steps.end, sc.dt, period);
        files.push_back("plot.png");
    }
    ProgressBar progress(sc.steps, show_progress);

    RunRecorder recorder{SummaryAccumulator(sc.steps)};
    recorder.dt = sc.dt;
    recorder.trace = trace.get();
    recorder.every = sc.output.every;
    recorder.trace_vc = sc.plant.kind == PlantKind::rlc;
    recorder.inputs = inputs.get();
    recorder.vcd = vcd.get();
    recorder.plot = plot.get();
    recorder.progress = &progress;

    const LoopSettings loop{sc.dt, sc.fcpu, sc.plant.vdc, sc.steps};
    const auto start = std::chrono::steady_clock::now();
    if (sc.plant.kind == PlantKind::rl) {
        RlPlant plant = make_rl_plant(sc.plant, sc.dt);
        run_closed_loop(simuser, loop, plant, reference, recorder);
    } else {
        RlcPlant plant = make_rlc_plant(sc.plant, sc.dt);
        run_closed_loop(simuser, loop, plant, reference, recorder);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    progress.finish();

    if (trace) {
        trace->close();
    }
    if (inputs) {
        inputs->close();
    }
    if (vcd) {
        vcd->close(sc.steps);
    }
    if (plot) {
        PlotLabels labels{fmt::format("{}:  {}", sc.file.filename().string(), describe_plant(sc)),
                          "measured: " + measured_name(sc.plant)};
        if (sc.reference.kind != ReferenceKind::csv && sc.plant.sensor_gain == 1.0) {
            labels.measured = measured_name(sc.plant);
        }
        // A plot that cannot be drawn costs the plot, not the traces of the run.
        try {
            plot->render(outputs.stage("plot.png"), outputs.scratch("plot.dat"), outputs.scratch("plot.gp"), labels);
        } catch (const std::exception& e) {
            outputs.discard("plot.png");
            files.erase(std::find(files.begin(), files.end(), "plot.png"));
            plot_error = e.what();
        }
    }

    SummaryReport report;
    report.scenario = sc.file.string();
    report.library = library_name;
    report.plant = sc.plant.kind == PlantKind::rl ? "rl" : "rlc";
    report.measured_name = measured_name(sc.plant);
    report.fcpu = sc.fcpu;
    report.dt = sc.dt;
    report.steps_per_period = sc.steps_per_period;
    report.ncont = sc.ncont;
    report.dt_nudges = sc.dt_nudges;
    report.steps = sc.steps;
    report.simulated_s = static_cast<double>(sc.steps) * sc.dt;
    report.wall_s = wall;
    report.samples = recorder.summary.samples();
    report.tail_from_s = static_cast<double>(recorder.summary.tail_start()) * sc.dt;
    report.tail_to_s = report.simulated_s;
    report.measured_mean = recorder.summary.measured_mean();
    report.measured_ripple = recorder.summary.measured_ripple();
    report.error_mean = recorder.summary.error_mean();
    report.pwm1_duty = recorder.summary.pwm1_duty();
    report.pwm2_duty = recorder.summary.pwm2_duty();
    report.output_dir = outputs.dir().string();
    files.push_back("summary.json");
    report.files = files;

    {
        const fs::path json = outputs.stage("summary.json");
        std::ofstream out(json, std::ios::binary);
        out << summary_json(report);
        if (!out.flush()) {
            throw std::runtime_error(json.string() + ": cannot write");
        }
    }
    outputs.commit();
    return report;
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
            }
        } catch (const std::domain_error& e) {
            throw BadInput(sc.file.string() + ": plant: " + e.what());
        }
        if (sc.output.plot && !program_on_path("gnuplot")) {
            throw BadInput("gnuplot not found on PATH: install gnuplot-nox, or --set output.plot=false");
        }
        std::unique_ptr<SimuserLibrary> library;
        try {
            library = std::make_unique<SimuserLibrary>(sc.library);
        } catch (const LibraryError& e) {
            throw BadInput(sc.library_origin + ": " + sc.library.string() + ": " + e.what());
        }
        const fs::path dir = options.output_dir.empty() ? default_output_dir(sc.file) : fs::path(options.output_dir);
        std::unique_ptr<StagedOutputs> outputs;
        try {
            outputs = std::make_unique<StagedOutputs>(dir);
        } catch (const std::runtime_error& e) {
            throw BadInput(e.what());
        }

        const bool show_progress = !options.quiet && stderr_is_terminal();
        std::string plot_error;
        const SummaryReport report = run_loaded(sc, library->simuser(), reference, *outputs, plot_steps, show_progress,
                                                sc.library.string(), plot_error);
        if (!options.quiet) {
            out << summary_text(report);
        }
        if (!plot_error.empty()) {
            err << "simhost run: no plot.png: " << plot_error << "\n";
            return 1;
        }
        return 0;
    } catch (const ScenarioError& e) {
        err << "simhost run: " << e.what() << "\n";
        return 2;
    } catch (const BadInput& e) {
        err << "simhost run: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        err << "simhost run: " << e.what() << "\n";
        return 1;
    }
}
