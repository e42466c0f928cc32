// simhost run on a library that is not ours (commands/generic/own_pwm.c: a PWM carrier of
// 50 steps, not our sampling period): nothing of our controller's timing is reported unless
// the scenario says the library follows it, the signals carry the names the scenario gives
// them, the gates it names drive the bridge, and trace.vcd holds reals as reals.
#include "host_test.h"
#include "commands/run_command.h"
#include "scenario/library_description.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace {

// dt = 1 us at our default clock of 150 MHz: our controller would count Ts/dt = 33.28 and
// truncate it to 33, which must not be reported for this library. 0.02 s: 20000 steps, 400
// periods of the carrier.
const ScenarioChanges OWN_PWM_SCENARIO = {
    {"clock.fcpu", ""},       {"run.steps_per_period", ""}, {"run.dt", "1e-6"}, {"run.stop", "0.02"},
    {"reference.before", ""}, {"reference.after", "2.0"},   {"reference.at", "0.002"}, {"plant.vdc", "10.0"},
    {"plant.r", "1.0"},       {"plant.sensor_gain", ""},    {"plant.i0", ""}};

class GenericLibraryTest : public TempDirTest {
protected:
    int run(const std::vector<std::string>& overrides, const std::string& extra = "")
    {
        std::string text = small_scenario(OWN_PWM_LIBRARY, OWN_PWM_SCENARIO);
        text.replace(text.find("[run]"), 0, extra);
        RunOptions options;
        options.scenario = write("own.toml", text).string();
        options.output_dir = (dir / "out").string();
        options.overrides = overrides;
        out_.str("");
        err_.str("");
        return run_command(options, out_, err_);
    }
    std::string said() const { return out_.str() + err_.str(); }
    std::ostringstream out_, err_;
};

TEST(LibraryIdentity, OurControllerCarriesTheTimingRuleMarkAndOthersDoNot)
{
    EXPECT_TRUE(carries_timing_rule_mark(CONTROLLER_LIBRARY));
    EXPECT_FALSE(carries_timing_rule_mark(OWN_PWM_LIBRARY));
    EXPECT_FALSE(carries_timing_rule_mark("/nonexistent/controller.so"));
}

TEST_F(GenericLibraryTest, NoWordOfOurTimingForALibraryThatIsNotOurs)
{
    ASSERT_EQ(run({}), 0) << err_.str();
    for (const char* word : {"Ncont", "ncont", "sampl", "truncat"}) {
        EXPECT_EQ(said().find(word), std::string::npos) << word << " in:\n" << said();
    }
    const std::string json = read_file(dir / "out/summary.json");
    EXPECT_NE(json.find("\"ncont_timing\": false"), std::string::npos) << json;
    EXPECT_NE(json.find("\"ncont\": null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"samples\": null"), std::string::npos) << json;
    // Its gates keep their slot names, and so does every trace.csv column.
    EXPECT_NE(out_.str().find("duty        out0 "), std::string::npos) << out_.str();
    const Table t = read_table(dir / "out/trace.csv");
    EXPECT_EQ(t.columns[4], "out0");
}

TEST_F(GenericLibraryTest, TheScenarioMaySayTheLibraryFollowsOurTiming)
{
    ASSERT_EQ(run({"module.ncont_timing=true"}), 0) << err_.str();
    EXPECT_NE(err_.str().find("truncates to Ncont = 33"), std::string::npos) << err_.str();
    EXPECT_NE(out_.str().find("Ncont = 33"), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find("samples "), std::string::npos) << out_.str();
}

TEST_F(GenericLibraryTest, OurControllerCanBeToldNotToFollowIt)
{
    RunOptions options;
    options.scenario = write("small.toml", small_scenario(library_path())).string();
    options.output_dir = (dir / "ours").string();
    options.overrides = {"module.ncont_timing=false"};
    ASSERT_EQ(run_command(options, out_, err_), 0) << err_.str();
    EXPECT_EQ(said().find("Ncont"), std::string::npos) << said();
    EXPECT_EQ(said().find("samples"), std::string::npos) << said();
    EXPECT_NE(out_.str().find("duty        PWM1 "), std::string::npos) << out_.str();  // its names stay
}

// The names of the scenario: in the summary and the VCD (made valid VCD names there);
// trace.csv keeps the slot names.
const std::string DESCRIBED = R"(out0.name = "gate_a"
out1 = { name = "gate b", unit = "" }
out6 = { name = "carrier", unit = "steps", integer = true }
out7 = { name = "duty", unit = "1" }
)";

