/*
 * Turns the plant, sensor, sensors and reference sections of the merged scenario into settings
 * structs, stopping at the first bad value with an error that names its key and origin. Fields
 * start from their struct's defaults, a key replaces one, and a range check follows at once.
 * Durations also become step counts, so the time step must be known first. Named sensors come
 * last: they need the finished plant settings and, for a netlist, its probe list. Nothing is kept
 * between calls, so the same rules can be applied again after an event has changed a value in the
 * reader.
 */
#include "scenario/scenario_sections.h"

#include "scenario/scenario_keys.h"
#include "text/numbers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// A duration that must be a whole number of steps, read as run.stop is: within 1e-9
// (relative) of a whole number counts as that number.
std::int64_t whole_steps(const ScenarioReader& s, std::string_view section, std::string_view key, double seconds,
                         double dt)
{
    const double n = seconds / dt;
    // Written as the condition to meet, so an infinite or NaN quotient fails too. Below this limit
    // a double still resolves half steps, and the cast at the end cannot overflow.
    require(s, n < 4.0e15, section, key, "is too many time steps (" + shortest(n) + ")");
    const double whole = std::round(n);
    // The division itself can miss a whole number: 0.3 / 0.1 gives 2.9999999999999996, which must
    // count as 3. The max keeps the tolerance at 1e-9 of a step when whole is 0.
    if (std::fabs(n - whole) > 1e-9 * std::max(1.0, whole)) {
        const double below = std::floor(n);
        const double above = std::ceil(n);
        // Offers the nearest durations that would pass: 2.5e-4 s at dt = 1e-4 gives n = 2.5, so
        // the message names 2 steps and 3 steps with their times.
        s.fail(section, key,
               fmt::format("{} s is not a whole number of steps (dt = {}): {:.0f} steps = {} s, {:.0f} steps = {} s",
                           shortest(seconds), with_time_unit(dt), below, shortest(below * dt), above,
                           shortest(above * dt)));
    }
    return static_cast<std::int64_t>(whole);
}

// What the sensor reads: the load's output by default, the current if asked.
PlantState read_measured_state(const ScenarioReader& s, PlantKind kind, const std::string& kind_name)
{
    // The last case stands for dcmotor alone, since read_plant does not call this for a spice
    // plant.
    const char* choices = kind == PlantKind::rl    ? "\"iL\""
                          : kind == PlantKind::rlc ? "\"iL\" or \"vC\""
                                                   : "\"iL\" or \"speed\"";
    const std::string measure = s.string("plant", "measure").value_or("");
    PlantState state = natural_measure(kind);
    if (measure == "iL") {
        state = PlantState::il;
    } else if ((measure == "vC" && kind == PlantKind::rlc) || (measure == "speed" && kind == PlantKind::dcmotor)) {
        // The condition has already paired each name with its kind, so the kind alone picks the
        // state here.
        state = kind == PlantKind::rlc ? PlantState::vc : PlantState::w;
    } else if (s.has("plant", "measure")) {
        // Reached only when the key is present: an absent one keeps the natural state, while an
        // explicit empty string fails like any other unknown name.
        s.fail("plant", "measure", "\"" + measure + "\" is no state of plant.kind = \"" + kind_name + "\" (" + choices + ")");
    }
    return state;
}

}  // namespace

