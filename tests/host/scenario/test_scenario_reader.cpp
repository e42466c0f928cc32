// The scenario as read from the file and --set: TOML syntax, unknown sections and keys (with
// the closest known key), the type of each value, the forms of --set and the keys given two
// ways. Every bad input is one line naming the file and line (or the --set argument) and the
// key, exit status 2, and no output files.
#include "scenario_test.h"
#include "scenario/scenario.h"
#include "scenario/scenario_reader.h"

namespace {

class ScenarioReaderErrors : public ScenarioErrorTest {};

TEST_P(ScenarioReaderErrors, OneLineExitTwoNoFiles)
{
    expect_one_line_error();
}

INSTANTIATE_TEST_SUITE_P(
    ScenarioReader, ScenarioReaderErrors,
    ::testing::Values(
        ErrorCase{"syntax", GOOD + "[plant\n", {}, "FILE:13:"},
        ErrorCase{"unknown_key", GOOD + "rr = 1\n", {}, "FILE:13: unknown key 'plant.rr'"},
        ErrorCase{"unknown_section", GOOD + "[plot]\nx = 1\n", {}, "FILE:13: unknown section 'plot'"},
        ErrorCase{"unquoted_text", replace(GOOD, "\"rl\"", "rl"), {}, "FILE:12:8: not valid TOML: "},
        ErrorCase{"unquoted_text_hint", replace(GOOD, "\"rl\"", "rl"), {}, "(text values need quotes, e.g. kind = \"step\")"},
        ErrorCase{"wrong_type", GOOD + "r = \"one\"\n", {}, "FILE:13: plant.r: expected a number, got a string"},
        ErrorCase{"float_for_integer", replace(GOOD, "steps_per_period = 8", "steps_per_period = 8.5"), {},
                  "FILE:6: run.steps_per_period: expected an integer"},
        ErrorCase{"bool_type", GOOD + "[output]\ncsv = 1\n", {}, "FILE:14: output.csv: expected true or false"},
        ErrorCase{"missing_file", "MISSING", {}, "none.toml: no such file"},
        ErrorCase{"scenario_is_a_folder", "FOLDER:folder.toml", {}, "FILE: is a folder, not a scenario file"},
        ErrorCase{"scenario_is_a_device", "PATH:/dev/null", {}, "/dev/null: is a character device, not a scenario file"},
        // Values quoted in a message are escaped: the message stays one line.
        ErrorCase{"newline_in_scenario_path", "PATH:two\nlines.toml", {}, "two\\nlines.toml: no such file"},
        ErrorCase{"newline_in_set_key", GOOD, {"plant.r\nx=1"}, "--set plant.r\\nx=1: unknown key 'plant.r\\nx'"},
        ErrorCase{"set_key_in_capitals", GOOD, {"plant.R=2"}, "unknown key 'plant.R'; did you mean 'r'?"},
        ErrorCase{"set_unknown_key", GOOD, {"plant.q=1"}, "--set plant.q=1: unknown key 'plant.q'"},
        ErrorCase{"set_wrong_type", GOOD, {"plant.r=abc"}, "--set plant.r=abc: plant.r: expected a number, got a string"},
        ErrorCase{"set_not_key_value", GOOD, {"plant.r"}, "--set plant.r: expected KEY=VALUE"},
        ErrorCase{"unknown_key_close", GOOD + "sensorgain = 1\n", {},
                  "FILE:13: unknown key 'plant.sensorgain'; did you mean 'sensor_gain'? (plant keys: b, c, dead_time, i0,"},
        ErrorCase{"set_unknown_key_close", GOOD, {"output.evry=2"},
                  "unknown key 'output.evry'; did you mean 'every'? (output keys: csv, every, inputs, plot, vcd)"},
        // A slip gets the key it is a slip for: a transposition is one edit, a short key is
        // one edit away; an unknown section gets the section.
        ErrorCase{"transposed_letters", GOOD + "vcd = 12\n", {}, "FILE:13: unknown key 'plant.vcd'; did you mean 'vdc'?"},
        ErrorCase{"short_key_one_edit", GOOD + "rr = 1\n", {}, "FILE:13: unknown key 'plant.rr'; did you mean 'r'? (plant keys:"},
        ErrorCase{"set_transposed_letters", GOOD, {"reference.atfer=2"},
                  "--set reference.atfer=2: unknown key 'reference.atfer'; did you mean 'after'?"},
        ErrorCase{"unknown_section_close", GOOD + "[refrence]\nkind = \"step\"\n", {},
                  "FILE:13: unknown section 'refrence'; did you mean 'reference'? (sections: module, clock,"},
        ErrorCase{"set_unknown_section_close", GOOD, {"refrence.kind=step"},
                  "--set refrence.kind=step: unknown key 'refrence.kind'; did you mean 'reference.kind'? (sections:"},
        ErrorCase{"set_section_transposed", GOOD, {"palnt.r=2"}, "unknown key 'palnt.r'; did you mean 'plant.r'?"},
        ErrorCase{"event_key_transposed", GOOD + "[[event]]\nat = 0\nset = { \"plant.vcd\" = 2.0 }\n", {},
                  "FILE:15: event.set: unknown key 'plant.vcd'; did you mean 'vdc'?"},
        ErrorCase{"signal_not_a_table", replace(GOOD, "library = \"LIB\"", "library = \"LIB\"\nout2 = \"v\""), {},
                  "FILE:3: module.out2: expected a table such as { name = \"i\", unit = \"A\" }, got a string"},
        ErrorCase{"signal_unknown_field",
                  replace(GOOD, "library = \"LIB\"", "library = \"LIB\"\nout2 = { name = \"v\", units = \"V\" }"), {},
                  "FILE:3: unknown key 'module.out2.units'; did you mean 'out2.unit'? (module keys: out2.integer, out2.name, "
                  "out2.unit)"},
        ErrorCase{"signal_name_type", replace(GOOD, "library = \"LIB\"", "library = \"LIB\"\nout2.name = 5"), {},
                  "FILE:3: module.out2.name: expected a string, got an integer"},
        ErrorCase{"input_not_integer", replace(GOOD, "library = \"LIB\"", "library = \"LIB\"\nin1 = { integer = true }"), {},
                  "FILE:3: unknown key 'module.in1.integer'"},
        ErrorCase{"signal_unit_type", GOOD, {"module.out7.unit=1"},
                  "--set module.out7.unit=1: module.out7.unit: expected a string, got an integer"},
        ErrorCase{"set_signal_unknown", GOOD, {"module.out7.colour=red"},
                  "--set module.out7.colour=red: unknown key 'module.out7.colour'"},
        ErrorCase{"ncont_timing_type", GOOD, {"module.ncont_timing=\"yes\""},
                  "module.ncont_timing: expected true or false, got a string"},
        ErrorCase{"set_dt_and_steps", GOOD, {"run.dt=1e-6", "run.steps_per_period=4"},
                  "--set run.steps_per_period=4: run.steps_per_period: --set run.dt=1e-6 gives the time step too; "
                  "give run.dt or run.steps_per_period, not both"},
        ErrorCase{"set_both_gains", GOOD, {"sensor.gain=1", "plant.sensor_gain=2"},
                  "--set plant.sensor_gain=2: plant.sensor_gain: --set sensor.gain=1 gives the sensor gain too"},
        ErrorCase{"set_a_parameter_both_ways", GOOD, {"wiring.param.p=1", "wiring.params.p=2"},
                  "--set wiring.params.p=2: wiring.params.p: --set wiring.param.p=1 gives the parameter too; give "
                  "wiring.params.p or wiring.param.p, not both"},
        ErrorCase{"event_unknown_table_key", GOOD + "[[event]]\nat = 0\nset = { \"plant.r\" = 2.0 }\nwhen = 1\n", {},
                  "FILE:16: unknown key 'event.when'"},
        ErrorCase{"event_as_one_table", GOOD + "[event]\nat = 1e-4\n", {}, "FILE:13: event: expected [[event]] tables"},
        ErrorCase{"set_an_event", GOOD, {"event.at=1"}, "--set event.at=1: events are [[event]] tables"}),
    [](const auto& info) { return info.param.name; });

// A name no key is close to gets no guess: a whole name replaced, several as close, a
// section far from any.
TEST(UnknownKeyGuess, OnlyWhenClose)
{
    const std::set<std::string> plant = *section_keys("plant");
    for (const char* key : {"q", "x", "resistance", "capacitor"}) {
        const std::string message = unknown_key("plant", key, plant);
        EXPECT_EQ(message.find("did you mean"), std::string::npos) << message;
    }
    EXPECT_EQ(unknown_section("plot").find("did you mean"), std::string::npos) << unknown_section("plot");
    EXPECT_EQ(unknown_scenario_key("plot.x").find("did you mean"), std::string::npos) << unknown_scenario_key("plot.x");
    EXPECT_EQ(unknown_scenario_key("plant.r"), "");
    EXPECT_EQ(unknown_scenario_key("module.out2.name"), "");
    // Among keys as close as each other, each is named.
    EXPECT_NE(unknown_key("plant", "wo", plant).find("did you mean 'w0'?"), std::string::npos) << unknown_key("plant", "wo", plant);
    EXPECT_NE(unknown_key("plant", "iv0", plant).find("did you mean 'i0' or 'v0'?"), std::string::npos)
        << unknown_key("plant", "iv0", plant);
}

// A distant key gets no guess, only the section's keys.
TEST_F(TempDirTest, UnknownKeyFarFromAnyGetsNoGuess)
{
    const fs::path file = write("s.toml", with_library(GOOD + "resistance = 1\n"));
    try {
        load_scenario(file, {});
        ADD_FAILURE() << "no error";
    } catch (const ScenarioError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.find("did you mean"), std::string::npos) << message;
        EXPECT_NE(message.find("(plant keys: b, c, dead_time, i0, j, ke, kind, l, load_torque, measure, r, r_load, sensor_gain, v0, vdc, w0)"), std::string::npos)
            << message;
    }
}