TEST_F(GenericLibraryTest, SignalsCarryTheScenariosNames)
{
    ASSERT_EQ(run({}, DESCRIBED), 0) << err_.str();
    EXPECT_NE(out_.str().find("duty        gate_a "), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find(", gate b "), std::string::npos) << out_.str();
    const std::string json = read_file(dir / "out/summary.json");
    EXPECT_NE(json.find("\"gates\": [\"gate_a\", \"gate b\"]"), std::string::npos) << json;
    const std::string vcd = read_file(dir / "out/trace.vcd");
    for (const char* declaration : {"$var wire 1 ! gate_a $end", "$var wire 1 \" gate_b $end",
                                    "$var integer 32 # carrier $end", "$var real 64 $ out2 $end",
                                    "$var real 64 ( duty $end"}) {
        EXPECT_NE(vcd.find(declaration), std::string::npos) << declaration << " in:\n" << vcd.substr(0, 500);
    }
    const Table t = read_table(dir / "out/trace.csv");
    EXPECT_EQ(t.columns[4], "out0");
    EXPECT_EQ(t.columns[11], "out7");
    // The report's keys name them too; a gate left at its default is not said there but in
    // summary.json, which lists every key used.
    for (const char* key : {"module.out6.name = carrier", "module.out6.integer = true"}) {
        EXPECT_NE(out_.str().find(key), std::string::npos) << key << " in:\n" << out_.str();
    }
    EXPECT_EQ(out_.str().find("module.gate_a"), std::string::npos) << out_.str();
    EXPECT_NE(json.find("\"module.gate_a\": \"out0\""), std::string::npos) << json;
}

// Every value trace.vcd gives a real variable is the trace's value at that step, bit for
// bit, and it is written exactly when the value changes.
TEST_F(GenericLibraryTest, VcdRealsAreTheTracesValues)
{
    ASSERT_EQ(run({}, DESCRIBED), 0) << err_.str();
    const Table t = read_table(dir / "out/trace.csv");
    const std::string text = read_file(dir / "out/trace.vcd");
    std::istringstream vcd(text);
    const std::map<std::string, double> units = {{"1 ns", 1e-9}, {"1 ps", 1e-12}};
    const auto unit = text.find("$timescale ") + 11;
    const double ticks_per_step = 1e-6 / units.at(text.substr(unit, text.find(" $end", unit) - unit));
    std::map<std::size_t, double> written;  // step -> the duty written there
    std::string line;
    std::size_t step = 0;
    while (std::getline(vcd, line)) {
        if (line.size() > 1 && line[0] == '#') {
            step = static_cast<std::size_t>(std::llround(std::stod(line.substr(1)) / ticks_per_step));
        } else if (line.size() > 2 && line[0] == 'r' && line.substr(line.size() - 2) == " (") {
            written[step] = std::stod(line.substr(1, line.size() - 3));
        }
    }
    std::map<std::size_t, double> changes;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        if (k == 0 || t.at(k, "out7") != t.at(k - 1, "out7")) {
            changes[k] = t.at(k, "out7");
        }
    }
    EXPECT_GT(changes.size(), 100u);  // the duty moves from period to period
    EXPECT_EQ(written, changes);
}

TEST_F(GenericLibraryTest, TheGatesTheScenarioNamesDriveTheBridge)
{
    ASSERT_EQ(run({"module.gate_a=out1", "module.gate_b=out0"}), 0) << err_.str();
    const Table t = read_table(dir / "out/trace.csv");
    ASSERT_EQ(t.rows.size(), 20000u);
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        ASSERT_EQ(t.at(k, "vab"), 10.0 * (t.at(k, "out1") - t.at(k, "out0"))) << k;
    }
    // Swapped gates drive the current the wrong way: it ends below zero.
    EXPECT_LT(t.rows.back()[t.index("iL")], 0.0);
    const std::string vcd = read_file(dir / "out/trace.vcd");
    EXPECT_NE(vcd.find("$var wire 1 ! out1 $end"), std::string::npos) << vcd.substr(0, 300);
    // The duties are the gates' own: out1 first, from the trace's last tenth, and the same in
    // a run that keeps only the summary (its loop of its own on the library side).
    const std::size_t n = t.rows.size(), tail = n - (n + 9) / 10;
    double gate_a = 0.0;
    for (std::size_t k = tail; k < n; ++k) {
        gate_a += t.at(k, "out1");
    }
    const std::string traced = read_file(dir / "out/summary.json");
    auto field = [](const std::string& json, const std::string& name) {
        const auto at = json.find("\"" + name + "\": ");
        EXPECT_NE(at, std::string::npos) << name;
        return json.substr(at, json.find_first_of(",\n", at) - at);
    };
    EXPECT_NEAR(std::stod(field(traced, "pwm1_duty").substr(13)), gate_a / static_cast<double>(n - tail), 1e-12);
    ASSERT_EQ(run({"module.gate_a=out1", "module.gate_b=out0", "output.csv=false", "output.vcd=false"}), 0)
        << err_.str();
    const std::string bare = read_file(dir / "out/summary.json");
    for (const char* name : {"pwm1_duty", "pwm2_duty", "measured_mean", "bridge_off_steps"}) {
        EXPECT_EQ(field(bare, name), field(traced, name));
    }
}

