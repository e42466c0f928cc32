// The effective scenario: every key a run used with the value it used, after the defaults,
// the file and --set, so that a summary alone says what was run. The keys, when each applies
// and how its value is read from the checked scenario are the table of scenario keys
// (scenario_keys.h).
#pragma once

#include "scenario/scenario.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

// A value: a boolean, an integer, a number, a string, a list of numbers (sensor.range) or
// a list of strings (module.plot).
using ScenarioValue =
    std::variant<bool, std::int64_t, double, std::string, std::vector<double>, std::vector<std::string>>;

struct ScenarioEntry {
    std::string key;  // "plant.r"
    ScenarioValue value;
    bool at_default = false;  // the value the key has when the scenario does not give it
};

// The keys that apply to this run (a step's keys for a step reference, the capacitor's for
// rlc...), in the table's order, each with the value used: run.dt is the time step used,
// paths are resolved.
std::vector<ScenarioEntry> effective_scenario(const Scenario& sc);

// A value as TOML writes it, for --set KEY=VALUE: numbers in the shortest form that reads
// back to the same double (always a float: 1.0, 1e-05, inf), strings quoted and escaped.
std::string toml_text(const ScenarioValue& value);

// A value for a person or a CSV cell: numbers in the shortest round-trip form, strings as
// they are, true and false.
std::string plain_text(const ScenarioValue& value);
