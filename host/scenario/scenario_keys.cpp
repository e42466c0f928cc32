/*
 * Keeps one table of every key a scenario may have and derives from it what the rest of the
 * program asks about keys. Each row ties a key's section, name, type, default and help text to
 * small functions that read its value back out of a checked Scenario and say whether it applies or
 * still has its default. Rows that stand for a slot or a named sensor are expanded once into
 * dotted keys, and find_scenario_key looks a key up in an index over that expansion. The expansion
 * and the index hold pointers into the table and into each other, so they are built on first use
 * and then left unchanged. The key reference, as Markdown or as plain text, is printed from the
 * same rows, so a new row shows up there without further code.
 */
#include "scenario/scenario_keys.h"

#include "scenario/plot_outputs.h"
#include "text/numbers.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

namespace {

// The overload is chosen by the member's own type, so the member templates below work without
// naming a type. An int or std::uint64_t member matches none of them exactly and the call would be
// ambiguous, which is why sensor.bits, sensor.seed and the module's widths have lambdas that
// convert to std::int64_t first.
ScenarioValue to_value(double d) { return d; }
ScenarioValue to_value(bool b) { return b; }
ScenarioValue to_value(std::int64_t i) { return i; }
ScenarioValue to_value(const std::string& s) { return s; }
// A path is listed as its text, so a reader of the value sees a string like that of a text key.
ScenarioValue to_value(const std::filesystem::path& p) { return p.string(); }

// A member's value: plant<&PlantSettings::r> reads sc.plant.r.
template <auto member>
ScenarioValue plant(const Scenario& sc, int) { return to_value(sc.plant.*member); }
// The unused int gives this the same signature as the readers of slots and named sensors, so that
// one function pointer type in the row serves them all.
template <auto member>
ScenarioValue sensor(const Scenario& sc, int) { return to_value(sc.sensor.*member); }
// Here the int is the sensor's place in sc.sensors. It is not checked, so a caller must walk the
// sensors the scenario has and pass nothing beyond them.
template <auto member>
ScenarioValue named_sensor(const Scenario& sc, int i) { return to_value(sc.sensors[static_cast<std::size_t>(i)].settings.*member); }
template <auto member>
ScenarioValue reference(const Scenario& sc, int) { return to_value(sc.reference.*member); }
template <auto member>
ScenarioValue output(const Scenario& sc, int) { return to_value(sc.output.*member); }
template <auto member>
ScenarioValue scenario(const Scenario& sc, int) { return to_value(sc.*member); }
template <auto member>
ScenarioValue injection(const Scenario& sc, int) { return to_value(sc.injection.*member); }
template <auto member>
ScenarioValue harmonics(const Scenario& sc, int) { return to_value(sc.harmonics.*member); }
// The three inputs wiring.in0 to wiring.in2 have a row each, and the slot is fixed by the template
// argument, so the int passed in is ignored.
template <int slot>
ScenarioValue wire(const Scenario& sc, int)
{
    // An empty inputs list means that no wiring has been stored, and then the default wire of the
    // slot is the effective one. Once the list is filled it is indexed directly, so it has to
    // reach at least the slots for which wired_slot says yes.
    return wire_name(sc.wiring.inputs.empty() ? default_wire(slot) : sc.wiring.inputs[slot]);
}
// A library that reads fewer inputs than three has no row for the rest: with widths.inputs = 2,
// slot 2 fails 2 < 2 and wiring.in2 is left out.
template <int slot>
bool wired_slot(const Scenario& sc, int) { return slot < sc.library_info.widths.inputs; }
// Unlike wire, this has no fallback for an empty list, as an input past in2 has no default wire
// and must be given one. Ask input_of_library first, since the row is expanded for slots the
// library may not have.
ScenarioValue wire_past_in2(const Scenario& sc, int slot) { return wire_name(sc.wiring.inputs[static_cast<std::size_t>(slot)]); }
bool input_of_library(const Scenario& sc, int slot) { return slot < sc.library_info.widths.inputs; }
// An input of -1 stands for no injection. All three injection rows use this test, and it has to
// come before their values are read, because the input's row would otherwise ask for the name of
// slot -1.
bool injecting(const Scenario& sc, int) { return sc.injection.input >= 0; }
bool measuring_harmonics(const Scenario& sc, int) { return !sc.harmonics.signal.empty(); }

// Inputs read d.in and every other value of slots reads d.out, so call it with Slots::inputs or
// Slots::outputs alone. The result refers into d and lives no longer than d does.
const SignalInfo& signal(const LibraryDescription& d, Slots slots, int slot)
{
    return slots == Slots::inputs ? d.in[static_cast<std::size_t>(slot)] : d.out[static_cast<std::size_t>(slot)];
}

// The description the library has before its scenario says anything of it.
const LibraryDescription& undescribed(const Scenario& sc)
{
    // Both descriptions are built once and live until the program ends, so a reference to them may
    // be kept. signal_at_default compares against them for each slot and member, and building them
    // anew each time would be wasted work.
    static const LibraryDescription ours = our_controller_description();
    static const LibraryDescription plain = plain_description();
    return sc.library_info.ours ? ours : plain;
}

// These are the spellings that plant.measure takes and that the default of sensors.NAME.measure is
// compared with as text, so a changed spelling here changes which sensors count as measuring the
// default.
const char* state_name(PlantState state)
{
    switch (state) {
    case PlantState::il: return "iL";
    case PlantState::vc: return "vC";
    case PlantState::w: return "speed";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler that warns about unhandled enumerators can point here when a state is added.
    return "";
}

// Decides whether the name, unit and integer rows of a slot apply: a slot that nothing has
// described has nothing to list.
template <Slots slots>
bool described(const Scenario& sc, int slot) { return signal(sc.library_info, slots, slot).described; }

template <Slots slots, auto member>
ScenarioValue signal_value(const Scenario& sc, int slot) { return signal(sc.library_info, slots, slot).*member; }

// The default of a signal's name, unit or integer flag is not one fixed text but depends on the
// library and the slot. So the present value is compared with the same slot of the description the
// library starts from, ours or the plain one.
template <Slots slots, auto member>
bool signal_at_default(const Scenario& sc, int slot)
{
    return signal(sc.library_info, slots, slot).*member == signal(undescribed(sc), slots, slot).*member;
}

// Zero bits mean no ADC. The bits and range rows share this test, so the two are listed together
// or not at all, and a range of [0, 0] that nobody gave does not appear.
bool adc(const Scenario& sc, int) { return sc.sensor.bits > 0; }
bool named_adc(const Scenario& sc, int i) { return sc.sensors[static_cast<std::size_t>(i)].settings.bits > 0; }
// Guards the rows of [spice]. Their readers index sc.spice.sources and sc.spice.probes without a
// check, and those are filled only for this kind of plant, so this test has to come before the
// value is read.
bool spice(const Scenario& sc, int) { return sc.plant.kind == PlantKind::spice; }
ScenarioValue scenario_spice_watchdog(const Scenario& sc, int) { return sc.spice.watchdog; }
std::string gate_nodes(const SpiceSource& s) { return source_nodes(s); }

// The kinds whose load simhost solves itself: every kind but spice, whose circuit is its netlist's.
constexpr std::string_view BUILT_IN = "rl rlc dcmotor";
// For a key that must stay known, so that a scenario may still use it, but must not be listed a
// second time beside the key that holds the same value.
bool never(const Scenario&, int) { return false; }

// The rows, in the order of the effective scenario (which a sweep's results.csv follows).
const ScenarioKey KEYS[] = {
    // [module]
    {.section = "module", .name = "library", .type = KeyType::path,
     .default_note = "the controller.so installed or built with simhost",
     .about = "the library to run, loaded where it is (a RUNPATH of $ORIGIN finds its neighbours) in a fresh process "
              "for each run; a private copy on Windows and with --in-process",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return sc.library.string(); },
     .at_default = [](const Scenario& sc, int) { return sc.library_origin == "default library"; }},
    {.section = "module", .name = "ncont_timing", .type = KeyType::boolean,
     .default_note = "true for our controller, else false",
     .about = "the library follows our controller's timing rule: simhost reports Ncont, the samples and the truncation",
     .value = [](const Scenario&, int) -> ScenarioValue { return true; },
     // false, the default of any other library, goes unsaid
     .applies = [](const Scenario& sc, int) { return sc.library_info.ncont_timing; },
     .at_default = [](const Scenario& sc, int) { return sc.library_info.ours; }},
    {.section = "module", .name = "inputs", .type = KeyType::integer, .default_note = "3, our controller's",
     .about = "how many inputs the library reads, 1 to 32: in0 .. in(N-1); each past in2 must be wired ([wiring])",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return std::int64_t{sc.library_info.widths.inputs}; },
     .applies = [](const Scenario& sc, int) { return sc.library_info.widths.inputs != SIMUSER_INPUTS; }},
    {.section = "module", .name = "outputs", .type = KeyType::integer, .default_note = "8, our controller's",
     .about = "how many outputs the library writes, 1 to 32: out0 .. out(N-1)",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return std::int64_t{sc.library_info.widths.outputs}; },
     .applies = [](const Scenario& sc, int) { return sc.library_info.widths.outputs != SIMUSER_OUTPUTS; }},
    {.section = "module", .name = "gate_a", .type = KeyType::output, .fallback = "\"out0\"",
     .about = "the output that drives the bridge's leg a: vab = vdc (gate_a - gate_b)",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return output_slot_name(sc.library_info.gates[0]); }},
    {.section = "module", .name = "gate_b", .type = KeyType::output, .fallback = "\"out1\"",
     .about = "the output that drives the bridge's leg b",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return output_slot_name(sc.library_info.gates[1]); }},
    {.section = "module", .name = "pwm_period", .type = KeyType::number,
     .default_note = "measured from the first gate signal", .unit = "s",
     .about = "the period of the library's own PWM, > 0, for the plot's buckets",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return sc.library_info.pwm_period; },
     .applies = [](const Scenario& sc, int) { return sc.library_info.pwm_period > 0.0; }},
    {.section = "module", .name = "plot", .type = KeyType::outputs,
     .default_note = "[\"out6\", \"out2\", \"out7\"] for our controller, else the outputs described but the gates",
     .about = "the outputs plot.png draws below the gates: the first alone in panel 3, the second on panel 4's left "
              "axis, the third on its right axis; at most three, each once, [] none; an output (\"out3\"), an input "
              "(\"in2\") or a plant signal: \"iL\", \"vab\", \"vC\" (rlc), \"speed\" (dcmotor), or for plant.kind = "
              "\"spice\" a probe the run records, by its [spice.probes] name or as written",
     .value = [](const Scenario& sc, int) -> ScenarioValue {
         // The order of the slots is kept, because it decides where each signal is drawn: the
         // first in panel 3, the second on panel 4's left axis, the third on its right. An empty
         // list is a value of its own, meaning that nothing is drawn below the gates.
         std::vector<std::string> plot;
         for (const int slot : sc.library_info.plot) {
             plot.push_back(plot_signal_name(slot, sc.library_info));
         }
         return plot;
     },
     .at_default = [](const Scenario& sc, int) { return sc.library_info.plot == default_plot_outputs(sc.library_info); }},
    {.section = "module", .name = "name", .type = KeyType::text, .default_note = "our controller's names, else the slot's",
     .about = "what the library calls the input, for the plot, trace.vcd and the summary (trace.csv keeps the slot "
              "names); at most 64 bytes of printable text, each name once",
     .slots = Slots::inputs, .value = signal_value<Slots::inputs, &SignalInfo::name>,
     .applies = described<Slots::inputs>, .at_default = signal_at_default<Slots::inputs, &SignalInfo::name>},
    {.section = "module", .name = "unit", .type = KeyType::text, .default_note = "our controller's units, else none",
     .about = "the input's unit, may be empty", .slots = Slots::inputs,
     .value = signal_value<Slots::inputs, &SignalInfo::unit>, .applies = described<Slots::inputs>,
     .at_default = signal_at_default<Slots::inputs, &SignalInfo::unit>},
    {.section = "module", .name = "name", .type = KeyType::text, .default_note = "our controller's names, else the slot's",
     .about = "what the library calls the output, for the plot, trace.vcd and the summary (trace.csv keeps the slot "
              "names); at most 64 bytes of printable text, each name once",
     .slots = Slots::outputs, .value = signal_value<Slots::outputs, &SignalInfo::name>,
     .applies = described<Slots::outputs>, .at_default = signal_at_default<Slots::outputs, &SignalInfo::name>},
    {.section = "module", .name = "unit", .type = KeyType::text, .default_note = "our controller's units, else none",
     .about = "the output's unit, may be empty", .slots = Slots::outputs,
     .value = signal_value<Slots::outputs, &SignalInfo::unit>, .applies = described<Slots::outputs>,
     .at_default = signal_at_default<Slots::outputs, &SignalInfo::unit>},
    {.section = "module", .name = "integer", .type = KeyType::boolean,
     .default_note = "true for our controller's counter, else false",
     .about = "the output holds whole numbers: an integer in trace.vcd", .slots = Slots::outputs,
     .value = signal_value<Slots::outputs, &SignalInfo::integer>, .applies = described<Slots::outputs>,
     .at_default = signal_at_default<Slots::outputs, &SignalInfo::integer>},
    // [clock]
    {.section = "clock", .name = "fcpu", .fallback = "150e6", .unit = "Hz",
     .about = "the processor clock, > 0, fed to in2", .value = scenario<&Scenario::fcpu>},
    // [run]
    {.section = "run", .name = "steps_per_period", .type = KeyType::integer, .fallback = "200",
     .about = "steps per sampling period, 1 to 2147483647: dt = Ts / N, moved by the fewest ulps that make Ncont = N",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return sc.steps_per_period; },
     .applies = [](const Scenario& sc, int) { return sc.steps_per_period > 0; }},
    {.section = "run", .name = "dt", .default_note = "from run.steps_per_period", .unit = "s",
     .about = "the time step, > 0, instead of run.steps_per_period (not both)", .value = scenario<&Scenario::dt>,
     // The step run.steps_per_period gave says nothing that key does not.
     .at_default = [](const Scenario& sc, int) { return sc.steps_per_period > 0; }},
    {.section = "run", .name = "stop", .default_note = "required", .unit = "s",
     .about = "the simulated time, >= 0: calls at t = k dt below stop; a stop within 1e-9 (relative) of a whole number "
              "of steps gives exactly that many; one shorter than one step is an error",
     .value = scenario<&Scenario::stop>},
    // [reference]
    {.section = "reference", .name = "kind", .type = KeyType::text, .default_note = "required",
     .about = "\"constant\", \"step\", \"sine\" or \"csv\"",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return std::string(scenario_kind(sc, "reference")); }},
    {.section = "reference", .name = "value", .default_note = "required", .kinds = "constant", .event = true,
     .about = "the reference", .value = reference<&ReferenceSettings::value>},
    {.section = "reference", .name = "before", .fallback = "0.0", .kinds = "step", .event = true,
     .about = "the reference for t < at", .value = reference<&ReferenceSettings::before>},
    {.section = "reference", .name = "after", .default_note = "required", .kinds = "step", .event = true,
     .about = "the reference from at on", .value = reference<&ReferenceSettings::after>},
    {.section = "reference", .name = "at", .default_note = "required", .unit = "s", .kinds = "step", .event = true,
     .about = "the time of the step", .value = reference<&ReferenceSettings::at>},
    {.section = "reference", .name = "amplitude", .default_note = "required", .kinds = "sine", .event = true,
     .about = "offset + amplitude sin(2 pi frequency t + phase)", .value = reference<&ReferenceSettings::amplitude>},
    {.section = "reference", .name = "frequency", .default_note = "required", .unit = "Hz", .kinds = "sine",
     .event = true, .about = "the sine's frequency, finite", .value = reference<&ReferenceSettings::frequency>},
    {.section = "reference", .name = "offset", .fallback = "0.0", .kinds = "sine", .event = true,
     .about = "added to the sine", .value = reference<&ReferenceSettings::offset>},
    {.section = "reference", .name = "phase", .fallback = "0.0", .unit = "rad", .kinds = "sine", .event = true,
     .about = "the sine's phase at t = 0", .value = reference<&ReferenceSettings::phase>},
    {.section = "reference", .name = "file", .type = KeyType::path, .default_note = "required", .kinds = "csv",
     .about = "a CSV file, interpolated linearly between rows, its first value before them and its last after",
     .value = reference<&ReferenceSettings::file>},
    {.section = "reference", .name = "column", .type = KeyType::text, .default_note = "required", .kinds = "csv",
     .about = "the file's column of values", .value = reference<&ReferenceSettings::column>},
    {.section = "reference", .name = "time_column", .type = KeyType::text, .fallback = "\"t\"", .kinds = "csv",
     .about = "the file's column of times, in seconds", .value = reference<&ReferenceSettings::time_column>},
    // [plant]
    {.section = "plant", .name = "kind", .type = KeyType::text, .fallback = "\"rl\"",
     .about = "the load: \"rl\", \"rlc\", \"dcmotor\", or \"spice\", a netlist run by ngspice ([spice])",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return std::string(scenario_kind(sc, "plant")); }},
    {.section = "plant", .name = "vdc", .fallback = "48.0", .unit = "V", .kinds = BUILT_IN, .event = true,
     .about = "the bridge's supply: vab = vdc (gate_a - gate_b) outside the dead time", .value = plant<&PlantSettings::vdc>},
    {.section = "plant", .name = "r", .fallback = "1.0", .unit = "ohm", .kinds = BUILT_IN, .event = true,
     .about = "the series resistance, >= 0; the motor's armature", .value = plant<&PlantSettings::r>},
    {.section = "plant", .name = "l", .fallback = "1e-3", .unit = "H", .kinds = BUILT_IN, .event = true,
     .about = "the series inductance, > 0; the motor's armature", .value = plant<&PlantSettings::l>},
    {.section = "plant", .name = "c", .fallback = "100e-6", .unit = "F", .kinds = "rlc", .event = true,
     .about = "the capacitor, > 0", .value = plant<&PlantSettings::c>},
    {.section = "plant", .name = "r_load", .fallback = "10.0", .unit = "ohm", .kinds = "rlc", .event = true,
     .about = "the resistor across the capacitor, > 0; inf for none", .value = plant<&PlantSettings::r_load>},
    {.section = "plant", .name = "ke", .fallback = "0.05", .unit = "V s/rad", .kinds = "dcmotor", .event = true,
     .about = "the back-EMF constant, >= 0, the same value as the torque constant in N m/A",
     .value = plant<&PlantSettings::ke>},
    {.section = "plant", .name = "j", .fallback = "1e-5", .unit = "kg m^2", .kinds = "dcmotor", .event = true,
     .about = "the inertia, > 0", .value = plant<&PlantSettings::j>},
    {.section = "plant", .name = "b", .fallback = "1e-5", .unit = "N m s/rad", .kinds = "dcmotor", .event = true,
     .about = "the viscous friction, >= 0", .value = plant<&PlantSettings::b>},
    {.section = "plant", .name = "load_torque", .fallback = "0.0", .unit = "N m", .kinds = "dcmotor", .event = true,
     .about = "the load's torque, against the motor's", .value = plant<&PlantSettings::load_torque>},
    // Its value is listed as sensor.gain, the key that replaces it.
    {.section = "plant", .name = "sensor_gain", .fallback = "1.0",
     .about = "sensor.gain under its older name (not both)", .value = sensor<&SensorSettings::gain>, .applies = never},
    {.section = "plant", .name = "i0", .fallback = "0.0", .unit = "A", .kinds = BUILT_IN,
     .about = "the inductor current at t = 0",
     .value = plant<&PlantSettings::i0>},
    {.section = "plant", .name = "v0", .fallback = "0.0", .unit = "V", .kinds = "rlc",
     .about = "the capacitor voltage at t = 0", .value = plant<&PlantSettings::v0>},
    {.section = "plant", .name = "w0", .fallback = "0.0", .unit = "rad/s", .kinds = "dcmotor",
     .about = "the speed at t = 0", .value = plant<&PlantSettings::w0>},
    {.section = "plant", .name = "measure", .type = KeyType::text,
     .default_note = "the load's output: \"iL\" (rl), \"vC\" (rlc), \"speed\" (dcmotor); \"l1#branch\" (spice)",
     .about = "what the sensor reads: \"iL\", \"vC\" (rlc), \"speed\" (dcmotor); for spice a probe of spice.trace "
              "(v(NODE), i(VSOURCE) or a vector name) or a NAME of [spice.probes], any the run records",
     .value = [](const Scenario& sc, int) -> ScenarioValue {
         // For a netlist the measured quantity is a probe, found by its place in sc.spice.probes,
         // while sc.plant.measure matters only for the loads simhost solves itself. Both branches
         // are made std::string so that the conditional has one type.
         return sc.plant.kind == PlantKind::spice ? sc.spice.probes[sc.spice.measured].signal()
                                                  : std::string(state_name(sc.plant.measure));
     },
     .at_default = [](const Scenario& sc, int) {
         // The netlist case has to be split off before natural_measure is asked, since that
         // function has no answer of its own for spice and would return the speed. The comparison
         // uses the probe's vector, not its name or written form, so a named probe of l1#branch
         // still counts as the default.
         return sc.plant.kind == PlantKind::spice ? sc.spice.probes[sc.spice.measured].vector == "l1#branch"
                                                  : sc.plant.measure == natural_measure(sc.plant.kind);
     }},
    // [spice], read only with plant.kind = "spice"; in the effective scenario between the
    // plant's measure and its dead time.
    {.section = "spice", .name = "netlist", .type = KeyType::path, .default_note = "required by plant.kind = \"spice\"",
     .about = "the circuit's netlist, without .tran, .control or sources of its own outside the gates'",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return sc.spice.netlist.string(); }, .applies = spice},
    {.section = "spice", .name = "gate_a", .type = KeyType::text, .fallback = "\"gate_a 0\"",
     .about = "the node module.gate_a's output drives, or two nodes \"N+ N-\"; \"\" for none",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return gate_nodes(sc.spice.sources[0]); }, .applies = spice},
    {.section = "spice", .name = "gate_b", .type = KeyType::text, .fallback = "\"gate_b 0\"",
     .about = "the node module.gate_b's output drives, or two nodes \"N+ N-\"; \"\" for none",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return gate_nodes(sc.spice.sources[1]); }, .applies = spice},
    {.section = "spice", .name = "source", .type = KeyType::text, .default_note = "none",
     .about = "source.outN = \"N+ N-\", or outN = ... in [spice.sources]: output N drives a source between the "
              "nodes (N- ground when left out); the gates' defaults are then off",
     .applies = spice,
     .named = [](const Scenario& sc) {
         // Sources 0 and 1 are the gates' and are listed by spice.gate_a and spice.gate_b, so the
         // count starts at 2. With three sources, the third driven by output 4, the list holds the
         // single key source.out4; with two it is empty.
         std::vector<std::pair<std::string, ScenarioValue>> given;
         for (std::size_t i = 2; i < sc.spice.sources.size(); ++i) {
             given.emplace_back("source." + output_slot_name(sc.spice.sources[i].output), source_nodes(sc.spice.sources[i]));
         }
         return given;
     }},
    {.section = "spice", .name = "trace", .type = KeyType::texts, .default_note = "plant.measure alone",
     .about = "the probes the trace records, with [spice.probes]' (plant.measure among them)",
     .value = [](const Scenario& sc, int) -> ScenarioValue {
         // Only the probes without a name are gathered. A named one is listed as spice.probe.NAME,
         // and putting it here as well would give the same probe twice when the listed scenario is
         // read again.
         std::vector<std::string> probes;
         for (const SpiceProbe& p : sc.spice.probes) {
             if (p.name.empty()) {
                 probes.push_back(p.written);
             }
         }
         return probes;
     },
     .applies = spice, .at_default = [](const Scenario& sc, int) {
         // The trace goes unsaid in two cases: a single probe, which is then plant.measure itself,
         // and probes that all have names, for which the list above would come out empty. Two
         // probes of which one is unnamed fail both tests, so the key is listed.
         const bool none_unnamed = std::all_of(sc.spice.probes.begin(), sc.spice.probes.end(),
                                               [](const SpiceProbe& p) { return !p.name.empty(); });
         return sc.spice.probes.size() == 1 || none_unnamed;
     }},
    {.section = "spice", .name = "probe", .type = KeyType::text, .default_note = "none",
     .about = "probe.NAME = \"PROBE\", or NAME = ... in [spice.probes]: a probe recorded as the plant signal NAME "
              "(its trace column); v(N1,N2), two nodes' difference, needs one",
     .applies = spice,
     .named = [](const Scenario& sc) {
         // The counterpart of spice.trace: it takes the probes that have a name and skips the
         // others, so that each probe is listed by exactly one of the two rows.
         std::vector<std::pair<std::string, ScenarioValue>> given;
         for (const SpiceProbe& p : sc.spice.probes) {
             if (!p.name.empty()) {
                 given.emplace_back("probe." + p.name, p.written);
             }
         }
         return given;
     }},
    {.section = "spice", .name = "watchdog", .fallback = "10.0", .unit = "s",
     .about = "a transient that makes no step for this long, > 0, is taken as hung, and so is ngspice's "
              "reading of the netlist (and what it includes) that takes longer", .value = scenario_spice_watchdog,
     .applies = spice},
    {.section = "spice", .name = "param", .type = KeyType::number, .default_note = "the netlist's own",
     .about = "param.NAME = value, or NAME = value in [spice.params]: the netlist's .param NAME", .applies = spice,
     .named = [](const Scenario& sc) {
         // The key is made from the parameter's name, so a parameter rload is listed as
         // param.rload. Only parameters held in sc.spice.params appear; those the netlist keeps at
         // its own value do not.
         std::vector<std::pair<std::string, ScenarioValue>> given;
         for (const SpiceParam& p : sc.spice.params) {
             given.emplace_back("param." + p.name, p.value);
         }
         return given;
     }},
    {.section = "plant", .name = "dead_time", .fallback = "0.0", .unit = "s", .kinds = BUILT_IN,
     .about = "both switches of a leg off this long after each change of its gate; >= 0, a whole number of steps "
              "(within 1e-9, as run.stop is read)",
     .value = plant<&PlantSettings::dead_time>},
    // [sensor]
    {.section = "sensor", .name = "gain", .fallback = "1.0", .about = "in1 = gain x + offset (x the measured state)",
     .value = sensor<&SensorSettings::gain>},
    {.section = "sensor", .name = "offset", .fallback = "0.0", .event = true, .about = "added after the gain",
     .value = sensor<&SensorSettings::offset>},
    {.section = "sensor", .name = "noise", .fallback = "0.0",
     .about = "the standard deviation, >= 0, of Gaussian noise added before the ADC, in the unit of in1",
     .value = sensor<&SensorSettings::noise>},
    {.section = "sensor", .name = "seed", .type = KeyType::integer, .fallback = "0",
     .about = "the noise's seed: the same seed gives the same noise on Linux and Windows",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return static_cast<std::int64_t>(sc.sensor.seed); }},
    {.section = "sensor", .name = "bits", .type = KeyType::integer, .default_note = "no ADC",
     .about = "an ADC's resolution, 1 to 32; needs sensor.range",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return std::int64_t{sc.sensor.bits}; }, .applies = adc},
    {.section = "sensor", .name = "range", .type = KeyType::range, .default_note = "required by sensor.bits",
     .about = "the ADC's input range [lo, hi], lo < hi; only with sensor.bits",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return std::vector<double>{sc.sensor.lo, sc.sensor.hi}; },
     .applies = adc},
    {.section = "sensor", .name = "delay", .fallback = "0.0", .unit = "s",
     .about = "in1 lags the reading by this long; >= 0, a whole number of steps", .value = sensor<&SensorSettings::delay>},
    // [sensors.NAME]
    {.section = "sensors", .name = "measure", .type = KeyType::text, .default_note = "what [sensor] measures",
     .about = "a named sensor, [sensors.NAME] (NAME letters, digits and _), which an input wired to \"sensor.NAME\" "
              "reads, with a chain of its own like [sensor]'s (its own gain, offset, noise, ADC and delay, not "
              "[sensor]'s values); what it measures: \"iL\", \"vC\" (rlc), \"speed\" (dcmotor), "
              "\"vab\" (the bridge voltage applied over the step before: 0 at step 0), or for plant.kind = \"spice\" "
              "a probe of spice.trace or a NAME of [spice.probes]",
     .slots = Slots::sensors,
     .value = [](const Scenario& sc, int i) -> ScenarioValue { return sc.sensors[static_cast<std::size_t>(i)].measure; },
     .at_default = [](const Scenario& sc, int i) {
         // The default is whatever [sensor] measures, so it moves with plant.measure. The test
         // compares text: with plant.measure at iL, a sensor that measures iL is at its default,
         // while one that measures vab never is, as no plant state has that name.
         const NamedSensor& sensor = sc.sensors[static_cast<std::size_t>(i)];
         // For a netlist the text to compare with is the probe as written, since sc.plant.measure
         // does not say what is measured there.
         if (sc.plant.kind == PlantKind::spice) {
             return sensor.measure == sc.spice.probes[sc.spice.measured].written;
         }
         return sensor.measure == state_name(sc.plant.measure);
     }},
    {.section = "sensors", .name = "gain", .fallback = "1.0", .about = "the reading = gain x + offset, as sensor.gain",
     .slots = Slots::sensors, .value = named_sensor<&SensorSettings::gain>},
    {.section = "sensors", .name = "offset", .fallback = "0.0", .event = true, .about = "added after the gain",
     .slots = Slots::sensors, .value = named_sensor<&SensorSettings::offset>},
    {.section = "sensors", .name = "noise", .fallback = "0.0",
     .about = "the standard deviation, >= 0, of Gaussian noise added before the ADC", .slots = Slots::sensors,
     .value = named_sensor<&SensorSettings::noise>},
    {.section = "sensors", .name = "seed", .type = KeyType::integer, .fallback = "0",
     .about = "the noise's seed, each sensor's own", .slots = Slots::sensors,
     .value = [](const Scenario& sc, int i) -> ScenarioValue {
         // The seed is stored as an unsigned number while integer values are listed as signed
         // 64-bit ones. The cast keeps the bits, so a seed above the signed range would be listed
         // as a negative number.
         return static_cast<std::int64_t>(sc.sensors[static_cast<std::size_t>(i)].settings.seed);
     }},
    {.section = "sensors", .name = "bits", .type = KeyType::integer, .default_note = "no ADC",
     .about = "an ADC's resolution, 1 to 32; needs its range", .slots = Slots::sensors,
     .value = [](const Scenario& sc, int i) -> ScenarioValue {
         // The braces widen the int to the integer type that values are listed in and would refuse
         // a narrowing conversion at compile time.
         return std::int64_t{sc.sensors[static_cast<std::size_t>(i)].settings.bits};
     },
     .applies = named_adc},
    {.section = "sensors", .name = "range", .type = KeyType::range, .default_note = "required by bits",
     .about = "the ADC's input range [lo, hi], lo < hi; only with bits", .slots = Slots::sensors,
     .value = [](const Scenario& sc, int i) -> ScenarioValue {
         // The two ends are always listed as a pair, low end first, in the form that the range key
         // is written in.
         const SensorSettings& o = sc.sensors[static_cast<std::size_t>(i)].settings;
         return std::vector<double>{o.lo, o.hi};
     },
     .applies = named_adc},
    {.section = "sensors", .name = "delay", .fallback = "0.0", .unit = "s",
     .about = "the reading lags by this long; >= 0, a whole number of steps", .slots = Slots::sensors,
     .value = named_sensor<&SensorSettings::delay>},
    // [output]
    {.section = "output", .name = "csv", .type = KeyType::boolean, .fallback = "true", .about = "write trace.csv",
     .value = output<&OutputSettings::csv>},
    {.section = "output", .name = "vcd", .type = KeyType::boolean, .fallback = "true", .about = "write trace.vcd",
     .value = output<&OutputSettings::vcd>},
    {.section = "output", .name = "plot", .type = KeyType::boolean, .fallback = "true", .about = "write plot.png",
     .value = output<&OutputSettings::plot>},
    {.section = "output", .name = "inputs", .type = KeyType::boolean, .fallback = "false",
     .about = "write inputs.csv, every call's t, dt, in0, in1, in2, for simhost replay",
     .value = output<&OutputSettings::inputs>},
    {.section = "output", .name = "every", .type = KeyType::integer, .fallback = "1",
     .about = "trace.csv keeps every Nth step, N >= 1, from step 0; trace.vcd and inputs.csv keep every step",
     .value = output<&OutputSettings::every>},
    // [injection]
    {.section = "injection", .name = "input", .type = KeyType::text, .default_note = "none: no injection",
     .about = "the input slot (\"in1\") a small sine is added to on its way into the library; the summary then "
              "gives the loop gain T = -Y/X at its frequency",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return input_slot_name(sc.injection.input); },
     .applies = injecting},
    {.section = "injection", .name = "amplitude", .default_note = "required with input",
     .about = "the sine's amplitude, in the input's unit: small against the signal, so that the loop stays linear",
     .value = injection<&InjectionSettings::amplitude>, .applies = injecting},
    {.section = "injection", .name = "frequency", .default_note = "required with input", .unit = "Hz",
     .about = "the sine's frequency, well below the sampling rate; a sweep over it gives the margins",
     .value = injection<&InjectionSettings::frequency>, .applies = injecting},
    // [wiring]
    {.section = "wiring", .name = "in0", .type = KeyType::text, .fallback = "\"reference\"",
     .about = "what feeds in0: \"reference\", \"sensor\" (its reading of the plant), \"sensor.NAME\" (the reading of "
              "[sensors.NAME]), \"clock\" (clock.fcpu), \"time\" (t = k dt), a plant signal as it is, without a sensor: "
              "\"iL\", \"vC\" (rlc), \"speed\" (dcmotor), \"vab\" (the bridge voltage applied over the step before, 0 at "
              "step 0), for plant.kind = \"spice\" a probe the run records, by its name or as written (\"ia\", \"v(out)\"), "
              "or \"param.NAME\" (wiring.param.NAME)",
     .value = wire<0>, .applies = wired_slot<0>},
    {.section = "wiring", .name = "in1", .type = KeyType::text, .fallback = "\"sensor\"",
     .about = "what feeds in1, as for in0", .value = wire<1>, .applies = wired_slot<1>},
    {.section = "wiring", .name = "in2", .type = KeyType::text, .fallback = "\"clock\"",
     .about = "what feeds in2, as for in0", .value = wire<2>, .applies = wired_slot<2>},
    {.section = "wiring", .name = "", .type = KeyType::text, .default_note = "required for each input past in2",
     .about = "what feeds an input past in2 (module.inputs), as for in0", .slots = Slots::inputs,
     .value = wire_past_in2, .applies = input_of_library, .first_slot = SIMUSER_INPUTS},
    {.section = "wiring", .name = "param", .type = KeyType::number, .default_note = "none",
     .about = "param.NAME = value, or NAME = value in [wiring.params]: a controller parameter, finite, that an input "
              "wired to \"param.NAME\" receives on every call; a sweep varies it like any key",
     .named = [](const Scenario& sc) {
         // As with spice.param, a single row stands for any number of keys, one for each parameter
         // the scenario gives. A parameter kp is listed as param.kp and belongs to the section
         // wiring.
         std::vector<std::pair<std::string, ScenarioValue>> given;
         for (const auto& [name, value] : sc.wiring.params) {
             given.emplace_back("param." + name, value);
         }
         return given;
     }},
    // [response]
    {.section = "response", .name = "measured", .type = KeyType::text, .fallback = "\"in1\"",
     .about = "the measured value of the response metrics, the per-period mean's and the last tenth's statistics, "
              "against the reference in in0: an input or output slot (\"in2\", \"out3\"), a plant signal: \"iL\", "
              "\"vab\", \"vC\" (rlc), \"speed\" (dcmotor), or for plant.kind = \"spice\" a probe the run records",
     .value = [](const Scenario& sc, int) -> ScenarioValue {
         // An empty text in the settings means in1. It is spelled out here so that the listed
         // value is a signal one could write in a scenario, not an empty string.
         return sc.response.measured.empty() ? std::string("in1") : sc.response.measured;
     }},
    // [harmonics]
    {.section = "harmonics", .name = "signal", .type = KeyType::text, .default_note = "none: no harmonics",
     .about = "the signal whose harmonics and THD the summary gives: a slot (\"in1\", \"out2\") or a plant signal: "
              "\"iL\", \"vab\", \"vC\" (rlc), \"speed\" (dcmotor), or for plant.kind = \"spice\" a probe the run "
              "records (a netlist has no iL or vab of simhost's)",
     .value = [](const Scenario& sc, int) -> ScenarioValue { return sc.harmonics.signal; }, .applies = measuring_harmonics},
    {.section = "harmonics", .name = "fundamental", .default_note = "required with signal", .unit = "Hz",
     .about = "the fundamental: harmonics over whole periods of it in the second half of the run",
     .value = harmonics<&HarmonicsSettings::fundamental>, .applies = measuring_harmonics},
    {.section = "harmonics", .name = "orders", .type = KeyType::integer, .fallback = "15",
     .about = "the highest order measured, 1 to 50 (those at or above half the step rate are left out)",
     .value = harmonics<&HarmonicsSettings::orders>, .applies = measuring_harmonics},
};