// Reads and checks every constant whatever the kind, so a negative j fails even for an rl plant.
// The position found in PLANT_KINDS is cast straight to PlantKind, so the table must list the
// names in the order of the enumerators. Dead time is kept both in seconds and in steps of dt.
PlantSettings read_plant(const ScenarioReader& s, double dt)
{
    PlantSettings p;
    const std::string kind = s.string("plant", "kind").value_or(plant_kind_name(p.kind));
    const auto known = std::find(PLANT_KINDS.begin(), PLANT_KINDS.end(), kind);
    if (known == PLANT_KINDS.end()) {
        s.fail("plant", "kind", "unknown plant kind \"" + kind + "\" (kinds: " + quoted_kinds(PLANT_KINDS) + ")");
    }
    p.kind = static_cast<PlantKind>(known - PLANT_KINDS.begin());
    p.vdc = finite_number(s, "plant", "vdc", p.vdc);
    p.r = finite_number(s, "plant", "r", p.r);
    require(s, p.r >= 0.0, "plant", "r", "must be >= 0 ohm, got " + shortest(p.r));
    p.l = finite_number(s, "plant", "l", p.l);
    require(s, p.l > 0.0, "plant", "l", "must be > 0 H, got " + shortest(p.l));
    p.c = finite_number(s, "plant", "c", p.c);
    require(s, p.c > 0.0, "plant", "c", "must be > 0 F, got " + shortest(p.c));
    // Read with number instead of finite_number because infinity is a valid value here; the check
    // below still turns NaN away.
    p.r_load = s.number("plant", "r_load").value_or(p.r_load);
    require(s, p.r_load > 0.0 && !std::isnan(p.r_load), "plant", "r_load",
            "must be > 0 ohm (inf for no load), got " + shortest(p.r_load));
    p.ke = finite_number(s, "plant", "ke", p.ke);
    require(s, p.ke >= 0.0, "plant", "ke", "must be >= 0 V s/rad, got " + shortest(p.ke));
    p.j = finite_number(s, "plant", "j", p.j);
    require(s, p.j > 0.0, "plant", "j", "must be > 0 kg m^2, got " + shortest(p.j));
    p.b = finite_number(s, "plant", "b", p.b);
    require(s, p.b >= 0.0, "plant", "b", "must be >= 0 N m s/rad, got " + shortest(p.b));
    p.load_torque = finite_number(s, "plant", "load_torque", p.load_torque);
    p.i0 = finite_number(s, "plant", "i0", p.i0);
    p.v0 = finite_number(s, "plant", "v0", p.v0);
    p.w0 = finite_number(s, "plant", "w0", p.w0);

    // For a netlist, plant.measure names a probe rather than a state; read_spice resolves it into
    // spice.measured.
    if (p.kind != PlantKind::spice) {
        p.measure = read_measured_state(s, p.kind, kind);
    }

    p.dead_time = finite_number(s, "plant", "dead_time", 0.0);
    require(s, p.dead_time >= 0.0, "plant", "dead_time", "must be >= 0 s, got " + shortest(p.dead_time));
    p.dead_time_steps = whole_steps(s, "plant", "dead_time", p.dead_time, dt);
    return p;
}

