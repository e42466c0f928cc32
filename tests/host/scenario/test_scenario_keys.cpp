// The key reference (simhost keys --markdown, committed as docs/scenario-keys.md) read back
// as a user reads it and held to what the reader does: it lists every key a scenario may
// hold; a documented default is the value a run uses when the key is not given; a key is
// marked for events exactly when an [[event]] may set it; and a key of some kinds only is
// warned of with any other kind.
#include "scenario_test.h"
#include "scenario/effective_scenario.h"
#include "scenario/scenario.h"
#include "scenario/scenario_keys.h"
#include "scenario/scenario_reader.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace {

// One row of the reference, for one key.
struct ReferenceRow {
    std::string dotted;
    std::string fallback;  // the TOML literal, empty when the default is a note
    std::vector<std::string> kinds;
    bool event = false;
};

std::vector<std::string> cells(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line.substr(1));
    std::string cell;
    while (std::getline(in, cell, '|')) {
        const auto first = cell.find_first_not_of(' ');
        const auto last = cell.find_last_not_of(' ');
        out.push_back(first == std::string::npos ? std::string() : cell.substr(first, last - first + 1));
    }
    return out;
}

std::string unquote(const std::string& cell)
{
    return cell.size() >= 2 && cell.front() == '`' && cell.back() == '`' ? cell.substr(1, cell.size() - 2) : std::string();
}

// "`in0.name` … `in2.name`" is in0.name, in1.name and in2.name; "`in3` … `in31`" is in3 to in31.
std::vector<std::string> keys_of(const std::string& cell)
{
    const auto dots = cell.find(" … ");
    if (dots == std::string::npos) {
        return {unquote(cell)};
    }
    const std::string first = unquote(cell.substr(0, dots));
    const std::string last = unquote(cell.substr(dots + 5));
    const auto digit = first.find_first_of("0123456789");
    const auto number_end = [](const std::string& key, std::size_t from) {
        return key.find_first_not_of("0123456789", from) == std::string::npos ? key.size()
                                                                               : key.find_first_not_of("0123456789", from);
    };
    const std::size_t first_end = number_end(first, digit);
    const std::size_t last_end = number_end(last, digit);
    const int from = std::stoi(first.substr(digit, first_end - digit));
    const int to = std::stoi(last.substr(digit, last_end - digit));
    EXPECT_EQ(first.substr(first_end), last.substr(last_end)) << cell;
    std::vector<std::string> keys;
    for (int n = from; n <= to; ++n) {
        keys.push_back(first.substr(0, digit) + std::to_string(n) + first.substr(first_end));
    }
    return keys;
}

std::vector<ReferenceRow> read_reference(const std::string& markdown)
{
    std::vector<ReferenceRow> rows;
    std::istringstream in(markdown);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.starts_with("## [")) {
            section = line.substr(4, line.find(']') - 4);
        } else if (line.starts_with("| `")) {
            const auto c = cells(line);  // key, type, default, unit, kinds, event, sweep, description
            EXPECT_EQ(c.size(), 8u) << line;
            std::vector<std::string> kinds;
            std::istringstream listed(c[4]);
            for (std::string kind; std::getline(listed, kind, ',');) {
                kinds.push_back(unquote(kind.substr(kind.find('`'))));
            }
            for (const std::string& key : keys_of(c[0])) {
                rows.push_back({section + "." + key, unquote(c[2]), kinds, c[5] == "yes"});
            }
        }
    }
    return rows;
}

const std::vector<ReferenceRow>& reference_rows()
{
    static const std::vector<ReferenceRow> rows = read_reference(scenario_keys_markdown());
    return rows;
}

