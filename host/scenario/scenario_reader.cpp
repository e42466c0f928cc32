#include "scenario/scenario_reader.h"

#include "scenario/scenario_keys.h"
#include "os/platform.h"
#include "text/numbers.h"
#include "text/words.h"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Every key a scenario may hold, by section, from the table of keys. A dotted key is a key of
// a table in the section: module.out2.name is out2 = { name = ... } in [module].
const std::map<std::string, std::set<std::string>, std::less<>>& known_keys()
{
    static const std::map<std::string, std::set<std::string>, std::less<>> keys = [] {
        std::map<std::string, std::set<std::string>, std::less<>> by_section;
        for (const DottedKey& key : dotted_scenario_keys()) {
            if (key.row->named == nullptr) {  // those the scenario names: open_table
                by_section[std::string(key.row->section)].insert(key.name);
            }
        }
        return by_section;
    }();
    return keys;
}

// "sections: module, clock, ..., and [[event]] tables", in the table's order, for messages.
std::string sections_text()
{
    std::string text = "sections: ";
    for (const std::string_view section : scenario_sections()) {
        text += std::string(section) + ", ";
    }
    return text + "and [[event]] tables";
}

// Tables of a section whose keys are names the scenario chooses, from the table of keys:
// spice.param.NAME, the netlist's .param values, or their table [spice.params].
bool open_table(std::string_view section, std::string_view name)
{
    for (const ScenarioKey& row : scenario_keys()) {
        if (row.named != nullptr && row.section == section && (name == row.name || name == std::string(row.name) + "s")) {
            return true;
        }
    }
    return false;
}

// The keys of an [[event]] table.
const std::set<std::string> EVENT_TABLE_KEYS = {"at", "set"};

// Pairs of keys that give one thing two ways: both in the file, or both with --set, is an
// error; one given with --set replaces the other from the file.
struct Alternative {
    const char* first;
    const char* second;
    const char* what;  // "the time step"
};
constexpr Alternative ALTERNATIVES[] = {
    {"run.dt", "run.steps_per_period", "the time step"},
    {"sensor.gain", "plant.sensor_gain", "the sensor gain"},
};

// Tables that may be written two ways, spice.source.out2 or out2 in [spice.sources]: an
// entry given with --set replaces the same entry of the other table from the file.
constexpr Alternative TABLE_ALTERNATIVES[] = {
    {"wiring.param.", "wiring.params.", "the parameter"},
    {"spice.source.", "spice.sources.", "the output's source"},
    {"spice.probe.", "spice.probes.", "the probe"},
    {"spice.param.", "spice.params.", "the .param"},
};

const Alternative* alternative_of(std::string_view dotted, std::string& other)
{
    for (const Alternative& a : ALTERNATIVES) {
        if (dotted == a.first || dotted == a.second) {
            other = dotted == a.first ? a.second : a.first;
            return &a;
        }
    }
    for (const Alternative& a : TABLE_ALTERNATIVES) {
        for (const auto& [mine, theirs] : {std::pair{a.first, a.second}, std::pair{a.second, a.first}}) {
            const std::string_view prefix(mine);
            if (dotted.size() > prefix.size() && dotted.starts_with(prefix) &&
                dotted.find('.', prefix.size()) == std::string_view::npos) {
                other = std::string(theirs) + std::string(dotted.substr(prefix.size()));
                return &a;
            }
        }
    }
    return nullptr;
}

// The edits that make a into b, a transposition of two neighbours counted as one edit
// (vcd for vdc): optimal string alignment.
std::size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The known names a slip away from word: the closest, when they are at most a third of the
// word's letters away (one edit for a short word) and the edits do not replace the whole
// name; none when more than three are as close.
std::vector<std::string> close_names(const std::string& word, const std::set<std::string>& known)
{
    const std::string lowered = lower(word);  // names are lower case: plant.R is a slip for plant.r
    std::size_t best = std::max<std::size_t>(1, word.size() / 3);
    std::vector<std::string> closest;
    for (const auto& name : known) {
        const std::size_t d = edit_distance(lowered, name);
        if (d > best || d >= std::max(word.size(), name.size())) {
            continue;
        }
        if (d < best || closest.empty()) {
            closest.clear();
        }
        best = d;
        closest.push_back(name);
    }
    if (closest.size() > 3) {
        closest.clear();
    }
    return closest;
}

// "; did you mean 'r'?", "; did you mean 'a' or 'b'?", or nothing.
std::string did_you_mean(const std::vector<std::string>& names)
{
    if (names.empty()) {
        return {};
    }
    std::string text = "; did you mean ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 < names.size() ? ", " : " or ") + ("'" + names[i] + "'");
    }
    return text + "?";
}

