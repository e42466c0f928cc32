// Scenario keys, their types and limits. Every check names where the value came from: the
// file and line of the key, or the --set argument that gave it.
#include "run/scenario.h"

#include "run/library_description.h"
#include "text/numbers.h"
#include "os/installation.h"
#include "os/platform.h"
#include "text/words.h"
#include "sampling_period.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>

namespace fs = std::filesystem;

namespace {

// The module section's keys: the library, and what the scenario says of it (run/library_description.h),
// among them a table per signal (in0.name, in0.unit, ..., out7.integer).
std::set<std::string> module_keys()
{
    // The signal keys are added as dotted names such as out2.name. The lookups in check_known_keys
    // and apply_override match these whole names, not the table out2 by itself.
    std::set<std::string> keys{"library", "ncont_timing", "pwm_period", "gate_a", "gate_b"};
    for (const std::string& key : signal_keys()) {
        keys.insert(key);
    }
    return keys;
}

// Every key a scenario may hold, by section. A dotted key is a key of a table in the
// section: module.out2.name is out2 = { name = ... } in [module].
const std::map<std::string, std::set<std::string>, std::less<>> KNOWN_KEYS = {
    {"module", module_keys()},
    {"clock", {"fcpu"}},
    {"run", {"dt", "steps_per_period", "stop"}},
    {"reference", {"kind", "value", "before", "after", "at", "amplitude", "frequency", "offset", "phase", "file",
                   "column", "time_column"}},
    {"plant", {"kind", "vdc", "r", "l", "c", "r_load", "ke", "j", "b", "load_torque", "sensor_gain", "i0", "v0", "w0",
               "measure", "dead_time"}},
    {"sensor", {"gain", "offset", "delay", "noise", "seed", "bits", "range"}},
    {"output", {"csv", "vcd", "plot", "inputs", "every"}},
};

// Written out by hand for the error messages, so a section added to KNOWN_KEYS has to be added
// here too.
constexpr const char* SECTIONS = "sections: module, clock, run, reference, plant, sensor, output, and [[event]] tables";

// The keys of an [[event]] table, and those its set may change: the values of the plant
// and of the reference, and the sensor's offset.
const std::set<std::string> EVENT_TABLE_KEYS = {"at", "set"};
// read_events looks a key up in KNOWN_KEYS before it comes to this set, so an entry here has an
// effect only if its section lists it there as well.
const std::set<std::string, std::less<>> EVENT_KEYS = {
    "plant.vdc", "plant.r", "plant.l", "plant.c", "plant.r_load", "plant.ke", "plant.j", "plant.b",
    "plant.load_torque", "reference.value", "reference.before", "reference.after", "reference.at",
    "reference.amplitude", "reference.frequency", "reference.offset", "reference.phase", "sensor.offset"};

// Pairs of keys that give one thing two ways: both in the file, or both with --set, is an
// error; one given with --set replaces the other from the file.
struct Alternative {
    const char* first;
    const char* second;
    const char* what;  // "the time step"
};
// Drives only the handling of --set. Two such keys in the file are caught by separate tests in
// load_scenario and read_sensor, so a new pair needs a test there too.
constexpr Alternative ALTERNATIVES[] = {
    {"run.dt", "run.steps_per_period", "the time step"},
    {"sensor.gain", "plant.sensor_gain", "the sensor gain"},
};

// Returns the pair that dotted belongs to and writes its partner to other: run.dt gives
// run.steps_per_period, and the other way round. Without a pair it returns null and leaves other
// as it was.
const Alternative* alternative_of(std::string_view dotted, std::string& other)
{
    for (const Alternative& a : ALTERNATIVES) {
        if (dotted == a.first || dotted == a.second) {
            other = dotted == a.first ? a.second : a.first;
            return &a;
        }
    }
    return nullptr;
}

// The words carry their article because callers put them straight after "got".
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

// The least number of inserted, deleted or replaced characters that turns a into b, computed with
// a single row of the usual table. sensorgain and sensor_gain are 1 apart; an empty a gives the
// length of b.
std::size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        // Row 0: reaching the first j characters of b from nothing takes j insertions.
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // row[j] still holds the previous row's value here. It is kept before being
            // overwritten, because it is the diagonal neighbour of the next column.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "unknown key 'plant.sensorgain'; did you mean 'sensor_gain'? (plant keys: ...)": the
// closest known key when it is a slip away, and the section's keys.
std::string unknown_key(const std::string& section, const std::string& key, const std::set<std::string>& all_known)
{
    // A key of a table the section knows ("out2.units") is told the table's own keys.
    std::set<std::string> known = all_known;
    if (const auto dot = key.find('.'); dot != std::string::npos) {
        std::set<std::string> table_keys;
        for (const auto& name : all_known) {
            // The comparison includes the dot, so a key such as out2.units gathers the known keys
            // that begin with out2. and no others.
            if (name.compare(0, dot + 1, key, 0, dot + 1) == 0) {
                table_keys.insert(name);
            }
        }
        // When no table of that name is known, the whole section's keys stay as the candidates.
        if (!table_keys.empty()) {
            known = table_keys;
        }
    }
    std::string text = "unknown key '" + section + "." + key + "'";
    const std::string* closest = nullptr;
    // A candidate must be strictly below this. The 10 letters of sensorgain give 10 / 3 + 1 = 4,
    // so up to 3 edits count as a slip; a name of one or two letters gives 1, so only a difference
    // in case is forgiven.
    std::size_t best = key.size() / 3 + 1;  // a slip: at most a third of the name
    const std::string lowered = lower(key);  // keys are lower case: plant.R is a slip for plant.r
    for (const auto& name : known) {
        const std::size_t d = edit_distance(lowered, name);
        // Being strict, the test keeps the first of several equally close names, in the set's
        // alphabetical order.
        if (d < best) {
            best = d;
            // Points into known, which must not change until the text is put together below.
            closest = &name;
        }
    }
    if (closest != nullptr) {
        text += "; did you mean '" + *closest + "'?";
    }
    std::string list;
    for (const auto& name : known) {
        list += (list.empty() ? "" : ", ") + name;
    }
    return text + " (" + section + " keys: " + list + ")";
}

// The merged scenario table with, for every key, where it came from.
class ScenarioReader {
public:
    // The file is parsed and its keys checked before any --set is applied, so those errors give
    // positions in the file. The overrides are applied in the order given, and a later one for the
    // same key replaces the earlier.
    ScenarioReader(const fs::path& file, const std::vector<std::string>& overrides) : file_(file)
    {
        if (const std::string problem = regular_file_problem(file); !problem.empty()) {
            // The suffix is left out by comparing with the exact text of regular_file_problem, so
            // the two wordings have to stay the same.
            throw ScenarioError(file.string() + ": " + problem + (problem == "no such file" ? "" : ", not a scenario file"));
        }
        // Opening the file once beforehand gives an unreadable file its own message instead of one
        // from the parser.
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
            // Recognised by the wording of the parser's message; with another wording only the
            // hint about quotes is lost, and the error is still reported.
            const bool bare_word = description.find("could not determine value type") != std::string::npos;
            throw ScenarioError(file.string() + ":" + std::to_string(e.source().begin.line) + ":" +
                                std::to_string(e.source().begin.column) + ": not valid TOML: " + description +
                                (bare_word ? " (text values need quotes, e.g. kind = \"step\")" : ""));
        }
        check_known_keys();
        for (const auto& text : overrides) {
            apply_override(text);
        }
    }

