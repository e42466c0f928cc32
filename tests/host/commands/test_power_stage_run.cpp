// The power stage through simhost run: events change the plant, the supply and the reference
// from their step on and are marked in the trace and listed in the summary; the motor's
// trace; dead time and the sensor as the controller sees them. Each row is checked against
// the rule it follows, computed here from the trace's own columns.
#include "host_test.h"
#include "commands/run_command.h"
#include "traces/gnuplot.h"
#include "traces/plot.h"

#include <cmath>

namespace {

constexpr double DT = 6.24e-4;  // the small scenario's step: fcpu 1e6, 8 steps per sampling period

class PowerStageRun : public TempDirTest {
protected:
    // The small scenario, with more keys (of the plant) and tables after it.
    int run(const std::string& plant_keys, const std::string& tables = "", const std::vector<std::string>& overrides = {})
    {
        std::string text = small_scenario(library_path());
        text.replace(text.find("[output]"), 8, plant_keys + "\n[output]");
        RunOptions options;
        options.scenario = write("s.toml", text + tables).string();
        options.output_dir = (dir / "out").string();
        options.overrides = overrides;
        out.str("");
        err.str("");
        return run_command(options, out, err);
    }
    std::ostringstream out, err;
};

}  // namespace

// A load step and a supply dip at 0.05 s: before its step iL follows R = 0.1 ohm and 10 V,
// from it R = 1 ohm and 5 V; the event column counts the events applied.
TEST_F(PowerStageRun, EventsChangeThePlantFromTheirStep)
{
    ASSERT_EQ(run("", "[[event]]\nat = 0.05\nset = { \"plant.r\" = 1.0, \"plant.vdc\" = 5.0 }\n"), 0) << err.str();
    const Table t = read_table(dir / "out/trace.csv");
    ASSERT_EQ(t.columns.back(), "event");
    const auto first = static_cast<std::size_t>(std::ceil(0.05 / DT));  // 0.05 / DT = 80.128...
    ASSERT_EQ(first, 81u);
    for (std::size_t k = 0; k + 1 < t.rows.size(); ++k) {
        SCOPED_TRACE(k);
        const bool after = k >= first;
        EXPECT_EQ(t.at(k, "event"), after ? 1.0 : 0.0);
        const double r = after ? 1.0 : 0.1;
        EXPECT_EQ(t.at(k, "vab"), (after ? 5.0 : 10.0) * (t.at(k, "out0") - t.at(k, "out1")));
        const double a = std::exp(-r * DT / 1e-3);
        const double held = t.at(k, "vab") / r;
        EXPECT_NEAR(t.at(k + 1, "iL"), held + (t.at(k, "iL") - held) * a, 1e-12);
    }
    const std::string json = read_file(dir / "out/summary.json");
    EXPECT_NE(json.find("\"at_s\": 0.05, \"step\": 81, \"t_s\": 0.050544, \"applied\": true, \"set\": "
                        "{\"plant.r\": 1, \"plant.vdc\": 5}"),
              std::string::npos)
        << json;
    EXPECT_NE(out.str().find("event 1       at 50 ms, step 81: plant.r = 1, plant.vdc = 5"), std::string::npos) << out.str();
}

// A new reference and a sensor offset from an event, and an event at 0 that applies before
// the first call.
TEST_F(PowerStageRun, EventsChangeTheReferenceAndTheSensorOffset)
{
    ASSERT_EQ(run("", "[[event]]\nat = 0\nset = { \"sensor.offset\" = 0.25 }\n"
                      "[[event]]\nat = 0.06\nset = { \"reference.after\" = 2.5, \"sensor.offset\" = -0.5 }\n"),
              0)
        << err.str();
    const Table t = read_table(dir / "out/trace.csv");
    const auto second = static_cast<std::size_t>(std::ceil(0.06 / DT));
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(t.at(k, "event"), k >= second ? 2.0 : 1.0);
        EXPECT_EQ(t.at(k, "in0"), t.at(k, "t") < 0.01 ? 0.0 : (k >= second ? 2.5 : 1.0));
        EXPECT_EQ(t.at(k, "in1"), 0.2 * t.at(k, "iL") + (k >= second ? -0.5 : 0.25));
    }
    // The step the response metrics would measure against is no longer the reference.
    const std::string json = read_file(dir / "out/summary.json");
    EXPECT_NE(json.find("\"overshoot_pct\": \"an event changes the reference during the run\""), std::string::npos) << json;
}