namespace {

// A sensor's chain from the keys of a table: [sensor] itself (prefix "") or a named one of
// [sensors] (prefix "NAME."), each key named as the scenario writes it.
SensorSettings read_chain(const ScenarioReader& s, double dt, std::string_view section, const std::string& prefix)
{
    // Builds the dotted key the reader looks up: prefix "cur." and "bits" give "cur.bits", found
    // in the table cur of the section.
    const auto key = [&](const char* name) { return prefix + name; };
    SensorSettings o;
    o.offset = finite_number(s, section, key("offset"), o.offset);
    o.offset_applies = o.offset != 0.0;
    o.noise = finite_number(s, section, key("noise"), o.noise);
    require(s, o.noise >= 0.0, section, key("noise"), "must be a standard deviation >= 0, got " + shortest(o.noise));
    // A negative seed is accepted and wraps modulo 2^64, so -1 becomes the largest 64-bit value.
    o.seed = static_cast<std::uint64_t>(s.integer(section, key("seed")).value_or(0));

    if (const auto bits = s.integer(section, key("bits"))) {
        require(s, *bits >= 1 && *bits <= 32, section, key("bits"), "must be between 1 and 32, got " + std::to_string(*bits));
        o.bits = static_cast<int>(*bits);
        const toml::array* range = s.array(section, key("range"));
        // Null here means the key is absent; a value that is not an array has already failed
        // inside array.
        if (range == nullptr) {
            s.fail(section, key("range"), "missing (needed by " + std::string(section) + "." + key("bits") +
                                              ": the ADC's input range [lo, hi])");
        }
        double lo = 0.0;
        double hi = 0.0;
        bool two_numbers = false;
        if (range->size() == 2) {
            // TOML integers convert as well, so [0, 5] is as good as [0.0, 5.0].
            const std::optional<double> first = (*range)[0].value<double>();
            const std::optional<double> second = (*range)[1].value<double>();
            two_numbers = first.has_value() && second.has_value();
            lo = first.value_or(0.0);
            hi = second.value_or(0.0);
        }
        require(s, two_numbers && std::isfinite(lo) && std::isfinite(hi), section, key("range"),
                "expected [lo, hi], two finite numbers");
        require(s, lo < hi, section, key("range"),
                fmt::format("[{}, {}] is empty or reversed: expected lo < hi", shortest(lo), shortest(hi)));
        // Two finite ends can still be an infinite distance apart: [-1e308, 1e308] spans 2e308,
        // past the largest double of about 1.8e308.
        require(s, std::isfinite(hi - lo), section, key("range"),
                fmt::format("[{}, {}] is too wide: hi - lo overflows a double", shortest(lo), shortest(hi)));
        // in1 = lo + code (hi - lo) / (2^bits - 1): the product must stay a number at the top code.
        const double top_code = std::ldexp(1.0, o.bits) - 1.0;
        // A width that is finite can still overflow here: 12 bits give a top code of 4095, and
        // with [0, 1e305] the product is about 4.1e308.
        require(s, std::isfinite(top_code * (hi - lo)), section, key("range"),
                fmt::format("[{}, {}] is too wide for {} bits: (2^bits - 1) (hi - lo) overflows a double", shortest(lo),
                            shortest(hi), o.bits));
        o.lo = lo;
        o.hi = hi;
    } else if (s.has(section, key("range"))) {
        // A range without bits would have no effect, so it is an error rather than silently
        // ignored.
        s.fail(section, key("range"), "needs " + std::string(section) + "." + key("bits") + ", the ADC's resolution");
    }

    o.delay = finite_number(s, section, key("delay"), 0.0);
    require(s, o.delay >= 0.0, section, key("delay"), "must be >= 0 s, got " + shortest(o.delay));
    o.delay_steps = whole_steps(s, section, key("delay"), o.delay, dt);
    return o;
}

// What a named sensor measures: a plant signal of a built-in plant, or one of a netlist's
// recorded probes; by default what [sensor] measures.
void read_sensor_measure(const ScenarioReader& s, const PlantSettings& plant, const SpiceSettings& spice,
                         NamedSensor& sensor)
{
    const std::string key = sensor.name + ".measure";
    const std::optional<std::string> measure = s.string("sensors", key);
    if (plant.kind == PlantKind::spice) {
        // The probe count serves as the index for "not found", which the next check rejects.
        // Without the key, the index read_spice stored is used, so the spice section must be read
        // before the sensors.
        const std::size_t found =
            measure ? find_spice_probe(spice.probes, *measure).value_or(spice.probes.size()) : spice.measured;
        // The message is built on each call, even when the check passes, so it must not
        // dereference an absent measure.
        require(s, found < spice.probes.size(), "sensors", key,
                fmt::format("expected {}, got \"{}\"", plant_signals_named(plant, spice), measure.value_or("")));
        // Keeps the probe's own text, not the key's: a sensor asking for "van" records "v(a,n)" if
        // that is how the probe was written.
        sensor.measure = spice.probes[found].written;
        sensor.signal = SensedSignal::probe;
        sensor.probe = found;
        return;
    }
    const std::string second = plant.kind == PlantKind::rlc ? "vC" : plant.kind == PlantKind::dcmotor ? "speed" : "";
    const PlantState natural = plant.measure;
    // The plant's choice carries over: a dcmotor with plant.measure = "speed" gives "speed" to a
    // named sensor without a measure key.
    sensor.measure = measure.value_or(natural == PlantState::il ? "iL" : second);
    if (sensor.measure == "iL") {
        sensor.signal = SensedSignal::il;
    } else if (sensor.measure == "vab") {
        sensor.signal = SensedSignal::vab_before;
    } else if (!second.empty() && sensor.measure == second) {
        // The empty test matters for rl, which has no second state: without it, measure = "" would
        // match the empty name and be accepted.
        sensor.signal = SensedSignal::second_state;
    } else {
        s.fail("sensors", key,
               fmt::format("\"{}\" is no signal of plant.kind = \"{}\" (\"iL\", {}\"vab\")", sensor.measure,
                           plant_kind_name(plant.kind), second.empty() ? "" : "\"" + second + "\", "));
    }
}

}  // namespace