    // "FILE:LINE" or "--set KEY=VALUE".
    std::string where(std::string_view section, std::string_view key) const
    {
        const std::string dotted = std::string(section) + "." + std::string(key);
        // Overrides are looked up first: their values sit in the same table as the file's, but
        // their nodes do not carry a position in the scenario file.
        if (auto it = override_origin_.find(dotted); it != override_origin_.end()) {
            return it->second;
        }
        if (const toml::node* node = find(section, key)) {
            return file_.string() + ":" + std::to_string(node->source().begin.line);
        }
        // A key that is not there has no line, so messages about missing keys name the file alone.
        return file_.string();
    }

    // Being noreturn, it lets the typed readers below end in a call to it without returning a
    // value.
    [[noreturn]] void fail(std::string_view section, std::string_view key, const std::string& what) const
    {
        throw ScenarioError(where(section, key) + ": " + std::string(section) + "." + std::string(key) + ": " + what);
    }

    // A dotted key is found in a table of the section: "out2.name".
    const toml::node* find(std::string_view section, std::string_view key) const
    {
        const toml::table* table = root_[section].as_table();
        // Goes down one table per dot: for out2.name the first turn finds the table out2 and cuts
        // the key to name, and the second returns that node. A missing step, or one that is not a
        // table, ends the loop and gives null.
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

    // True for a value of any type; a wrong type comes to light only when one of the typed readers
    // fetches the key.
    bool has(std::string_view section, std::string_view key) const { return find(section, key) != nullptr; }

    // An absent key gives nullopt so that the caller can apply its default, while a value of the
    // wrong type throws. Integers are accepted, so r = 2 reads as 2.0; inf and nan pass, and
    // callers that cannot use them go through finite_number.
    std::optional<double> number(std::string_view section, std::string_view key) const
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

    // needed_by completes the message in brackets, for example "by reference.kind = "step"".
    double required_number(std::string_view section, std::string_view key, std::string_view needed_by) const
    {
        if (auto v = number(section, key)) {
            return *v;
        }
        fail(section, key, "missing (needed " + std::string(needed_by) + ")");
    }

    // A floating-point value is refused even when it is whole: 200 is accepted, 200.0 is not.
    std::optional<std::int64_t> integer(std::string_view section, std::string_view key) const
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

    // Only TOML's true and false count; 0 and 1 are integers and are refused.
    std::optional<bool> boolean(std::string_view section, std::string_view key) const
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

    // The pointer leads into this reader's table, so it must not be used after the reader is gone
    // or the key is replaced. An absent key gives null.
    const toml::array* array(std::string_view section, std::string_view key) const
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

    // The [[event]] tables, in the order of the file.
    const toml::array* events() const { return root_["event"].as_array(); }
    const fs::path& file() const { return file_; }

    // A value set by an event: from now on this reader reads it, and names origin for it.
    void set_by_event(const std::string& section, const std::string& key, double value, const std::string& origin)
    {
        // Nothing is checked here: read_events has already made sure that the key may change and
        // that the value is a number. The section is created when the file has none, so an event
        // can set a value that the file leaves at its default.
        toml::table* section_table = root_[section].as_table();
        if (section_table == nullptr) {
            root_.insert_or_assign(section, toml::table{});
            section_table = root_[section].as_table();
        }
        // The key is taken as one plain name. That suffices because the keys an event may set have
        // no dot after their section.
        section_table->insert_or_assign(key, value);
        // From here on where() names the event, so a limit broken by the new value is reported
        // against the event and not against the file's own line.
        override_origin_[section + "." + key] = origin;
    }

    // Numbers are not converted to text: --set reference.column=5 reads as an integer and is
    // refused, so such a name has to be given in TOML quotes.
    std::optional<std::string> string(std::string_view section, std::string_view key) const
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

    // A path value: relative to the scenario's folder when it comes from the file, to the
    // current folder when it comes from --set.
    std::optional<fs::path> path(std::string_view section, std::string_view key) const
    {
        auto text = string(section, key);
        if (!text) {
            return std::nullopt;
        }
        if (text->empty()) {
            // An empty text would otherwise resolve to the folder itself.
            fail(section, key, "must not be empty");
        }
        fs::path p(*text);
        if (p.is_relative()) {
            const bool from_command_line =
                override_origin_.count(std::string(section) + "." + std::string(key)) != 0;
            // With the scenario in /a/b, a file key x.csv means /a/b/x.csv; the same text given
            // with --set is looked for in the folder the program was started from.
            p = from_command_line ? fs::current_path() / p : file_.parent_path() / p;
        }
        // Works on the text alone: a/../b becomes b without a look at the disk, so a missing file
        // is not noticed here.
        return p.lexically_normal();
    }

private:
    // Checks names, and that tables stand where tables are needed. The types and limits of the
    // values are left to the functions that read them.
    void check_known_keys() const
    {
        for (const auto& [section_name, section_node] : root_) {
            // Events are an array of tables and not a section, so they are missing from KNOWN_KEYS
            // and have a check of their own.
            if (section_name.str() == "event") {
                check_event_tables(section_node);
                continue;
            }
            const auto known = KNOWN_KEYS.find(section_name.str());
            if (known == KNOWN_KEYS.end()) {
                throw ScenarioError(file_.string() + ":" + std::to_string(section_node.source().begin.line) +
                                    ": unknown section '" + std::string(section_name.str()) + "' (" + SECTIONS + ")");
            }
            const toml::table* table = section_node.as_table();
            if (table == nullptr) {
                throw ScenarioError(file_.string() + ":" + std::to_string(section_node.source().begin.line) + ": " +
                                    std::string(section_name.str()) + ": expected a table, got " +
                                    type_name(section_node));
            }
            const std::string section(section_name.str());
            for (const auto& [key, node] : *table) {
                const std::string name(key.str());
                // True when a known key continues this name after a dot: out2 qualifies through
                // out2.name, although out2 itself is not in the set.
                const bool is_table_of_keys = std::any_of(known->second.begin(), known->second.end(), [&](const std::string& k) {
                    return k.size() > name.size() && k.compare(0, name.size() + 1, name + ".") == 0;
                });
                if (known->second.count(name) != 0) {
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
                // One level is enough, because the known names have at most one dot. Each inner
                // key is joined to its table's name and looked up whole, so out2.units is reported
                // with the line of units.
                for (const auto& [inner_key, inner_node] : *inner) {
                    const std::string dotted = name + "." + std::string(inner_key.str());
                    if (known->second.count(dotted) == 0) {
                        throw ScenarioError(line(inner_node) + ": " + unknown_key(section, dotted, known->second));
                    }
                }
            }
        }
    }

    // [[event]]: an array of tables, each with at and set only.
    void check_event_tables(const toml::node& node) const
    {
        // Refuses a plain value and a single [event] table alike. Afterwards read_events can treat
        // every element as a table without testing again; whether at and set are both present is
        // tested there.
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

    // Splits the text, checks the key, reads the value as TOML and puts it into the merged table,
    // where the readers find it like a value from the file. Everything that can fail is tested
    // before the table is touched.
    void apply_override(const std::string& text)
    {
        const std::string origin = "--set " + text;
        const auto equals = text.find('=');
        if (equals == std::string::npos) {
            throw ScenarioError(origin + ": expected KEY=VALUE, e.g. --set plant.r=2");
        }
        // Split at the first equals sign, so the value may contain others.
        const std::string dotted = text.substr(0, equals);
        const std::string value = text.substr(equals + 1);
        const auto dot = dotted.find('.');
        if (dot == std::string::npos) {
            throw ScenarioError(origin + ": expected a key of the form section.name, e.g. plant.r");
        }
        // Split at the first dot only: module.out2.name is the section module and the key
        // out2.name.
        const std::string section = dotted.substr(0, dot);
        const std::string key = dotted.substr(dot + 1);
        if (section == "event") {
            throw ScenarioError(origin + ": events are [[event]] tables of the scenario file; --set cannot add them");
        }
        const auto known = KNOWN_KEYS.find(section);
        if (known == KNOWN_KEYS.end()) {
            throw ScenarioError(origin + ": unknown key '" + dotted + "' (" + SECTIONS + ")");
        }
        // The match is exact, so --set module.out2.name=x is accepted while a whole table given to
        // module.out2 is an unknown key.
        if (known->second.count(key) == 0) {
            throw ScenarioError(origin + ": " + unknown_key(section, key, known->second));
        }
        // Two ways of giving one thing (run.dt and run.steps_per_period, sensor.gain and
        // plant.sensor_gain): both on the command line is the same error as both in the file.
        std::string other;
        const Alternative* alternative = alternative_of(dotted, other);
        if (alternative != nullptr) {
            // Only earlier --set arguments are searched here. A partner that comes from the file
            // is no error and is removed at the end of this function.
            if (const auto it = override_origin_.find(other); it != override_origin_.end()) {
                throw ScenarioError(origin + ": " + dotted + ": " + it->second + " gives " + alternative->what +
                                    " too; give " + alternative->first + " or " + alternative->second + ", not both");
            }
        }
        // The value reads as a TOML value, with the same types as in the file; a bare word
        // that is not one (a file name, a kind) is taken as a string.
        toml::table parsed;
        bool is_toml_value = false;
        // A line break could begin a second key in the small document built below, so a value that
        // holds one is taken as plain text.
        if (value.find_first_of("\r\n") == std::string::npos) {
            try {
                const std::string document = "value = " + value;
                parsed = toml::parse(std::string_view(document), std::string_view("--set"));
                // Holds for 2 (an integer), 2.5, true, inf or a quoted text. A bare word such as
                // step makes the parser throw and ends up as the string "step".
                is_toml_value = parsed.size() == 1 && parsed.contains("value");
            } catch (const toml::parse_error&) {
                is_toml_value = false;
            }
        }
        if (!is_toml_value) {
            parsed = toml::table{{"value", value}};
        }
        toml::table* section_table = root_[section].as_table();
        if (section_table == nullptr) {
            root_.insert_or_assign(section, toml::table{});
            section_table = root_[section].as_table();
        }
        // A dotted key goes into its table, made when the file has none.
        toml::table* target = section_table;
        std::string leaf = key;
        if (const auto dot = key.find('.'); dot != std::string::npos) {
            const std::string outer = key.substr(0, dot);
            // A table already there is kept, so --set module.out2.unit=A leaves the name the file
            // gives to out2 alone.
            if (const toml::node* inner = target->get(outer); inner == nullptr || !inner->is_table()) {
                target->insert_or_assign(outer, toml::table{});
            }
            target = target->get(outer)->as_table();
            leaf = key.substr(dot + 1);
        }
        // visit hands over the value in its own type, so an integer stays an integer and the typed
        // readers treat it as they would one from the file.
        parsed.get("value")->visit([&](const auto& v) { target->insert_or_assign(leaf, v); });
        // Besides naming the source in messages, this entry tells path() to start from the current
        // folder.
        override_origin_[dotted] = origin;
        // Given on the command line, either replaces the other from the file.
        if (alternative != nullptr) {
            const auto other_dot = other.find('.');
            if (toml::table* other_table = root_[other.substr(0, other_dot)].as_table()) {
                // Without this, run.dt in the file together with --set run.steps_per_period=100
                // would be refused by load_scenario as giving both.
                other_table->erase(other.substr(other_dot + 1));
            }
            override_origin_.erase(other);
        }
    }

    fs::path file_;
    // The file's values with the overrides, and in read_events' copy also the events' values,
    // written over them.
    toml::table root_;
    // From section.key to the text that messages show in place of the file and line; a key that
    // still has its value from the file has no entry.
    std::map<std::string, std::string> override_origin_;
};

// The message is put together before ok is looked at, so its arguments must be valid in either
// case; a check that an optional is filled cannot print the optional's value.
void require(const ScenarioReader& s, bool ok, std::string_view section, std::string_view key, const std::string& what)
{
    if (!ok) {
        s.fail(section, key, what);
    }
}

// The fallback is checked like a given value. Unlike number(), this refuses inf and nan.
double finite_number(const ScenarioReader& s, std::string_view section, std::string_view key, double fallback)
{
    const double v = s.number(section, key).value_or(fallback);
    require(s, std::isfinite(v), section, key, "must be a finite number, got " + shortest(v));
    return v;
}

// The longest delay line of a sensor: 128 MiB of readings.
constexpr std::int64_t MAX_DELAY_STEPS = std::int64_t{1} << 24;

// A duration that must be a whole number of steps, read as run.stop is: within 1e-9
// (relative) of a whole number counts as that number.
std::int64_t whole_steps(const ScenarioReader& s, std::string_view section, std::string_view key, double seconds,
                         double dt)
{
    const double n = seconds / dt;
    // Keeps the quotient within the range of the integer it is cast to; a NaN fails the comparison
    // and is refused too.
    require(s, n < 4.0e15, section, key, "is too many time steps (" + shortest(n) + ")");
    const double whole = std::round(n);
    // Below one step the tolerance is 1e-9 of a step, above that it grows with the count. With dt
    // = 0.001 a duration of 0.0025 s gives 2.5 steps and is refused, and the message offers 2
    // steps = 0.002 s and 3 steps = 0.003 s.
    if (std::fabs(n - whole) > 1e-9 * std::max(1.0, whole)) {
        const double below = std::floor(n);
        const double above = std::ceil(n);
        s.fail(section, key,
               fmt::format("{} s is not a whole number of steps (dt = {}): {:.0f} steps = {} s, {:.0f} steps = {} s",
                           shortest(seconds), with_time_unit(dt), below, shortest(below * dt), above,
                           shortest(above * dt)));
    }
    return static_cast<std::int64_t>(whole);
}

// Absent keys keep the defaults of PlantSettings. All values are checked whatever the kind is, so
// j = 0 is refused for an rl plant too. read_events calls this again for each event, which puts
// changed values under the same limits.
PlantSettings read_plant(const ScenarioReader& s, double dt)
{
    PlantSettings p;
    const std::string kind = s.string("plant", "kind").value_or("rl");
    if (kind == "rl") {
        p.kind = PlantKind::rl;
    } else if (kind == "rlc") {
        p.kind = PlantKind::rlc;
    } else if (kind == "dcmotor") {
        p.kind = PlantKind::dcmotor;
    } else {
        s.fail("plant", "kind", "unknown plant kind \"" + kind + "\" (kinds: \"rl\", \"rlc\", \"dcmotor\")");
    }
    p.vdc = finite_number(s, "plant", "vdc", p.vdc);
    p.r = finite_number(s, "plant", "r", p.r);
    require(s, p.r >= 0.0, "plant", "r", "must be >= 0 ohm, got " + shortest(p.r));
    p.l = finite_number(s, "plant", "l", p.l);
    require(s, p.l > 0.0, "plant", "l", "must be > 0 H, got " + shortest(p.l));
    p.c = finite_number(s, "plant", "c", p.c);
    require(s, p.c > 0.0, "plant", "c", "must be > 0 F, got " + shortest(p.c));
    // Read without finite_number because infinity is a legal value here and stands for no load.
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

    // What the sensor reads: the load's output by default, the current if asked.
    const char* choices = p.kind == PlantKind::rl    ? "\"iL\""
                          : p.kind == PlantKind::rlc ? "\"iL\" or \"vC\""
                                                     : "\"iL\" or \"speed\"";
    const std::string measure = s.string("plant", "measure").value_or("");
    // Set from the kind first: the current for rl, the capacitor voltage for rlc, the speed for
    // dcmotor. The tests below change it only when measure names a state of this kind.
    p.measure = p.kind == PlantKind::rl ? PlantState::il : p.kind == PlantKind::rlc ? PlantState::vc : PlantState::w;
    if (measure == "iL") {
        p.measure = PlantState::il;
    } else if ((measure == "vC" && p.kind == PlantKind::rlc) || (measure == "speed" && p.kind == PlantKind::dcmotor)) {
        p.measure = p.kind == PlantKind::rlc ? PlantState::vc : PlantState::w;
    } else if (s.has("plant", "measure")) {
        // Tested with has() and not by the text, so an explicitly empty measure is refused instead
        // of passing for an absent one.
        s.fail("plant", "measure", "\"" + measure + "\" is no state of plant.kind = \"" + kind + "\" (" + choices + ")");
    }

    p.dead_time = finite_number(s, "plant", "dead_time", 0.0);
    require(s, p.dead_time >= 0.0, "plant", "dead_time", "must be >= 0 s, got " + shortest(p.dead_time));
    // The dead time must fit the grid of dt, so changing the time step can make a scenario fail
    // here that was accepted before.
    p.dead_time_steps = whole_steps(s, "plant", "dead_time", p.dead_time, dt);
    return p;
}

SensorSettings read_sensor(const ScenarioReader& s, double dt)
{
    SensorSettings o;
    // After --set has removed a partner that came from the file, both keys can be present only if
    // the file itself gives both.
    if (s.has("sensor", "gain") && s.has("plant", "sensor_gain")) {
        s.fail("sensor", "gain", "give sensor.gain or plant.sensor_gain, not both");
    }
    // Which key is read also decides which one an error names; with neither given, the default
    // gain comes through the second branch.
    o.gain = s.has("sensor", "gain") ? finite_number(s, "sensor", "gain", o.gain)
                                     : finite_number(s, "plant", "sensor_gain", o.gain);
    o.offset = finite_number(s, "sensor", "offset", o.offset);
    // Describes the file's offset alone; read_events turns it on later when an event gives a
    // different offset.
    o.offset_applies = o.offset != 0.0;
    o.noise = finite_number(s, "sensor", "noise", o.noise);
    require(s, o.noise >= 0.0, "sensor", "noise", "must be a standard deviation >= 0, got " + shortest(o.noise));
    // A negative seed is accepted and wraps around: -1 becomes the largest 64-bit value.
    o.seed = static_cast<std::uint64_t>(s.integer("sensor", "seed").value_or(0));

    if (const auto bits = s.integer("sensor", "bits")) {
        // Checked at full width before the cast, so a large number cannot shrink into the allowed
        // range.
        require(s, *bits >= 1 && *bits <= 32, "sensor", "bits", "must be between 1 and 32, got " + std::to_string(*bits));
        o.bits = static_cast<int>(*bits);
        const toml::array* range = s.array("sensor", "range");
        if (range == nullptr) {
            s.fail("sensor", "range", "missing (needed by sensor.bits: the ADC's input range [lo, hi])");
        }
        // The size is tested first, so an array of one or three elements leaves both ends empty
        // and fails the next check. Integers convert, so [0, 5] is accepted.
        const auto lo = range->size() == 2 ? (*range)[0].value<double>() : std::nullopt;
        const auto hi = range->size() == 2 ? (*range)[1].value<double>() : std::nullopt;
        require(s, lo && hi && std::isfinite(*lo) && std::isfinite(*hi), "sensor", "range",
                "expected [lo, hi], two finite numbers");
        // The width is tested as well as the ends, because two finite ends can be too far apart:
        // from -1e308 to 1e308 the difference overflows to infinity.
        require(s, *lo < *hi && std::isfinite(*hi - *lo), "sensor", "range",
                fmt::format("[{}, {}] is empty or reversed: expected lo < hi", shortest(*lo), shortest(*hi)));
        // in1 = lo + code (hi - lo) / (2^bits - 1): the product must stay a number at the top code.
        const double top_code = std::ldexp(1.0, o.bits) - 1.0;
        // With 12 bits the top code is 4095, so the range [0, 3.3] needs 4095 * 3.3 = 13513.5 to
        // be finite.
        require(s, std::isfinite(top_code * (*hi - *lo)), "sensor", "range",
                fmt::format("[{}, {}] is too wide for {} bits: (2^bits - 1) (hi - lo) overflows a double", shortest(*lo),
                            shortest(*hi), o.bits));
        o.lo = *lo;
        o.hi = *hi;
    } else if (s.has("sensor", "range")) {
        // A range without bits would have no effect, so it is refused instead of being passed
        // over.
        s.fail("sensor", "range", "needs sensor.bits, the ADC's resolution");
    }

    o.delay = finite_number(s, "sensor", "delay", 0.0);
    require(s, o.delay >= 0.0, "sensor", "delay", "must be >= 0 s, got " + shortest(o.delay));
    // No upper limit is applied here; load_scenario sets one, because a delay that outlasts the
    // run is allowed whatever its length.
    o.delay_steps = whole_steps(s, "sensor", "delay", o.delay, dt);
    return o;
}

// Reads only the keys of the chosen kind. Keys of another kind are known to the section, so they
// may stand in the file, and they are neither read nor checked.
ReferenceSettings read_reference(const ScenarioReader& s)
{
    ReferenceSettings r;
    const auto kind = s.string("reference", "kind");
    if (!kind) {
        s.fail("reference", "kind", "missing (kinds: \"constant\", \"step\", \"sine\", \"csv\")");
    }
    // Reference values may be anything a double holds, NaN included: feeding the module a
    // bad reference is a legitimate experiment.
    if (*kind == "constant") {
        r.kind = ReferenceKind::constant;
        r.value = s.required_number("reference", "value", "by reference.kind = \"constant\"");
    } else if (*kind == "step") {
        r.kind = ReferenceKind::step;
        r.before = s.number("reference", "before").value_or(0.0);
        r.after = s.required_number("reference", "after", "by reference.kind = \"step\"");
        r.at = s.required_number("reference", "at", "by reference.kind = \"step\"");
        // With a NaN time the test t < at would be false at each step, and the reference would be
        // after from the start. Infinity is accepted and means that the step does not come.
        require(s, !std::isnan(r.at), "reference", "at", "must be a time in seconds, got nan");
    } else if (*kind == "sine") {
        r.kind = ReferenceKind::sine;
        r.amplitude = s.required_number("reference", "amplitude", "by reference.kind = \"sine\"");
        r.frequency = s.required_number("reference", "frequency", "by reference.kind = \"sine\"");
        require(s, std::isfinite(r.frequency), "reference", "frequency",
                "must be a finite number of hertz, got " + shortest(r.frequency));
        r.offset = s.number("reference", "offset").value_or(0.0);
        // Phase and frequency must be finite, while amplitude and offset may be anything;
        // plan_sine reports those that are not finite as a reason for having no metrics.
        r.phase = finite_number(s, "reference", "phase", 0.0);
    } else if (*kind == "csv") {
        r.kind = ReferenceKind::csv;
        auto file = s.path("reference", "file");
        if (!file) {
            s.fail("reference", "file", "missing (needed by reference.kind = \"csv\")");
        }
        r.file = *file;
        // Carried along with the path so that a later problem with the CSV file can be traced to
        // the line or the --set argument that named it.
        r.file_origin = s.where("reference", "file") + ": reference.file";
        auto column = s.string("reference", "column");
        if (!column) {
            s.fail("reference", "column", "missing (needed by reference.kind = \"csv\")");
        }
        r.column = *column;
        r.time_column = s.string("reference", "time_column").value_or("t");
    } else {
        s.fail("reference", "kind", "unknown reference kind \"" + *kind + "\" (kinds: \"constant\", \"step\", \"sine\", \"csv\")");
    }
    return r;
}

// The dotted keys of an event's set, whether written "plant.r_load" = 5 or plant.r_load = 5
// (a table in a table).
void flatten(const toml::table& table, const std::string& prefix, std::vector<std::pair<std::string, const toml::node*>>& out)
{
    for (const auto& [key, node] : table) {
        const std::string name = prefix + std::string(key.str());
        // Goes down one level only: { plant = { r_load = 5 } } gives plant.r_load. A table deeper
        // than that is listed as a value, and read_events refuses it for not being a number.
        if (const toml::table* inner = node.as_table(); inner != nullptr && prefix.empty()) {
            flatten(*inner, name + ".", out);
        } else {
            // The pointers lead into the reader's table and are good only as long as that table is
            // unchanged.
            out.emplace_back(name, &node);
        }
    }
}

std::string line_of(const ScenarioReader& s, const toml::node& node)
{
    return s.file().string() + ":" + std::to_string(node.source().begin.line);
}

// Whether an event may set this key for this plant and reference: empty if so, else why not.
std::string event_key_problem(const std::string& dotted, const PlantSettings& plant, const ReferenceSettings& reference)
{
    // Reached for keys that exist but are fixed for the whole run, such as plant.kind; misspelt
    // keys have been reported by read_events before.
    if (EVENT_KEYS.count(dotted) == 0) {
        std::string list;
        for (const auto& k : EVENT_KEYS) {
            list += (list.empty() ? "" : ", ") + k;
        }
        return "'" + dotted + "' cannot change during a run (an event may set: " + list + ")";
    }
    const std::string key = dotted.substr(dotted.find('.') + 1);
    // Used negated below, so !none_of({...}) reads as: key is one of these.
    auto none_of = [&](std::initializer_list<const char*> keys) {
        return std::none_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; });
    };
    if (dotted.starts_with("plant.")) {
        // c and r_load need an rlc plant; ke, j, b and load_torque need a dcmotor. What remains,
        // vdc, r and l, is accepted for each kind.
        const bool rlc_only = !none_of({"c", "r_load"});
        const bool motor_only = !none_of({"ke", "j", "b", "load_torque"});
        if ((rlc_only && plant.kind != PlantKind::rlc) || (motor_only && plant.kind != PlantKind::dcmotor)) {
            const char* kind = plant.kind == PlantKind::rl ? "rl" : plant.kind == PlantKind::rlc ? "rlc" : "dcmotor";
            return "'" + dotted + "' is no value of plant.kind = \"" + kind + "\"";
        }
    } else if (dotted.starts_with("reference.")) {
        // A csv reference matches none of the three cases, so an event cannot change any of its
        // values.
        const bool applies = (reference.kind == ReferenceKind::constant && key == "value") ||
                             (reference.kind == ReferenceKind::step && !none_of({"before", "after", "at"})) ||
                             (reference.kind == ReferenceKind::sine && !none_of({"amplitude", "frequency", "offset", "phase"}));
        if (!applies) {
            return "'" + dotted + "' is no value of this reference.kind";
        }
    }
    // sensor.offset comes straight here, as it depends on neither the plant nor the reference.
    return {};
}

// The first step whose time k dt is at or after at; steps when none of the run's is.
std::int64_t first_step_at(double at, double dt, std::int64_t steps)
{
    // The negation covers infinite and NaN quotients too, so the cast below gets only values under
    // the number of steps.
    if (!(at / dt < static_cast<double>(steps))) {
        return steps;
    }
    auto k = static_cast<std::int64_t>(std::ceil(at / dt));
    // Corrects the rounding of the quotient in either direction, so that the event falls on the
    // first step whose computed time has reached it. With dt = 0.001 an event at 0.0105 s gives
    // 10.5, hence step 11, at 0.011 s.
    while (k > 0 && static_cast<double>(k - 1) * dt >= at) {
        --k;
    }
    while (static_cast<double>(k) * dt < at) {
        ++k;
    }
    return std::min(k, steps);
}

// The [[event]] tables: checked, put in the order they apply, and each with the settings
// after it, read by the same rules as the file's own keys.
std::vector<ScenarioEvent> read_events(const ScenarioReader& base, Scenario& sc)
{
    // Works in three passes: check each table and find its step, sort by time, then replay the
    // changes in that order. sc must already hold dt, steps, plant, sensor and reference, because
    // the checks and the comparison of offsets read them.
    std::vector<ScenarioEvent> events;
    const toml::array* tables = base.events();
    if (tables == nullptr) {
        return events;
    }
    for (const toml::node& node : *tables) {
        const toml::table& table = *node.as_table();
        ScenarioEvent e;
        const toml::node* at = table.get("at");
        const toml::node* set = table.get("set");
        if (at == nullptr || set == nullptr) {
            throw ScenarioError(line_of(base, node) + ": event: " + (at == nullptr ? "at" : "set") +
                                " missing (an event is at = TIME in s and set = { \"plant.r_load\" = 5.0, ... })");
        }
        const std::optional<double> time = at->is_number() ? at->value<double>() : std::nullopt;
        // The negated comparison refuses NaN along with negative times. at = 0 is allowed and
        // takes effect at step 0.
        if (!time || !(*time >= 0.0) || !std::isfinite(*time)) {
            throw ScenarioError(line_of(base, *at) + ": event.at: must be a time >= 0 s, got " +
                                (time ? shortest(*time) : type_name(*at)));
        }
        e.at = *time;
        // Becomes the source of each value this event sets, so a later message gives the line of
        // set and the time of the event.
        e.origin = line_of(base, *set) + " (event at " + shortest(e.at) + " s)";
        if (set->as_table() == nullptr || set->as_table()->empty()) {
            throw ScenarioError(line_of(base, *set) + ": event.set: expected a table of keys and values, e.g. "
                                                      "set = { \"plant.r_load\" = 5.0 }");
        }
        std::vector<std::pair<std::string, const toml::node*>> keys;
        flatten(*set->as_table(), "", keys);
        for (const auto& [dotted, value] : keys) {
            const auto dot = dotted.find('.');
            // A key without a dot has no section and is reported as unknown, with the list of
            // sections.
            const auto known = dot == std::string::npos ? KNOWN_KEYS.end() : KNOWN_KEYS.find(dotted.substr(0, dot));
            if (known == KNOWN_KEYS.end()) {
                throw ScenarioError(line_of(base, *value) + ": event.set: unknown key '" + dotted + "' (" + SECTIONS + ")");
            }
            // Looked up among all scenario keys first, so that a slip gets a suggestion; only then
            // is it asked whether the key may change during a run.
            if (known->second.count(dotted.substr(dot + 1)) == 0) {
                throw ScenarioError(line_of(base, *value) + ": event.set: " +
                                    unknown_key(known->first, dotted.substr(dot + 1), known->second));
            }
            if (const std::string problem = event_key_problem(dotted, sc.plant, sc.reference); !problem.empty()) {
                throw ScenarioError(line_of(base, *value) + ": event.set: " + problem);
            }
            // Integers and floating-point numbers pass; both are stored as double below.
            if (!value->is_number()) {
                throw ScenarioError(line_of(base, *value) + ": event.set: " + dotted + ": expected a number, got " +
                                    type_name(*value));
            }
            e.set.emplace_back(dotted, *value->value<double>());
            // An event that sets only plant.vdc leaves this false; the new voltage still reaches
            // the event's settings through read_plant.
            e.changes_plant = e.changes_plant || (dotted.starts_with("plant.") && dotted != "plant.vdc");
            e.changes_reference = e.changes_reference || dotted.starts_with("reference.");
        }
        e.step = first_step_at(e.at, sc.dt, sc.steps);
        if (e.step >= sc.steps) {
            // Only a warning, and the event stays in the list with step equal to steps.
            // plan_response leaves such an event out when it looks for a changed reference.
            sc.warnings.push_back(e.origin + ": the run ends at " + shortest(static_cast<double>(sc.steps) * sc.dt) +
                                  " s, before this event");
        }
        events.push_back(std::move(e));
    }
    // Stable, so events with the same time keep the order of the file, and the later one in the
    // file wins where both set the same key.
    std::stable_sort(events.begin(), events.end(), [](const auto& x, const auto& y) { return x.at < y.at; });
    // Each event's settings: the file's, with every earlier event's values and its own.
    ScenarioReader after = base;
    // after carries the values from one event to the next. If the first sets plant.r = 2 and the
    // second plant.l, the second event's plant has both changes. base stays as the file and the
    // overrides gave it.
    for (ScenarioEvent& e : events) {
        for (const auto& [dotted, value] : e.set) {
            const auto dot = dotted.find('.');
            after.set_by_event(dotted.substr(0, dot), dotted.substr(dot + 1), value, e.origin);
        }
        // Reading everything again applies the usual limits, so plant.l = 0 in an event is refused
        // with that event's origin in the message.
        e.plant = read_plant(after, sc.dt);
        e.reference = read_reference(after);
        // Only the offset is taken from the sensor, because an event cannot change any other
        // sensor key.
        e.sensor_offset = read_sensor(after, sc.dt).offset;
        // Turned on by a single differing event: with no offset in the file and an event that sets
        // 0.1, the run has to apply an offset.
        sc.sensor.offset_applies = sc.sensor.offset_applies || e.sensor_offset != sc.sensor.offset;
    }
    return events;
}

// module.in0 .. module.out7: tables of a name, a unit and, for an output, whether it holds
// whole numbers.
void read_signal(const ScenarioReader& s, const std::string& slot, SignalInfo& signal, bool output)
{
    // Reads one text, checks it, and marks the signal as described only if the key is given; a
    // signal left at its default name is not marked by this.
    auto text = [&](const std::string& key, bool empty_allowed) -> std::optional<std::string> {
        auto value = s.string("module", key);
        if (value) {
            if (const std::string problem = signal_text_problem(*value, empty_allowed); !problem.empty()) {
                s.fail("module", key, problem);
            }
            signal.described = true;
        }
        return value;
    };
    // A name must not be empty, a unit may be: the flag passed to text makes that difference.
    signal.name = text(slot + ".name", false).value_or(signal.name);
    signal.unit = text(slot + ".unit", true).value_or(signal.unit);
    if (output) {
        if (const auto integer = s.boolean("module", slot + ".integer")) {
            signal.integer = *integer;
            signal.described = true;
        }
    }
}

// The library as the scenario describes it, on top of what simhost knows of it: our
// controller comes described, any other library has the slots' names.
LibraryDescription read_library_description(const ScenarioReader& s, const fs::path& library)
{
    // The library file decides the starting description; the keys of the module section then
    // replace single entries, and whatever the scenario leaves out keeps its starting value.
    LibraryDescription d = carries_timing_rule_mark(library) ? our_controller_description() : plain_description();
    d.ncont_timing = s.boolean("module", "ncont_timing").value_or(d.ncont_timing);
    for (int i = 0; i < SIMUSER_INPUTS; ++i) {
        read_signal(s, input_slot_name(i), d.in[static_cast<std::size_t>(i)], false);
    }
    for (int i = 0; i < SIMUSER_OUTPUTS; ++i) {
        read_signal(s, output_slot_name(i), d.out[static_cast<std::size_t>(i)], true);
    }
    const char* const gate_keys[2] = {"gate_a", "gate_b"};
    for (std::size_t i = 0; i < 2; ++i) {
        if (const auto gate = s.string("module", gate_keys[i])) {
            const auto slot = output_slot(*gate);
            // A misspelt slot is stopped here, before the empty result is used on the next line.
            require(s, slot.has_value(), "module", gate_keys[i], "expected an output, out0 to out7, got \"" + *gate + "\"");
            d.gates[i] = *slot;
        }
    }
    // Compared only once both are read, since one given gate can meet the default of the other.
    // With the same output twice the difference would be 0 at every step and the bridge would give
    // no voltage.
    if (d.gates[0] == d.gates[1]) {
        s.fail("module", s.has("module", "gate_b") ? "gate_b" : "gate_a",
               "the two gates must be different outputs (the bridge gives vdc times gate_a minus gate_b), both are " +
                   output_slot_name(d.gates[0]));
    }
    // Without the key the description's own period stays as it is, which is why 0 is refused only
    // when the key is present.
    if (s.has("module", "pwm_period")) {
        d.pwm_period = finite_number(s, "module", "pwm_period", 0.0);
        require(s, d.pwm_period > 0.0, "module", "pwm_period", "must be > 0 s, got " + shortest(d.pwm_period));
    }
    // One name, one signal: the plot's keys and the VCD's variables must not be confused.
    std::map<std::string, std::string> owner;
    auto claim = [&](const std::string& slot, const SignalInfo& signal) {
        // emplace does not replace an entry, so after a clash it still points to the slot that
        // took the name first.
        const auto [it, fresh] = owner.emplace(signal.name, slot);
        if (!fresh) {
            // The clash may be with a default name, so the message goes to a slot that the
            // scenario names itself: this one if it has a name key, otherwise the one that came
            // first.
            const std::string key = (s.has("module", slot + ".name") ? slot : it->second) + ".name";
            s.fail("module", key, "the name \"" + signal.name + "\" is taken by both " + it->second + " and " + slot);
        }
    };
    for (int i = 0; i < SIMUSER_INPUTS; ++i) {
        claim(input_slot_name(i), d.in[static_cast<std::size_t>(i)]);
    }
    for (int i = 0; i < SIMUSER_OUTPUTS; ++i) {
        claim(output_slot_name(i), d.out[static_cast<std::size_t>(i)]);
    }
    return d;
}

// Absent keys keep the defaults of OutputSettings.
OutputSettings read_output(const ScenarioReader& s)
{
    OutputSettings o;
    o.csv = s.boolean("output", "csv").value_or(o.csv);
    o.vcd = s.boolean("output", "vcd").value_or(o.vcd);
    o.plot = s.boolean("output", "plot").value_or(o.plot);
    o.inputs = s.boolean("output", "inputs").value_or(o.inputs);
    o.every = s.integer("output", "every").value_or(o.every);
    // Must be at least 1 because large_output_warning divides by it.
    require(s, o.every >= 1, "output", "every", "must be >= 1, got " + std::to_string(o.every));
    return o;
}

// Bytes per row or step, as measured on typical runs: trace.csv rows hold 14 or 15 numbers
// of up to 17 digits, inputs.csv rows 5, and trace.vcd writes the counter at nearly every
// step.
constexpr double TRACE_ROW_BYTES = 150.0;
constexpr double INPUTS_ROW_BYTES = 75.0;
constexpr double VCD_STEP_BYTES = 22.0;
// Decimal units, as in format_bytes: 1e9 is shown as 1 GB.
constexpr double LARGE_OUTPUT_BYTES = 1e9;

std::string format_bytes(double bytes)
{
    return bytes >= 1e9 ? fmt::format("{:.3g} GB", bytes / 1e9) : fmt::format("{:.3g} MB", bytes / 1e6);
}

// One line when the planned files come to more than about 1 GB, with the options that
// make them smaller; empty otherwise.
std::string large_output_warning(const Scenario& sc)
{
    // An estimate, computed in double so that very long runs cannot overflow an integer.
    const double steps = static_cast<double>(sc.steps);
    // Rounded up because a started group still has its row: 10 steps with every = 3 count as 4
    // rows.
    const double trace_rows = std::ceil(steps / static_cast<double>(sc.output.every));
    const double trace = sc.output.csv ? trace_rows * TRACE_ROW_BYTES : 0.0;
    const double inputs = sc.output.inputs ? steps * INPUTS_ROW_BYTES : 0.0;
    const double vcd = sc.output.vcd ? steps * VCD_STEP_BYTES : 0.0;
    // Ten million steps with every = 1 and all three files come to 1.5e9 + 7.5e8 + 2.2e8 bytes,
    // shown as 2.47 GB.
    const double total = trace + inputs + vcd;
    if (total <= LARGE_OUTPUT_BYTES) {
        return {};
    }
    std::string parts;
    auto part = [&](const char* name, double bytes) {
        // Files that are turned off have 0 bytes and are left out of the list.
        if (bytes > 0.0) {
            parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", name, format_bytes(bytes));
        }
    };
    part("trace.csv", trace);
    part("inputs.csv", inputs);
    part("trace.vcd", vcd);
    std::string advice;
    if (trace > LARGE_OUTPUT_BYTES / 2) {
        // Chooses a value that brings trace.csv to half the threshold: 1e7 rows of 150 bytes are
        // 1.5e9, over 5e8 gives 3. Multiplying by the present every makes the result a new setting
        // and not a factor on top of the old one.
        const double every = std::ceil(trace_rows * static_cast<double>(sc.output.every) * TRACE_ROW_BYTES /
                                       (LARGE_OUTPUT_BYTES / 2));
        advice += fmt::format("; --set output.every={:.0f} keeps one row of trace.csv in {:.0f}", every, every);
    }
    if (vcd > 0.0) {
        advice += "; --set output.vcd=false leaves out trace.vcd";
    }
    if (inputs > 0.0) {
        advice += "; --set output.inputs=false leaves out inputs.csv";
    }
    return fmt::format("this run of {} steps writes about {} ({}){}", sc.steps, format_bytes(total), parts, advice);
}

}  // namespace