// The number of slots a row is expanded over, which is the most a library may have and not what
// the present one has; narrowing to the library is left to each row's applies. Plain rows and
// sensor rows give 0, so they must be handled before a loop over slots.
int slot_count(Slots slots)
{
    return slots == Slots::inputs ? MAX_INPUTS : slots == Slots::outputs ? MAX_OUTPUTS : 0;
}

// Slot 3 with the name unit gives in3.unit. An empty name, as in the wiring row for the further
// inputs, gives the slot alone, in3, without a trailing dot. The section is not part of the
// result.
std::string slot_key(Slots slots, int slot, std::string_view name)
{
    const std::string key = slots == Slots::inputs ? input_slot_name(slot) : output_slot_name(slot);
    return name.empty() ? key : key + "." + std::string(name);
}

// Turns the rows into one entry for each key that can be written. Each entry points at its row in
// KEYS, which has static storage, so the pointers stay good after this function returns.
std::vector<DottedKey> expand_keys()
{
    std::vector<DottedKey> keys;
    const std::span<const ScenarioKey> rows = KEYS;
    for (std::size_t i = 0; i < rows.size();) {
        // These rows give one entry each, with slot -1 for no slot. A sensor row cannot be
        // expanded, as the names come from the scenario, so it is entered under the placeholder
        // NAME, as in NAME.gain, which find_scenario_key puts in place of the real name.
        if (rows[i].slots == Slots::none || rows[i].slots == Slots::sensors) {
            const std::string table = rows[i].slots == Slots::sensors ? "NAME." : "";
            keys.push_back({&rows[i], -1, table + std::string(rows[i].name)});
            ++i;
            continue;
        }
        // A run of rows of the same slots: slot by slot, each slot's keys together.
        std::size_t end = i;
        // The first pass compares row i with itself, so end always moves past i and the outer loop
        // advances. The slots are compared so that the module's output rows are not drawn into the
        // group of its input rows, which stand directly before them.
        while (end < rows.size() && rows[end].slots == rows[i].slots && rows[end].section == rows[i].section) {
            ++end;
        }
        // Slots on the outside and rows on the inside give in0.name, in0.unit, in1.name, in1.unit
        // and so on, not all names before all units. The group's first row sets the starting slot
        // for the whole group; the wiring row starts past in2, since in0 to in2 have rows of their
        // own and would otherwise be entered twice.
        for (int slot = rows[i].first_slot; slot < slot_count(rows[i].slots); ++slot) {
            for (std::size_t k = i; k < end; ++k) {
                keys.push_back({&rows[k], slot, slot_key(rows[k].slots, slot, rows[k].name)});
            }
        }
        i = end;
    }
    return keys;
}

}  // namespace

