// What feeds each input of the library: the [wiring] section. in0 = "reference",
// in1 = "sensor", in2 = "clock" (fcpu), "time" (t = k dt), or "param.NAME", a named
// controller parameter given as wiring.param.NAME = value (or NAME = value in
// [wiring.params]), which a sweep varies like any key. Without the section the inputs are
// today's: the reference, the sensor's reading and fcpu, and the loop takes its fixed path.
#pragma once

#include "scenario/library_description.h"
#include "simuser.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class ScenarioReader;

// plant_current, plant_second: the plant's state at t as it is, without a sensor's chain:
// "iL", and "vC" (rlc) or "speed" (dcmotor); bridge_before: "vab", the bridge voltage applied
// over the step before (0 at step 0: the step's own is known only once its call has set the
// gates). named_sensor: "sensor.NAME", a sensor of [sensors.NAME]. plant_probe: a netlist's
// probe, by the name of its trace column ("ia", "v(out)").
enum class InputFeed { reference, sensor, clock, time, parameter, plant_current, plant_second, bridge_before, named_sensor, plant_probe };

struct InputWire {
    InputFeed feed = InputFeed::reference;
    double value = 0.0;     // parameter: its value
    std::string parameter;  // parameter: its NAME; named_sensor: the sensor's NAME; plant_probe: the probe's name
    std::size_t sensor = 0;  // named_sensor: its place in Scenario::sensors
    std::size_t probe = 0;   // plant_probe: its place in spice.probes
};

struct WiringSettings {
    // Empty: the default wiring (in0 reference, in1 sensor, in2 clock). Else one wire per
    // input of the library's widths.
    std::vector<InputWire> inputs;
    // The named parameters as given, NAME and value, in the order of the file.
    std::vector<std::pair<std::string, double>> params;
};

// The default wire of an input slot.
InputWire default_wire(int slot);

// "reference", "sensor", "clock", "time", "param.NAME", "iL", "vC", "speed", "vab", "sensor.NAME".
std::string wire_name(const InputWire& wire);

struct NamedSensor;

// [wiring]: each inN of the library's widths and the parameters, for a plant of kind
// plant_kind ("rl", ...) and the named sensors, each marked read when an input is wired to
// it; an input past in2 must be wired. Throws ScenarioError naming the key at fault. For a
// netlist, a name that is none of the feeds is taken as a probe's, which the netlist's keys
// find (wire_spice_probes).
WiringSettings read_wiring(const ScenarioReader& s, const std::string& plant_kind, const VectorWidths& widths,
                           std::vector<NamedSensor>& sensors);
