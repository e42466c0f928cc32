// The scenario as read, before any section makes sense of it: the TOML file merged with the
// command line's --set KEY=VALUE overrides, with every value's origin ("FILE:LINE" or
// "--set KEY=VALUE"). Every key is checked against the keys a scenario may hold, an unknown
// one told the closest known key and its section's keys; the typed getters' errors name the
// value's origin and key.
#pragma once

#include "scenario/scenario.h"

#include <toml++/toml.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The keys of a section ("out2.name" for a key of a table in it), from the table of keys
// (scenario_keys.h), or none for a section no scenario has.
const std::set<std::string>* section_keys(std::string_view section);

// "a string", "an integer", ...: what a value is, for messages.
std::string type_name(const toml::node& node);

// "unknown key 'plant.sensorgain'; did you mean 'sensor_gain'? (plant keys: ...)": the
// closest known key when it is a slip away (an edit for every three letters, a transposition
// counting as one), and the section's keys.
std::string unknown_key(const std::string& section, const std::string& key, const std::set<std::string>& all_known);

// "unknown section 'refrence'; did you mean 'reference'? (sections: ...)".
std::string unknown_section(const std::string& section);

// Empty when a scenario may hold the key "section.name" (out2.name for a key of a table);
// else the message for it: the closest key and the section's keys, or for an unknown
// section the sections (and the key in the section it is a slip for).
std::string unknown_scenario_key(const std::string& dotted);

// The merged scenario table with, for every key, where it came from. Throws ScenarioError.
class ScenarioReader {
public:
    ScenarioReader(const std::filesystem::path& file, const std::vector<std::string>& overrides);

    // "FILE:LINE" or "--set KEY=VALUE".
    std::string where(std::string_view section, std::string_view key) const;
    [[noreturn]] void fail(std::string_view section, std::string_view key, const std::string& what) const;

    // A dotted key is found in a table of the section: "out2.name".
    const toml::node* find(std::string_view section, std::string_view key) const;
    bool has(std::string_view section, std::string_view key) const { return find(section, key) != nullptr; }

    // The value of a key, none when it is absent; one of another type fails.
    std::optional<double> number(std::string_view section, std::string_view key) const;
    double required_number(std::string_view section, std::string_view key, std::string_view needed_by) const;
    std::optional<std::int64_t> integer(std::string_view section, std::string_view key) const;
    std::optional<bool> boolean(std::string_view section, std::string_view key) const;
    const toml::array* array(std::string_view section, std::string_view key) const;
    std::optional<std::string> string(std::string_view section, std::string_view key) const;
    // A path value: relative to the scenario's folder when it comes from the file, to the
    // current folder when it comes from --set.
    std::optional<std::filesystem::path> path(std::string_view section, std::string_view key) const;

    // A section's table, none when the scenario has none.
    const toml::table* table(std::string_view section) const { return root_[section].as_table(); }

    // The [[event]] tables, in the order of the file.
    const toml::array* events() const { return root_["event"].as_array(); }
    const std::filesystem::path& file() const { return file_; }

    // A value set by an event: from now on this reader reads it, and names origin for it.
    void set_by_event(const std::string& section, const std::string& key, double value, const std::string& origin);

private:
    void check_known_keys() const;
    void check_event_tables(const toml::node& node) const;
    void check_sensor_tables(const toml::table& sensors) const;
    void apply_override(const std::string& text, std::size_t index);
    // The section's table, made empty when the scenario has none.
    toml::table& section_table(const std::string& section);

    std::filesystem::path file_;
    toml::table root_;
    std::map<std::string, std::string> override_origin_;
    std::map<std::string, std::size_t> override_index_;  // the key's --set: its place among the overrides
};

// Fails with what unless ok.
inline void require(const ScenarioReader& s, bool ok, std::string_view section, std::string_view key,
                    const std::string& what)
{
    if (!ok) {
        s.fail(section, key, what);
    }
}

// The key's number, fallback when it is absent; one that is not finite fails.
double finite_number(const ScenarioReader& s, std::string_view section, std::string_view key, double fallback);
