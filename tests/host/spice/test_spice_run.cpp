// The netlist plant end to end: against the built-in exact plant, and in lockstep with the
// library's steps.
#include "spice_test.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

// The ideal H-bridge netlist of the examples against the built-in rl plant on the demo's
// loop: the same gates on every one of its 60,096 steps, and currents within 1e-7 A (the
// exact plant is the independent computation).
TEST_F(SpiceRunTest, IdealBridgeNetlistMatchesTheExactRlPlant)
{
    const ProgramResult exact = run(fs::path(SCENARIOS_DIR) / "demo.toml", "rl");
    ASSERT_EQ(exact.end.code, 0) << exact.err;
    const ProgramResult spice = run(EXAMPLES / "spice-hbridge" / "scenario.toml", "spice");
    ASSERT_EQ(spice.end.code, 0) << spice.err;
    const Table a = read_table(dir / "rl" / "trace.csv");
    const Table b = read_table(dir / "spice" / "trace.csv");
    ASSERT_EQ(a.rows.size(), 60096u);
    ASSERT_EQ(b.rows.size(), a.rows.size());
    std::size_t gate_differences = 0;
    double worst = 0.0;
    for (std::size_t k = 0; k < a.rows.size(); ++k) {
        ASSERT_EQ(b.at(k, "t"), a.at(k, "t"));
        gate_differences += a.at(k, "out0") != b.at(k, "out0") || a.at(k, "out1") != b.at(k, "out1");
        worst = std::max(worst, std::fabs(a.at(k, "iL") - b.at(k, "l1#branch")));
    }
    EXPECT_EQ(gate_differences, 0u);
    EXPECT_LT(worst, 1e-7);
    EXPECT_GT(a.at(a.rows.size() - 1, "iL"), 5.0);  // the loop did follow its step
}

// A relative .include is read from the netlist's folder, wherever simhost runs.
TEST_F(SpiceRunTest, IncludeIsFoundBesideTheNetlist)
{
    fs::create_directories(dir / "circuit" / "parts");
    write("circuit/parts/load.inc", "r1 a x {r}\nl1 x 0 {l}\n");
    write("circuit/bridge.cir", "Bridge, its load included\n.param vdc=48 r=1 l=1m\n.include parts/load.inc\n"
                                "eab a 0 gate_a gate_b {vdc}\n");
    const ProgramResult r = run(EXAMPLES / "spice-hbridge" / "scenario.toml", "out",
                                {"spice.netlist=" + (dir / "circuit" / "bridge.cir").string(), "run.stop=2e-3"});
    ASSERT_EQ(r.end.code, 0) << r.err;
    const Table t = read_table(dir / "out" / "trace.csv");
    double most = 0.0;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        most = std::max(most, std::fabs(t.at(k, "l1#branch")));
    }
    EXPECT_GT(most, 1.0);  // the included load carried the current of the reference step at 1 ms
}

