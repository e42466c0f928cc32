#include "commands/run_report.h"

#include "commands/command_failures.h"
#include "scenario/effective_scenario.h"
#include "run/response_metrics.h"
#include "text/numbers.h"

#include <fmt/format.h>

#include <csignal>

namespace {

// The summary's outcome of a run that stopped before its last step.
std::string run_outcome(const SideOutcome& how, bool interrupted)
{
    if (interrupted) {
        return "interrupted";
    }
    if (how.end == SideEnd::timed_out) {
        return "timeout";
    }
#ifdef SIGHUP  // POSIX: the library's process ended by a signal that asks a process to end
    const auto request = how.process.number;
    if (how.end == SideEnd::crashed && how.process.kind == ProcessEnd::signalled &&
        (request == SIGTERM || request == SIGINT || request == SIGHUP)) {
        return "terminated";
    }
#endif
    return "crashed";
}

// The scenario as used: the files, the plant, the clock and the time step, the gates.
void report_scenario(SummaryReport& report, const Scenario& sc)
{
    report.scenario = sc.file.string();
    report.library = sc.library.string();
    report.plant = plant_kind_name(sc.plant.kind);
    report.measured_name = measured_name(sc);
    report.fcpu = sc.fcpu;
    report.dt = sc.dt;
    report.steps_per_period = sc.steps_per_period;
    report.ncont_timing = sc.library_info.ncont_timing;
    report.ncont = sc.ncont;
    report.dt_nudges = sc.dt_nudges;
    report.effective = effective_scenario(sc);
    for (std::size_t i = 0; i < 2; ++i) {
        report.gate_names[i] = sc.library_info.out[static_cast<std::size_t>(sc.library_info.gates[i])].name;
    }
    report.drives = sc.library_info.drives;
}

// The steps taken, why the run stopped early if it did, its times and the events it reached.
void report_steps(SummaryReport& report, const Scenario& sc, const SideOutcome& how, const RunReportFacts& facts)
{
    const std::int64_t kept = how.steps;
    report.steps = kept;
    report.steps_planned = sc.steps;
    if (!facts.complete) {
        const double t = static_cast<double>(kept) * sc.dt;
        report.stopped = facts.interrupted
                             ? (kept == sc.steps ? std::string("interrupted after the last step")
                                                 : fmt::format("interrupted at step {} (t = {} s)", kept, readable(t)))
                             : describe_stop(how, fmt::format("at step {} (t = {} s)", how.steps, readable(t)), facts.timeout);
        report.outcome = run_outcome(how, facts.interrupted);
    }
    report.simulated_s = static_cast<double>(kept) * sc.dt;
    report.wall_s = facts.wall_s;
    for (const ScenarioEvent& e : sc.events) {
        report.events.push_back({e.at, e.step, static_cast<double>(e.step) * sc.dt, e.step < kept, e.set});
    }
}

// The summary's accounting of the steps: the counts, the tail's means, the response metrics.
void report_summary(SummaryReport& report, const Scenario& sc, const SummaryAccumulator& summary, bool complete)
{
    report.nonfinite_output_steps = summary.nonfinite_steps();
    report.input_canary_step = summary.canary_step();
    report.input_canary_output = summary.canary_output();
    report.inputs = sc.library_info.widths.inputs;
    report.bridge_off_steps = summary.bridge_off_steps();
    report.overflow_steps = summary.overflow_steps();
    report.samples = summary.samples();
    report.tail_from_s = static_cast<double>(summary.tail_start()) * sc.dt;
    report.tail_to_s = report.simulated_s;
    if (report.tail_from_s > report.tail_to_s) {
        report.tail_from_s = report.tail_to_s;  // stopped before the last tenth: it is empty
    }
    report.measured_mean = summary.measured_mean();
    report.measured_ripple = summary.measured_ripple();
    report.error_mean = summary.error_mean();
    report.pwm1_duty = summary.pwm1_duty();
    report.pwm2_duty = summary.pwm2_duty();
    report.response = response_metrics(plan_response(sc), summary.response(), complete, report.error_mean);
    report.measured = measurement_report(sc, summary, complete);
}

// The plot's buckets, when it was drawn in buckets.
void report_plot(SummaryReport& report, const RunReportFacts& facts)
{
    if (const auto& buckets = facts.plot_buckets) {
        // Indexed by the numeric value of the plan's source, so the order here must match that
        // enum's.
        static const char* const from[] = {"module.pwm_period", "ncont", "measured", ""};
        report.plot_bucket_steps = buckets->length;
        report.plot_period_steps = buckets->period_steps;
        // With no period measured, the source is left blank.
        report.plot_period_from = buckets->periods > 0.0 ? from[static_cast<int>(buckets->source)] : "";
        report.plot_buckets = buckets->describe(facts.plot_gate);
    }
}

}  // namespace

