/*
 * Turns the scenario's wiring section into one InputWire per library input. read_wiring reads the
 * parameters first, because a "param.NAME" feed takes its number from them, then checks which
 * slots are given, and only then has read_wire resolve each slot's text. With a netlist plant, a
 * text that is no built-in feed is kept as a probe's name to be looked up later. Resolving
 * "sensor.NAME" also marks that sensor in the caller's list. wire_name goes the other way, from a
 * wire back to its text.
 */
#include "scenario/wiring.h"

#include "scenario/library_description.h"
#include "scenario/scenario.h"
#include "scenario/scenario_reader.h"
#include "text/numbers.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

InputWire fed_by(InputFeed feed)
{
    InputWire wire;
    wire.feed = feed;
    return wire;
}

// wiring.param.NAME = value, or NAME = value in a [wiring.params] table.
std::vector<std::pair<std::string, double>> read_params(const ScenarioReader& s)
{
    // Both spellings of the table fill this one list, in which read_wire later looks names up.
    std::vector<std::pair<std::string, double>> params;
    for (const char* table_key : {"param", "params"}) {
        const toml::node* node = s.find("wiring", table_key);
        if (node == nullptr) {
            continue;
        }
        const toml::table* table = node->as_table();
        require(s, table != nullptr, "wiring", table_key, "expected a table of NAME = value, got " + type_name(*node));
        for (const auto& [key, value] : *table) {
            const std::string name(key.str());
            const std::string dotted = std::string(table_key) + "." + name;
            // The ranges are spelled out, so the locale has no say in what counts as a letter. A
            // dot is refused too.
            const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            });
            require(s, plain, "wiring", dotted, "a parameter's name is letters, digits and _");
            require(s, value.is_number(), "wiring", dotted, "expected a number, got " + type_name(value));
            // A TOML table holds a key once, so a match comes from the other table: param.kp = 1
            // beside params.kp = 2 is refused rather than one of them winning silently.
            const auto same = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
            require(s, same == params.end(), "wiring", dotted, "the parameter " + name + " is given twice");
            params.emplace_back(name, finite_number(s, "wiring", dotted, 0.0));
        }
    }
    return params;
}

// "sensor.NAME": a sensor of [sensors.NAME], marked read.
InputWire named_sensor_wire(const ScenarioReader& s, const std::string& key, const std::string& text,
                            std::vector<NamedSensor>& sensors)
{
    // 7 is the length of "sensor.", so "sensor.vout" looks for "vout".
    const std::string name = text.substr(7);
    const auto found = std::find_if(sensors.begin(), sensors.end(), [&](const NamedSensor& n) { return n.name == name; });
    if (found == sensors.end()) {
        std::string known;
        for (const NamedSensor& n : sensors) {
            known += (known.empty() ? "" : ", ") + n.name;
        }
        // The lines below dereference found, so they rely on fail not returning.
        s.fail("wiring", key,
               "\"" + text + "\" names no sensor: " +
                   (known.empty() ? "the scenario has none (give it as [sensors." + name + "])" : "its sensors are " + known));
    }
    // This writes to the caller's sensor, not a copy.
    found->read = true;
    InputWire wire = fed_by(InputFeed::named_sensor);
    wire.parameter = name;
    // The wire keeps a position, so the list must not be reordered or lose earlier entries while
    // wires refer to it.
    wire.sensor = static_cast<std::size_t>(found - sensors.begin());
    return wire;
}