// The gain has two spellings, sensor.gain and plant.sensor_gain, and giving both is an error
// because neither would clearly win. It is read through the key that is present, so an error
// points at what the user wrote; with neither, the default gain stays.
SensorSettings read_sensor(const ScenarioReader& s, double dt)
{
    if (s.has("sensor", "gain") && s.has("plant", "sensor_gain")) {
        s.fail("sensor", "gain", "give sensor.gain or plant.sensor_gain, not both");
    }
    SensorSettings o = read_chain(s, dt, "sensor", "");
    o.gain = s.has("sensor", "gain") ? finite_number(s, "sensor", "gain", o.gain)
                                     : finite_number(s, "plant", "sensor_gain", o.gain);
    return o;
}

// Returns an empty list when the scenario has no such section. Each sensor starts from fresh
// defaults and a gain of 1, inheriting no offset, noise, ADC or delay from [sensor]; only the
// measured signal falls back to the plant's. The order is that of the TOML table, sorted by name,
// not the order in the file.
std::vector<NamedSensor> read_sensors(const ScenarioReader& s, double dt, const PlantSettings& plant,
                                      const SpiceSettings& spice)
{
    std::vector<NamedSensor> sensors;
    const toml::table* section = s.table("sensors");
    if (section == nullptr) {
        return sensors;
    }
    for (const auto& [key, node] : *section) {
        NamedSensor sensor;
        sensor.name = std::string(key.str());
        sensor.settings = read_chain(s, dt, "sensors", sensor.name + ".");
        sensor.settings.gain = finite_number(s, "sensors", sensor.name + ".gain", 1.0);
        read_sensor_measure(s, plant, spice, sensor);
        sensors.push_back(std::move(sensor));
    }
    return sensors;
}

// The kind has no default and must be given. Only the keys of the chosen kind are read, so the
// fields of the others keep their defaults. As with the plant, the position in REFERENCE_KINDS
// becomes the enumerator, so both must keep the same order.
ReferenceSettings read_reference(const ScenarioReader& s)
{
    ReferenceSettings r;
    const auto kind = s.string("reference", "kind");
    if (!kind) {
        s.fail("reference", "kind", "missing (kinds: " + quoted_kinds(REFERENCE_KINDS) + ")");
    }
    const auto known = std::find(REFERENCE_KINDS.begin(), REFERENCE_KINDS.end(), *kind);
    if (known == REFERENCE_KINDS.end()) {
        s.fail("reference", "kind", "unknown reference kind \"" + *kind + "\" (kinds: " + quoted_kinds(REFERENCE_KINDS) + ")");
    }
    r.kind = static_cast<ReferenceKind>(known - REFERENCE_KINDS.begin());
    // Reference values may be anything a double holds, NaN included: feeding the module a
    // bad reference is a legitimate experiment.
    switch (r.kind) {
    case ReferenceKind::constant:
        r.value = s.required_number("reference", "value", "by reference.kind = \"constant\"");
        break;
    case ReferenceKind::step:
        r.before = s.number("reference", "before").value_or(0.0);
        r.after = s.required_number("reference", "after", "by reference.kind = \"step\"");
        r.at = s.required_number("reference", "at", "by reference.kind = \"step\"");
        // Only NaN is refused: it has no place in time, whereas an infinite or negative time still
        // compares with the clock.
        require(s, !std::isnan(r.at), "reference", "at", "must be a time in seconds, got nan");
        break;
    case ReferenceKind::sine:
        r.amplitude = s.required_number("reference", "amplitude", "by reference.kind = \"sine\"");
        r.frequency = s.required_number("reference", "frequency", "by reference.kind = \"sine\"");
        require(s, std::isfinite(r.frequency), "reference", "frequency",
                "must be a finite number of hertz, got " + shortest(r.frequency));
        r.offset = s.number("reference", "offset").value_or(0.0);
        r.phase = finite_number(s, "reference", "phase", 0.0);
        break;
    case ReferenceKind::csv: {
        auto file = s.path("reference", "file");
        if (!file) {
            s.fail("reference", "file", "missing (needed by reference.kind = \"csv\")");
        }
        r.file = *file;
        // Kept beside the path so that a later error about the file can still name the key and
        // where it was set.
        r.file_origin = s.where("reference", "file") + ": reference.file";
        auto column = s.string("reference", "column");
        if (!column) {
            s.fail("reference", "column", "missing (needed by reference.kind = \"csv\")");
        }
        r.column = *column;
        r.time_column = s.string("reference", "time_column").value_or("t");
        break;
    }
    }
    return r;
}
