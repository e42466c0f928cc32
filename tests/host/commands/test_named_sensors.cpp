// Named sensors, [sensors.NAME]: each input wired to one holds that sensor's own chain of the
// signal it measures, worked out here from the trace's plant columns (the gain and offset, an
// ADC by round-half-even with nearbyint, a delay as the row k - d); one with the noise and
// seed of [sensor] reads what [sensor] reads; an event moves a named sensor's offset from its
// step; and the names, keys and wires at fault are refused naming the key.
#include "host_test.h"
#include "commands/run_command.h"

#include <fmt/format.h>

#include <cfenv>
#include <cmath>
#include <functional>

namespace {

class NamedSensorsTest : public TempDirTest {
protected:
    // Runs the small scenario with changes and the tables of tail into dir/NAME; the exit status.
    int run(const std::string& name, const ScenarioChanges& changes, const std::string& tail = "")
    {
        RunOptions options;
        options.scenario = write(name + ".toml", small_scenario(library_path(), changes) + tail).string();
        options.output_dir = (dir / name).string();
        err_.str("");
        std::ostringstream out;
        return run_command(options, out, err_);
    }
    std::ostringstream err_;
};

// An ADC of bits over [lo, hi]: the nearest of 2^bits - 1 levels, ties to even, clamped.
double adc(double y, int bits, double lo, double hi)
{
    const double levels = std::ldexp(1.0, bits) - 1.0;
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    const double code = std::clamp(std::nearbyint((y - lo) / (hi - lo) * levels), 0.0, levels);
    return lo + code * (hi - lo) / levels;
}

struct SensorCase {
    const char* name;
    ScenarioChanges changes;
    std::string events;  // [[event]] tables
    // Each input's value in a row of the trace, from its other columns.
    std::vector<std::pair<const char*, std::function<double(const Table&, std::size_t)>>> inputs;
};

TEST_F(NamedSensorsTest, EachInputHoldsItsOwnSensorsChain)
{
    const ScenarioChanges two = {{"sensors.a.measure", "\"iL\""},
                                 {"sensors.a.gain", "0.5"},
                                 {"sensors.a.offset", "0.25"},
                                 {"sensors.b.gain", "2.0"},
                                 {"sensors.b.bits", "6"},
                                 {"sensors.b.range", "[-1.0, 3.0]"},
                                 {"wiring.in1", "\"sensor.a\""},
                                 {"wiring.in2", "\"sensor.b\""}};
    const std::vector<SensorCase> cases = {
        {"gain_offset_and_adc",
         two,
         "",
         {{"in1", [](const Table& t, std::size_t r) { return 0.5 * t.at(r, "iL") + 0.25; }},
          {"in2", [](const Table& t, std::size_t r) { return adc(2.0 * t.at(r, "iL"), 6, -1.0, 3.0); }}}},
        {"offset_set_by_an_event",
         two,
         "[[event]]\nat = 0.05\nset = { \"sensors.a.offset\" = 1.5 }\n",
         {{"in1", [](const Table& t, std::size_t r) { return 0.5 * t.at(r, "iL") + (t.at(r, "event") > 0 ? 1.5 : 0.25); }},
          {"in2", [](const Table& t, std::size_t r) { return adc(2.0 * t.at(r, "iL"), 6, -1.0, 3.0); }}}},
        {"the_bridge_voltage_of_the_step_before",
         {{"sensors.v.measure", "\"vab\""}, {"sensors.v.gain", "0.125"}, {"wiring.in1", "\"sensor.v\""},
          {"wiring.in2", "\"vab\""}},
         "",
         {{"in1", [](const Table& t, std::size_t r) { return r == 0 ? 0.0 : 0.125 * t.at(r - 1, "vab"); }},
          {"in2", [](const Table& t, std::size_t r) { return r == 0 ? 0.0 : t.at(r - 1, "vab"); }}}},
        // [sensor] read beside a named sensor of the same chain: the same noise, draw for draw.
        {"noise_as_the_sensors",
         {{"sensor.noise", "0.05"}, {"sensor.seed", "3"}, {"sensors.twin.gain", "0.2"}, {"sensors.twin.noise", "0.05"},
          {"sensors.twin.seed", "3"}, {"sensors.twin.measure", "\"iL\""}, {"wiring.in2", "\"sensor.twin\""}},
         "",
         {{"in2", [](const Table& t, std::size_t r) { return t.at(r, "in1"); }}}},
    };
    for (const SensorCase& c : cases) {
        ASSERT_EQ(run(c.name, c.changes, c.events), 0) << c.name << ": " << err_.str();
        const Table t = read_table(dir / c.name / "trace.csv");
        ASSERT_GT(t.rows.size(), 100u) << c.name;
        for (const auto& [column, expected] : c.inputs) {
            for (std::size_t r = 0; r < t.rows.size(); ++r) {
                ASSERT_EQ(t.at(r, column), expected(t, r)) << c.name << " " << column << " row " << r;
            }
        }
    }
    // The noise is there: the twin is not the plain gain.
    const Table noisy = read_table(dir / "noise_as_the_sensors/trace.csv");
    EXPECT_NE(noisy.at(50, "in2"), 0.2 * noisy.at(50, "iL"));
}

// A delay of d steps: the reading of row k is the chain's of row k - d (of row 0 before).
TEST_F(NamedSensorsTest, ADelayedSensorReadsTheRowItsDelayAgo)
{
    ASSERT_EQ(run("timing", {}), 0) << err_.str();
    const double dt = read_table(dir / "timing/trace.csv").at(1, "t");
    const std::int64_t d = 3;
    ASSERT_EQ(run("late", {{"sensors.late.measure", "\"iL\""},
                           {"sensors.late.delay", fmt::format("{:.17g}", static_cast<double>(d) * dt)},
                           {"wiring.in2", "\"sensor.late\""}}),
              0)
        << err_.str();
    const Table t = read_table(dir / "late/trace.csv");
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        const std::size_t from = r < static_cast<std::size_t>(d) ? 0 : r - static_cast<std::size_t>(d);
        ASSERT_EQ(t.at(r, "in2"), t.at(from, "iL")) << "row " << r;
    }
}