// A scenario of the key's kind, with the keys that kind needs, and the lines given.
std::string scenario_for(const ReferenceRow& row, const std::string& plant_lines = "", const std::string& tables = "")
{
    const bool plant_row = row.dotted.starts_with("plant.");
    const bool reference_row = row.dotted.starts_with("reference.");
    const bool spice_row = row.dotted.starts_with("spice.");  // read with a netlist plant only
    const std::string plant_kind = plant_row && !row.kinds.empty() ? row.kinds.front() : spice_row ? "spice" : "rl";
    const std::string reference_kind = reference_row && !row.kinds.empty() ? row.kinds.front() : "step";
    const std::map<std::string, std::string> needed = {{"constant", "value = 1.0\n"},
                                                       {"step", "after = 1.0\nat = 0.0\n"},
                                                       {"sine", "amplitude = 1.0\nfrequency = 50.0\n"},
                                                       {"csv", "file = \"ref.csv\"\ncolumn = \"v\"\n"}};
    return "[module]\nlibrary = \"" + library_path() + "\"\n[run]\nsteps_per_period = 8\nstop = 1e-3\n[reference]\nkind = \"" +
           reference_kind + "\"\n" + needed.at(reference_kind) + "[plant]\nkind = \"" + plant_kind + "\"\n" + plant_lines +
           (spice_row ? "[spice]\nnetlist = \"x.cir\"\n" : "") +
           (row.dotted.starts_with("harmonics.") ? "[harmonics]\nsignal = \"iL\"\nfundamental = 1e3\n" : "") +
           // a named sensor's key, sensors.NAME.gain, is a key of the sensor NAME
           (row.dotted.starts_with("sensors.") ? "[sensors.NAME]\nmeasure = \"iL\"\n" : "") + tables;
}

const ScenarioEntry* entry(const std::vector<ScenarioEntry>& entries, const std::string& key)
{
    for (const auto& e : entries) {
        if (e.key == key) {
            return &e;
        }
    }
    return nullptr;
}

TEST(ScenarioKeyReference, ListsEveryKeyAScenarioMayHold)
{
    std::set<std::string> documented;
    for (const ReferenceRow& row : reference_rows()) {
        EXPECT_EQ(unknown_scenario_key(row.dotted), "") << row.dotted;
        if (!row.dotted.ends_with(".NAME")) {  // a table of keys the scenario names: any name
            EXPECT_TRUE(documented.insert(row.dotted).second) << row.dotted << " twice";
        }
    }
    std::set<std::string> known;
    for (const std::string section : {"module", "clock", "run", "reference", "plant", "spice", "sensor", "sensors", "output", "injection", "wiring", "harmonics", "response"}) {
        for (const std::string& key : *section_keys(section)) {
            known.insert(section + "." + key);
        }
    }
    EXPECT_EQ(documented, known);
    EXPECT_EQ(documented.count("module.out7.integer"), 1u);
}

// Not given, a key has its documented default: the same value as the default given with
// --set, to the last bit, and one the run's report leaves out.
TEST_F(TempDirTest, DocumentedDefaultsAreTheValuesUsed)
{
    write("ref.csv", "t,v\n0,1\n");
    int checked = 0;
    for (const ReferenceRow& row : reference_rows()) {
        if (row.fallback.empty() || row.dotted == "plant.kind" || row.dotted == "run.steps_per_period") {
            continue;  // the kinds are given by the scenario; so is the time step
        }
        SCOPED_TRACE(row.dotted);
        const fs::path file = write("s.toml", scenario_for(row));
        const auto by_default = effective_scenario(load_scenario(file, {}));
        const auto given = effective_scenario(load_scenario(file, {row.dotted + "=" + row.fallback}));
        const ScenarioEntry* unset = entry(by_default, row.dotted);
        const ScenarioEntry* set = entry(given, row.dotted);
        if (row.dotted == "plant.sensor_gain") {  // listed as sensor.gain
            unset = entry(by_default, "sensor.gain");
            set = entry(given, "sensor.gain");
        }
        ASSERT_NE(unset, nullptr);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(toml_text(unset->value), toml_text(set->value));
        EXPECT_TRUE(unset->at_default);
        EXPECT_TRUE(set->at_default);
        ++checked;
    }
    EXPECT_GT(checked, 20);
}

// A key marked for events is one an event may set with its kind; any other key an event is
// refused, naming the key.
TEST_F(TempDirTest, EventColumnIsWhatAnEventMaySet)
{
    write("ref.csv", "t,v\n0,1\n");
    int settable = 0;
    for (const ReferenceRow& row : reference_rows()) {
        SCOPED_TRACE(row.dotted);
        const fs::path file =
            write("s.toml", scenario_for(row, "", "[[event]]\nat = 0.0\nset = { \"" + row.dotted + "\" = 2.0 }\n"));
        if (row.event) {
            EXPECT_NO_THROW(load_scenario(file, {}));
            ++settable;
        } else {
            std::string error;
            try {
                load_scenario(file, {});
            } catch (const ScenarioError& e) {
                error = e.what();
            }
            EXPECT_NE(error.find("'" + row.dotted + "' cannot change during a run"), std::string::npos) << error;
        }
    }
    EXPECT_EQ(settable, 19);
}

