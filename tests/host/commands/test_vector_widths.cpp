// Vector widths the library declares (module.inputs, module.outputs): a library of six inputs
// and six outputs run end to end, its trace's columns against what each input's wire feeds it
// and the plant in closed form; a write and a read one slot past widths that are not our
// controller's, reported at their step; the widths' limits and the slots past them refused
// naming the key.
#include "host_test.h"
#include "simhost_program.h"
#include "os/platform.h"
#include "scenario/scenario.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace {

const std::string WIDE = WIDE_LIBRARY;

// The small scenario on the wide library, six and six: in3 the time, in4 and in5 the gates'
// values as parameters, which drive the bridge through out4 and out5.
ScenarioChanges six_by_six(double gate_a, double gate_b)
{
    return {{"module.inputs", "6"},
            {"module.outputs", "6"},
            {"module.gate_a", "\"out4\""},
            {"module.gate_b", "\"out5\""},
            {"wiring.in3", "\"time\""},
            {"wiring.in4", "\"param.a\""},
            {"wiring.in5", "\"param.b\""},
            {"wiring.param.a", std::to_string(gate_a)},
            {"wiring.param.b", std::to_string(gate_b)},
            {"output.inputs", "true"}};
}

class VectorWidthsTest : public TempDirTest {
protected:
    ProgramResult run(const std::string& name, const ScenarioChanges& changes,
                      const std::vector<std::pair<std::string, std::string>>& env = {})
    {
        const fs::path scenario = write(name + ".toml", small_scenario(WIDE, changes));
        return run_simhost({"run", scenario.string(), "-o", (dir / name).string(), "-q"}, {.env = env});
    }
};

TEST_F(VectorWidthsTest, SixInputsAndSixOutputsEndToEnd)
{
    // The gates at 0.75 and 0.25 hold vab = 10 V (0.75 - 0.25) = 5 V over every step: the
    // rl plant's current is 5/R + (i0 - 5/R) exp(-R t / L) at each t = k dt.
    const ProgramResult r = run("six", six_by_six(0.75, 0.25));
    ASSERT_EQ(exit_status(r), 0) << r.err;
    const Table t = read_table(dir / "six/trace.csv");
    const std::vector<std::string> columns{"t",    "in0",  "in1",  "in2",  "in3",  "in4",  "in5", "out0",
                                           "out1", "out2", "out3", "out4", "out5", "vab",  "iL"};
    ASSERT_EQ(t.columns, columns);
    ASSERT_EQ(t.rows.size(), 160u);
    const double r_ohm = 0.1, l_h = 1e-3, i0 = 0.5, v = 5.0;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        const double time = t.at(k, "t");
        SCOPED_TRACE("row " + std::to_string(k));
        ASSERT_EQ(t.at(k, "in0"), time >= 0.01 ? 1.0 : 0.0);  // the step reference
        ASSERT_EQ(t.at(k, "in1"), 0.2 * t.at(k, "iL"));       // the sensor, gain 0.2
        ASSERT_EQ(t.at(k, "in2"), 1e6);                       // the clock
        ASSERT_EQ(t.at(k, "in3"), time);
        ASSERT_EQ(t.at(k, "in4"), 0.75);
        ASSERT_EQ(t.at(k, "in5"), 0.25);
        for (int i = 0; i < 6; ++i) {
            ASSERT_EQ(t.at(k, "out" + std::to_string(i)), t.at(k, "in" + std::to_string(i))) << i;
        }
        ASSERT_EQ(t.at(k, "vab"), v);
        const double closed_form = v / r_ohm + (i0 - v / r_ohm) * std::exp(-r_ohm * time / l_h);
        ASSERT_NEAR(t.at(k, "iL"), closed_form, 1e-9 * std::fabs(closed_form));
    }
    // inputs.csv has t, dt and the six inputs; replayed, it gives the trace's outputs again.
    const Table inputs = read_table(dir / "six/inputs.csv");
    ASSERT_EQ(inputs.columns, (std::vector<std::string>{"t", "dt", "in0", "in1", "in2", "in3", "in4", "in5"}));
    const ProgramResult replayed = run_simhost({"replay", WIDE, (dir / "six/inputs.csv").string(), "-o",
                                                (dir / "replayed.csv").string(), "--outputs", "6", "-q"});
    ASSERT_EQ(exit_status(replayed), 0) << replayed.err;
    const Table again = read_table(dir / "replayed.csv");
    ASSERT_EQ(again.rows.size(), t.rows.size());
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        for (int i = 0; i < 6; ++i) {
            ASSERT_EQ(inputs.at(k, "in" + std::to_string(i)), t.at(k, "in" + std::to_string(i))) << k;
            ASSERT_EQ(again.at(k, "out" + std::to_string(i)), t.at(k, "out" + std::to_string(i))) << k;
        }
    }
    // trace.vcd declares the six outputs, the gates first.
    const std::string vcd = read_file(dir / "six/trace.vcd");
    std::size_t vars = 0;
    for (std::size_t at = vcd.find("$var"); at != std::string::npos; at = vcd.find("$var", at + 1)) {
        ++vars;
    }
    EXPECT_EQ(vars, 6u);
    EXPECT_NE(vcd.find("$var wire 1 ! out4 $end"), std::string::npos) << vcd.substr(0, 600);
}