TEST_F(PowerStageRun, MotorTraceHasTheSpeed)
{
    ASSERT_EQ(run("ke = 0.02\nj = 2e-5\nload_torque = 0.001\nw0 = 3.0\n", "", {"plant.kind=dcmotor"}), 0) << err.str();
    const Table t = read_table(dir / "out/trace.csv");
    ASSERT_EQ(t.columns[t.columns.size() - 2], "iL");
    ASSERT_EQ(t.columns.back(), "speed");
    EXPECT_EQ(t.at(0, "speed"), 3.0);
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        EXPECT_EQ(t.at(k, "in1"), 0.2 * t.at(k, "speed")) << k;  // the speed, by default
    }
    // Electrically the armature is L diL/dt = vab - R iL - ke w: over a step, to first
    // order in dt, the change of iL follows it.
    for (std::size_t k = 0; k + 1 < t.rows.size(); ++k) {
        const double slope = (t.at(k, "vab") - 0.1 * t.at(k, "iL") - 0.02 * t.at(k, "speed")) / 1e-3;
        EXPECT_NEAR(t.at(k + 1, "iL") - t.at(k, "iL"), slope * DT, 0.3 * std::fabs(slope * DT) + 1e-3) << k;
    }
    EXPECT_NE(read_file(dir / "out/summary.json").find("\"plant\": \"dcmotor\""), std::string::npos);
    ASSERT_EQ(run("measure = \"iL\"\n", "", {"plant.kind=dcmotor"}), 0) << err.str();
    const Table current = read_table(dir / "out/trace.csv");
    for (std::size_t k = 0; k < current.rows.size(); ++k) {
        EXPECT_EQ(current.at(k, "in1"), 0.2 * current.at(k, "iL")) << k;
    }
}

// One step of dead time: a leg whose gate changed at step k is off over step k, at 0 V or
// vdc by the sign of iL at t_k; otherwise vab = vdc (out0 - out1).
TEST_F(PowerStageRun, DeadTimeInTheTrace)
{
    ASSERT_EQ(run("dead_time = 624e-6\n"), 0) << err.str();
    const Table t = read_table(dir / "out/trace.csv");
    double gate_a = 0.0, gate_b = 0.0;
    int off_steps = 0;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        SCOPED_TRACE(k);
        const double a = t.at(k, "out0"), b = t.at(k, "out1"), il = t.at(k, "iL");
        const bool a_off = a != gate_a, b_off = b != gate_b;
        gate_a = a;
        gate_b = b;
        double va = 10.0 * a, vb = 10.0 * b;
        if (a_off) {
            va = il > 0 ? 0.0 : il < 0 ? 10.0 : vb;
        }
        if (b_off) {
            vb = il > 0 ? 10.0 : il < 0 ? 0.0 : va;
        }
        off_steps += a_off || b_off ? 1 : 0;
        EXPECT_EQ(t.at(k, "vab"), a_off && b_off && il == 0 ? 0.0 : va - vb);
    }
    EXPECT_GT(off_steps, 10);
}

// A 6-bit ADC on [0, 1] and one sampling period (8 steps) of delay: in1 at step k is the
// code of 0.2 iL at step k - 8 (step 0 before that), rounded half to even.
TEST_F(PowerStageRun, SensorInTheTrace)
{
    ASSERT_EQ(run("", "[sensor]\nbits = 6\nrange = [0, 1]\ndelay = 4.992e-3\n"), 0) << err.str();
    const Table t = read_table(dir / "out/trace.csv");
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        const double y = 0.2 * t.at(k >= 8 ? k - 8 : 0, "iL");
        const double code = std::clamp(std::nearbyint(y * 63.0), 0.0, 63.0);
        EXPECT_EQ(t.at(k, "in1"), code * 1.0 / 63.0) << k;
    }
}

// Each event is a dashed line through the panels and a label on the first, its text a
// gnuplot string literal with every special character escaped: none of it can become a
// command. A marker outside the time axis is left out.
TEST_F(TempDirTest, PlotMarksEachEvent)
{
    PlotCollector plot(0, 100, 1e-3, 0);
    StepRecord s;
    for (std::int64_t k = 0; k < 100; ++k) {
        s.k = k;
        s.t = static_cast<double>(k) * 1e-3;
        s.in[1] = 0.01 * static_cast<double>(k);
        plot.add(s);
    }
    const std::string hostile = "a\"b\nsystem(\"touch x\")";
    const PlotLabels labels{"title", "iL (A)", {{0.05, "plant.r_load = 2.5"}, {0.02, hostile}, {5.0, "beyond"}}};
    const fs::path script = dir / "plot.gp";
    try {
        plot.render(dir / "plot.png", script, labels);
    } catch (const std::runtime_error&) {
        // no gnuplot here: the script is written all the same
    }
    const std::string text = read_file(script);
    EXPECT_NE(text.find("set arrow from 50, graph 0 to 50, graph 1 nohead"), std::string::npos) << text;
    EXPECT_NE(text.find("set label 1 " + gnuplot_string("plant.r_load = 2.5") + " at 50, graph 0.93"), std::string::npos);
    EXPECT_NE(text.find("set label 2 " + gnuplot_string(hostile) + " at 20, graph 0.93"), std::string::npos);
    EXPECT_EQ(text.find("system(\""), std::string::npos);
    EXPECT_EQ(text.find("beyond"), std::string::npos);
    EXPECT_EQ(text.find("set label 3"), std::string::npos);
    // The labels on the first panel only.
    EXPECT_LT(text.find("set label 1"), text.find("unset label"));
    EXPECT_LT(text.find("unset label"), text.find("PWM1 over PWM2"));
}