// The sections' names, [[event]] among them.
std::set<std::string> section_names();

// A --set argument taken apart: origin "--set KEY=VALUE", the key as section.key, the value's text.
struct SetArgument {
    std::string origin;
    std::string dotted;
    std::string section;
    std::string key;
    std::string value;
};

// Throws ScenarioError for an argument that is not KEY=VALUE with a key a scenario may hold;
// index is the argument's place among the overrides.
SetArgument parse_set_argument(const std::string& text, std::size_t index)
{
    SetArgument set;
    set.origin = "--set " + text;
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        throw ScenarioError(set.origin, "expected KEY=VALUE, e.g. --set plant.r=2", index);
    }
    set.dotted = text.substr(0, equals);
    set.value = text.substr(equals + 1);
    const auto dot = set.dotted.find('.');
    if (dot == std::string::npos) {
        throw ScenarioError(set.origin, "expected a key of the form section.name, e.g. plant.r", index);
    }
    set.section = set.dotted.substr(0, dot);
    set.key = set.dotted.substr(dot + 1);
    if (set.section == "event") {
        throw ScenarioError(set.origin, "events are [[event]] tables of the scenario file; --set cannot add them", index);
    }
    if (const std::string problem = unknown_scenario_key(set.dotted); !problem.empty()) {
        throw ScenarioError(set.origin, problem, index);
    }
    return set;
}

// The value reads as a TOML value, with the same types as in the file; a bare word that is
// not one (a file name, a kind) is taken as a string. A table whose only key is "value".
toml::table set_value(const std::string& value)
{
    toml::table parsed;
    bool is_toml_value = false;
    if (value.find_first_of("\r\n") == std::string::npos) {
        try {
            const std::string document = "value = " + value;
            parsed = toml::parse(std::string_view(document), std::string_view("--set"));
            is_toml_value = parsed.size() == 1 && parsed.contains("value");
        } catch (const toml::parse_error&) {
            is_toml_value = false;
        }
    }
    if (!is_toml_value) {
        parsed = toml::table{{"value", value}};
    }
    return parsed;
}

// parsed's value as key of the section's table; a dotted key goes into its table, made when
// the file has none.
void insert_value(toml::table& section_table, const std::string& key, const toml::table& parsed)
{
    toml::table* target = &section_table;
    std::string leaf = key;
    if (const auto dot = key.find('.'); dot != std::string::npos) {
        const std::string outer = key.substr(0, dot);
        if (const toml::node* inner = target->get(outer); inner == nullptr || !inner->is_table()) {
            target->insert_or_assign(outer, toml::table{});
        }
        target = target->get(outer)->as_table();
        leaf = key.substr(dot + 1);
    }
    parsed.get("value")->visit([&](const auto& v) { target->insert_or_assign(leaf, v); });
}

// The keys of a named sensor's table: "gain", "offset", ...
std::set<std::string> sensor_keys()
{
    std::set<std::string> keys;
    for (const std::string& name : known_keys().at("sensors")) {
        keys.insert(name.substr(name.find('.') + 1));
    }
    return keys;
}

// Empty when a scenario may hold sensors.KEY (NAME.gain, ...); else why not.
std::string unknown_sensor_key(const std::string& key)
{
    const auto dot = key.find('.');
    const std::string name = key.substr(0, dot);
    if (dot == std::string::npos || dot + 1 == key.size()) {
        return "'sensors." + key + "': a named sensor is a table, [sensors." + name + "], of " +
               "its keys (sensors.NAME.gain, ...)";
    }
    if (!plain_sensor_name(name)) {
        return "'sensors." + key + "': \"" + name + "\" is no sensor name (letters, digits and _)";
    }
    const std::set<std::string> keys = sensor_keys();
    const std::string inner = key.substr(dot + 1);
    if (keys.count(inner) != 0) {
        return {};
    }
    std::string list;
    for (const auto& k : keys) {
        list += (list.empty() ? "" : ", ") + k;
    }
    return "unknown key 'sensors." + key + "'" + did_you_mean(close_names(inner, keys)) + " (a sensor's keys: " + list +
           ")";
}

}  // namespace

const std::set<std::string>* section_keys(std::string_view section)
{
    const auto known = known_keys().find(section);
    return known == known_keys().end() ? nullptr : &known->second;
}

std::string type_name(const toml::node& node)
{
    switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
    }
}