// A field of summary.json's "plot" object, as a number (-1 for null).
double plot_field(const std::string& json, const std::string& name)
{
    const auto plot = json.find("\"plot\": {");
    const auto at = json.find("\"" + name + "\": ", plot);
    if (plot == std::string::npos || at == std::string::npos) {
        ADD_FAILURE() << "no plot." << name << " in " << json;
        return 0.0;
    }
    const std::string value = json.substr(at + name.size() + 4);
    return value.rfind("null", 0) == 0 ? -1.0 : std::stod(value);
}

// The plot of 20000 steps is drawn in buckets of whole periods of the library's carrier, 50
// steps, measured from its first gate's edges or given by the scenario; our controller's
// sampling period (33 steps here) plays no part.
TEST_F(GenericLibraryTest, PlotBucketsAreWholePeriodsOfTheLibrarysPwm)
{
    if (!program_on_path("gnuplot")) {
        GTEST_SKIP() << "gnuplot not installed";
    }
    ASSERT_EQ(run({"output.plot=true"}), 0) << err_.str();
    std::string json = read_file(dir / "out/summary.json");
    EXPECT_EQ(plot_field(json, "pwm_period_steps"), 50.0);
    EXPECT_EQ(plot_field(json, "bucket_steps"), 50.0);
    EXPECT_NE(json.find("\"pwm_period_from\": \"measured\""), std::string::npos) << json;
    EXPECT_NE(out_.str().find("plot          each point 1 PWM period of 50 steps (measured from out0's edges)"),
              std::string::npos)
        << out_.str();
    EXPECT_EQ(read_file(dir / "out/plot.png").substr(1, 3), "PNG");

    // Given in seconds: 150 us, 150 steps, three of the carrier's periods in each bucket.
    ASSERT_EQ(run({"output.plot=true", "module.pwm_period=150e-6"}), 0) << err_.str();
    json = read_file(dir / "out/summary.json");
    EXPECT_EQ(plot_field(json, "pwm_period_steps"), 150.0);
    EXPECT_EQ(plot_field(json, "bucket_steps"), 150.0);
    EXPECT_NE(json.find("\"pwm_period_from\": \"module.pwm_period\""), std::string::npos) << json;
}

// The outputs a library's scenario describes are its plot's: listed in the summary as the
// key module.plot, in the JSON and on stdout, and drawn; the key given with --set replaces
// them, an empty list included.
TEST_F(GenericLibraryTest, ThePlotDrawsTheDescribedOutputs)
{
    const bool gnuplot = program_on_path("gnuplot");
    const std::vector<std::string> plot_on = {gnuplot ? "output.plot=true" : "output.plot=false"};
    const std::string hysteresis = "out3 = { name = \"switches\", integer = true }\n";
    ASSERT_EQ(run(plot_on, DESCRIBED + hysteresis), 0) << err_.str();
    EXPECT_NE(read_file(dir / "out/summary.json").find("\"module.plot\": [\"out3\", \"out6\", \"out7\"]"),
              std::string::npos);
    // The outputs the description gives are the default: said in summary.json, not in the report.
    EXPECT_EQ(out_.str().find("module.plot"), std::string::npos) << out_.str();
    if (gnuplot) {
        EXPECT_EQ(read_file(dir / "out/plot.png").substr(1, 3), "PNG");
    }
    auto with = [&](const std::string& set) {
        std::vector<std::string> overrides = plot_on;
        overrides.push_back(set);
        return overrides;
    };
    ASSERT_EQ(run(with("module.plot=[\"out5\"]"), DESCRIBED + hysteresis), 0) << err_.str();
    EXPECT_NE(read_file(dir / "out/summary.json").find("\"module.plot\": [\"out5\"]"), std::string::npos);
    EXPECT_NE(out_.str().find("module.plot = [out5]"), std::string::npos) << out_.str();
    ASSERT_EQ(run(with("module.plot=[]"), hysteresis), 0) << err_.str();
    EXPECT_NE(read_file(dir / "out/summary.json").find("\"module.plot\": []"), std::string::npos);
    if (gnuplot) {
        EXPECT_EQ(read_file(dir / "out/plot.png").substr(1, 3), "PNG");
    }
}

}  // namespace
