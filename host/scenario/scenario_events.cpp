#include "scenario/scenario_sections.h"

#include "scenario/scenario_keys.h"
#include "text/numbers.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

namespace {

// The keys an event's set may change, from the table of keys: the values of the plant and of
// the reference, and the sensor's offset.
const std::set<std::string, std::less<>>& event_keys()
{
    static const std::set<std::string, std::less<>> keys = [] {
        std::set<std::string, std::less<>> k;
        for (const DottedKey& key : dotted_scenario_keys()) {
            if (key.row->event) {
                k.insert(key.dotted());
            }
        }
        return k;
    }();
    return keys;
}

// The dotted keys of an event's set, whether written "plant.r_load" = 5 or plant.r_load = 5
// (a table in a table).
void flatten(const toml::table& table, const std::string& prefix, std::vector<std::pair<std::string, const toml::node*>>& out)
{
    for (const auto& [key, node] : table) {
        const std::string name = prefix + std::string(key.str());
        if (const toml::table* inner = node.as_table(); inner != nullptr && prefix.empty()) {
            flatten(*inner, name + ".", out);
        } else {
            out.emplace_back(name, &node);
        }
    }
}

std::string line_of(const ScenarioReader& s, const toml::node& node)
{
    return s.file().string() + ":" + std::to_string(node.source().begin.line);
}

// Whether an event may set this key for this plant and reference: empty if so, else why not.
std::string event_key_problem(const std::string& dotted, const Scenario& sc)
{
    // A netlist's values are put in when ngspice reads the circuit: changing one needs the
    // circuit read again, which a run in lockstep cannot do between two steps.
    const char* const netlist_fixed = ": ngspice puts a netlist's values in when it reads the circuit, and changing one "
                                      "needs the circuit read again; a sweep can vary it (spice.param.NAME)";
    if (dotted.rfind("spice.", 0) == 0) {
        return "'" + dotted + "' cannot change during a run" + netlist_fixed;
    }
    // A named sensor's key is its row's, sensors.NAME.offset, for a sensor the scenario has.
    const DottedKey* key = find_scenario_key(dotted);
    if (key == nullptr || event_keys().count(key->dotted()) == 0) {
        std::string list;
        for (const auto& k : event_keys()) {
            list += (list.empty() ? "" : ", ") + k;
        }
        return "'" + dotted + "' cannot change during a run (an event may set: " + list + ")";
    }
    const ScenarioKey& row = *key->row;
    if (row.slots == Slots::sensors) {
        const std::string name = dotted.substr(8, dotted.rfind('.') - 8);
        const bool known = std::any_of(sc.sensors.begin(), sc.sensors.end(), [&](const NamedSensor& n) { return n.name == name; });
        if (!known) {
            return "'" + dotted + "': the scenario has no sensor " + name + " ([sensors." + name + "])";
        }
    }
    const std::string_view kind = scenario_kind(sc, row.section);
    if (sc.plant.kind == PlantKind::spice && row.section == "plant") {
        return "'" + dotted + "' is no value of plant.kind = \"spice\": the circuit's values are its netlist's" +
               netlist_fixed;
    }
    if (!of_kind(row, kind)) {
        return row.section == "plant" ? "'" + dotted + "' is no value of plant.kind = \"" + std::string(kind) + "\""
                                      : "'" + dotted + "' is no value of this " + std::string(row.section) + ".kind";
    }
    return {};
}

// The first step whose time k dt is at or after at; steps when none of the run's is.
std::int64_t first_step_at(double at, double dt, std::int64_t steps)
{
    if (!(at / dt < static_cast<double>(steps))) {
        return steps;
    }
    auto k = static_cast<std::int64_t>(std::ceil(at / dt));
    while (k > 0 && static_cast<double>(k - 1) * dt >= at) {
        --k;
    }
    while (static_cast<double>(k) * dt < at) {
        ++k;
    }
    return std::min(k, steps);
}

// One key of an event's set: a key a scenario has, which an event may change for this plant
// and reference, set to a number.
void check_event_key(const ScenarioReader& base, const std::string& dotted, const toml::node& value, const Scenario& sc)
{
    if (const std::string problem = unknown_scenario_key(dotted); !problem.empty()) {
        throw ScenarioError(line_of(base, value) + ": event.set: " + problem);
    }
    if (const std::string problem = event_key_problem(dotted, sc); !problem.empty()) {
        throw ScenarioError(line_of(base, value) + ": event.set: " + problem);
    }
    if (!value.is_number()) {
        throw ScenarioError(line_of(base, value) + ": event.set: " + dotted + ": expected a number, got " +
                            type_name(value));
    }
}

// One [[event]] table: its time, what it sets, and its first step (a warning in sc when the
// run ends before it).
ScenarioEvent read_event(const ScenarioReader& base, const toml::node& node, Scenario& sc)
{
    const toml::table& table = *node.as_table();
    ScenarioEvent e;
    const toml::node* at = table.get("at");
    const toml::node* set = table.get("set");
    if (at == nullptr || set == nullptr) {
        throw ScenarioError(line_of(base, node) + ": event: " + (at == nullptr ? "at" : "set") +
                            " missing (an event is at = TIME in s and set = { \"plant.r_load\" = 5.0, ... })");
    }
    const std::optional<double> time = at->is_number() ? at->value<double>() : std::nullopt;
    if (!time || !(*time >= 0.0) || !std::isfinite(*time)) {
        throw ScenarioError(line_of(base, *at) + ": event.at: must be a time >= 0 s, got " +
                            (time ? shortest(*time) : type_name(*at)));
    }
    e.at = *time;
    e.origin = line_of(base, *set) + " (event at " + shortest(e.at) + " s)";
    if (set->as_table() == nullptr || set->as_table()->empty()) {
        throw ScenarioError(line_of(base, *set) + ": event.set: expected a table of keys and values, e.g. "
                                                  "set = { \"plant.r_load\" = 5.0 }");
    }
    std::vector<std::pair<std::string, const toml::node*>> keys;
    flatten(*set->as_table(), "", keys);
    std::set<std::string> seen;
    for (const auto& [dotted, value] : keys) {
        check_event_key(base, dotted, *value, sc);
        // "plant.r" = 2 and plant = { r = 3 } in one set: the same key twice, each with a value.
        if (!seen.insert(dotted).second) {
            throw ScenarioError(line_of(base, *value) + ": event.set: " + dotted +
                                " is given twice (once dotted, once in a table): give it once");
        }
        e.set.emplace_back(dotted, *value->value<double>());
        e.changes_plant = e.changes_plant || (dotted.starts_with("plant.") && dotted != "plant.vdc");
        e.changes_reference = e.changes_reference || dotted.starts_with("reference.");
    }
    e.step = first_step_at(e.at, sc.dt, sc.steps);
    if (e.step >= sc.steps) {
        sc.warnings.push_back(e.origin + ": the run ends at " + readable(static_cast<double>(sc.steps) * sc.dt) +
                              " s, before this event");
    }
    return e;
}

}  // namespace

