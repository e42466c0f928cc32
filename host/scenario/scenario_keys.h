// The one table of scenario keys (scenario_keys.cpp): for every key its section, type,
// default, unit, the kinds it belongs to, whether an event may set it and a sweep vary it, a
// one-line description, and how the effective scenario reads its value from a checked
// scenario. The known keys and their messages (scenario_reader.cpp), the warning for a key of
// another kind (unused_keys.cpp), the keys an event may set (scenario_events.cpp), the
// effective scenario (effective_scenario.cpp) and docs/scenario-keys.md (simhost keys
// --markdown) all come from it. Each key's own checks stay with its reader.
#pragma once

#include "scenario/effective_scenario.h"
#include "scenario/scenario.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The kinds of the plant and of the reference, in the order of PlantKind and ReferenceKind.
inline constexpr std::array<std::string_view, 4> PLANT_KINDS = {"rl", "rlc", "dcmotor", "spice"};
inline constexpr std::array<std::string_view, 4> REFERENCE_KINDS = {"constant", "step", "sine", "csv"};

// "\"rl\", \"rlc\", \"dcmotor\"": a section's kinds, for messages.
std::string quoted_kinds(std::span<const std::string_view> kinds);

// The state the sensor reads unless plant.measure says otherwise: the load's output (iL for
// rl, vC for rlc, the speed for dcmotor).
PlantState natural_measure(PlantKind kind);

enum class KeyType {
    boolean,
    integer,
    number,
    text,
    path,     // a file, relative to the scenario's folder (to the current one from --set)
    output,   // an output's name, "out0" to "out7"
    outputs,  // a list of outputs' names
    texts,    // a list of strings
    range,    // [lo, hi], two numbers
};

// A key of a table of each input or output slot of the widest vectors: module.in0.name ..
// module.in31.name, with an empty name the slot itself: wiring.in3 .. wiring.in31; or of
// each table a scenario names in its section, a named sensor's: sensors.NAME.gain.
enum class Slots { none, inputs, outputs, sensors };

struct ScenarioKey {
    std::string_view section = {};  // "plant"
    std::string_view name = {};     // "r_load"; for a key of every slot the key in the slot's table, "name"
    KeyType type = KeyType::number;
    // The default as TOML writes it ("48.0", "\"rl\"", "true"); empty when it has none of its
    // own, and then default_note says what stands in for it ("required", "from the library").
    std::string_view fallback = {};
    std::string_view default_note = {};
    std::string_view unit = {};
    // The kinds of its section that use it, space-separated; empty: every kind (and the
    // sections without kinds).
    std::string_view kinds = {};
    bool event = false;  // an [[event]] may set it during a run
    bool sweep = true;   // a sweep may give it by [set], an axis or a draw
    std::string_view about = {};
    Slots slots = Slots::none;
    // Its value in the effective scenario, slot the input's or output's number, or the named
    // sensor's place in Scenario::sensors (else -1).
    ScenarioValue (*value)(const Scenario& sc, int slot) = nullptr;
    // When it applies beyond its kinds (run.steps_per_period only when given...); none: always.
    bool (*applies)(const Scenario& sc, int slot) = nullptr;
    // Whether its value is the default, for a key whose default depends on the scenario
    // (plant.measure, module.plot); none: the value equals fallback.
    bool (*at_default)(const Scenario& sc, int slot) = nullptr;
    // For a table whose keys the scenario names (spice.param.NAME, or the table's name with an
    // s, [spice.params]): the keys given, "param.r1", with their values. A scenario may hold
    // any key of it; value is then unused.
    std::vector<std::pair<std::string, ScenarioValue>> (*named)(const Scenario& sc) = nullptr;
    int first_slot = 0;  // a key of every slot from this one on
};

// Every row, in the order of the effective scenario.
std::span<const ScenarioKey> scenario_keys();

// One key of the table as a scenario writes it, a key of every slot once per slot.
struct DottedKey {
    const ScenarioKey* row;
    int slot;          // -1 for a key of no slot
    std::string name;  // "r_load", "out2.name"
    std::string dotted() const { return std::string(row->section) + "." + name; }
};

// Every key, the slots' keys slot by slot (in0.name, in0.unit, in1.name, ...), in the
// table's order; a table of named keys once, by its name ("param").
const std::vector<DottedKey>& dotted_scenario_keys();

// The row of "section.name" ("module.out2.name", "sensors.speed.gain" included), none for a
// key no scenario has.
const DottedKey* find_scenario_key(std::string_view dotted);

// A named sensor's name is letters, digits and _.
bool plain_sensor_name(std::string_view name);

// The key of a named sensor's table, "gain" for "speed.gain", when key is NAME.KEY with a
// plain NAME; empty otherwise.
std::string_view sensor_table_key(std::string_view key);

// The sections in the table's order: module, clock, run, ...
std::vector<std::string_view> scenario_sections();

// The kinds of a section, none for a section without kinds.
std::span<const std::string_view> section_kinds(std::string_view section);

// Does the row belong to this kind of its section? Always for a row of every kind.
bool of_kind(const ScenarioKey& row, std::string_view kind);

// The kind of the row's section in the scenario, empty for a section without kinds.
std::string_view scenario_kind(const Scenario& sc, std::string_view section);

// The row's default as a value, none when it has no fallback of its own.
std::optional<ScenarioValue> fallback_value(const ScenarioKey& row);

// "boolean", "number", "path", ...: the type for the key reference.
std::string_view key_type_name(KeyType type);

// docs/scenario-keys.md: a table per section, every key with its type, default, unit, kinds,
// whether an event may set it and a sweep vary it, and its description.
std::string scenario_keys_markdown();

// The keys whose dotted name holds filter (every key for ""), or whose row a key as a
// scenario writes it names (sensors.speed.bits, module.in5.name), two lines each: the key with its
// type, default, unit, kinds, whether an event may set it and a sweep vary it; its description.
std::string scenario_keys_text(std::string_view filter);
