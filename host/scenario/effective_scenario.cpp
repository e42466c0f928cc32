/*
 * Turns a checked Scenario into a flat list of keys, values and at-default flags, and writes such
 * values as text. effective_scenario walks the dotted keys in table order, skips rows that do not
 * apply to the run, reads each value through the row's own function and compares it with a
 * fallback that is read once and kept. Named sensors take a side path that groups their keys by
 * sensor. Both text functions take their numbers from shortest(); toml_text adds the marks a TOML
 * reader needs and leaves booleans and integers to plain_text.
 */
#include "scenario/effective_scenario.h"

#include "scenario/scenario_keys.h"
#include "text/numbers.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>

namespace {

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

// Two values alike to the last bit: -0 is not the default 0.
bool same_value(const ScenarioValue& a, const ScenarioValue& b)
{
    const auto* x = std::get_if<double>(&a);
    const auto* y = std::get_if<double>(&b);
    if (x != nullptr && y != nullptr) {
        return std::memcmp(x, y, sizeof *x) == 0;
    }
    return a == b;
}

// Each row's default as a value, read once.
const std::vector<std::optional<ScenarioValue>>& fallbacks()
{
    // One element per table row, an empty optional where a row has no default, because at_default
    // looks a row up by its index.
    static const std::vector<std::optional<ScenarioValue>> values = [] {
        std::vector<std::optional<ScenarioValue>> v;
        for (const ScenarioKey& row : scenario_keys()) {
            v.push_back(fallback_value(row));
        }
        return v;
    }();
    return values;
}

bool at_default(const DottedKey& key, const ScenarioValue& value, const Scenario& sc)
{
    if (key.row->at_default != nullptr) {
        return key.row->at_default(sc, key.slot);
    }
    // The index is the row's distance from the start of the table, so key.row must point into
    // scenario_keys() itself and not at a copy. A row without a fallback never counts as at
    // default here.
    const auto& fallback = fallbacks()[static_cast<std::size_t>(key.row - scenario_keys().data())];
    return fallback.has_value() && same_value(*fallback, value);
}

// The rows of the named sensors' keys from first on, for each sensor of the scenario.
void add_named_sensors(const Scenario& sc, const ScenarioKey* first, std::vector<ScenarioEntry>& entries)
{
    const ScenarioKey* end = scenario_keys().data() + scenario_keys().size();
    // Sensors outside, rows inside: sensors a and b with rows x and y give a.x, a.y, b.x, b.y. The
    // inner loop stops at the first row of another kind and tests for the table's end before it
    // reads the row.
    for (std::size_t i = 0; i < sc.sensors.size(); ++i) {
        const int slot = static_cast<int>(i);
        for (const ScenarioKey* row = first; row != end && row->slots == Slots::sensors; ++row) {
            if (row->applies != nullptr && !row->applies(sc, slot)) {
                continue;
            }
            const DottedKey key{row, slot, sc.sensors[i].name + "." + std::string(row->name)};
            ScenarioValue value = row->value(sc, slot);
            // Has to come before the push_back, which moves the value away.
            const bool is_default = at_default(key, value, sc);
            entries.push_back({key.dotted(), std::move(value), is_default});
        }
    }
}

}  // namespace

std::vector<ScenarioEntry> effective_scenario(const Scenario& sc)
{
    std::vector<ScenarioEntry> entries;
    for (const DottedKey& key : dotted_scenario_keys()) {
        const ScenarioKey& row = *key.row;
        if (row.slots == Slots::sensors) {  // each named sensor's keys, sensor by sensor, at the first row
            // Looks one row back in the table, so the sensor rows need some other row ahead of
            // them. The later rows of the block add nothing, since the first has already brought
            // in their keys.
            if ((&row - 1)->slots != Slots::sensors) {
                add_named_sensors(sc, &row, entries);
            }
            continue;
        }
        if (!of_kind(row, scenario_kind(sc, row.section)) || (row.applies != nullptr && !row.applies(sc, key.slot))) {
            continue;
        }
        if (row.named != nullptr) {  // keys the scenario names, each given
            for (auto& [name, value] : row.named(sc)) {
                entries.push_back({std::string(row.section) + "." + name, std::move(value), false});
            }
            continue;
        }
        ScenarioValue value = row.value(sc, key.slot);
        const bool is_default = at_default(key, value, sc);
        entries.push_back({key.dotted(), std::move(value), is_default});
    }
    return entries;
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
            // A quoted item has at least its two quotes, so an empty text means no item yet: an
            // empty string followed by a gives ["", "a"].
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
    // The string is the one alternative left. A type added to ScenarioValue without a branch above
    // would make std::get throw here.
    return std::get<std::string>(value);
}
