// A scenario: what simhost run loads, drives and writes, read from a TOML file and the
// command line's --set KEY=VALUE overrides, checked whole before anything runs.
#pragma once

#include "scenario/library_description.h"
#include "scenario/spice_settings.h"
#include "scenario/wiring.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A scenario that cannot run. what() is one line naming the file and line (or the --set
// argument), the key and what is wrong. When the value at fault is a --set argument,
// override_index() says which (its place among the overrides given) and detail() what() without
// the argument, so that a sweep can name the line of its own file that gave the value.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ScenarioError(const std::string& origin, const std::string& detail, std::size_t override_index)
        : std::runtime_error(origin + ": " + detail), detail_(detail), override_index_(override_index)
    {
    }
    const std::optional<std::size_t>& override_index() const { return override_index_; }
    const std::string& detail() const { return detail_; }

private:
    std::string detail_;
    std::optional<std::size_t> override_index_;
};

enum class PlantKind { rl, rlc, dcmotor, spice };

// The plant state a sensor reads: the inductor current, the capacitor voltage (rlc) or the
// speed (dcmotor).
enum class PlantState { il, vc, w };

// The H-bridge and its load. Units: V, ohm, H, F; for the motor V s/rad, kg m^2, N m s/rad,
// N m and rad/s.
struct PlantSettings {
    PlantKind kind = PlantKind::rl;
    double vdc = 48.0;
    double r = 1.0;
    double l = 1e-3;
    double c = 100e-6;
    double r_load = 10.0;  // across the capacitor; inf for none
    double ke = 0.05;           // dcmotor: back-EMF constant, V s/rad, = torque constant, N m/A
    double j = 1e-5;            // dcmotor: inertia, kg m^2
    double b = 1e-5;            // dcmotor: viscous friction, N m s/rad
    double load_torque = 0.0;   // dcmotor: N m, against the motor's torque
    double i0 = 0.0;  // inductor current at t = 0
    double v0 = 0.0;  // capacitor voltage at t = 0
    double w0 = 0.0;  // dcmotor: speed at t = 0, rad/s
    PlantState measure = PlantState::il;  // what the sensor reads
    double dead_time = 0.0;               // s, as given
    std::int64_t dead_time_steps = 0;     // both switches of a leg off after each change of its gate
};

// What input 1 receives: the measured plant state x through the sensor, in this order:
//   y = gain x + offset + noise n_k   (n_k standard normal, from seed)
//   q = lo + code (hi - lo) / (2^bits - 1),
//       code = clamp(round_half_even((y - lo) / (hi - lo) (2^bits - 1)), 0, 2^bits - 1)
//   in1 at step k = q at step k - delay_steps (q at step 0 before that)
// A stage that is not asked for is left out: with none of them, in1 = gain x.
struct SensorSettings {
    double gain = 1.0;
    double offset = 0.0;
    bool offset_applies = false;  // an offset other than 0, or one set by an event
    double noise = 0.0;           // standard deviation, in the unit of in1
    std::uint64_t seed = 0;
    int bits = 0;                 // ADC resolution; 0: no ADC
    double lo = 0.0, hi = 0.0;    // ADC range
    double delay = 0.0;           // s, as given
    std::int64_t delay_steps = 0;
};

// What a named sensor reads: the inductor current, the plant's second state (vC, the
// speed), the bridge voltage, which is known only once the step's call has set the gates (a
// reading of vab at step k is the vab applied over step k-1, 0 V at step 0), or a netlist's
// probe by its place in spice.probes.
enum class SensedSignal { il, second_state, vab_before, probe };

// A sensor of [sensors.NAME]: the chain of [sensor] on the signal it measures.
struct NamedSensor {
    std::string name;
    std::string measure;  // as written: "iL", "vC", "speed", "vab", or a netlist's probe
    SensedSignal signal = SensedSignal::il;
    std::size_t probe = 0;  // SensedSignal::probe: its place in spice.probes
    SensorSettings settings;
    bool read = false;  // some input is wired to it; one that none reads is not run
};

enum class ReferenceKind { constant, step, sine, csv };

struct ReferenceSettings {
    ReferenceKind kind = ReferenceKind::constant;
    double value = 0.0;                           // constant
    double before = 0.0, after = 0.0, at = 0.0;   // step: before for t < at, after from at on
    double amplitude = 0.0, frequency = 0.0, offset = 0.0, phase = 0.0;  // sine, phase in rad
    std::filesystem::path file;                   // csv
    std::string column;                           // csv: the value column
    std::string time_column = "t";                // csv: the time column, in seconds
    std::string file_origin;                      // csv: "FILE:LINE: reference.file", for messages
};

