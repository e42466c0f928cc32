// Scenario keys, their types and limits, section by section (the reader of the file and of
// --set is scenario_reader.cpp; plant, sensor, reference and the events are
// scenario_sections.cpp and scenario_events.cpp). Every check names where the value came
// from: the file and line of the key, or the --set argument that gave it.
#include "scenario/scenario.h"

#include "scenario/library_description.h"
#include "scenario/plot_outputs.h"
#include "scenario/scenario_keys.h"
#include "scenario/scenario_reader.h"
#include "scenario/scenario_sections.h"
#include "scenario/unused_keys.h"
#include "os/installation.h"
#include "text/numbers.h"
#include "sampling_period.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace fs = std::filesystem;

namespace {

// The longest delay line of a sensor: 128 MiB of readings.
constexpr std::int64_t MAX_DELAY_STEPS = std::int64_t{1} << 24;

// module.in0 .. module.out7: tables of a name, a unit and, for an output, whether it holds
// whole numbers.
void read_signal(const ScenarioReader& s, const std::string& slot, SignalInfo& signal, bool output)
{
    auto text = [&](const std::string& key, bool empty_allowed) -> std::optional<std::string> {
        auto value = s.string("module", key);
        if (value) {
            if (const std::string problem = signal_text_problem(*value, empty_allowed); !problem.empty()) {
                s.fail("module", key, problem);
            }
            signal.described = true;
        }
        return value;
    };
    signal.name = text(slot + ".name", false).value_or(signal.name);
    signal.unit = text(slot + ".unit", true).value_or(signal.unit);
    if (output) {
        if (const auto integer = s.boolean("module", slot + ".integer")) {
            signal.integer = *integer;
            signal.described = true;
        }
    }
}

// module.inputs and module.outputs: the widths of the library's vectors, 1 to MAX_INPUTS and
// MAX_OUTPUTS, our controller's 3 and 8 unless given.
VectorWidths read_widths(const ScenarioReader& s)
{
    VectorWidths w;
    w.inputs = static_cast<int>(std::clamp<std::int64_t>(s.integer("module", "inputs").value_or(w.inputs), -1, 1000));
    require(s, w.inputs >= 1 && w.inputs <= MAX_INPUTS, "module", "inputs",
            fmt::format("must be 1 to {}, got {}", MAX_INPUTS, *s.integer("module", "inputs")));
    w.outputs = static_cast<int>(std::clamp<std::int64_t>(s.integer("module", "outputs").value_or(w.outputs), -1, 1000));
    require(s, w.outputs >= 1 && w.outputs <= MAX_OUTPUTS, "module", "outputs",
            fmt::format("must be 1 to {}, got {}", MAX_OUTPUTS, *s.integer("module", "outputs")));
    return w;
}

// A key of a slot past the library's widths (module.in5.name with 3 inputs) is an error
// naming it and the width.
void refuse_slots_past(const ScenarioReader& s, const VectorWidths& w)
{
    for (int i = w.inputs; i < MAX_INPUTS; ++i) {
        for (const char* key : {".name", ".unit"}) {
            require(s, !s.has("module", input_slot_name(i) + key), "module", input_slot_name(i) + key,
                    input_slot_past(i, w));
        }
    }
    for (int i = w.outputs; i < MAX_OUTPUTS; ++i) {
        for (const char* key : {".name", ".unit", ".integer"}) {
            require(s, !s.has("module", output_slot_name(i) + key), "module", output_slot_name(i) + key,
                    output_slot_past(i, w));
        }
    }
}

// The library as the scenario describes it, on top of what simhost knows of it: our
// controller comes described, any other library has the slots' names.
LibraryDescription read_library_description(const ScenarioReader& s, const fs::path& library)
{
    LibraryDescription d = carries_timing_rule_mark(library) ? our_controller_description() : plain_description();
    d.ncont_timing = s.boolean("module", "ncont_timing").value_or(d.ncont_timing);
    d.widths = read_widths(s);
    refuse_slots_past(s, d.widths);
    for (int i = 0; i < d.widths.inputs; ++i) {
        read_signal(s, input_slot_name(i), d.in[static_cast<std::size_t>(i)], false);
    }
    for (int i = 0; i < d.widths.outputs; ++i) {
        read_signal(s, output_slot_name(i), d.out[static_cast<std::size_t>(i)], true);
    }
    const char* const gate_keys[2] = {"gate_a", "gate_b"};
    for (std::size_t i = 0; i < 2; ++i) {
        if (const auto gate = s.string("module", gate_keys[i])) {
            const auto slot = output_slot(*gate);
            require(s, slot.has_value(), "module", gate_keys[i],
                    fmt::format("expected an output, out0 to out{}, got \"{}\"", d.widths.outputs - 1, *gate));
            require(s, *slot < d.widths.outputs, "module", gate_keys[i], output_slot_past(*slot, d.widths));
            d.gates[i] = *slot;
        } else {
            require(s, d.gates[i] < d.widths.outputs, "module", gate_keys[i],
                    "the default: " + output_slot_past(d.gates[i], d.widths) + "; give the gate's output");
        }
    }
    if (d.gates[0] == d.gates[1]) {
        s.fail("module", s.has("module", "gate_b") ? "gate_b" : "gate_a",
               "the two gates must be different outputs (the bridge gives vdc times gate_a minus gate_b), both are " +
                   output_slot_name(d.gates[0]));
    }
    if (s.has("module", "pwm_period")) {
        d.pwm_period = finite_number(s, "module", "pwm_period", 0.0);
        require(s, d.pwm_period > 0.0, "module", "pwm_period", "must be > 0 s, got " + shortest(d.pwm_period));
    }
    // One name, one signal: the plot's keys and the VCD's variables must not be confused.
    std::map<std::string, std::string> owner;
    auto claim = [&](const std::string& slot, const SignalInfo& signal) {
        const auto [it, fresh] = owner.emplace(signal.name, slot);
        if (!fresh) {
            const std::string key = (s.has("module", slot + ".name") ? slot : it->second) + ".name";
            s.fail("module", key, "the name \"" + signal.name + "\" is taken by both " + it->second + " and " + slot);
        }
    };
    for (int i = 0; i < d.widths.inputs; ++i) {
        claim(input_slot_name(i), d.in[static_cast<std::size_t>(i)]);
    }
    for (int i = 0; i < d.widths.outputs; ++i) {
        claim(output_slot_name(i), d.out[static_cast<std::size_t>(i)]);
    }
    d.plot = read_plot_outputs(s, d);
    return d;
}

OutputSettings read_output(const ScenarioReader& s)
{
    OutputSettings o;
    o.csv = s.boolean("output", "csv").value_or(o.csv);
    o.vcd = s.boolean("output", "vcd").value_or(o.vcd);
    o.plot = s.boolean("output", "plot").value_or(o.plot);
    o.inputs = s.boolean("output", "inputs").value_or(o.inputs);
    o.every = s.integer("output", "every").value_or(o.every);
    require(s, o.every >= 1, "output", "every", "must be >= 1, got " + std::to_string(o.every));
    return o;
}

// [injection]: the slot, by name, and the sine; none without the section's input.
InjectionSettings read_injection(const ScenarioReader& s, double dt, const VectorWidths& widths)
{
    InjectionSettings in;
    const std::optional<std::string> input = s.string("injection", "input");
    if (!input) {
        return in;
    }
    in.input = input_slot(*input).value_or(-1);
    require(s, in.input >= 0, "injection", "input",
            fmt::format("must name an input slot, \"in0\" to \"in{}\", got \"{}\"", widths.inputs - 1, *input));
    require(s, in.input < widths.inputs, "injection", "input", input_slot_past(in.input, widths));
    in.amplitude = finite_number(s, "injection", "amplitude", in.amplitude);
    require(s, in.amplitude != 0.0, "injection", "amplitude", "must not be 0");
    in.frequency = finite_number(s, "injection", "frequency", in.frequency);
    require(s, in.frequency > 0.0 && in.frequency * dt < 0.5, "injection", "frequency",
            fmt::format("must be > 0 Hz and below half the step rate, {} Hz; got {}", shortest(0.5 / dt),
                        shortest(in.frequency)));
    return in;
}

// A signal a key of this section names: an input or output slot the library has, or a
// signal of the plant (plant_step_signal); the step record's name of it.
std::string read_step_signal(const ScenarioReader& s, const Scenario& sc, const char* section, const char* key,
                             const std::string& name)
{
    const VectorWidths& widths = sc.library_info.widths;
    if (const auto in = input_slot(name)) {
        require(s, *in < widths.inputs, section, key, input_slot_past(*in, widths));
        return name;
    }
    if (const auto out = output_slot(name)) {
        require(s, *out < widths.outputs, section, key, output_slot_past(*out, widths));
        return name;
    }
    const std::optional<std::string> signal = plant_step_signal(sc.plant, sc.spice, name);
    require(s, signal.has_value(), section, key,
            fmt::format("must be an input or output slot (\"in1\", \"out2\") or {}, got \"{}\"",
                        plant_signals_named(sc.plant, sc.spice), name));
    return *signal;
}

// [harmonics]: the signal, by name, its fundamental and the orders; none without the signal.
HarmonicsSettings read_harmonics(const ScenarioReader& s, const Scenario& sc, double dt)
{
    HarmonicsSettings h;
    const std::optional<std::string> signal = s.string("harmonics", "signal");
    if (!signal) {
        return h;
    }
    h.signal = *signal;
    read_step_signal(s, sc, "harmonics", "signal", h.signal);
    h.fundamental = finite_number(s, "harmonics", "fundamental", h.fundamental);
    require(s, h.fundamental > 0.0 && h.fundamental * dt < 0.5, "harmonics", "fundamental",
            fmt::format("must be > 0 Hz and below half the step rate, {} Hz; got {}", shortest(0.5 / dt),
                        shortest(h.fundamental)));
    h.orders = s.integer("harmonics", "orders").value_or(15);
    require(s, h.orders >= 1 && h.orders <= MAX_HARMONIC_ORDER, "harmonics", "orders",
            fmt::format("must be 1 to {}, got {}", MAX_HARMONIC_ORDER, h.orders));
    return h;
}

// [response] measured: an input or output slot, a signal of the built-in plant or a probe the
// netlist's run records.
ResponseSettings read_response(const ScenarioReader& s, const Scenario& sc)
{
    ResponseSettings r;
    const std::optional<std::string> measured = s.string("response", "measured");
    if (!measured) {
        return r;
    }
    r.measured = *measured;
    r.signal = read_step_signal(s, sc, "response", "measured", r.measured);
    return r;
}

// Bytes per row or step, as measured on typical runs: trace.csv rows hold 14 or 15 numbers
// of up to 17 digits, inputs.csv rows 5, and trace.vcd writes the counter at nearly every
// step.
constexpr double TRACE_ROW_BYTES = 150.0;
// trace.bin beside it (not on Windows): each of those numbers as 8 bytes, and its pyramid.
#ifdef _WIN32
constexpr double TRACE_BIN_ROW_BYTES = 0.0;
#else
constexpr double TRACE_BIN_ROW_BYTES = 125.0;
#endif
constexpr double INPUTS_ROW_BYTES = 75.0;
constexpr double VCD_STEP_BYTES = 22.0;
constexpr double LARGE_OUTPUT_BYTES = 1e9;

std::string format_bytes(double bytes)
{
    return bytes >= 1e9 ? fmt::format("{:.3g} GB", bytes / 1e9) : fmt::format("{:.3g} MB", bytes / 1e6);
}

// One line when the planned files come to more than about 1 GB, with the options that
// make them smaller; empty otherwise.
std::string large_output_warning(const Scenario& sc)
{
    const double steps = static_cast<double>(sc.steps);
    const double trace_rows = std::ceil(steps / static_cast<double>(sc.output.every));
    const double trace = sc.output.csv ? trace_rows * TRACE_ROW_BYTES : 0.0;
    const double trace_bin = sc.output.csv ? trace_rows * TRACE_BIN_ROW_BYTES : 0.0;
    const double inputs = sc.output.inputs ? steps * INPUTS_ROW_BYTES : 0.0;
    const double vcd = sc.output.vcd ? steps * VCD_STEP_BYTES : 0.0;
    const double total = trace + trace_bin + inputs + vcd;
    if (total <= LARGE_OUTPUT_BYTES) {
        return {};
    }
    std::string parts;
    auto part = [&](const char* name, double bytes) {
        if (bytes > 0.0) {
            parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", name, format_bytes(bytes));
        }
    };
    part("trace.csv", trace);
    part("trace.bin", trace_bin);
    part("inputs.csv", inputs);
    part("trace.vcd", vcd);
    std::string advice;
    if (trace + trace_bin > LARGE_OUTPUT_BYTES / 2) {
        const double every = std::ceil(trace_rows * static_cast<double>(sc.output.every) *
                                       (TRACE_ROW_BYTES + TRACE_BIN_ROW_BYTES) /
                                       (LARGE_OUTPUT_BYTES / 2));
        advice += fmt::format("; --set output.every={:.0f} keeps one row of trace.csv in {:.0f}", every, every);
    }
    if (vcd > 0.0) {
        advice += "; --set output.vcd=false leaves out trace.vcd";
    }
    if (inputs > 0.0) {
        advice += "; --set output.inputs=false leaves out inputs.csv";
    }
    return fmt::format("this run of {} steps writes about {} ({}){}", sc.steps, format_bytes(total), parts, advice);
}

// module.library: the file's or --set's, else the default library; and what the scenario
// says of it.
void read_library(const ScenarioReader& s, Scenario& sc)
{
    if (auto lib = s.path("module", "library")) {
        sc.library = *lib;
        sc.library_origin = s.where("module", "library") + ": module.library";
    } else {
        sc.library = default_library_path();
        sc.library_origin = "default library";
    }
    sc.library_info = read_library_description(s, sc.library);
}

// run.dt, or else run.steps_per_period (200 unless given), and Ncont as the module forms it.
void read_time_step(const ScenarioReader& s, Scenario& sc)
{
    if (s.has("run", "dt") && s.has("run", "steps_per_period")) {
        s.fail("run", "dt", "give run.dt or run.steps_per_period, not both");
    }
    if (auto dt = s.number("run", "dt")) {
        require(s, std::isfinite(*dt) && *dt > 0.0, "run", "dt", "must be a finite time step > 0 s, got " + shortest(*dt));
        sc.dt = *dt;
        sc.ncont = module_ncont(sc.fcpu, sc.dt);
        const double quotient = sampling_period(sc.fcpu) / sc.dt;
        if (sc.library_info.ncont_timing && static_cast<double>(sc.ncont) != quotient) {
            sc.warnings.push_back("run.dt = " + shortest(sc.dt) + " s gives Ts/dt = " + shortest(quotient) +
                                  ", which the module truncates to Ncont = " + std::to_string(sc.ncont) +
                                  " steps per sampling period; run.steps_per_period gives a whole number");
        }
        return;
    }
    sc.steps_per_period = s.integer("run", "steps_per_period").value_or(200);
    require(s, sc.steps_per_period >= 1 && sc.steps_per_period <= std::numeric_limits<std::int32_t>::max(), "run",
            "steps_per_period", "must be between 1 and 2147483647, got " + std::to_string(sc.steps_per_period));
    try {
        sc.dt = dt_for_steps_per_period(sc.fcpu, sc.steps_per_period, sc.dt_nudges);
    } catch (const ScenarioError& e) {
        s.fail("run", "steps_per_period", e.what());
    }
    require(s, std::isfinite(sc.dt) && sc.dt > 0.0, "run", "steps_per_period",
            "gives no usable time step at clock.fcpu = " + shortest(sc.fcpu));
    sc.ncont = module_ncont(sc.fcpu, sc.dt);
    // The period is our controller's: another library's time step is simply run.dt.
    if (!sc.library_info.ours && !sc.library_info.ncont_timing) {
        const std::string where = s.has("run", "steps_per_period") ? s.where("run", "steps_per_period") + ": " : "";
        sc.warnings.push_back(fmt::format(
            "{}run.steps_per_period = {}{} follows our controller's sampling period of {} clocks (dt = {} s at "
            "clock.fcpu = {} Hz), and this library is not our controller: give its time step as run.dt",
            where, sc.steps_per_period, where.empty() ? " (the default)" : "", CLOCKS_PER_SAMPLE, shortest(sc.dt),
            shortest(sc.fcpu)));
    }
}

// Sensors with noise draw it from their seed: two of one seed draw the same noise, which a
// scenario of several noisy sensors seldom means (each defaults to seed 0).
void warn_of_shared_noise(const ScenarioReader& s, Scenario& sc)
{
    std::map<std::uint64_t, std::string> first;  // seed -> the first noisy sensor of it
    auto take = [&](const SensorSettings& settings, const std::string& name, const std::string& where) {
        if (settings.noise <= 0.0) {
            return;
        }
        const auto [at, fresh] = first.emplace(settings.seed, name);
        if (!fresh) {
            sc.warnings.push_back(fmt::format("{}: {} draws the same noise as {} (both seed {}): give each sensor "
                                              "a seed of its own",
                                              where, name, at->second, settings.seed));
        }
    };
    take(sc.sensor, "[sensor]", s.where("sensor", "noise"));
    for (const NamedSensor& sensor : sc.sensors) {
        take(sensor.settings, "sensors." + sensor.name, s.where("sensors", sensor.name + ".noise"));
    }
}

// run.stop, and the steps of the run at the time step.
void read_stop(const ScenarioReader& s, Scenario& sc)
{
    if (!s.has("run", "stop")) {
        s.fail("run", "stop", "missing (the simulated time in seconds)");
    }
    sc.stop = finite_number(s, "run", "stop", 0.0);
    require(s, sc.stop >= 0.0, "run", "stop", "must be >= 0 s, got " + shortest(sc.stop));
    require(s, sc.stop / sc.dt < 4.0e15, "run", "stop", "is too many time steps (" + shortest(sc.stop / sc.dt) + ")");
    sc.steps = steps_for(sc.stop, sc.dt);
    require(s, sc.steps >= 1, "run", "stop",
            shortest(sc.stop) + " s is shorter than one step (dt = " + with_time_unit(sc.dt) + ")");
}

}  // namespace