std::string unknown_key(const std::string& section, const std::string& key, const std::set<std::string>& all_known)
{
    // A key of a table the section knows ("out2.units") is told the table's own keys.
    std::set<std::string> known = all_known;
    if (const auto dot = key.find('.'); dot != std::string::npos) {
        std::set<std::string> table_keys;
        for (const auto& name : all_known) {
            if (name.compare(0, dot + 1, key, 0, dot + 1) == 0) {
                table_keys.insert(name);
            }
        }
        if (!table_keys.empty()) {
            known = table_keys;
        }
    }
    std::string list;
    for (const auto& name : known) {
        list += (list.empty() ? "" : ", ") + name;
    }
    return "unknown key '" + section + "." + key + "'" + did_you_mean(close_names(key, known)) + " (" + section +
           " keys: " + list + ")";
}

std::string unknown_section(const std::string& section)
{
    return "unknown section '" + section + "'" + did_you_mean(close_names(section, section_names())) + " (" +
           sections_text() + ")";
}

std::string unknown_scenario_key(const std::string& dotted)
{
    const auto dot = dotted.find('.');
    const std::string section = dotted.substr(0, dot);
    const std::string key = dot == std::string::npos ? std::string() : dotted.substr(dot + 1);
    if (section == "sensors" && !key.empty()) {
        return unknown_sensor_key(key);
    }
    if (const auto known = known_keys().find(section); known != known_keys().end() && !key.empty()) {
        const auto inner = key.find('.');
        if (inner != std::string::npos && inner + 1 < key.size() && open_table(section, key.substr(0, inner))) {
            return {};
        }
        return known->second.count(key) != 0 ? std::string() : unknown_key(section, key, known->second);
    }
    // An unknown section, or no key: the sections that hold one, the section mended when the
    // key is one of its own.
    std::vector<std::string> mended;
    for (const std::string& close : close_names(section, section_names())) {
        if (const auto known = known_keys().find(close); known != known_keys().end() && known->second.count(key) != 0) {
            mended.push_back(close + "." + key);
        }
    }
    return "unknown key '" + dotted + "'" + did_you_mean(mended) + " (" + sections_text() + ")";
}

namespace {

std::set<std::string> section_names()
{
    std::set<std::string> names{"event"};
    for (const auto& [section, keys] : known_keys()) {
        names.insert(section);
    }
    return names;
}

}  // namespace

ScenarioReader::ScenarioReader(const fs::path& file, const std::vector<std::string>& overrides) : file_(file)
{
    if (const std::string problem = regular_file_problem(file); !problem.empty()) {
        throw ScenarioError(file.string() + ": " + problem + (problem == "no such file" ? "" : ", not a scenario file"));
    }
    std::ifstream probe(file);
    if (!probe) {
        throw ScenarioError(file.string() + ": cannot be read");
    }
    probe.close();
    try {
        root_ = toml::parse_file(file.string());
    } catch (const toml::parse_error& e) {
        // A bare word where a value should be is the usual slip: TOML wants text quoted.
        const std::string description(e.description());
        const bool bare_word = description.find("could not determine value type") != std::string::npos;
        throw ScenarioError(file.string() + ":" + std::to_string(e.source().begin.line) + ":" +
                            std::to_string(e.source().begin.column) + ": not valid TOML: " + description +
                            (bare_word ? " (text values need quotes, e.g. kind = \"step\")" : ""));
    }
    check_known_keys();
    for (std::size_t i = 0; i < overrides.size(); ++i) {
        apply_override(overrides[i], i);
    }
}

std::string ScenarioReader::where(std::string_view section, std::string_view key) const
{
    const std::string dotted = std::string(section) + "." + std::string(key);
    if (auto it = override_origin_.find(dotted); it != override_origin_.end()) {
        return it->second;
    }
    if (const toml::node* node = find(section, key)) {
        if (node->source().begin.line != 0) {
            return file_.string() + ":" + std::to_string(node->source().begin.line);
        }
        // A table that only --set keys made (--set sensors.a.measure=iL): the first of them.
        for (auto it = override_origin_.lower_bound(dotted + "."); it != override_origin_.end(); ++it) {
            if (it->first.compare(0, dotted.size() + 1, dotted + ".") != 0) {
                break;
            }
            return it->second;
        }
    }
    return file_.string();
}

void ScenarioReader::fail(std::string_view section, std::string_view key, const std::string& what) const
{
    const std::string dotted = std::string(section) + "." + std::string(key);
    if (const auto it = override_index_.find(dotted); it != override_index_.end()) {
        throw ScenarioError(where(section, key), dotted + ": " + what, it->second);
    }
    throw ScenarioError(where(section, key) + ": " + dotted + ": " + what);
}