std::vector<ScenarioEvent> read_events(const ScenarioReader& base, Scenario& sc)
{
    std::vector<ScenarioEvent> events;
    const toml::array* tables = base.events();
    if (tables == nullptr) {
        return events;
    }
    for (const toml::node& node : *tables) {
        events.push_back(read_event(base, node, sc));
    }
    std::stable_sort(events.begin(), events.end(), [](const auto& x, const auto& y) { return x.at < y.at; });
    // Each event's settings: the file's, with every earlier event's values and its own.
    ScenarioReader after = base;
    for (ScenarioEvent& e : events) {
        for (const auto& [dotted, value] : e.set) {
            const auto dot = dotted.find('.');
            after.set_by_event(dotted.substr(0, dot), dotted.substr(dot + 1), value, e.origin);
        }
        e.plant = read_plant(after, sc.dt);
        e.reference = read_reference(after);
        e.sensor_offset = read_sensor(after, sc.dt).offset;
        sc.sensor.offset_applies = sc.sensor.offset_applies || e.sensor_offset != sc.sensor.offset;
        for (NamedSensor& sensor : sc.sensors) {
            const double offset = finite_number(after, "sensors", sensor.name + ".offset", 0.0);
            e.sensors_offsets.push_back(offset);
            sensor.settings.offset_applies = sensor.settings.offset_applies || offset != sensor.settings.offset;
        }
    }
    return events;
}