// A write at out[width] traps at its step naming the slot, a read at in[width] is the NaN of
// the memory past in[], reported at its step naming module.inputs; a write at out[width - 1]
// is the library's own. Widths 5 and 13, neither our controller's.
TEST_F(VectorWidthsTest, PastTheDeclaredWidthsAtTheExactStep)
{
    const ScenarioChanges five_by_thirteen = {{"module.inputs", "5"},  {"module.outputs", "13"},
                                              {"wiring.in3", "\"time\""}, {"wiring.in4", "\"clock\""},
                                              {"output.vcd", "false"}};
    const std::vector<std::pair<std::string, std::string>> widths = {{"WIDE_INPUTS", "5"}, {"WIDE_OUTPUTS", "13"}};
    auto with = [&](const std::string& stray) {
        auto env = widths;
        env.emplace_back("WIDE_STRAY", stray);
        return env;
    };

    const ProgramResult write = run("write", five_by_thirteen, with("out:13"));
    EXPECT_EQ(exit_status(write), 3) << write.err;
    EXPECT_NE(write.err.find("the library wrote where it must not at step 100"), std::string::npos) << write.err;
    EXPECT_NE(write.err.find("out[13]"), std::string::npos) << write.err;
    EXPECT_NE(write.err.find("out[0..12]"), std::string::npos) << write.err;

    const ProgramResult inside = run("inside", five_by_thirteen, with("out:12"));
    EXPECT_EQ(exit_status(inside), 0) << inside.err;

    const ProgramResult read = run("read", five_by_thirteen, with("in:5"));
    ASSERT_EQ(exit_status(read), 0) << read.err;
    const auto summary = nlohmann::json::parse(read_file(dir / "read/summary.json"));
    EXPECT_EQ(summary["read_past_inputs"]["step"], 100);
    EXPECT_EQ(summary["read_past_inputs"]["output"], "out2");
    const ProgramResult said = run_simhost({"run", (dir / "read.toml").string(), "-o", (dir / "read2").string()},
                                           {.env = with("in:5")});
    EXPECT_NE(said.out.find("the library read an input past the 5 it is given (in0..in4); does it expect more inputs "
                            "than module.inputs = 5?"),
              std::string::npos)
        << said.out;
}