const char* plant_kind_name(PlantKind kind)
{
    return PLANT_KINDS[static_cast<std::size_t>(kind)].data();
}

std::int32_t module_ncont(double fcpu, double dt)
{
    return steps_per_sample(sampling_period(fcpu), dt);
}

double dt_for_steps_per_period(double fcpu, std::int64_t n, std::int64_t& nudges)
{
    nudges = 0;
    const double ts = sampling_period(fcpu);
    double dt = ts / static_cast<double>(n);
    // The quotient ts/dt may land one ulp on the wrong side of n; the module truncates it,
    // so move dt a few ulps until the module counts exactly n.
    for (int i = 0; i < 64; ++i) {
        const std::int32_t ncont = module_ncont(fcpu, dt);
        if (ncont == n) {
            return dt;
        }
        dt = std::nextafter(dt, ncont < n ? 0.0 : std::numeric_limits<double>::infinity());
        ++nudges;
    }
    throw ScenarioError("no time step makes " + std::to_string(n) + " steps per sampling period at this clock");
}

std::int64_t steps_for(double stop, double dt)
{
    const double n = stop / dt;
    const double whole = std::round(n);
    const double count = std::fabs(n - whole) <= 1e-9 * std::max(1.0, whole) ? whole : std::floor(n);
    return static_cast<std::int64_t>(count);
}