struct OutputSettings {
    bool csv = true;      // trace.csv
    bool vcd = true;      // trace.vcd
    bool plot = true;     // plot.png
    bool inputs = false;  // inputs.csv, every call's t,dt,in0,in1,in2, for simhost replay
    std::int64_t every = 1;  // trace.csv keeps every Nth step
};

// The loop gain by injection: injection.amplitude sin(2 pi injection.frequency t) added to
// input slot `input` on its way into the library (run/loop_gain.h); input -1: none.
struct InjectionSettings {
    int input = -1;
    double amplitude = 0.0;
    double frequency = 0.0;
};

// The most harmonics measured of one signal.
inline constexpr int MAX_HARMONIC_ORDER = 50;

// The harmonics of one signal (run/harmonics.h): an input or output slot ("in1", "out2") or a
// plant signal ("iL", "vab", "vC", "speed"); empty: none.
struct HarmonicsSettings {
    std::string signal;        // as written: a slot, or a signal of the plant (plant_step_signal)
    double fundamental = 0.0;  // Hz
    std::int64_t orders = 0;   // 1 .. MAX_HARMONIC_ORDER
};

// [response]: the signal the response metrics and the last tenth's statistics take as the
// measured value, against the reference in in0; in1 unless measured names another.
struct ResponseSettings {
    std::string measured;  // as written: "in2", "out3", "iL", "vab", "vC", "speed", a netlist's probe; empty: in1
    std::string signal;    // the step record's signal it is: "in2", ..., "iL" (a netlist's first probe), "vC" (its
                           // second), "probeN" (probe N of spice.probes, N >= 2)
};

// An event: from the first step whose t_k >= at on, the values it sets apply. The settings
// after it are kept whole, so that applying it changes nothing but what it names.
struct ScenarioEvent {
    double at = 0.0;                  // s
    std::int64_t step = 0;            // the first step with t_k = k dt >= at
    std::string origin;               // "FILE:LINE" of its [[event]] table, for messages
    std::vector<std::pair<std::string, double>> set;  // as given, e.g. {"plant.r_load", 5.0}
    PlantSettings plant;              // the plant after it, vdc included
    ReferenceSettings reference;      // the reference after it
    double sensor_offset = 0.0;       // the sensor's offset after it
    std::vector<double> sensors_offsets;  // each named sensor's offset after it, as sc.sensors
    bool changes_plant = false;       // a constant of the load changes: the step is formed again
    bool changes_reference = false;
};

struct Scenario {
    std::filesystem::path file;     // the scenario file as given
    std::filesystem::path library;  // resolved
    std::string library_origin;     // "FILE:LINE" or "--set ..." or "default", for messages
    LibraryDescription library_info;  // its signals, gates and timing, as known and as described
    double fcpu = 150e6;
    double dt = 0.0;                        // the time step used, in seconds
    std::int64_t steps_per_period = 0;      // as asked for; 0 when run.dt was given
    std::int32_t ncont = 0;                 // steps per sampling period as the module computes it
    std::int64_t dt_nudges = 0;             // ulps dt was moved so that ncont = steps_per_period
    double stop = 0.0;
    std::int64_t steps = 0;                 // calls: t = k dt for k = 0 .. steps-1
    PlantSettings plant;
    SpiceSettings spice;                    // plant.kind = "spice" only
    SensorSettings sensor;
    std::vector<NamedSensor> sensors;       // [sensors.NAME], in the order of the file
    ReferenceSettings reference;
    OutputSettings output;
    InjectionSettings injection;
    WiringSettings wiring;                  // what feeds each input ([wiring])
    HarmonicsSettings harmonics;
    ResponseSettings response;
    std::vector<ScenarioEvent> events;      // in the order they apply: by at, then as given
    std::vector<std::string> warnings;      // for the user, not errors
};

// "rl", "rlc", "dcmotor", "spice".
const char* plant_kind_name(PlantKind kind);

// Reads, overrides, checks. Relative paths in the file resolve against its folder, those
// given with --set against the current folder. Throws ScenarioError.
Scenario load_scenario(const std::filesystem::path& file, const std::vector<std::string>& overrides);

// Ncont as our controller forms it (its timing rule, controller/sampling_period.h).
std::int32_t module_ncont(double fcpu, double dt);

// The time step that makes module_ncont exactly n: Ts / n, moved by as few ulps
// as needed. nudges receives how many. Throws ScenarioError when no dt does.
double dt_for_steps_per_period(double fcpu, std::int64_t n, std::int64_t& nudges);

// Calls for a run of stop seconds at steps of dt: every t = k dt below stop, where a stop
// that is a whole number of steps up to rounding counts as whole.
std::int64_t steps_for(double stop, double dt);