// Gives section.key names, sorted by section and then by key. The keys at and set of an event are
// not among them, since events are not in KNOWN_KEYS.
std::vector<std::string> known_scenario_keys()
{
    std::vector<std::string> keys;
    for (const auto& [section, names] : KNOWN_KEYS) {
        for (const auto& name : names) {
            keys.push_back(section + "." + name);
        }
    }
    return keys;
}

// The names must match the ones read_plant accepts for plant.kind; "?" is left for a value outside
// the enumeration.
const char* plant_kind_name(PlantKind kind)
{
    switch (kind) {
    case PlantKind::rl: return "rl";
    case PlantKind::rlc: return "rlc";
    case PlantKind::dcmotor: return "dcmotor";
    }
    return "?";
}

// The one place where this code counts steps per period. The search in dt_for_steps_per_period
// relies on getting the same count here as load_scenario stores in ncont.
std::int32_t module_ncont(double fcpu, double dt)
{
    return steps_per_sample(sampling_period(fcpu), dt);
}

// nudges reports how many corrections were needed and is 0 when the plain quotient already works.
// n has to fit 32 bits, because the count it is compared with does.
double dt_for_steps_per_period(double fcpu, std::int64_t n, std::int64_t& nudges)
{
    nudges = 0;
    const double ts = sampling_period(fcpu);
    double dt = ts / static_cast<double>(n);
    // The quotient ts/dt may land one ulp on the wrong side of n; the module truncates it,
    // so move dt a few ulps until the module counts exactly n.
    for (int i = 0; i < 64; ++i) {
        const std::int32_t ncont = module_ncont(fcpu, dt);
        if (ncont == n) {
            return dt;
        }
        // A count below n means that dt is too long, so it moves towards 0; a count above n moves
        // it up. Each move goes to the neighbouring double.
        dt = std::nextafter(dt, ncont < n ? 0.0 : std::numeric_limits<double>::infinity());
        ++nudges;
    }
    throw ScenarioError("no time step makes " + std::to_string(n) + " steps per sampling period at this clock");
}