TEST_F(VectorWidthsTest, ASweepSaysAtWhichStepACaseReadPastItsInputs)
{
    // The column read_past_inputs of results.csv is the step of summary.json's report: the
    // case that reads in[5] says step 100, the case that reads in[4] (within the five) nothing.
    write("base.toml", small_scenario(WIDE, {{"module.inputs", "5"}, {"wiring.in3", "\"time\""},
                                             {"wiring.in4", "\"clock\""}}));
    write("sweep.toml", "scenario = \"base.toml\"\n[[axis]]\nkey = \"plant.r\"\nvalues = [0.1]\n");
    for (const auto& [stray, step] : std::vector<std::pair<std::string, nlohmann::json>>{{"in:5", 100}, {"in:4", nullptr}}) {
        SCOPED_TRACE(stray);
        const fs::path out = dir / ("sweep-" + stray.substr(3));
        const ProgramResult r = run_simhost({"sweep", (dir / "sweep.toml").string(), "-o", out.string(), "-q"},
                                            {.env = {{"WIDE_INPUTS", "5"}, {"WIDE_STRAY", stray}}});
        ASSERT_EQ(exit_status(r), 0) << r.err;
        const auto rows = nlohmann::json::parse(read_file(out / "results.json"))["rows"];
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["status"], "ok");
        EXPECT_EQ(rows[0]["read_past_inputs"], step) << rows[0].dump();
    }
}

struct WidthError {
    const char* name;
    ScenarioChanges changes;
    std::string message;  // after "FILE:LINE: " or "--set ...: "
};

