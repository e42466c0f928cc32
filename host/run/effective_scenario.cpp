/*
 * Lists the settings of a checked scenario that apply to it, as pairs of key and value, and writes
 * such values as text. One table holds, per key, a test of whether the key has a meaning for the
 * scenario and a function that reads its value. The listing walks the table and keeps the rows
 * whose test passes, while the list of keys takes the rows untested. Values travel as one variant
 * type, which becomes text in two ways: as TOML, where type and quoting must survive being read
 * back, and plain, where they need not.
 */
#include "run/effective_scenario.h"

#include "text/numbers.h"

#include <fmt/format.h>

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added; the empty string after it is reached only by a value outside the four.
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

// These tests share the signature of KeyRule::applies, so that rows can name them directly; this
// one ignores its scenario.
bool always(const Scenario&) { return true; }
bool step_reference(const Scenario& sc) { return sc.reference.kind == ReferenceKind::step; }
bool sine_reference(const Scenario& sc) { return sc.reference.kind == ReferenceKind::sine; }
bool csv_reference(const Scenario& sc) { return sc.reference.kind == ReferenceKind::csv; }
bool rlc_plant(const Scenario& sc) { return sc.plant.kind == PlantKind::rlc; }

// Every key, when it applies, and its value in the checked scenario.
struct KeyRule {
    const char* key;
    bool (*applies)(const Scenario&);
    // Reads the field without testing that the key applies: ask applies first, or the value may be
    // one this scenario does not use.
    ScenarioValue (*value)(const Scenario&);
};

// Row order is the order in which entries and keys come out. The lambdas capture nothing, which
// lets them convert to plain function pointers, and they spell out ScenarioValue because the
// pointer's return type must match whichever alternative the field fills. A key tied to one kind
// needs the matching test: plant.c under always would be listed for an rl plant too.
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
     [](const Scenario& sc) -> ScenarioValue { return std::string(sc.plant.kind == PlantKind::rl ? "rl" : "rlc"); }},
    {"plant.vdc", always, [](const Scenario& sc) -> ScenarioValue { return sc.plant.vdc; }},
    {"plant.r", always, [](const Scenario& sc) -> ScenarioValue { return sc.plant.r; }},
    {"plant.l", always, [](const Scenario& sc) -> ScenarioValue { return sc.plant.l; }},
    {"plant.c", rlc_plant, [](const Scenario& sc) -> ScenarioValue { return sc.plant.c; }},
    {"plant.r_load", rlc_plant, [](const Scenario& sc) -> ScenarioValue { return sc.plant.r_load; }},
    {"plant.sensor_gain", always, [](const Scenario& sc) -> ScenarioValue { return sc.plant.sensor_gain; }},
    {"plant.i0", always, [](const Scenario& sc) -> ScenarioValue { return sc.plant.i0; }},
    {"plant.v0", rlc_plant, [](const Scenario& sc) -> ScenarioValue { return sc.plant.v0; }},
    {"output.csv", always, [](const Scenario& sc) -> ScenarioValue { return sc.output.csv; }},
    {"output.vcd", always, [](const Scenario& sc) -> ScenarioValue { return sc.output.vcd; }},
    {"output.plot", always, [](const Scenario& sc) -> ScenarioValue { return sc.output.plot; }},
    {"output.inputs", always, [](const Scenario& sc) -> ScenarioValue { return sc.output.inputs; }},
    {"output.every", always, [](const Scenario& sc) -> ScenarioValue { return sc.output.every; }},
};

std::string toml_string(const std::string& text)
{
    std::string out = "\"";
    // Unsigned, since plain char may be signed: bytes from 0x80 up would then be negative, pass
    // the c < 0x20 test and be escaped as control characters.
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

}  // namespace

std::vector<ScenarioEntry> effective_scenario(const Scenario& sc)
{
    std::vector<ScenarioEntry> entries;
    for (const KeyRule& rule : KEY_RULES) {
        if (rule.applies(sc)) {
            entries.push_back({rule.key, rule.value(sc)});
        }
    }
    return entries;
}

// Needs no scenario, so the list holds keys that exclude one another, such as reference.value and
// reference.before.
std::vector<std::string> effective_scenario_keys()
{
    std::vector<std::string> keys;
    for (const KeyRule& rule : KEY_RULES) {
        keys.emplace_back(rule.key);
    }
    return keys;
}

std::string toml_text(const ScenarioValue& value)
{
    if (const auto* d = std::get_if<double>(&value)) {
        std::string text = shortest(*d);
        // A point, an exponent, nan or inf already marks the text as a float: 0.5 has the '.',
        // 1e+20 the 'e', nan the 'n' and inf the 'i'.
        if (text.find_first_of(".eni") == std::string::npos) {
            text += ".0";  // 2 would read back as an integer
        }
        return text;
    }
    if (const auto* s = std::get_if<std::string>(&value)) {
        return toml_string(*s);
    }
    // Booleans and integers are written the same in TOML as in plain text.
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
    // The string is what remains, given without quotes or escapes; std::get throws if the variant
    // holds something not handled above.
    return std::get<std::string>(value);
}