namespace {

// module.plot's plant signals, once the plant is known: vC is the rlc plant's, the speed the
// motor's; a netlist's signals are its probes, by their names or as written. An entry that
// read_plot_outputs could not name is a probe of the netlist, or refused.
void check_plot_plant_signals(const ScenarioReader& s, Scenario& sc)
{
    LibraryDescription& library = sc.library_info;
    const toml::array* list = s.array("module", "plot");
    const std::string named = plant_signals_named(sc.plant, sc.spice);
    library.plot_probes.assign(library.plot.size(), {});
    for (std::size_t i = 0; i < library.plot.size(); ++i) {
        int& signal = library.plot[i];
        if (signal >= PLOT_NAMED) {
            const std::string text = list != nullptr && i < list->size() ? (*list)[i].value_or(std::string()) : std::string();
            std::size_t place = sc.spice.probes.size();
            if (sc.plant.kind == PlantKind::spice) {
                place = find_spice_probe(sc.spice.probes, text).value_or(place);
            }
            require(s, place < sc.spice.probes.size(), "module", "plot",
                    fmt::format("entry {}: expected an output, out0 to out{}, got \"{}\" (or an input past in1, or {})",
                                i + 1, library.widths.outputs - 1, text, named));
            signal = PLOT_PROBE + static_cast<int>(place);
            const SpiceProbe& p = sc.spice.probes[place];
            const bool current = p.vector.ends_with("#branch");
            const bool voltage = p.written.size() > 2 && std::tolower(static_cast<unsigned char>(p.written[0])) == 'v' &&
                                 p.written[1] == '(';
            library.plot_probes[i] = {text, current ? "A" : voltage ? "V" : ""};
            for (std::size_t j = 0; j < i; ++j) {
                require(s, library.plot[j] != signal, "module", "plot",
                        fmt::format("\"{}\" is the probe of entry {} (entries {} and {})", text, j + 1, j + 1, i + 1));
            }
            continue;
        }
        const bool fits = signal < MAX_OUTPUTS || signal >= PLOT_INPUT ||
                          (sc.plant.kind != PlantKind::spice &&
                           (signal == PLOT_IL || signal == PLOT_VAB || (signal == PLOT_VC && sc.plant.kind == PlantKind::rlc) ||
                            (signal == PLOT_SPEED && sc.plant.kind == PlantKind::dcmotor)));
        require(s, fits, "module", "plot",
                fmt::format("\"{}\" is no signal of the {} plant: expected an output, out0 to out{}, an input past in1, or {}",
                            plot_signal_name(signal), plant_kind_name(sc.plant.kind), library.widths.outputs - 1, named));
    }
}

}  // namespace