TEST_F(VectorWidthsTest, WidthsAndSlotsPastThemAreRefusedNamingTheKey)
{
    const std::vector<WidthError> cases = {
        {"no_inputs", {{"module.inputs", "0"}}, "module.inputs: must be 1 to 32, got 0"},
        {"too_many_inputs", {{"module.inputs", "33"}}, "module.inputs: must be 1 to 32, got 33"},
        {"no_outputs", {{"module.outputs", "0"}}, "module.outputs: must be 1 to 32, got 0"},
        {"too_many_outputs", {{"module.outputs", "33"}}, "module.outputs: must be 1 to 32, got 33"},
        {"input_unwired", {{"module.inputs", "5"}, {"wiring.in3", "\"time\""}},
         "module.inputs: declares 5 inputs, and in4 has nothing to feed it: give wiring.in4"},
        {"wire_past", {{"wiring.in3", "\"time\""}},
         "wiring.in3: in3 is past the library's 3 inputs (in0 to in2; module.inputs declares more)"},
        {"name_past", {{"module.outputs", "6"}, {"module.out6.name", "\"x\""}},
         "module.out6.name: out6 is past the library's 6 outputs (out0 to out5; module.outputs declares more)"},
        {"gate_past", {{"module.outputs", "6"}, {"module.gate_a", "\"out6\""}},
         "module.gate_a: out6 is past the library's 6 outputs"},
        {"default_gate_past", {{"module.outputs", "1"}}, "module.gate_b: the default: out1 is past the library's 1 outputs"},
        {"plot_past", {{"module.outputs", "6"}, {"module.plot", "[\"out6\"]"}},
         "module.plot: entry 1: out6 is past the library's 6 outputs"},
        {"harmonics_past", {{"harmonics.signal", "\"in3\""}, {"harmonics.fundamental", "100.0"}},
         "harmonics.signal: in3 is past the library's 3 inputs"},
        {"injection_past", {{"injection.input", "\"in3\""}, {"injection.amplitude", "0.01"}, {"injection.frequency", "100.0"}},
         "injection.input: in3 is past the library's 3 inputs"},
        {"no_slot", {{"module.inputs", "32"}, {"wiring.in32", "\"time\""}}, "wiring.in32"},
    };
    for (const WidthError& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = write(std::string(c.name) + ".toml", small_scenario(WIDE, c.changes));
        try {
            (void)load_scenario(file, {});
            ADD_FAILURE() << "loaded";
        } catch (const ScenarioError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}

// A library of more outputs than replay's default 8 traps at out[8]; the message says how to
// give it more (--outputs), and with them the replay runs.
TEST_F(VectorWidthsTest, ReplayOfMoreOutputsNamesTheOption)
{
    const fs::path input = write("in.csv", "t,dt,in0,in1,in2\n0,1e-4,1,0,1e6\n1e-4,1e-4,1,0,1e6\n");
    const std::vector<std::pair<std::string, std::string>> env = {{"WIDE_INPUTS", "3"}, {"WIDE_OUTPUTS", "12"}};
    const ProgramResult eight = run_simhost({"replay", WIDE, input.string(), "-o", (dir / "out.csv").string(), "-q"}, {.env = env});
    EXPECT_EQ(exit_status(eight), 3) << eight.err;
    EXPECT_NE(eight.err.find("out[8]"), std::string::npos) << eight.err;
    EXPECT_NE(eight.err.find("replay gave the library 8 outputs: --outputs N gives it N"), std::string::npos) << eight.err;
    const ProgramResult twelve = run_simhost(
        {"replay", WIDE, input.string(), "-o", (dir / "out.csv").string(), "-q", "--outputs", "12"}, {.env = env});
    EXPECT_EQ(exit_status(twelve), 0) << twelve.err;
    EXPECT_EQ(read_table(dir / "out.csv").columns.back(), "out11");
}

// The widest vectors: 32 inputs, each wired, and 32 outputs, each in the trace.
TEST_F(VectorWidthsTest, ThirtyTwoEachAreTheWidest)
{
    ScenarioChanges changes = {{"module.inputs", "32"}, {"module.outputs", "32"}, {"output.vcd", "false"}};
    for (int i = 3; i < 32; ++i) {
        changes.emplace_back("wiring.in" + std::to_string(i), "\"param.p" + std::to_string(i) + "\"");
        changes.emplace_back("wiring.param.p" + std::to_string(i), std::to_string(i) + ".25");
    }
    const ProgramResult r = run("widest", changes, {{"WIDE_INPUTS", "32"}, {"WIDE_OUTPUTS", "32"}});
    ASSERT_EQ(exit_status(r), 0) << r.err;
    const Table t = read_table(dir / "widest/trace.csv");
    ASSERT_EQ(t.columns.size(), 1u + 32u + 32u + 2u);
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        for (int i = 3; i < 32; ++i) {
            ASSERT_EQ(t.at(k, "out" + std::to_string(i)), i + 0.25) << k;
        }
    }
}

// The scenario on the wide library at these widths: each input past in2 wired to a parameter
// of its own, in<i> = i + 0.25, and every output traced.
ScenarioChanges wired_widths(int inputs, int outputs)
{
    ScenarioChanges changes = {{"module.inputs", std::to_string(inputs)}, {"module.outputs", std::to_string(outputs)}};
    for (int i = 3; i < inputs; ++i) {
        changes.emplace_back("wiring.in" + std::to_string(i), "\"param.p" + std::to_string(i) + "\"");
        changes.emplace_back("wiring.param.p" + std::to_string(i), std::to_string(i) + ".25");
    }
    return changes;
}

std::vector<std::pair<std::string, std::string>> library_widths(int inputs, int outputs)
{
    return {{"WIDE_INPUTS", std::to_string(inputs)}, {"WIDE_OUTPUTS", std::to_string(outputs)}};
}

// Outputs past out7 do what the first eight do: out12 and out13 drive the bridge (their
// parameters 0.75 and 0.25 hold vab = 10 V (0.75 - 0.25) = 5 V, where out0 and out1, the
// reference and the sensor, would not), the summary gives their duties under their names,
// trace.csv has each of the sixteen, and the plot draws out15, out9 and out14.
TEST_F(VectorWidthsTest, OutputsPastOut7DriveTheGatesAndAreTraced)
{
    ScenarioChanges changes = wired_widths(14, 16);
    changes.insert(changes.end(), {{"wiring.param.p12", "0.75"},
                                   {"wiring.param.p13", "0.25"},
                                   {"module.gate_a", "\"out12\""},
                                   {"module.gate_b", "\"out13\""},
                                   {"module.plot", "[\"out15\", \"out9\", \"out14\"]"},
                                   {"output.plot", "true"}});
    const ProgramResult r = run("past7", changes, library_widths(14, 16));
    ASSERT_EQ(exit_status(r), 0) << r.err;
    const Table t = read_table(dir / "past7/trace.csv");
    ASSERT_EQ(t.columns.size(), 1u + 14u + 16u + 2u);
    ASSERT_EQ(t.rows.size(), 160u);
    const double r_ohm = 0.1, l_h = 1e-3, i0 = 0.5, v = 5.0;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        SCOPED_TRACE("row " + std::to_string(k));
        for (int i = 3; i < 12; ++i) {
            ASSERT_EQ(t.at(k, "out" + std::to_string(i)), i + 0.25);
        }
        ASSERT_EQ(t.at(k, "out12"), 0.75);
        ASSERT_EQ(t.at(k, "out13"), 0.25);
        ASSERT_EQ(t.at(k, "out14"), 14.5);  // past the inputs: i + 0.5
        ASSERT_EQ(t.at(k, "out15"), 15.5);
        ASSERT_EQ(t.at(k, "vab"), v);
        const double time = t.at(k, "t");
        const double closed_form = v / r_ohm + (i0 - v / r_ohm) * std::exp(-r_ohm * time / l_h);
        ASSERT_NEAR(t.at(k, "iL"), closed_form, 1e-9 * std::fabs(closed_form));
    }
    const auto summary = nlohmann::json::parse(read_file(dir / "past7/summary.json"));
    EXPECT_EQ(summary["last_tenth"]["gates"], nlohmann::json::array({"out12", "out13"}));
    EXPECT_EQ(summary["last_tenth"]["pwm1_duty"], 0.75);
    EXPECT_EQ(summary["last_tenth"]["pwm2_duty"], 0.25);
    if (program_on_path("gnuplot")) {
        EXPECT_EQ(read_file(dir / "past7/plot.png").substr(1, 3), "PNG");
    }
}