// The span refers to the static table itself, so it may be kept, and a row's address taken through
// it equals the one in DottedKey::row.
std::span<const ScenarioKey> scenario_keys() { return KEYS; }

// Meant for messages: the kinds rl and rlc come out as "rl", "rlc". An empty span gives an empty
// text.
std::string quoted_kinds(std::span<const std::string_view> kinds)
{
    std::string text;
    for (const std::string_view kind : kinds) {
        text += fmt::format("{}\"{}\"", text.empty() ? "" : ", ", kind);
    }
    return text;
}

// What plant.measure is when a scenario leaves it out. The last branch catches spice along with
// dcmotor, so a caller must deal with a netlist first, as the row of plant.measure does.
PlantState natural_measure(PlantKind kind)
{
    return kind == PlantKind::rl ? PlantState::il : kind == PlantKind::rlc ? PlantState::vc : PlantState::w;
}

// Built at the first call and not at program start, so other files' static data may use it
// whatever order they are initialized in. The vector is never changed afterwards; the index in
// find_scenario_key points at its elements, and adding one later could move them all.
const std::vector<DottedKey>& dotted_scenario_keys()
{
    static const std::vector<DottedKey> keys = expand_keys();
    return keys;
}

// The ranges are spelled out so that the answer depends neither on the locale nor on the sign of
// char, as std::isalnum's would. A dot is refused, which is what lets the first dot of a sensor's
// key end its name: speed_2 passes, while an empty name and a-b do not.
bool plain_sensor_name(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Takes the key without its leading sensors. and returns the part after the sensor's name:
// speed.bits gives bits. An empty result means that it is no sensor key, be it speed without a
// dot, speed. with nothing after it, or .bits with an empty name. The result is a view into the
// caller's text.
std::string_view sensor_table_key(std::string_view key)
{
    const auto dot = key.find('.');
    if (dot == std::string_view::npos || !plain_sensor_name(key.substr(0, dot))) {
        return {};
    }
    return key.substr(dot + 1);
}

const DottedKey* find_scenario_key(std::string_view dotted)
{
    // A named sensor's key is its row's, whatever the name.
    std::string sensor_key;
    // The prefix is 8 characters long. A key such as sensors.speed.bits is rewritten to
    // sensors.NAME.bits, the form in which expand_keys entered it. Whether the scenario has a
    // sensor called speed is not asked here; read_events, for one, checks that itself.
    if (dotted.starts_with("sensors.")) {
        const std::string_view key = sensor_table_key(dotted.substr(8));
        if (key.empty()) {
            return nullptr;
        }
        // From here on dotted is a view into sensor_key, which is declared outside this block
        // because the lookup at the end still reads through that view.
        sensor_key = "sensors.NAME." + std::string(key);
        dotted = sensor_key;
    }
    // The transparent comparison std::less<> lets the map be searched with a string_view without
    // building a string. It is filled once, on the first call that gets this far.
    static const std::map<std::string, const DottedKey*, std::less<>> index = [] {
        std::map<std::string, const DottedKey*, std::less<>> m;
        for (const DottedKey& key : dotted_scenario_keys()) {
            m.emplace(key.dotted(), &key);
        }
        return m;
    }();
    // A null result means that no row has this key. That includes one key of a named group:
    // spice.param.rload is not found, as the index holds only spice.param, so callers who accept
    // such keys have to match the prefix themselves.
    const auto it = index.find(dotted);
    return it == index.end() ? nullptr : it->second;
}

// A section takes the place of its first row and is not repeated when the table comes back to it.
// The plant does so: plant.dead_time stands after the rows of [spice], and still plant is listed
// once, before spice.
std::vector<std::string_view> scenario_sections()
{
    std::vector<std::string_view> sections;
    for (const ScenarioKey& row : KEYS) {
        if (std::find(sections.begin(), sections.end(), row.section) == sections.end()) {
            sections.push_back(row.section);
        }
    }
    return sections;
}

// An empty span means that the section has no kinds, not that its kind is unknown.
std::span<const std::string_view> section_kinds(std::string_view section)
{
    if (section == "plant") {
        return PLANT_KINDS;
    }
    if (section == "reference") {
        return REFERENCE_KINDS;
    }
    return {};
}

// Compares whole words and does not search the text, because rl is also the beginning of rlc: a
// plain search would grant plant.c, whose kinds are rlc, to the kind rl. For the kinds rl rlc
// dcmotor and the kind rlc, the first word differs, the rest becomes rlc dcmotor, and its first
// word matches.
bool of_kind(const ScenarioKey& row, std::string_view kind)
{
    // A row without kinds belongs to every kind of its section, and also to sections that have
    // none, for which scenario_kind gives an empty text.
    if (row.kinds.empty()) {
        return true;
    }
    for (std::string_view rest = row.kinds; !rest.empty();) {
        const auto space = rest.find(' ');
        if (rest.substr(0, space) == kind) {
            return true;
        }
        // The last word has no space after it and must end the loop here. Without the test, npos +
        // 1 would wrap to 0, the rest would stay the same text, and the loop would never finish.
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    return false;
}

// The enumerator's number is the index into the list of names, so PLANT_KINDS and REFERENCE_KINDS
// must keep the order of PlantKind and ReferenceKind: dcmotor is 2 and has to be the third name. A
// kind added to one has to be added to the other at the same place.
std::string_view scenario_kind(const Scenario& sc, std::string_view section)
{
    if (section == "plant") {
        return PLANT_KINDS[static_cast<std::size_t>(sc.plant.kind)];
    }
    if (section == "reference") {
        return REFERENCE_KINDS[static_cast<std::size_t>(sc.reference.kind)];
    }
    return {};
}

std::optional<ScenarioValue> fallback_value(const ScenarioKey& row)
{
    // The defaults are plain TOML of their type, read without a TOML parser: every run reads
    // them all once, and a sweep's case is a run (the key reference's test reads each back
    // through --set).
    const std::string_view text = row.fallback;
    // Without a fallback the default is either required from the user or worked out elsewhere, and
    // the row describes it in words in default_note. That text is for people and is never turned
    // into a value.
    if (text.empty()) {
        return std::nullopt;
    }
    switch (row.type) {
    case KeyType::boolean: return text == "true";
    // std::from_chars reads plain decimal digits whatever the locale. Its error is not looked at
    // and i would stay 0, so an integer row's fallback has to be digits, such as 200.
    case KeyType::integer: {
        std::int64_t i = 0;
        std::from_chars(text.data(), text.data() + text.size(), i);
        return i;
    }
    case KeyType::number: return parse_number(text).value();
    // Drops the first and last character, taking them for the quotes: the six characters of "out0"
    // become out0. Escapes are not undone. The rows of a list or a range have only a default_note;
    // a fallback in brackets would lose them here and come back as text.
    default: return std::string(text.substr(1, text.size() - 2));  // "out0"
    }
}

// The words the printed key reference uses for a type. They differ from the enumerators in places:
// text is shown as string, and range as the form one writes, [lo, hi].
std::string_view key_type_name(KeyType type)
{
    switch (type) {
    case KeyType::boolean: return "boolean";
    case KeyType::integer: return "integer";
    case KeyType::number: return "number";
    case KeyType::text: return "string";
    case KeyType::path: return "path";
    case KeyType::output: return "output";
    case KeyType::outputs: return "list of outputs";
    case KeyType::texts: return "list of strings";
    case KeyType::range: return "[lo, hi]";
    }
    return "";
}

namespace {

// "`in0.name` … `in2.name`" for a key of every slot.
std::string markdown_key(const ScenarioKey& row)
{
    // This test has to come before the one for plain rows: the named rows have no slots either,
    // and would otherwise be shown as param instead of param.NAME.
    if (row.named != nullptr) {
        return fmt::format("`{}.NAME`", row.name);
    }
    if (row.slots == Slots::sensors) {
        return fmt::format("`NAME.{}`", row.name);
    }
    if (row.slots == Slots::none) {
        return fmt::format("`{}`", row.name);
    }
    // Slots count from 0, so the last one is the count less one. The range starts at the row's
    // first_slot, so the wiring row for the further inputs does not claim in0 to in2, which are
    // shown on lines of their own.
    const int last = slot_count(row.slots) - 1;
    return fmt::format("`{}` … `{}`", slot_key(row.slots, row.first_slot, row.name), slot_key(row.slots, last, row.name));
}

// A fallback is shown as code, since it can be copied into a scenario as it stands, and a
// default_note as ordinary words.
std::string markdown_default(const ScenarioKey& row)
{
    return row.fallback.empty() ? std::string(row.default_note) : fmt::format("`{}`", row.fallback);
}

// Walks the words as of_kind does and must end on the last one in the same way. A row for every
// kind gives an empty text, which leaves its cell in the table blank.
std::string markdown_kinds(const ScenarioKey& row)
{
    std::string text;
    for (std::string_view rest = row.kinds; !rest.empty();) {
        const auto space = rest.find(' ');
        text += fmt::format("{}`{}`", text.empty() ? "" : ", ", rest.substr(0, space));
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    return text;
}

}  // namespace

namespace {

// The rows section by section, in the reference's order.
std::vector<ScenarioKey> keys_by_section()
{
    std::vector<ScenarioKey> rows;
    for (const std::string_view section : scenario_sections()) {
        std::copy_if(std::begin(KEYS), std::end(KEYS), std::back_inserter(rows),
                     [&](const ScenarioKey& row) { return row.section == section; });
    }
    return rows;
}

}  // namespace

std::string scenario_keys_markdown()
{
    std::string md =
        "# Scenario keys\n\n"
        "<!-- Generated by `simhost keys --markdown` from the table of keys in host/scenario/scenario_keys.cpp:\n"
        "     change the table, then regenerate this file. -->\n\n"
        "A scenario is a TOML file of the sections below and of `[[event]]` tables. Any key can be given on\n"
        "the command line as `--set section.key=VALUE`, read as a TOML value (a bare word that is not one\n"
        "is a string). A key of a kind its section does not have (`plant.c` with `plant.kind = \"rl\"`) is\n"
        "checked and then warned of and not used. *Kinds*: the kinds of the section that use the key, blank\n"
        "for every kind. *Event*: an `[[event]]` may set it during a run (`at = TIME`, `set = { \"key\" =\n"
        "NUMBER, ... }`). *Sweep*: a sweep may give it by `[set]`, an axis or a draw.\n";
    // Goes through the whole table once for each section, so that rows of a section that do not
    // stand together still end up under one heading.
    for (const std::string_view section : scenario_sections()) {
        md += fmt::format("\n## [{}]\n\n", section);
        md += "| key | type | default | unit | kinds | event | sweep | description |\n";
        md += "|---|---|---|---|---|---|---|---|\n";
        for (const ScenarioKey& row : KEYS) {
            if (row.section != section) {
                continue;
            }
            // Each row becomes one line of a Markdown table, so a vertical bar or a line break in
            // a row's about, unit or default_note would break the columns. The number of cells has
            // to match the two heading lines above.
            md += fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} |\n", markdown_key(row), key_type_name(row.type),
                              markdown_default(row), row.unit, markdown_kinds(row), row.event ? "yes" : "",
                              row.sweep ? "yes" : "", row.about);
        }
    }
    return md;
}

namespace {

// The key as one writes it, without the Markdown: "plant.r", "module.in0.name … module.in31.name".
std::string plain_key(const ScenarioKey& row)
{
    // Starts from the Markdown form so that both references name a key alike, then takes out the
    // backticks. The section is put in front once, so for a range of slots it stands before the
    // first key.
    std::string key = markdown_key(row);
    std::erase(key, '`');
    return fmt::format("{}.{}", row.section, key);
}

}  // namespace

// Lists the rows whose key contains the filter, plus the row that a fully written key belongs to.
// An empty filter is contained in every key and so lists the whole table.
std::string scenario_keys_text(std::string_view filter)
{
    std::string text;
    // A key as a scenario writes it names its row too: sensors.speed.bits that of
    // sensors.NAME.bits, module.in5.name that of every input's name, spice.param.rload that
    // of spice.param.NAME.
    const DottedKey* whole = find_scenario_key(filter);
    for (const ScenarioKey& row : keys_by_section()) {
        const std::string key = plain_key(row);
        // The rows here are copies, so the row found is matched by section and name and not by
        // address. The second half serves the named groups, which find_scenario_key does not know
        // key by key: spice.param.rload begins with spice.param. and so names that row.
        const bool named = (whole != nullptr && whole->row->section == row.section && whole->row->name == row.name) ||
                           (row.named != nullptr && filter.starts_with(fmt::format("{}.{}.", row.section, row.name)));
        // The substring test alone would miss a key such as sensors.speed.bits, as the printed key
        // reads sensors.NAME.bits; that is what named is for.
        if (key.find(filter) == std::string::npos && !named) {
            continue;
        }
        // The facts are joined in a fixed order and those a row lacks are left out. For
        // reference.time_column they begin with string, default "t", for kind csv.
        std::string facts = std::string(key_type_name(row.type));
        std::string fallback = markdown_default(row);
        // The Markdown form is reused for the default, and its backticks mean nothing on a
        // terminal. They are also taken out of a default_note, should it have any.
        std::erase(fallback, '`');
        if (!fallback.empty()) {
            facts += ", default " + fallback;
        }
        if (!row.unit.empty()) {
            facts += fmt::format(", in {}", row.unit);
        }
        if (!row.kinds.empty()) {
            facts += fmt::format(", for kind {}", row.kinds);
        }
        facts += row.event ? ", an event may set it" : "";
        // Sweeping is mentioned only when it is ruled out, whereas an event is mentioned only when
        // it is allowed, so a row that says nothing of either can be swept but not set by an
        // event.
        facts += row.sweep ? "" : ", not swept";
        text += fmt::format("{}  ({})\n    {}\n", key, facts, row.about);
    }
    return text;
}
