// The [wiring] section: what feeds each input, read back from trace.csv against what the
// wire says the input must hold (the step's time, the clock, a parameter's value, the
// plant's state in the trace's own columns), and the
// default wiring written out in full giving the same trace, byte for byte, as none.
#include "host_test.h"
#include "commands/run_command.h"

#include <functional>

namespace {

class WiringTest : public TempDirTest {
protected:
    // Runs the small scenario with changes into dir/NAME; the exit status.
    int run(const std::string& name, const ScenarioChanges& changes, const std::vector<std::string>& overrides = {})
    {
        RunOptions options;
        options.scenario = write(name + ".toml", small_scenario(library_path(), changes)).string();
        options.output_dir = (dir / name).string();
        options.overrides = overrides;
        err_.str("");
        std::ostringstream out;
        return run_command(options, out, err_);
    }
    std::ostringstream err_;
};

struct WireCase {
    const char* name;
    ScenarioChanges changes;
    const char* column;
    std::function<double(const Table&, std::size_t)> expected;  // the column's value in a row
};

TEST_F(WiringTest, EachInputHoldsWhatItsWireFeedsIt)
{
    const std::vector<WireCase> cases = {
        {"time", {{"wiring.in0", "\"time\""}}, "in0", [](const Table& t, std::size_t r) { return t.at(r, "t"); }},
        {"clock", {{"wiring.in0", "\"clock\""}}, "in0", [](const Table&, std::size_t) { return 1e6; }},
        {"param", {{"wiring.in1", "\"param.kp\""}, {"wiring.param.kp", "0.375"}}, "in1",
         [](const Table&, std::size_t) { return 0.375; }},
        {"current", {{"wiring.in2", "\"iL\""}}, "in2", [](const Table& t, std::size_t r) { return t.at(r, "iL"); }},
        {"speed", {{"plant.kind", "\"dcmotor\""}, {"wiring.in2", "\"speed\""}}, "in2",
         [](const Table& t, std::size_t r) { return t.at(r, "speed"); }},
        {"params_table", {{"wiring.in2", "\"param.f\""}, {"wiring.params.f", "2.5e6"}}, "in2",
         [](const Table&, std::size_t) { return 2.5e6; }},
    };
    for (const WireCase& c : cases) {
        ASSERT_EQ(run(c.name, c.changes), 0) << c.name << ": " << err_.str();
        const Table t = read_table(dir / c.name / "trace.csv");
        ASSERT_EQ(t.rows.size(), 160u) << c.name;
        for (std::size_t r = 0; r < t.rows.size(); ++r) {
            ASSERT_EQ(t.at(r, c.column), c.expected(t, r)) << c.name << " row " << r;
        }
    }
}

TEST_F(WiringTest, TheDefaultWiringWrittenOutAndAParameterEqualToTheClockChangeNothing)
{
    ASSERT_EQ(run("none", {}), 0) << err_.str();
    const std::string none = read_file(dir / "none/trace.csv");
    ASSERT_EQ(run("written", {{"wiring.in0", "\"reference\""}, {"wiring.in1", "\"sensor\""}, {"wiring.in2", "\"clock\""}}),
              0)
        << err_.str();
    EXPECT_EQ(read_file(dir / "written/trace.csv"), none);
    ASSERT_EQ(run("clock_as_param", {{"wiring.in2", "\"param.fcpu\""}}, {"wiring.param.fcpu=1e6"}), 0) << err_.str();
    EXPECT_EQ(read_file(dir / "clock_as_param/trace.csv"), none);
    // Another value of the parameter is another clock for the controller: another trace.
    ASSERT_EQ(run("other", {{"wiring.in2", "\"param.fcpu\""}}, {"wiring.param.fcpu=2e6"}), 0) << err_.str();
    EXPECT_NE(read_file(dir / "other/trace.csv"), none);
}

TEST_F(WiringTest, AWireToNothingKnownIsRefusedNamingTheKey)
{
    const std::vector<std::pair<ScenarioChanges, std::string>> cases = {
        {{{"wiring.in0", "\"sensr\""}}, "wiring.in0: expected \"reference\", \"sensor\""},
        {{{"wiring.in1", "\"param.kp\""}}, "wiring.in1: \"param.kp\" names no parameter"},
        {{{"wiring.param.kp", "\"high\""}}, "wiring.param.kp: expected a number"},
        {{{"wiring.in2", "\"vC\""}}, "wiring.in2: \"vC\" is no state of the rl plant"},
    };
    int i = 0;
    for (const auto& [changes, message] : cases) {
        EXPECT_EQ(run("bad" + std::to_string(i++), changes), 2);
        EXPECT_NE(err_.str().find(message), std::string::npos) << err_.str();
    }
}

}  // namespace