// A netlist's sources from outputs past out7: the gates' sources follow module.gate_a and
// gate_b (out12 and out13, 5 V over the load from the first step: its current is
// 50 A (1 - exp(-R t / L)) from 0), and [spice.sources] maps them and out15 to a divider
// whose probe reads, at each step, the out15 of the step before.
TEST_F(VectorWidthsTest, NetlistSourcesFromOutputsPastOut7)
{
    write("load.cir", "Bridge, its load and a divider\n.param vdc=10 r=0.1 l=1m\neab a 0 gate_a gate_b {vdc}\n"
                      "r1 a x {r}\nl1 x 0 {l}\nrc c d 1k\nrd d 0 1k\n");
    ScenarioChanges changes = wired_widths(14, 16);
    changes.insert(changes.end(), {{"wiring.param.p12", "0.75"},
                                   {"wiring.param.p13", "0.25"},
                                   {"module.gate_a", "\"out12\""},
                                   {"module.gate_b", "\"out13\""},
                                   {"plant.kind", "\"spice\""},
                                   {"plant.measure", "\"l1#branch\""},
                                   {"plant.vdc", ""},
                                   {"plant.r", ""},
                                   {"plant.l", ""},
                                   {"plant.i0", ""},
                                   {"spice.netlist", "\"load.cir\""},
                                   {"run.dt", "1e-5"},
                                   {"run.stop", "2e-3"},
                                   {"output.vcd", "false"}});
    ScenarioChanges mapped = changes;
    mapped.insert(mapped.end(), {{"spice.sources.out12", "\"gate_a\""},
                                 {"spice.sources.out13", "\"gate_b\""},
                                 {"spice.sources.out15", "\"c d\""},
                                 {"spice.probes.vcd", "\"v(c,d)\""}});
    const auto env = library_widths(14, 16);
    const ProgramResult by_gates = run("gates", changes, env);
    if (by_gates.err.find("built without ngspice") != std::string::npos) {
        GTEST_SKIP() << by_gates.err;
    }
    ASSERT_EQ(exit_status(by_gates), 0) << by_gates.err;
    const ProgramResult by_table = run("table", mapped, env);
    ASSERT_EQ(exit_status(by_table), 0) << by_table.err;
    const Table a = read_table(dir / "gates/trace.csv");
    const Table b = read_table(dir / "table/trace.csv");
    ASSERT_EQ(a.rows.size(), 200u);
    ASSERT_EQ(b.rows.size(), a.rows.size());
    for (std::size_t k = 0; k < a.rows.size(); ++k) {
        SCOPED_TRACE("row " + std::to_string(k));
        const double closed_form = 50.0 * (1.0 - std::exp(-0.1 * a.at(k, "t") / 1e-3));
        ASSERT_NEAR(a.at(k, "l1#branch"), closed_form, 1e-5);
        ASSERT_NEAR(b.at(k, "l1#branch"), a.at(k, "l1#branch"), 1e-9);
        ASSERT_EQ(b.at(k, "out15"), 15.5);
        if (k > 0) {
            ASSERT_NEAR(b.at(k, "vcd"), b.at(k - 1, "out15"), 1e-9 * 15.5);
        }
    }
}