const toml::node* ScenarioReader::find(std::string_view section, std::string_view key) const
{
    const toml::table* table = root_[section].as_table();
    for (; table != nullptr;) {
        const auto dot = key.find('.');
        if (dot == std::string_view::npos) {
            return table->get(key);
        }
        const toml::node* inner = table->get(key.substr(0, dot));
        table = inner == nullptr ? nullptr : inner->as_table();
        key.remove_prefix(dot + 1);
    }
    return nullptr;
}

std::optional<double> ScenarioReader::number(std::string_view section, std::string_view key) const
{
    const toml::node* node = find(section, key);
    if (node == nullptr) {
        return std::nullopt;
    }
    if (const auto* f = node->as_floating_point()) {
        return f->get();
    }
    if (const auto* i = node->as_integer()) {
        return static_cast<double>(i->get());
    }
    fail(section, key, "expected a number, got " + type_name(*node));
}

double ScenarioReader::required_number(std::string_view section, std::string_view key, std::string_view needed_by) const
{
    if (auto v = number(section, key)) {
        return *v;
    }
    fail(section, key, "missing (needed " + std::string(needed_by) + ")");
}

std::optional<std::int64_t> ScenarioReader::integer(std::string_view section, std::string_view key) const
{
    const toml::node* node = find(section, key);
    if (node == nullptr) {
        return std::nullopt;
    }
    if (const auto* i = node->as_integer()) {
        return i->get();
    }
    fail(section, key, "expected an integer, got " + type_name(*node));
}

std::optional<bool> ScenarioReader::boolean(std::string_view section, std::string_view key) const
{
    const toml::node* node = find(section, key);
    if (node == nullptr) {
        return std::nullopt;
    }
    if (const auto* b = node->as_boolean()) {
        return b->get();
    }
    fail(section, key, "expected true or false, got " + type_name(*node));
}

const toml::array* ScenarioReader::array(std::string_view section, std::string_view key) const
{
    const toml::node* node = find(section, key);
    if (node == nullptr) {
        return nullptr;
    }
    if (const auto* a = node->as_array()) {
        return a;
    }
    fail(section, key, "expected an array, got " + type_name(*node));
}

std::optional<std::string> ScenarioReader::string(std::string_view section, std::string_view key) const
{
    const toml::node* node = find(section, key);
    if (node == nullptr) {
        return std::nullopt;
    }
    if (const auto* s = node->as_string()) {
        return s->get();
    }
    fail(section, key, "expected a string, got " + type_name(*node));
}

std::optional<fs::path> ScenarioReader::path(std::string_view section, std::string_view key) const
{
    auto text = string(section, key);
    if (!text) {
        return std::nullopt;
    }
    if (text->empty()) {
        fail(section, key, "must not be empty");
    }
    fs::path p(*text);
    if (p.is_relative()) {
        const bool from_command_line =
            override_origin_.count(std::string(section) + "." + std::string(key)) != 0;
        p = from_command_line ? fs::current_path() / p : file_.parent_path() / p;
    }
    return p.lexically_normal();
}

void ScenarioReader::check_known_keys() const
{
    for (const auto& [section_name, section_node] : root_) {
        if (section_name.str() == "event") {
            check_event_tables(section_node);
            continue;
        }
        const auto known = known_keys().find(section_name.str());
        if (known == known_keys().end()) {
            throw ScenarioError(file_.string() + ":" + std::to_string(section_node.source().begin.line) + ": " +
                                unknown_section(std::string(section_name.str())));
        }
        const toml::table* table = section_node.as_table();
        if (table == nullptr) {
            throw ScenarioError(file_.string() + ":" + std::to_string(section_node.source().begin.line) + ": " +
                                std::string(section_name.str()) + ": expected a table, got " +
                                type_name(section_node));
        }
        const std::string section(section_name.str());
        if (section == "sensors") {
            check_sensor_tables(*table);
            continue;
        }
        for (const auto& [key, node] : *table) {
            const std::string name(key.str());
            const bool is_table_of_keys = std::any_of(known->second.begin(), known->second.end(), [&](const std::string& k) {
                return k.size() > name.size() && k.compare(0, name.size() + 1, name + ".") == 0;
            });
            if (known->second.count(name) != 0 || (open_table(section, name) && node.is_table())) {
                continue;
            }
            auto line = [&](const toml::node& n) { return file_.string() + ":" + std::to_string(n.source().begin.line); };
            if (!is_table_of_keys) {
                throw ScenarioError(line(node) + ": " + unknown_key(section, name, known->second));
            }
            const toml::table* inner = node.as_table();
            if (inner == nullptr) {
                throw ScenarioError(line(node) + ": " + section + "." + name +
                                    ": expected a table such as { name = \"i\", unit = \"A\" }, got " + type_name(node));
            }
            for (const auto& [inner_key, inner_node] : *inner) {
                const std::string dotted = name + "." + std::string(inner_key.str());
                if (known->second.count(dotted) == 0) {
                    throw ScenarioError(line(inner_node) + ": " + unknown_key(section, dotted, known->second));
                }
            }
        }
    }
}

