#include "scenario/effective_scenario.h"

#include "scenario/library_entries.h"
#include "text/numbers.h"

#include <fmt/format.h>

namespace {

const char* reference_kind(ReferenceKind kind)
{
    switch (kind) {
    case ReferenceKind::constant: return "constant";
    case ReferenceKind::step: return "step";
    case ReferenceKind::sine: return "sine";
    case ReferenceKind::csv: return "csv";
    }
    return "";
}

bool always(const Scenario&) { return true; }
bool step_reference(const Scenario& sc) { return sc.reference.kind == ReferenceKind::step; }
bool sine_reference(const Scenario& sc) { return sc.reference.kind == ReferenceKind::sine; }
bool csv_reference(const Scenario& sc) { return sc.reference.kind == ReferenceKind::csv; }
bool rlc_plant(const Scenario& sc) { return sc.plant.kind == PlantKind::rlc; }
bool dcmotor_plant(const Scenario& sc) { return sc.plant.kind == PlantKind::dcmotor; }
bool never(const Scenario&) { return false; }
bool builtin_plant(const Scenario& sc) { return sc.plant.kind != PlantKind::spice; }
bool spice_plant(const Scenario& sc) { return sc.plant.kind == PlantKind::spice; }
std::string gate_nodes(const SpiceSource& s) { return s.node_pos + " " + s.node_neg; }
bool adc(const Scenario& sc) { return sc.sensor.bits > 0; }

const char* state_name(PlantState state)
{
    switch (state) {
    case PlantState::il: return "iL";
    case PlantState::vc: return "vC";
    case PlantState::w: return "speed";
    }
    return "";
}

// Every key, when it applies, and its value in the checked scenario.
struct KeyRule {
    const char* key;
    bool (*applies)(const Scenario&);
    ScenarioValue (*value)(const Scenario&);
};

const KeyRule KEY_RULES[] = {
    {"module.library", always, [](const Scenario& sc) -> ScenarioValue { return sc.library.string(); }},
    {"clock.fcpu", always, [](const Scenario& sc) -> ScenarioValue { return sc.fcpu; }},
    {"run.steps_per_period", [](const Scenario& sc) { return sc.steps_per_period > 0; },
     [](const Scenario& sc) -> ScenarioValue { return sc.steps_per_period; }},
    {"run.dt", always, [](const Scenario& sc) -> ScenarioValue { return sc.dt; }},
    {"run.stop", always, [](const Scenario& sc) -> ScenarioValue { return sc.stop; }},
    {"reference.kind", always, [](const Scenario& sc) -> ScenarioValue { return std::string(reference_kind(sc.reference.kind)); }},
    {"reference.value", [](const Scenario& sc) { return sc.reference.kind == ReferenceKind::constant; },
     [](const Scenario& sc) -> ScenarioValue { return sc.reference.value; }},
    {"reference.before", step_reference, [](const Scenario& sc) -> ScenarioValue { return sc.reference.before; }},
    {"reference.after", step_reference, [](const Scenario& sc) -> ScenarioValue { return sc.reference.after; }},
    {"reference.at", step_reference, [](const Scenario& sc) -> ScenarioValue { return sc.reference.at; }},
    {"reference.amplitude", sine_reference, [](const Scenario& sc) -> ScenarioValue { return sc.reference.amplitude; }},
    {"reference.frequency", sine_reference, [](const Scenario& sc) -> ScenarioValue { return sc.reference.frequency; }},
    {"reference.offset", sine_reference, [](const Scenario& sc) -> ScenarioValue { return sc.reference.offset; }},
    {"reference.phase", sine_reference, [](const Scenario& sc) -> ScenarioValue { return sc.reference.phase; }},
    {"reference.file", csv_reference, [](const Scenario& sc) -> ScenarioValue { return sc.reference.file.string(); }},
    {"reference.column", csv_reference, [](const Scenario& sc) -> ScenarioValue { return sc.reference.column; }},
    {"reference.time_column", csv_reference, [](const Scenario& sc) -> ScenarioValue { return sc.reference.time_column; }},
    {"plant.kind", always,
     [](const Scenario& sc) -> ScenarioValue { return std::string(plant_kind_name(sc.plant.kind)); }},
    {"plant.vdc", builtin_plant, [](const Scenario& sc) -> ScenarioValue { return sc.plant.vdc; }},
    {"plant.r", builtin_plant, [](const Scenario& sc) -> ScenarioValue { return sc.plant.r; }},
    {"plant.l", builtin_plant, [](const Scenario& sc) -> ScenarioValue { return sc.plant.l; }},
    {"plant.c", rlc_plant, [](const Scenario& sc) -> ScenarioValue { return sc.plant.c; }},
    {"plant.r_load", rlc_plant, [](const Scenario& sc) -> ScenarioValue { return sc.plant.r_load; }},
    {"plant.ke", dcmotor_plant, [](const Scenario& sc) -> ScenarioValue { return sc.plant.ke; }},
    {"plant.j", dcmotor_plant, [](const Scenario& sc) -> ScenarioValue { return sc.plant.j; }},
    {"plant.b", dcmotor_plant, [](const Scenario& sc) -> ScenarioValue { return sc.plant.b; }},
    {"plant.load_torque", dcmotor_plant, [](const Scenario& sc) -> ScenarioValue { return sc.plant.load_torque; }},
    // The gain used is listed as sensor.gain, the key that replaces this one.
    {"plant.sensor_gain", never, [](const Scenario& sc) -> ScenarioValue { return sc.sensor.gain; }},
    {"plant.i0", builtin_plant, [](const Scenario& sc) -> ScenarioValue { return sc.plant.i0; }},
    {"plant.v0", rlc_plant, [](const Scenario& sc) -> ScenarioValue { return sc.plant.v0; }},
    {"plant.w0", dcmotor_plant, [](const Scenario& sc) -> ScenarioValue { return sc.plant.w0; }},
    {"plant.measure", always,
     [](const Scenario& sc) -> ScenarioValue {
         return spice_plant(sc) ? sc.spice.probes[sc.spice.measured].written : std::string(state_name(sc.plant.measure));
     }},
    {"spice.netlist", spice_plant, [](const Scenario& sc) -> ScenarioValue { return sc.spice.netlist.string(); }},
    {"spice.gate_a", spice_plant, [](const Scenario& sc) -> ScenarioValue { return gate_nodes(sc.spice.sources[0]); }},
    {"spice.gate_b", spice_plant, [](const Scenario& sc) -> ScenarioValue { return gate_nodes(sc.spice.sources[1]); }},
    {"spice.trace", spice_plant,
     [](const Scenario& sc) -> ScenarioValue {
         std::vector<std::string> probes;
         for (const SpiceProbe& p : sc.spice.probes) {
             probes.push_back(p.written);
         }
         return probes;
     }},
    {"spice.watchdog", spice_plant, [](const Scenario& sc) -> ScenarioValue { return sc.spice.watchdog; }},
    {"plant.dead_time", builtin_plant, [](const Scenario& sc) -> ScenarioValue { return sc.plant.dead_time; }},
    {"sensor.gain", always, [](const Scenario& sc) -> ScenarioValue { return sc.sensor.gain; }},
    {"sensor.offset", always, [](const Scenario& sc) -> ScenarioValue { return sc.sensor.offset; }},
    {"sensor.noise", always, [](const Scenario& sc) -> ScenarioValue { return sc.sensor.noise; }},
    {"sensor.seed", always, [](const Scenario& sc) -> ScenarioValue { return static_cast<std::int64_t>(sc.sensor.seed); }},
    {"sensor.bits", adc, [](const Scenario& sc) -> ScenarioValue { return std::int64_t{sc.sensor.bits}; }},
    {"sensor.range", adc, [](const Scenario& sc) -> ScenarioValue { return std::vector<double>{sc.sensor.lo, sc.sensor.hi}; }},
    {"sensor.delay", always, [](const Scenario& sc) -> ScenarioValue { return sc.sensor.delay; }},
    {"output.csv", always, [](const Scenario& sc) -> ScenarioValue { return sc.output.csv; }},
    {"output.vcd", always, [](const Scenario& sc) -> ScenarioValue { return sc.output.vcd; }},
    {"output.plot", always, [](const Scenario& sc) -> ScenarioValue { return sc.output.plot; }},
    {"output.inputs", always, [](const Scenario& sc) -> ScenarioValue { return sc.output.inputs; }},
    {"output.every", always, [](const Scenario& sc) -> ScenarioValue { return sc.output.every; }},
};

std::string toml_string(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{:04X}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string toml_number(double d);

}  // namespace

std::vector<ScenarioEntry> effective_scenario(const Scenario& sc)
{
    std::vector<ScenarioEntry> entries;
    for (const KeyRule& rule : KEY_RULES) {
        if (rule.applies(sc)) {
            entries.push_back({rule.key, rule.value(sc)});
        }
        if (std::string_view(rule.key) == "module.library") {
            append_library_entries(sc.library_info, entries);
        }
        if (std::string_view(rule.key) == "spice.watchdog" && rule.applies(sc)) {
            for (const SpiceParam& p : sc.spice.params) {
                entries.push_back({"spice.param." + p.name, p.value});
            }
        }
    }
    return entries;
}

std::vector<std::string> effective_scenario_keys()
{
    std::vector<std::string> keys;
    for (const KeyRule& rule : KEY_RULES) {
        keys.emplace_back(rule.key);
        if (std::string_view(rule.key) == "module.library") {
            const auto library = library_entry_keys();
            keys.insert(keys.end(), library.begin(), library.end());
        }
    }
    return keys;
}

namespace {

std::string toml_number(double d)
{
    std::string text = shortest(d);
    if (text.find_first_of(".eni") == std::string::npos) {
        text += ".0";  // 2 would read back as an integer
    }
    return text;
}

}  // namespace

std::string toml_text(const ScenarioValue& value)
{
    if (const auto* d = std::get_if<double>(&value)) {
        return toml_number(*d);
    }
    if (const auto* list = std::get_if<std::vector<double>>(&value)) {
        std::string text;
        for (double d : *list) {
            text += (text.empty() ? "" : ", ") + toml_number(d);
        }
        return "[" + text + "]";
    }
    if (const auto* s = std::get_if<std::string>(&value)) {
        return toml_string(*s);
    }
    if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
        std::string text;
        for (const std::string& item : *list) {
            text += (text.empty() ? "" : ", ") + toml_string(item);
        }
        return "[" + text + "]";
    }
    return plain_text(value);
}

std::string plain_text(const ScenarioValue& value)
{
    if (const auto* b = std::get_if<bool>(&value)) {
        return *b ? "true" : "false";
    }
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        return std::to_string(*i);
    }
    if (const auto* d = std::get_if<double>(&value)) {
        return shortest(*d);
    }
    if (const auto* list = std::get_if<std::vector<double>>(&value)) {
        std::string text;
        for (double d : *list) {
            text += (text.empty() ? "" : ", ") + shortest(d);
        }
        return "[" + text + "]";
    }
    if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
        std::string text;
        for (const std::string& item : *list) {
            text += (text.empty() ? "" : ", ") + item;
        }
        return "[" + text + "]";
    }
    return std::get<std::string>(value);
}