// A NaN read past in[] names the widths and module.inputs whatever the width, the default
// one of a library that is not ours included, and wherever it lands among the outputs: the
// summary's step and output, and the line the run prints.
TEST_F(VectorWidthsTest, ReadPastTheInputsNamesModuleInputs)
{
    struct Case {
        int inputs;
        int outputs;
        const char* stray;
        const char* output;
        std::string said;
    };
    const std::vector<Case> cases = {
        {3, 8, "in:3", "out2",
         "the library read an input past the 3 it is given (in0..in2); does it expect more inputs than "
         "module.inputs = 3 (the default)?"},
        {14, 16, "in:14>15", "out15",
         "the library read an input past the 14 it is given (in0..in13); does it expect more inputs than "
         "module.inputs = 14?"},
        {32, 32, "in:32>31", "out31",
         "the library read an input past the 32 it is given (in0..in31); does it expect more inputs than "
         "module.inputs = 32?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stray);
        const std::string name = "read" + std::to_string(c.inputs);
        ScenarioChanges changes = wired_widths(c.inputs, c.outputs);
        changes.emplace_back("output.vcd", "false");
        auto env = library_widths(c.inputs, c.outputs);
        env.emplace_back("WIDE_STRAY", c.stray);
        const ProgramResult r = run(name, changes, env);
        ASSERT_EQ(exit_status(r), 0) << r.err;
        const auto summary = nlohmann::json::parse(read_file(dir / name / "summary.json"));
        EXPECT_EQ(summary["read_past_inputs"]["step"], 100);
        EXPECT_EQ(summary["read_past_inputs"]["output"], c.output);
        const ProgramResult said = run_simhost({"run", (dir / (name + ".toml")).string(), "-o", (dir / (name + "_said")).string()},
                                               {.env = env});
        EXPECT_NE(said.out.find(std::string(c.output) + " is NaN from step 100 on"), std::string::npos)
            << said.out;
        EXPECT_NE(said.out.find(c.said), std::string::npos) << said.out;
    }
}

// run.steps_per_period is our controller's period: with another library the run says so,
// once, naming the key and run.dt; with run.dt it says nothing.
TEST_F(VectorWidthsTest, StepsPerPeriodWithAnotherLibraryWarnsOnce)
{
    const ProgramResult period = run("period", {{"run.dt", ""}, {"run.steps_per_period", "8"}});
    ASSERT_EQ(exit_status(period), 0) << period.err;
    const std::string key = "run.steps_per_period = 8 follows our controller's sampling period";
    const std::size_t first = period.err.find(key);
    EXPECT_NE(first, std::string::npos) << period.err;
    EXPECT_EQ(period.err.find(key, first + 1), std::string::npos) << period.err;
    EXPECT_NE(period.err.find("give its time step as run.dt"), std::string::npos) << period.err;
    const ProgramResult dt = run("dt", {});
    ASSERT_EQ(exit_status(dt), 0) << dt.err;
    EXPECT_EQ(dt.err, "");
}

}  // namespace