// Any output drives a source of its own ([spice.sources], here out6, our controller's counter,
// between two nodes), and a probe reads the difference of two nodes: at every step k + 1 the
// source's voltage (a probe named in [spice.probes]) is what out6 was at step k (held over the
// step), while the gates' sources,
// mapped by the table too, run the loop as spice.gate_a and spice.gate_b do.
TEST_F(SpiceRunTest, AnyOutputDrivesASourceReadBackAsANodeDifference)
{
    write("circuit.cir", "Bridge and a divider driven by out6\n.param vdc=48 r=1 l=1m\neab a 0 gate_a gate_b {vdc}\n"
                         "r1 a x {r}\nl1 x 0 {l}\nrc c d 1k\nrd d 0 1k\n");
    const std::vector<std::string> common = {"spice.netlist=" + (dir / "circuit.cir").string(), "run.stop=1e-3"};
    std::vector<std::string> mapped = common;
    mapped.insert(mapped.end(), {"spice.gate_a=\"\"", "spice.gate_b=\"\"", "spice.source.out0=gate_a",
                                 "spice.source.out1=gate_b", "spice.source.out6=c d", "spice.probe.vcd=v(c,d)"});
    const ProgramResult by_gates = run(EXAMPLES / "spice-hbridge" / "scenario.toml", "gates", common);
    ASSERT_EQ(by_gates.end.code, 0) << by_gates.err;
    const ProgramResult by_table = run(EXAMPLES / "spice-hbridge" / "scenario.toml", "table", mapped);
    ASSERT_EQ(by_table.end.code, 0) << by_table.err;
    const Table a = read_table(dir / "gates" / "trace.csv");
    const Table b = read_table(dir / "table" / "trace.csv");
    ASSERT_EQ(b.rows.size(), a.rows.size());
    std::size_t differences = 0, held = 0;
    double most = 0.0;
    for (std::size_t k = 0; k < b.rows.size(); ++k) {
        differences += a.at(k, "out0") != b.at(k, "out0") || a.at(k, "out1") != b.at(k, "out1") ||
                       a.at(k, "l1#branch") != b.at(k, "l1#branch");
        if (k > 0) {
            most = std::max(most, b.at(k, "vcd"));
            held += std::fabs(b.at(k, "vcd") - b.at(k - 1, "out6")) < 1e-9 * (1.0 + std::fabs(b.at(k - 1, "out6")));
        }
    }
    EXPECT_EQ(differences, 0u);
    EXPECT_EQ(held, b.rows.size() - 1);
    EXPECT_GT(most, 10.0);  // the counter did drive it
}

// [response] measured on a netlist: a probe by its [spice.probes] name (the second probe) and
// one of spice.trace as written (the first); the last tenth's mean is that of its trace
// column, and any other name is refused naming the probes the run records.
TEST_F(SpiceRunTest, ResponseMeasuresAProbe)
{
    write("circuit.cir", "Bridge and a divider driven by out6\n.param vdc=48 r=1 l=1m\neab a 0 gate_a gate_b {vdc}\n"
                         "r1 a x {r}\nl1 x 0 {l}\nrc c d 1k\nrd d 0 1k\n");
    const std::vector<std::string> common = {"spice.netlist=" + (dir / "circuit.cir").string(), "run.stop=2e-3",
                                             "spice.source.out6=c d", "spice.probe.vcd=v(c,d)"};
    for (const std::string probe : {"vcd", "l1#branch"}) {
        SCOPED_TRACE(probe);
        std::vector<std::string> sets = common;
        sets.push_back("response.measured=" + probe);
        const ProgramResult r = run(EXAMPLES / "spice-hbridge" / "scenario.toml", probe, sets);
        ASSERT_EQ(r.end.code, 0) << r.err;
        const auto summary = nlohmann::json::parse(read_file(dir / probe / "summary.json"));
        const auto& tail = summary["last_tenth"];
        EXPECT_EQ(tail["measured"], probe);
        const Table t = read_table(dir / probe / "trace.csv");
        long double sum = 0.0L;
        std::size_t n = 0;
        for (std::size_t k = 0; k < t.rows.size(); ++k) {
            if (t.at(k, "t") >= tail["from_s"].get<double>()) {
                sum += t.at(k, probe);
                ++n;
            }
        }
        ASSERT_GT(n, 100u);
        const double mean = static_cast<double>(sum / n);
        EXPECT_GT(std::fabs(mean), 1e-3);
        EXPECT_NEAR(tail["measured_mean"].get<double>(), mean, 1e-12 * std::fabs(mean));
    }
    std::vector<std::string> sets = common;
    sets.push_back("response.measured=v(x)");
    const ProgramResult bad = run(EXAMPLES / "spice-hbridge" / "scenario.toml", "bad", sets);
    EXPECT_EQ(bad.end.code, 2);
    EXPECT_NE(bad.err.find("response.measured: must be an input or output slot (\"in1\", \"out2\") or a signal of the "
                           "spice plant, a probe the run records: \"l1#branch\", \"vcd\" (v(c,d))"),
              std::string::npos)
        << bad.err;
}

