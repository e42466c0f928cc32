// Keys of another kind than the scenario's (plant.c with an rl plant, reference.after with a
// constant reference): each one warned of once, naming the key, where it was given and the
// kind; the run goes on. The kinds that use a key agree with the keys the effective scenario
// lists for each kind.
#include "scenario_test.h"
#include "scenario/effective_scenario.h"
#include "scenario/scenario.h"
#include "scenario/scenario_reader.h"

#include <algorithm>

namespace {

std::vector<std::string> kind_warnings(const Scenario& sc)
{
    std::vector<std::string> found;
    std::copy_if(sc.warnings.begin(), sc.warnings.end(), std::back_inserter(found),
                 [](const std::string& w) { return w.find("is not used with") != std::string::npos; });
    return found;
}

struct KindCase {
    const char* name;
    std::string scenario;                // GOOD, changed
    std::vector<std::string> overrides;  // --set
    std::vector<std::string> expected;   // the warnings; FILE stands for the scenario file
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class KeysOfAnotherKind : public TempDirTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(KeysOfAnotherKind, WarnedOnceEach)
{
    const KindCase& c = GetParam();
    const fs::path file = write("s.toml", with_library(c.scenario));
    const Scenario sc = load_scenario(file, c.overrides);
    std::vector<std::string> expected;
    for (std::string e : c.expected) {
        if (const auto at = e.find("FILE"); at != std::string::npos) {
            e.replace(at, 4, file.string());
        }
        expected.push_back(e);
    }
    EXPECT_EQ(kind_warnings(sc), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, KeysOfAnotherKind,
    ::testing::Values(
        KindCase{"rl_with_capacitor", GOOD + "c = 1e-6\n", {},
                 {"FILE:13: plant.c is not used with plant.kind = \"rl\" (a key of \"rlc\"); it is ignored"}},
        KindCase{"rlc_with_capacitor", replace(GOOD, "\"rl\"", "\"rlc\"") + "c = 1e-6\n", {}, {}},
        KindCase{"default_plant_with_motor_key", replace(GOOD, "kind = \"rl\"\n", "") + "ke = 0.1\n", {},
                 {"FILE:12: plant.ke is not used with plant.kind = \"rl\" (a key of \"dcmotor\"); it is ignored"}},
        KindCase{"motor_key_from_set", GOOD, {"plant.ke=0.1"},
                 {"--set plant.ke=0.1: plant.ke is not used with plant.kind = \"rl\" (a key of \"dcmotor\"); it is ignored"}},
        KindCase{"dcmotor_with_load_resistor", replace(GOOD, "\"rl\"", "\"dcmotor\"") + "r_load = 5\nj = 1e-4\n", {},
                 {"FILE:13: plant.r_load is not used with plant.kind = \"dcmotor\" (a key of \"rlc\"); it is ignored"}},
        KindCase{"constant_with_step_key", replace(GOOD, "value = 1.0", "value = 1.0\nafter = 2.0"), {},
                 {"FILE:11: reference.after is not used with reference.kind = \"constant\" (a key of \"step\"); it is ignored"}},
        // The kind from --set: each key of the file's kind is named once, in the order of the keys.
        KindCase{"kind_changed_by_set", replace(GOOD, "kind = \"constant\"\nvalue = 1.0", "kind = \"step\"\nat = 0.0\nafter = 2.0"),
                 {"reference.kind=sine", "reference.amplitude=1", "reference.frequency=50"},
                 {"FILE:11: reference.after is not used with reference.kind = \"sine\" (a key of \"step\"); it is ignored",
                  "FILE:10: reference.at is not used with reference.kind = \"sine\" (a key of \"step\"); it is ignored"}},
        KindCase{"plant_kind_changed_by_set", GOOD + "c = 1e-6\n", {"plant.kind=rlc"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A value for every key of the plant and reference sections that every kind accepts.
std::string value_for(const std::string& key)
{
    if (key == "file") return "\"ref.csv\"";
    if (key == "column") return "\"v\"";
    if (key == "time_column") return "\"t\"";
    if (key == "measure") return "\"iL\"";
    if (key == "dead_time") return "0.0";
    return "1.0";
}

// Every key of the two sections with a kind, given with every kind: warned of exactly when
// the effective scenario, which lists the keys a run uses, leaves it out.
TEST_F(TempDirTest, WarnedExactlyForTheKeysAKindLeavesOut)
{
    write("ref.csv", "t,v\n0,1\n");
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>> kinds = {
        {"plant", {{"rl", ""}, {"rlc", ""}, {"dcmotor", ""}}},
        {"reference",
         {{"constant", "value = 1.0\n"},
          {"step", "after = 1.0\nat = 0.0\n"},
          {"sine", "amplitude = 1.0\nfrequency = 50.0\n"},
          {"csv", "file = \"ref.csv\"\ncolumn = \"v\"\n"}}},
    };
    for (const auto& [section, section_kinds] : kinds) {
        for (const auto& [kind, needed] : section_kinds) {
            for (const std::string& key : *section_keys(section)) {
                // plant.sensor_gain is listed as sensor.gain, the key that replaces it.
                if (key == "kind" || key == "sensor_gain") {
                    continue;
                }
                SCOPED_TRACE(section + "." + key + " with kind " + kind);
                const std::string plant = section == "plant" ? "kind = \"" + kind + "\"\n" + key + " = " + value_for(key) + "\n"
                                                             : "kind = \"rl\"\n";
                std::string reference = "kind = \"constant\"\nvalue = 1.0\n";
                if (section == "reference") {
                    reference = "kind = \"" + kind + "\"\n" + needed;
                    if (needed.find(key + " =") == std::string::npos) {
                        reference += key + " = " + value_for(key) + "\n";
                    }
                }
                const fs::path file = write("k.toml", "[module]\nlibrary = \"" + library_path() +
                                                          "\"\n[run]\nsteps_per_period = 8\nstop = 1e-3\n[reference]\n" +
                                                          reference + "[plant]\n" + plant);
                const Scenario sc = load_scenario(file, {});
                const auto used = effective_scenario(sc);
                const bool listed = std::any_of(used.begin(), used.end(),
                                                [&](const ScenarioEntry& e) { return e.key == section + "." + key; });
                const auto warnings = kind_warnings(sc);
                EXPECT_EQ(warnings.size(), listed ? 0u : 1u) << (warnings.empty() ? "" : warnings[0]);
                if (!listed && warnings.size() == 1) {
                    EXPECT_NE(warnings[0].find(section + "." + key + " is not used with " + section + ".kind = \"" + kind + "\""),
                              std::string::npos)
                        << warnings[0];
                }
            }
        }
    }
}

}  // namespace