// [sensors]: a table [sensors.NAME] per sensor, each of a sensor's keys.
void ScenarioReader::check_sensor_tables(const toml::table& sensors) const
{
    auto line = [&](const toml::node& n) { return file_.string() + ":" + std::to_string(n.source().begin.line); };
    for (const auto& [key, node] : sensors) {
        const std::string name(key.str());
        const toml::table* inner = node.as_table();
        if (inner == nullptr) {
            throw ScenarioError(line(node) + ": sensors." + name + ": expected a table [sensors." + name +
                                "] of a sensor's keys, got " + type_name(node));
        }
        for (const auto& [inner_key, inner_node] : *inner) {
            if (std::string problem = unknown_sensor_key(name + "." + std::string(inner_key.str())); !problem.empty()) {
                throw ScenarioError(line(inner_node) + ": " + problem);
            }
        }
    }
}

// [[event]]: an array of tables, each with at and set only.
void ScenarioReader::check_event_tables(const toml::node& node) const
{
    const toml::array* tables = node.as_array();
    if (tables == nullptr || !tables->is_array_of_tables()) {
        throw ScenarioError(file_.string() + ":" + std::to_string(node.source().begin.line) +
                            ": event: expected [[event]] tables, each with at and set, got " + type_name(node));
    }
    for (const toml::node& table : *tables) {
        for (const auto& [key, value] : *table.as_table()) {
            if (EVENT_TABLE_KEYS.count(std::string(key.str())) == 0) {
                throw ScenarioError(file_.string() + ":" + std::to_string(value.source().begin.line) + ": " +
                                    unknown_key("event", std::string(key.str()), EVENT_TABLE_KEYS));
            }
        }
    }
}

toml::table& ScenarioReader::section_table(const std::string& section)
{
    toml::table* table = root_[section].as_table();
    if (table == nullptr) {
        root_.insert_or_assign(section, toml::table{});
        table = root_[section].as_table();
    }
    return *table;
}

void ScenarioReader::set_by_event(const std::string& section, const std::string& key, double value,
                                  const std::string& origin)
{
    toml::table parsed{{"value", value}};
    insert_value(section_table(section), key, parsed);
    override_origin_[section + "." + key] = origin;
    override_index_.erase(section + "." + key);
}

void ScenarioReader::apply_override(const std::string& text, std::size_t index)
{
    const SetArgument set = parse_set_argument(text, index);
    // Two ways of giving one thing (run.dt and run.steps_per_period, sensor.gain and
    // plant.sensor_gain): both on the command line is the same error as both in the file.
    std::string other;
    const Alternative* alternative = alternative_of(set.dotted, other);
    if (alternative != nullptr) {
        if (const auto it = override_origin_.find(other); it != override_origin_.end()) {
            throw ScenarioError(set.origin,
                                set.dotted + ": " + it->second + " gives " + alternative->what + " too; give " +
                                    (std::string_view(alternative->first).ends_with('.') ? set.dotted + " or " + other
                                                                 : std::string(alternative->first) + " or " + alternative->second) +
                                    ", not both",
                                index);
        }
    }
    const toml::table parsed = set_value(set.value);
    insert_value(section_table(set.section), set.key, parsed);
    override_origin_[set.dotted] = set.origin;
    override_index_[set.dotted] = index;
    // Given on the command line, either replaces the other from the file.
    if (alternative != nullptr) {
        // "spice.sources.out0": the entry out0 of the table sources of [spice].
        const auto other_dot = other.find('.');
        const auto last_dot = other.rfind('.');
        toml::table* other_table = root_[other.substr(0, other_dot)].as_table();
        if (other_table != nullptr && last_dot != other_dot) {
            other_table = (*other_table)[other.substr(other_dot + 1, last_dot - other_dot - 1)].as_table();
        }
        if (other_table != nullptr) {
            other_table->erase(other.substr(last_dot + 1));
        }
        override_origin_.erase(other);
        override_index_.erase(other);
    }
}

double finite_number(const ScenarioReader& s, std::string_view section, std::string_view key, double fallback)
{
    const double v = s.number(section, key).value_or(fallback);
    require(s, std::isfinite(v), section, key, "must be a finite number, got " + shortest(v));
    return v;
}