// An input fed by a probe takes the circuit's value at t_k as it is, without the sensor's
// chain (the scenario's sensor gain of 0.1 would scale it), at every step; by its name in
// [spice.probes] or as it is written.
TEST_F(SpiceRunTest, InputFedByAProbeReadsItAsItIs)
{
    for (const std::vector<std::string>& feed : {std::vector<std::string>{"wiring.in1=l1#branch"},
                                                std::vector<std::string>{"wiring.in1=il", "spice.probe.il=l1#branch"}}) {
        SCOPED_TRACE(feed.back());
        std::vector<std::string> sets = {"run.stop=2e-3", "wiring.in0=reference", "wiring.in2=clock"};
        sets.insert(sets.end(), feed.begin(), feed.end());
        const ProgramResult r = run(EXAMPLES / "spice-hbridge" / "scenario.toml", "out", sets);
        ASSERT_EQ(r.end.code, 0) << r.err;
        const Table t = read_table(dir / "out" / "trace.csv");
        const std::string probe = t.columns.back();
        std::size_t same = 0;
        double most = 0.0;
        for (std::size_t k = 0; k < t.rows.size(); ++k) {
            same += t.at(k, "in1") == t.at(k, probe);
            most = std::max(most, t.at(k, probe));
        }
        EXPECT_EQ(same, t.rows.size());
        EXPECT_GT(most, 1.0);  // a current that moved, not the sensor's tenth of it
        fs::remove_all(dir / "out");
    }
}

// A probe past the second, which neither the sensor nor iL's and the second state's columns
// hold, is a trace column of its own after them (the count of events last), feeds an input
// as it is, by its name or as written, and a sensor of [sensors.NAME] or [sensor] measures it: out6
// drives a divider of two equal resistors, so that at every step k + 1 the divider's top is
// out6 of step k (held over the step) and its middle half of it. The response metrics
// measure it too: the last tenth's mean is its column's.
TEST_F(SpiceRunTest, ProbePastTheSecondIsRecordedFeedsAnInputAndASensor)
{
    write("circuit.cir", "Bridge and a divider driven by out6\n.param vdc=48 r=1 l=1m\neab a 0 gate_a gate_b {vdc}\n"
                         "r1 a x {r}\nl1 x 0 {l}\nrc c d 1k\nrd d 0 1k\n");
    fs::copy_file(EXAMPLES / "spice-hbridge" / "scenario.toml", dir / "scenario.toml");
    std::ofstream(dir / "scenario.toml", std::ios::app) << "\n[[event]]\nat = 0.5e-3\nset = { \"reference.after\" = 0.5 }\n";
    struct Feed {
        std::vector<std::string> sets;
        double of_out6;  // in1 at step k + 1 over out6 at step k
    };
    const Feed feeds[] = {
        {{"wiring.in1=vd"}, 0.5},
        {{"wiring.in1=v(c)"}, 1.0},
        {{"wiring.in1=sensor.top", "sensors.top.measure=vd", "sensors.top.gain=2"}, 1.0},
        // [sensor] on any recorded probe (before, only the first two were taken)
        {{"plant.measure=vd", "sensor.gain=2"}, 1.0},
        {{"plant.measure=v(c)", "sensor.gain=0.5"}, 0.5},
    };
    for (const Feed& feed : feeds) {
        SCOPED_TRACE(feed.sets.back());
        std::vector<std::string> sets = {"spice.netlist=" + (dir / "circuit.cir").string(),
                                         "run.stop=1e-3",
                                         "spice.source.out6=c",
                                         "spice.trace=[\"l1#branch\", \"v(a)\", \"v(c)\"]",
                                         "spice.probe.vd=v(d)",
                                         "wiring.in0=reference",
                                         "wiring.in2=clock",
                                         "response.measured=vd"};
        sets.insert(sets.end(), feed.sets.begin(), feed.sets.end());
        const ProgramResult r = run(dir / "scenario.toml", "out", sets);
        ASSERT_EQ(r.end.code, 0) << r.err;
        const Table t = read_table(dir / "out" / "trace.csv");
        // Right after the outputs: a netlist has no vab column.
        const std::vector<std::string> plant(t.columns.end() - 6, t.columns.end());
        EXPECT_EQ(plant, (std::vector<std::string>{"out7", "l1#branch", "v(a)", "v(c)", "vd", "event"}));
        std::size_t held = 0;
        double most = 0.0;
        for (std::size_t k = 1; k < t.rows.size(); ++k) {
            const double out6 = t.at(k - 1, "out6");
            const double expected = feed.of_out6 * out6;
            const auto near = [](double x, double y) { return std::fabs(x - y) < 1e-9 * (1.0 + std::fabs(y)); };
            held += near(t.at(k, "in1"), expected) && near(t.at(k, "v(c)"), out6) && near(t.at(k, "vd"), 0.5 * out6) &&
                    std::fabs(t.at(k, "v(a)")) <= 48.0 + 1e-9 && t.at(k, "event") == (t.at(k, "t") >= 0.5e-3 ? 1.0 : 0.0);
            most = std::max(most, t.at(k, "in1"));
        }
        EXPECT_EQ(held, t.rows.size() - 1);
        EXPECT_GT(most, 5.0);  // the counter did drive it
        const auto tail = nlohmann::json::parse(read_file(dir / "out" / "summary.json"))["last_tenth"];
        long double sum = 0.0L;
        std::size_t n = 0;
        for (std::size_t k = 0; k < t.rows.size(); ++k) {
            if (t.at(k, "t") >= tail["from_s"].get<double>()) {
                sum += t.at(k, "vd");
                ++n;
            }
        }
        ASSERT_GT(n, 100u);
        const double mean = static_cast<double>(sum / n);
        EXPECT_GT(std::fabs(mean), 1.0);
        EXPECT_NEAR(tail["measured_mean"].get<double>(), mean, 1e-12 * std::fabs(mean));
        fs::remove_all(dir / "out");
    }
}