TEST_F(TempDirTest, OverridesFollowTheFileTypeRulesAndPaths)
{
    const fs::path file = write("s.toml", with_library(GOOD));
    const Scenario sc = load_scenario(
        file, {"plant.r=2", "plant.kind=rlc", "plant.c=1e-6", "output.every=4", "output.vcd=false", "run.dt=1e-6",
               "reference.kind=\"sine\"", "reference.amplitude=1", "reference.frequency=50"});
    EXPECT_EQ(sc.plant.r, 2.0);
    EXPECT_EQ(sc.plant.kind, PlantKind::rlc);
    EXPECT_EQ(sc.output.every, 4);
    EXPECT_FALSE(sc.output.vcd);
    EXPECT_EQ(sc.dt, 1e-6);  // run.dt replaces the file's run.steps_per_period
    EXPECT_EQ(sc.steps_per_period, 0);
    EXPECT_EQ(sc.reference.kind, ReferenceKind::sine);
    // A relative path from the file resolves against its folder, from --set against the
    // current folder.
    const fs::path relative = write("lib_rel.toml", replace(GOOD, "LIB", "sub/c.so"));
    EXPECT_EQ(load_scenario(relative, {}).library, (dir / "sub/c.so").lexically_normal());
    EXPECT_EQ(load_scenario(relative, {"module.library=other.so"}).library,
              (fs::current_path() / "other.so").lexically_normal());
}

// A named entry of a table given two ways (wiring.param.NAME, or NAME in [wiring.params]):
// --set of either form replaces the file's, as a sweep's axis of either key does; the
// file's others stay.
TEST_F(TempDirTest, SetOfANamedEntryReplacesTheFilesOtherForm)
{
    const std::string wiring = "[wiring]\nin2 = \"param.p\"\nparam.q = 3.0\n[wiring.params]\np = 1.0\n";
    const fs::path file = write("s.toml", with_library(GOOD + wiring));
    for (const char* key : {"wiring.param.p", "wiring.params.p"}) {
        SCOPED_TRACE(key);
        const Scenario sc = load_scenario(file, {std::string(key) + "=2"});
        const std::vector<std::pair<std::string, double>> expected = {{"q", 3.0}, {"p", 2.0}};
        std::vector<std::pair<std::string, double>> params = sc.wiring.params;
        std::sort(params.begin(), params.end());
        std::vector<std::pair<std::string, double>> sorted = expected;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(params, sorted);
        EXPECT_EQ(sc.wiring.inputs.at(2).value, 2.0);
    }
}

}  // namespace