// A key of some kinds, given with another kind of its section, is warned of as one of the
// kinds the reference names.
TEST_F(TempDirTest, KindsColumnIsWhereAKeyIsUsed)
{
    write("ref.csv", "t,v\n0,1\n");
    for (const ReferenceRow& row : reference_rows()) {
        if (row.kinds.empty()) {
            continue;
        }
        const std::string section = row.dotted.substr(0, row.dotted.find('.'));
        const auto all = section_kinds(section);
        for (const std::string_view other : all) {
            if (std::find(row.kinds.begin(), row.kinds.end(), other) != row.kinds.end()) {
                continue;
            }
            SCOPED_TRACE(row.dotted + " with " + std::string(other));
            const fs::path file = write("s.toml", scenario_for(row));
            // Every key each reference kind needs, the key itself among them.
            std::vector<std::string> overrides = {section + ".kind=" + std::string(other), "spice.netlist=x.cir", "reference.value=1",
                                                  "reference.amplitude=1", "reference.frequency=1",
                                                  "reference.file=" + (dir / "ref.csv").string(), "reference.column=v",
                                                  "reference.time_column=t", "reference.after=1", "reference.at=0"};
            if (std::none_of(overrides.begin(), overrides.end(), [&](const std::string& o) { return o.starts_with(row.dotted + "="); })) {
                overrides.push_back(row.dotted + (row.dotted == "plant.dead_time" ? "=0.0" : "=1.0"));  // whole steps
            }
            const Scenario sc = load_scenario(file, overrides);
            std::string of;  // "\"rlc\"", "\"rl\", \"rlc\" or \"dcmotor\""
            for (std::size_t i = 0; i < row.kinds.size(); ++i) {
                of += (i == 0 ? "" : i + 1 < row.kinds.size() ? ", " : " or ") + ("\"" + row.kinds[i] + "\"");
            }
            const std::string warning = row.dotted + " is not used with " + section + ".kind = \"" + std::string(other) +
                                        "\" (a key of " + of + ")";
            EXPECT_TRUE(std::any_of(sc.warnings.begin(), sc.warnings.end(),
                                    [&](const std::string& w) { return w.find(warning) != std::string::npos; }));
        }
    }
}

}  // namespace

// simhost keys FILTER: the keys of the reference whose name holds FILTER, one line each with
// its facts and one of its description, as the reference's rows give them.
TEST(ScenarioKeyText, ListsTheReferencesKeysWhoseNameHoldsTheFilter)
{
    // The reference's key cells as one writes the keys: "plant.r", "module.in0.name … in31.name".
    std::vector<std::string> documented;
    std::istringstream md(scenario_keys_markdown());
    std::string section;
    for (std::string line; std::getline(md, line);) {
        if (line.starts_with("## [")) {
            section = line.substr(4, line.find(']') - 4);
        } else if (line.starts_with("| `")) {
            std::string key = cells(line)[0];
            std::erase(key, '`');
            documented.push_back(section + "." + key);
        }
    }
    for (const std::string filter : {"", "plant.r", "sensors.", "gain", "reference.kind", "no such key"}) {
        SCOPED_TRACE(filter);
        std::vector<std::string> listed, described;
        std::istringstream text(scenario_keys_text(filter));
        for (std::string line; std::getline(text, line);) {
            (line.starts_with("    ") ? described : listed).push_back(line.substr(0, line.find("  (")));
        }
        std::vector<std::string> expected;
        std::copy_if(documented.begin(), documented.end(), std::back_inserter(expected),
                     [&](const std::string& key) { return key.find(filter) != std::string::npos; });
        EXPECT_EQ(listed, expected);
        EXPECT_EQ(described.size(), listed.size());
    }
    // A key as a scenario writes it finds its row: a named sensor's, a slot's, a named table's.
    for (const auto& [written, row] : std::vector<std::pair<std::string, std::string>>{
             {"sensors.speed.bits", "sensors.NAME.bits  ("},
             {"module.in5.name", "module.in0.name … in31.name  ("},
             {"wiring.in7", "wiring.in3 … in31  ("},
             {"spice.param.rload", "spice.param.NAME  ("}}) {
        EXPECT_EQ(scenario_keys_text(written).rfind(row, 0), 0u) << written << ": " << scenario_keys_text(written);
    }
    const std::string r = scenario_keys_text("plant.r");
    EXPECT_NE(r.find("plant.r  (number, default 1.0, in ohm, for kind rl rlc dcmotor, an event may set it)\n    "),
              std::string::npos)
        << r;
}