// module.plot draws a netlist's probes, by their [spice.probes] name or as written, beside
// the outputs; the effective scenario names them as given.
TEST_F(SpiceRunTest, PlotDrawsProbes)
{
    const ProgramResult r = run(EXAMPLES / "spice-hbridge" / "scenario.toml", "out",
                                {"run.stop=1e-3", "spice.probe.va=v(a)", "module.plot=[\"va\", \"l1#branch\", \"out2\"]"});
    ASSERT_EQ(r.end.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "out" / "plot.png"));
    const auto summary = nlohmann::json::parse(read_file(dir / "out" / "summary.json"));
    EXPECT_EQ(summary["effective_scenario"]["module.plot"], nlohmann::json::parse(R"(["va", "l1#branch", "out2"])"));
}

// Every key that names a probe finds it alike: by its [spice.probes] name, or as written (a
// difference as the same difference), among the probes the run records. Before, plant.measure
// took "v(a,x)" for no probe although [spice.probes] recorded it.
TEST_F(SpiceRunTest, EveryKeyNamesAProbeAlike)
{
    const std::vector<std::string> keys = {"plant.measure=", "wiring.in1=", "response.measured=", "module.plot=",
                                           "harmonics.signal="};
    for (const std::string& key : keys) {
        for (const std::string probe : {"vax", "v(a,x)", "V(A,X)"}) {
            SCOPED_TRACE(key + probe);
            std::vector<std::string> sets = {"run.stop=1e-3", "spice.trace=[\"l1#branch\"]", "spice.probe.vax=v(a,x)",
                                             key + (key == "module.plot=" ? "[\"" + probe + "\"]" : probe)};
            if (key == "harmonics.signal=") {
                sets.push_back("harmonics.fundamental=3000");
            }
            const ProgramResult r = run(EXAMPLES / "spice-hbridge" / "scenario.toml", "out", sets);
            EXPECT_EQ(r.end.code, 0) << r.err;
            fs::remove_all(dir / "out");
        }
    }
    for (const std::string probe : {"vax", "v(a,x)"}) {
        SCOPED_TRACE("sensors.s.measure=" + probe);
        const ProgramResult r = run(EXAMPLES / "spice-hbridge" / "scenario.toml", "out",
                                    {"run.stop=1e-3", "spice.trace=[\"l1#branch\"]", "spice.probe.vax=v(a,x)",
                                     "wiring.in1=sensor.s", "sensors.s.measure=" + probe});
        EXPECT_EQ(r.end.code, 0) << r.err;
        fs::remove_all(dir / "out");
    }
}