SummaryReport make_report(const Scenario& sc, const SummaryAccumulator& summary, const SideOutcome& how,
                          const RunReportFacts& facts)
{
    SummaryReport report;
    report_scenario(report, sc);
    report_steps(report, sc, how, facts);  // before the summary: its tail ends where the steps do
    report_summary(report, sc, summary, facts.complete);
    report_plot(report, facts);
    report.output_dir = facts.dir.string();
    return report;
}

namespace {

// What [response] measured names, with its unit: "speed (rad/s)", "i_motor (A)" for in2.
std::string response_measured_name(const Scenario& sc)
{
    const std::string& m = sc.response.measured;
    if (const auto in = input_slot(m)) {
        return with_unit(sc.library_info.in[static_cast<std::size_t>(*in)]);
    }
    if (const auto out = output_slot(m)) {
        return with_unit(sc.library_info.out[static_cast<std::size_t>(*out)]);
    }
    if (sc.plant.kind == PlantKind::spice) {
        return m;
    }
    const char* unit = m == "iL" ? "A" : m == "speed" ? "rad/s" : "V";
    return fmt::format("{} ({})", m, unit);
}

}  // namespace

std::string measured_name(const Scenario& sc)
{
    if (!sc.response.measured.empty() && sc.response.measured != "in1") {
        return response_measured_name(sc);
    }
    return in1_name(sc);
}

namespace {

// "iL (A)" for a signal read as it is, "0.1 x iL" through a sensor of gain 0.1.
std::string sensed(double gain, const std::string& signal, const std::string& unit)
{
    if (gain == 1.0) {
        return unit.empty() ? signal : fmt::format("{} ({})", signal, unit);
    }
    return fmt::format("{} x {}", gain, signal);
}

// The plant signal a sensor of [sensor] or [sensors.NAME] reads, with its unit ("" for a
// netlist's probe, whose unit simhost does not know).
std::pair<std::string, std::string> plant_signal(const Scenario& sc, const std::string& name)
{
    if (sc.plant.kind == PlantKind::spice) {
        return {name, ""};
    }
    return {name, name == "iL" ? "A" : name == "speed" ? "rad/s" : "V"};
}

}  // namespace

std::string in1_name(const Scenario& sc)
{
    const InputWire wire = sc.wiring.inputs.empty() ? default_wire(1) : sc.wiring.inputs[1];
    switch (wire.feed) {
    case InputFeed::sensor: {
        if (sc.plant.kind == PlantKind::spice) {
            return sensed(sc.sensor.gain, sc.spice.probes.at(sc.spice.measured).signal(), "");
        }
        const PlantState measured = sc.plant.measure;
        const char* state = measured == PlantState::il ? "iL" : measured == PlantState::vc ? "vC" : "speed";
        const auto [name, unit] = plant_signal(sc, state);
        return sensed(sc.sensor.gain, name, unit);
    }
    case InputFeed::named_sensor: {
        const NamedSensor& sensor = sc.sensors.at(wire.sensor);
        const auto [name, unit] = plant_signal(sc, sensor.measure);
        return sensed(sensor.settings.gain, name, unit);
    }
    case InputFeed::plant_current: return "iL (A)";
    case InputFeed::plant_second: return wire.parameter == "speed" ? "speed (rad/s)" : wire.parameter + " (V)";
    case InputFeed::bridge_before: return "vab (V)";
    case InputFeed::plant_probe: return wire.parameter;
    case InputFeed::reference: return "the reference";
    case InputFeed::clock: return "the clock (Hz)";
    case InputFeed::time: return "t (s)";
    case InputFeed::parameter: return "param." + wire.parameter;
    }
    return "in1";
}