Scenario load_scenario(const fs::path& file, const std::vector<std::string>& overrides)
{
    const ScenarioReader s(file, overrides);
    Scenario sc;
    sc.file = file;
    read_library(s, sc);
    sc.fcpu = finite_number(s, "clock", "fcpu", sc.fcpu);
    require(s, sc.fcpu > 0.0, "clock", "fcpu", "must be > 0 Hz, got " + shortest(sc.fcpu));
    read_time_step(s, sc);
    read_stop(s, sc);
    sc.plant = read_plant(s, sc.dt);
    if (sc.plant.kind == PlantKind::spice) {
        sc.spice = read_spice(s, sc.library_info);
        for (std::size_t g = 0; g < 2; ++g) {
            const int gate = sc.library_info.gates[g];
            sc.library_info.drives[g] = std::any_of(sc.spice.sources.begin(), sc.spice.sources.end(), [gate](const SpiceSource& x) {
                return !x.name.empty() && x.output == gate;
            });
        }
        if (!(sc.library_info.drives[0] && sc.library_info.drives[1]) && !s.has("module", "plot")) {
            sc.library_info.plot = default_plot_outputs(sc.library_info);  // a gate's output that drives nothing may be drawn
        }
    }
    check_plot_plant_signals(s, sc);
    sc.sensor = read_sensor(s, sc.dt);
    // The delay line holds one reading per step of the delay (none when it outlasts the run).
    require(s, sc.sensor.delay_steps >= sc.steps || sc.sensor.delay_steps <= MAX_DELAY_STEPS, "sensor", "delay",
            fmt::format("{} steps is longer than the {} steps of delay a sensor can hold", sc.sensor.delay_steps,
                        MAX_DELAY_STEPS));
    sc.sensors = read_sensors(s, sc.dt, sc.plant, sc.spice);
    for (const NamedSensor& sensor : sc.sensors) {
        require(s, sensor.settings.delay_steps >= sc.steps || sensor.settings.delay_steps <= MAX_DELAY_STEPS, "sensors",
                sensor.name + ".delay",
                fmt::format("{} steps is longer than the {} steps of delay a sensor can hold",
                            sensor.settings.delay_steps, MAX_DELAY_STEPS));
    }
    warn_of_shared_noise(s, sc);
    sc.reference = read_reference(s);
    sc.output = read_output(s);
    const VectorWidths& widths = sc.library_info.widths;
    sc.injection = read_injection(s, sc.dt, widths);
    sc.wiring = read_wiring(s, plant_kind_name(sc.plant.kind), widths, sc.sensors);
    for (const NamedSensor& sensor : sc.sensors) {
        if (!sensor.read) {
            sc.warnings.push_back(s.where("sensors", sensor.name) + ": sensors." + sensor.name +
                                  ": no input reads this sensor (wire one to it: [wiring] inN = \"sensor." +
                                  sensor.name + "\"); it is not run");
        }
    }
    if (sc.plant.kind == PlantKind::spice) {
        wire_spice_probes(s, sc);
    }
    // Our controller takes its sampling period from in2, its clock in Hz: fed with anything
    // else, it samples at another period than clock.fcpu's, which Ncont and the summary follow.
    if (sc.library_info.ncont_timing && !sc.wiring.inputs.empty() && sc.wiring.inputs[2].feed != InputFeed::clock) {
        sc.warnings.push_back(fmt::format(
            "{}: wiring.in2 = \"{}\": our controller reads in2 as its clock (Hz) and takes its sampling period "
            "from it; fed with anything else it samples at another period than clock.fcpu = {} Hz gives, which "
            "Ncont and the summary follow (wire in2 to \"clock\" and set clock.fcpu instead)",
            s.where("wiring", "in2"), wire_name(sc.wiring.inputs[2]), shortest(sc.fcpu)));
    }
    sc.harmonics = read_harmonics(s, sc, sc.dt);
    sc.response = read_response(s, sc);
    sc.events = read_events(s, sc);
    for (std::string& unused : keys_of_another_kind(s)) {
        sc.warnings.push_back(std::move(unused));
    }
    if (std::string size = large_output_warning(sc); !size.empty()) {
        sc.warnings.push_back(size);
    }
    return sc;
}