// Resolves one slot's text. The order of the tests matters: the fixed words and the "sensor." and
// "param." prefixes come before the netlist's catch-all, so a probe called "clock" can't be
// reached by that name.
InputWire read_wire(const ScenarioReader& s, int slot, const std::vector<std::pair<std::string, double>>& params,
                    const std::string& plant_kind, std::vector<NamedSensor>& sensors)
{
    const std::string key = input_slot_name(slot);
    const std::optional<std::string> text = s.string("wiring", key);
    // Reached when some other slot is wired and this one is not.
    if (!text) {
        return default_wire(slot);
    }
    if (*text == "reference") {
        return fed_by(InputFeed::reference);
    }
    if (*text == "sensor") {
        return fed_by(InputFeed::sensor);
    }
    if (*text == "clock") {
        return fed_by(InputFeed::clock);
    }
    if (*text == "time") {
        return fed_by(InputFeed::time);
    }
    if (plant_kind == "spice" && (*text == "iL" || *text == "vC" || *text == "speed" || *text == "vab")) {
        // Not a netlist's signals: refused with the probes it has once they are read.
        InputWire wire = fed_by(InputFeed::plant_probe);
        wire.parameter = *text;
        return wire;
    }
    if (*text == "iL" || *text == "vC" || *text == "speed") {
        // "iL" fits each built-in plant, "vC" only rlc and "speed" only dcmotor: "vC" with an "rl"
        // plant stops here.
        const bool fits = plant_kind != "spice" && (*text == "iL" || (*text == "vC" && plant_kind == "rlc") ||
                                                    (*text == "speed" && plant_kind == "dcmotor"));
        require(s, fits, "wiring", key, "\"" + *text + "\" is no state of the " + plant_kind + " plant");
        // "vC" and "speed" share one feed, so the name stored next is all that tells them apart in
        // wire_name.
        InputWire wire = fed_by(*text == "iL" ? InputFeed::plant_current : InputFeed::plant_second);
        wire.parameter = *text;  // its name, for the effective scenario
        return wire;
    }
    if (*text == "vab") {
        require(s, plant_kind != "spice", "wiring", key,
                "\"vab\" is the built-in bridge's voltage: a netlist's signals are its probes, through a sensor");
        return fed_by(InputFeed::bridge_before);
    }
    if (text->starts_with("sensor.")) {
        return named_sensor_wire(s, key, *text, sensors);
    }
    if (text->rfind("param.", 0) == 0) {
        const std::string name = text->substr(6);
        const auto found = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
        require(s, found != params.end(), "wiring", key,
                "\"" + *text + "\" names no parameter: give it as wiring.param." + name + " = VALUE");
        InputWire wire = fed_by(InputFeed::parameter);
        // The number is copied into the wire; a later change to the parameter list would not reach
        // it.
        wire.value = found->second;
        wire.parameter = name;
        return wire;
    }
    if (plant_kind == "spice") {
        // Any text left over is accepted here, a misspelt "sensr" included, since there are no
        // probes to compare it with yet.
        InputWire wire = fed_by(InputFeed::plant_probe);
        wire.parameter = *text;  // found among the netlist's probes once they are read
        return wire;
    }
    s.fail("wiring", key,
           "expected \"reference\", \"sensor\", \"sensor.NAME\", \"clock\", \"time\", \"iL\", \"vC\", \"speed\", "
           "\"vab\" or \"param.NAME\", got \"" + *text + "\"");
}

}  // namespace

// The last case serves slot 2 in practice: read_wiring insists on a key for each slot past the
// controller's three before read_wire can ask for a default.
InputWire default_wire(int slot)
{
    switch (slot) {
    case 0: return fed_by(InputFeed::reference);
    case 1: return fed_by(InputFeed::sensor);
    default: return fed_by(InputFeed::clock);
    }
}

// Gives the text that read_wire would turn into the same feed. For parameters, named sensors,
// probes and plant_second it depends on wire.parameter having been filled in.
std::string wire_name(const InputWire& wire)
{
    switch (wire.feed) {
    case InputFeed::reference: return "reference";
    case InputFeed::sensor: return "sensor";
    case InputFeed::clock: return "clock";
    case InputFeed::time: return "time";
    case InputFeed::parameter: return "param." + wire.parameter;
    case InputFeed::plant_current: return "iL";
    case InputFeed::plant_second: return wire.parameter;  // "vC" or "speed"
    case InputFeed::bridge_before: return "vab";
    case InputFeed::named_sensor: return "sensor." + wire.parameter;
    case InputFeed::plant_probe: return wire.parameter;
    }
    return "";
}

// Returns the parameters in any case, but leaves inputs empty when no slot is given; that
// emptiness stands for the default wiring.
WiringSettings read_wiring(const ScenarioReader& s, const std::string& plant_kind, const VectorWidths& widths,
                            std::vector<NamedSensor>& sensors)
{
    WiringSettings w;
    w.params = read_params(s);
    bool given = false;
    // Runs to MAX_INPUTS rather than widths.inputs, so that a key for an input the library lacks
    // is reported instead of passing unseen.
    for (int i = 0; i < MAX_INPUTS; ++i) {
        const bool has = s.has("wiring", input_slot_name(i));
        require(s, !has || i < widths.inputs, "wiring", input_slot_name(i), input_slot_past(i, widths));
        given = given || has;
    }
    // An input past our controller's three has no default feed: each is wired.
    for (int i = SIMUSER_INPUTS; i < widths.inputs; ++i) {
        // With five inputs declared, the fourth and fifth each need a key; with three or fewer
        // this loop does nothing.
        require(s, s.has("wiring", input_slot_name(i)), "module", "inputs",
                fmt::format("declares {} inputs, and {} has nothing to feed it: give wiring.{} (\"reference\", "
                            "\"sensor\", \"sensor.NAME\", \"vab\", \"clock\", \"time\", a plant state or "
                            "\"param.NAME\")",
                            widths.inputs, input_slot_name(i), input_slot_name(i)));
    }
    if (!given) {
        return w;  // the default wiring, the loop's fixed path
    }
    // One given slot is enough to list them all, in slot order, so an entry's index is its slot.
    // With only slot 2 wired, to "time", the list is reference, sensor, time.
    for (int i = 0; i < widths.inputs; ++i) {
        w.inputs.push_back(read_wire(s, i, w.params, plant_kind, sensors));
    }
    return w;
}