TEST_F(NamedSensorsTest, NamesKeysAndWiresAtFaultAreRefusedNamingTheKey)
{
    struct Refused {
        ScenarioChanges changes;
        std::string events;
        std::string message;
    };
    const std::vector<Refused> cases = {
        {{{"sensors.x", "1.0"}}, "", "sensors.x: expected a table [sensors.x] of a sensor's keys, got a floating-point number"},
        {{{"sensors.bad-name.gain", "1.0"}}, "", "'sensors.bad-name.gain': \"bad-name\" is no sensor name"},
        {{{"sensors.a.gian", "2.0"}}, "", "unknown key 'sensors.a.gian'; did you mean 'gain'?"},
        {{{"sensors.a.measure", "\"vC\""}, {"wiring.in1", "\"sensor.a\""}}, "",
         "sensors.a.measure: \"vC\" is no signal of plant.kind = \"rl\" (\"iL\", \"vab\")"},
        {{{"sensors.a.bits", "8"}}, "", "sensors.a.range: missing (needed by sensors.a.bits"},
        {{{"sensors.a.gain", "2.0"}, {"sensors.c.gain", "3.0"}, {"wiring.in1", "\"sensor.b\""}}, "",
         "wiring.in1: \"sensor.b\" names no sensor: its sensors are a, c"},
        {{{"wiring.in1", "\"sensor.b\""}}, "", "wiring.in1: \"sensor.b\" names no sensor: the scenario has none"},
        {{{"sensors.a.gain", "2.0"}}, "[[event]]\nat = 0.0\nset = { \"sensors.z.offset\" = 1.0 }\n",
         "'sensors.z.offset': the scenario has no sensor z"},
        {{{"sensors.a.gain", "2.0"}}, "[[event]]\nat = 0.0\nset = { \"sensors.a.gain\" = 1.0 }\n",
         "'sensors.a.gain' cannot change during a run"},
    };
    int i = 0;
    for (const Refused& c : cases) {
        EXPECT_EQ(run("bad" + std::to_string(i++), c.changes, c.events), 2) << c.message;
        EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
    }
}

TEST_F(NamedSensorsTest, ASensorNoInputReadsIsWarnedOfAndChangesNothing)
{
    ASSERT_EQ(run("none", {}), 0) << err_.str();
    ASSERT_EQ(run("unread", {{"sensors.spare.noise", "1.0"}}), 0) << err_.str();
    EXPECT_NE(err_.str().find("sensors.spare: no input reads this sensor"), std::string::npos) << err_.str();
    EXPECT_EQ(read_file(dir / "unread/trace.csv"), read_file(dir / "none/trace.csv"));
    // Given by --set, the warning names the --set, not a line 0 of the file.
    RunOptions options;
    options.scenario = write("set.toml", small_scenario(library_path(), {})).string();
    options.output_dir = (dir / "set").string();
    options.overrides = {"sensors.spare.noise=1.0"};
    err_.str("");
    std::ostringstream out;
    ASSERT_EQ(run_command(options, out, err_), 0) << err_.str();
    EXPECT_NE(err_.str().find("warning: --set sensors.spare.noise=1.0: sensors.spare: no input reads this sensor"),
              std::string::npos)
        << err_.str();
    EXPECT_EQ(err_.str().find(":0:"), std::string::npos) << err_.str();
}

}  // namespace