// Unlike whole_steps this accepts any stop time and drops the unfinished step: stop = 0.0105 with
// dt = 0.001 gives 10 steps. A quotient a rounding error below 10 still counts as 10, where floor
// alone would lose a step.
std::int64_t steps_for(double stop, double dt)
{
    const double n = stop / dt;
    const double whole = std::round(n);
    const double count = std::fabs(n - whole) <= 1e-9 * std::max(1.0, whole) ? whole : std::floor(n);
    return static_cast<std::int64_t>(count);
}

// The order matters: the clock is needed for dt, dt for the number of steps, and both for plant
// and sensor, whose durations are counted in steps. Events come after all settings they can
// change, and the size warning needs steps and output. The first problem found throws
// ScenarioError; warnings are collected in the scenario.
Scenario load_scenario(const fs::path& file, const std::vector<std::string>& overrides)
{
    const ScenarioReader s(file, overrides);
    Scenario sc;
    sc.file = file;

    if (auto lib = s.path("module", "library")) {
        sc.library = *lib;
        sc.library_origin = s.where("module", "library") + ": module.library";
    } else {
        // The origin is set here too, so that a message about the library can say where its path
        // came from when no key did.
        sc.library = default_library_path();
        sc.library_origin = "default library";
    }
    sc.library_info = read_library_description(s, sc.library);

    sc.fcpu = finite_number(s, "clock", "fcpu", sc.fcpu);
    require(s, sc.fcpu > 0.0, "clock", "fcpu", "must be > 0 Hz, got " + shortest(sc.fcpu));

    // A partner from the file is gone by now if --set gave the other key, so this finds only a
    // file that holds both.
    if (s.has("run", "dt") && s.has("run", "steps_per_period")) {
        s.fail("run", "dt", "give run.dt or run.steps_per_period, not both");
    }
    if (auto dt = s.number("run", "dt")) {
        require(s, std::isfinite(*dt) && *dt > 0.0, "run", "dt", "must be a finite time step > 0 s, got " + shortest(*dt));
        sc.dt = *dt;
        sc.ncont = module_ncont(sc.fcpu, sc.dt);
        const double quotient = sampling_period(sc.fcpu) / sc.dt;
        // An exact comparison, so even a quotient that misses a whole number by rounding gives the
        // warning. With Ts/dt = 333.33 the module counts 333. It applies only to libraries
        // described as using Ncont timing.
        if (sc.library_info.ncont_timing && static_cast<double>(sc.ncont) != quotient) {
            sc.warnings.push_back("run.dt = " + shortest(sc.dt) + " s gives Ts/dt = " + shortest(quotient) +
                                  ", which the module truncates to Ncont = " + std::to_string(sc.ncont) +
                                  " steps per sampling period; run.steps_per_period gives a whole number");
        }
    } else {
        sc.steps_per_period = s.integer("run", "steps_per_period").value_or(200);
        // The upper limit is that of the 32-bit count in ncont.
        require(s, sc.steps_per_period >= 1 && sc.steps_per_period <= std::numeric_limits<std::int32_t>::max(),
                "run", "steps_per_period", "must be between 1 and 2147483647, got " + std::to_string(sc.steps_per_period));
        try {
            sc.dt = dt_for_steps_per_period(sc.fcpu, sc.steps_per_period, sc.dt_nudges);
        } catch (const ScenarioError& e) {
            // The search does not know which key asked for it, so its message is thrown again with
            // the key and its source in front.
            s.fail("run", "steps_per_period", e.what());
        }
        require(s, std::isfinite(sc.dt) && sc.dt > 0.0, "run", "steps_per_period",
                "gives no usable time step at clock.fcpu = " + shortest(sc.fcpu));
        sc.ncont = module_ncont(sc.fcpu, sc.dt);
    }

    if (!s.has("run", "stop")) {
        s.fail("run", "stop", "missing (the simulated time in seconds)");
    }
    sc.stop = finite_number(s, "run", "stop", 0.0);
    require(s, sc.stop >= 0.0, "run", "stop", "must be >= 0 s, got " + shortest(sc.stop));
    // Has to come before steps_for, which casts the quotient to an integer without testing its
    // range.
    require(s, sc.stop / sc.dt < 4.0e15, "run", "stop", "is too many time steps (" + shortest(sc.stop / sc.dt) + ")");
    sc.steps = steps_for(sc.stop, sc.dt);
    // A stop of 0 passes the test for negative values and is refused here, so the code after this
    // can count on at least one step.
    require(s, sc.steps >= 1, "run", "stop",
            shortest(sc.stop) + " s is shorter than one step (dt = " + with_time_unit(sc.dt) + ")");

    sc.plant = read_plant(s, sc.dt);
    sc.sensor = read_sensor(s, sc.dt);
    // The delay line holds one reading per step of the delay (none when it outlasts the run).
    require(s, sc.sensor.delay_steps >= sc.steps || sc.sensor.delay_steps <= MAX_DELAY_STEPS, "sensor", "delay",
            fmt::format("{} steps is longer than the {} steps of delay a sensor can hold", sc.sensor.delay_steps,
                        MAX_DELAY_STEPS));
    sc.reference = read_reference(s);
    sc.output = read_output(s);
    // Passed sc as filled so far: it reads the plant, sensor and reference from it, may turn on
    // sensor.offset_applies and may add warnings.
    sc.events = read_events(s, sc);
    if (std::string size = large_output_warning(sc); !size.empty()) {
        sc.warnings.push_back(size);
    }
    return sc;
}
