// plot.png's gnuplot script. For our controller, byte for byte: its panels, their order,
// labels, axes and data columns stay as they are, step by step and in buckets (the scripts
// kept in plot_scripts/ were written by simhost itself and checked by eye as plots). For
// another library, the panels of the outputs its description picks, and none of them for
// an empty pick.
#include "host_test.h"
#include "scenario/library_description.h"
#include "scenario/scenario.h"
#include "traces/gnuplot.h"
#include "traces/plot.h"
#include "scenario/plot_outputs.h"
#include "traces/plot_labels.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <sstream>

namespace {

// The words the run gives our controller's plot: the title, the measured value, an event,
// and every signal's name from its description.
PlotLabels our_labels()
{
    PlotLabels labels{"demo.toml:  rl 1 ohm, 1 mH", "iL (A)", {{2e-3, "plant.r = 2"}}};
    label_signals(our_controller_description(), labels);
    return labels;
}

// A step of our controller's shape, every output a value of its own so that no column can
// stand in for another: a counter over 8 steps, gates from it, the law's outputs as ramps.
StepRecord our_step(std::int64_t k, double dt)
{
    StepRecord s;
    s.k = k;
    s.t = static_cast<double>(k) * dt;
    s.in[0] = k < 20 ? 0.0 : 1.0;
    s.in[1] = static_cast<double>(k) / 64.0;
    s.in[2] = 1e6;
    const std::int64_t counter = k % 8 < 4 ? k % 8 : 8 - k % 8;
    s.out[0] = counter < 2 ? 1.0 : 0.0;
    s.out[1] = counter >= 3 ? 1.0 : 0.0;
    s.out[2] = 0.5 * static_cast<double>(k) - 3.0;
    s.out[3] = 11.0;
    s.out[4] = 12.0;
    s.out[5] = 13.0 + static_cast<double>(k % 3);
    s.out[6] = static_cast<double>(counter);
    s.out[7] = k == 7 ? std::numeric_limits<double>::quiet_NaN() : 0.25 * static_cast<double>(k) + 1.0;
    return s;
}

// The script render writes, with or without gnuplot installed.
std::string script_of(PlotCollector& plot, const fs::path& dir, const PlotLabels& labels = our_labels())
{
    const fs::path script = dir / "plot.gp";
    try {
        plot.render(dir / "plot.png", script, labels);
    } catch (const std::runtime_error&) {
        // no gnuplot here: the script is written all the same
    }
    return read_file(script);
}

std::string kept_script(const std::string& name)
{
    const std::string text = read_file(fs::path(PLOT_SCRIPTS_DIR) / name);
    EXPECT_FALSE(text.empty()) << "no " << name << " in " << PLOT_SCRIPTS_DIR;
    return text;
}

// 60 steps, drawn step by step.
TEST_F(TempDirTest, OurControllersPlotStepByStepIsUnchanged)
{
    const LibraryDescription ours = our_controller_description();
    const double dt = 1e-4;
    PlotCollector plot(0, 60, dt, PlotPeriod{8.0, PeriodSource::timing_rule}, ours.gates);
    for (std::int64_t k = 0; k < 60; ++k) {
        plot.add(our_step(k, dt));
    }
    ASSERT_FALSE(plot.bucketed());
    EXPECT_EQ(script_of(plot, dir), kept_script("ours_steps.gp"));
}

// 4800 steps with uc infinite throughout: 600 buckets of one counter period, uc's key
// marked as having no finite value.
TEST_F(TempDirTest, OurControllersPlotInBucketsIsUnchanged)
{
    const LibraryDescription ours = our_controller_description();
    const double dt = 1e-5;
    const std::int64_t steps = 4800;
    PlotCollector plot(0, steps, dt, PlotPeriod{8.0, PeriodSource::timing_rule}, ours.gates);
    for (std::int64_t k = 0; k < steps; ++k) {
        StepRecord s = our_step(k, dt);
        s.out[7] = std::numeric_limits<double>::infinity();
        plot.add(s);
    }
    ASSERT_TRUE(plot.bucketed());
    EXPECT_EQ(plot.plan().count, 600);
    EXPECT_EQ(script_of(plot, dir), kept_script("ours_buckets.gp"));
}

// A non-finite value is a gap in its line, not a line drawn straight across it: the script
// read back through gnuplot's own table of what it plots has uc's point at step 7 there,
// undefined (type u), which ends the line before it and starts the next after it.
TEST_F(TempDirTest, NonFiniteValueIsAGapInItsLine)
{
    if (!program_on_path("gnuplot")) {
        GTEST_SKIP() << "gnuplot not installed";
    }
    const LibraryDescription ours = our_controller_description();
    const double dt = 1e-4;
    PlotCollector plot(0, 60, dt, PlotPeriod{8.0, PeriodSource::timing_rule}, ours.gates);
    for (std::int64_t k = 0; k < 60; ++k) {
        plot.add(our_step(k, dt));
    }
    const std::string script = script_of(plot, dir);
    // The script's commands after its terminal and output lines, into a table instead.
    const std::size_t body = script.find('\n', script.find("set output")) + 1;
    run_gnuplot("dumb", "set table " + gnuplot_string((dir / "table.txt").string()) + "\n" + script.substr(body) +
                            "unset table\n",
                dir / "t.gp", dir / "unused.txt");
    const std::string table = read_file(dir / "table.txt");
    const std::size_t curve = table.find("# Curve title: \"uc (out7)\"");
    ASSERT_NE(curve, std::string::npos) << table;
    std::istringstream in(table.substr(curve));
    std::vector<std::string> points;
    for (std::string line; std::getline(in, line) && (points.empty() || !line.empty());) {
        if (!line.empty() && line[0] != '#') {
            points.push_back(line);
        }
    }
    ASSERT_EQ(points.size(), 60u) << table.substr(curve);
    for (std::size_t k = 0; k < points.size(); ++k) {
        EXPECT_EQ(points[k].back(), k == 7 ? 'u' : 'i') << "step " << k << ": " << points[k];
    }
}

// The run's own pick for our controller, through its scenario, draws the same script.
TEST_F(TempDirTest, OurControllersScenarioPicksThePinnedPanels)
{
    const Scenario sc = load_scenario(write("s.toml", small_scenario(library_path())), {});
    ASSERT_TRUE(sc.library_info.ours);
    const double dt = 1e-4;
    PlotCollector plot(0, 60, dt, PlotPeriod{8.0, PeriodSource::timing_rule}, sc.library_info.gates, sc.library_info.plot);
    for (std::int64_t k = 0; k < 60; ++k) {
        plot.add(our_step(k, dt));
    }
    PlotLabels labels{"demo.toml:  rl 1 ohm, 1 mH", "iL (A)", {{2e-3, "plant.r = 2"}}};
    label_signals(sc.library_info, labels);
    EXPECT_EQ(script_of(plot, dir, labels), kept_script("ours_steps.gp"));
}

// The lines of the script that start with prefix.
std::vector<std::string> lines_starting(const std::string& script, const std::string& prefix)
{
    std::vector<std::string> found;
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

// The data block's rows, split into fields.
std::vector<std::vector<std::string>> data_rows(const std::string& script)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(script.substr(script.find("$plot << EOD\n") + 13));
    for (std::string line; std::getline(in, line) && line != "EOD";) {
        std::istringstream fields(line);
        rows.emplace_back(std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>());
    }
    return rows;
}

// A library that is not ours, its gates out4 and out5, describing out3 (a count of
// switchings) and out6: panel 3 draws out3 under its name, panel 4 out6 on its left axis
// and has no right axis; the time axis's label on panel 4.
TEST_F(TempDirTest, DescribedOutputsAreThePanels)
{
    LibraryDescription library = plain_description();
    library.gates = {4, 5};
    library.out[3] = SignalInfo{"switches", "", true, true};
    library.out[6] = SignalInfo{"hysteresis band", "A", false, true};
    library.plot = {3, 6};
    PlotCollector plot(0, 30, 1e-4, PlotPeriod{}, library.gates, library.plot);
    for (std::int64_t k = 0; k < 30; ++k) {
        StepRecord s = our_step(k, 1e-4);
        for (int i = 0; i < SIMUSER_OUTPUTS; ++i) {
            s.out[i] = 100.0 * i + static_cast<double>(k);  // the slot and the step in every value
        }
        plot.add(s);
    }
    PlotLabels labels{"mine.toml", "i (A)", {}};
    label_signals(library, labels);
    const std::string script = script_of(plot, dir, labels);
    EXPECT_EQ(lines_starting(script, "set multiplot layout 4,1 ").size(), 1u) << script;
    EXPECT_EQ(lines_starting(script, "set terminal pngcairo size 1400,1300 ").size(), 1u) << script;
    const auto plots = lines_starting(script, "plot ");
    ASSERT_EQ(plots.size(), 4u) << script;
    EXPECT_NE(plots[1].find("title \"out4\""), std::string::npos) << plots[1];  // the gates
    EXPECT_NE(plots[1].find("title \"out5\""), std::string::npos) << plots[1];
    EXPECT_EQ(plots[3], "plot $plot using 1:($7) axes x1y1 with steps lw 1.5 lc rgb '#ff7f0e' title \"hysteresis band (out6)\"");
    EXPECT_NE(script.find("set ylabel \"switches\"\nplot $plot using 1:($6) axes x1y1 with steps lw 1 lc rgb '#9467bd' "
                          "title \"switches (out3)\"\n"),
              std::string::npos)
        << script;
    EXPECT_NE(script.find("set ylabel \"hysteresis band (A)\"\nset autoscale y\nset xtics format '%g'\nset xlabel 'time (ms)'\nplot "),
              std::string::npos)
        << script;
    EXPECT_EQ(script.find("y2"), std::string::npos) << script;
    EXPECT_EQ(lines_starting(script, "set xlabel").size(), 1u);
    // Each row: t, in0, in1, gate A, gate B, out3, out6, the values of those slots.
    const auto rows = data_rows(script);
    ASSERT_EQ(rows.size(), 30u);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        ASSERT_EQ(rows[k].size(), 7u) << k;
        EXPECT_EQ(rows[k][3], std::to_string(400 + k)) << k;
        EXPECT_EQ(rows[k][4], std::to_string(500 + k)) << k;
        EXPECT_EQ(rows[k][5], std::to_string(300 + k)) << k;
        EXPECT_EQ(rows[k][6], std::to_string(600 + k)) << k;
    }
    if (program_on_path("gnuplot")) {
        EXPECT_EQ(read_file(dir / "plot.png").substr(1, 3), "PNG");
    }
}

// Outputs past out7 of a library of 32: out12 and out13 the gates, out20 (described), out31
// and out9 the panels, each row holding the values of those slots; an output past the
// library's widths is no signal to draw.
TEST_F(TempDirTest, OutputsPastOut7AreTheGatesAndThePanels)
{
    LibraryDescription library = plain_description();
    library.widths = {MAX_INPUTS, MAX_OUTPUTS};
    library.gates = {12, 13};
    library.out[20] = SignalInfo{"angle", "rad", false, true};
    library.plot = {20, 31, 9};
    PlotCollector plot(0, 25, 1e-4, PlotPeriod{}, library.gates, library.plot, MAX_OUTPUTS);
    for (std::int64_t k = 0; k < 25; ++k) {
        StepRecord s = our_step(k, 1e-4);
        for (int i = 0; i < MAX_OUTPUTS; ++i) {
            s.out[i] = 100.0 * i + static_cast<double>(k);  // the slot and the step in every value
        }
        plot.add(s);
    }
    PlotLabels labels{"wide.toml", "i (A)", {}};
    label_signals(library, labels);
    const std::string script = script_of(plot, dir, labels);
    const auto plots = lines_starting(script, "plot ");
    ASSERT_EQ(plots.size(), 4u) << script;
    EXPECT_NE(plots[1].find("title \"out12\""), std::string::npos) << plots[1];
    EXPECT_NE(plots[1].find("title \"out13\""), std::string::npos) << plots[1];
    EXPECT_NE(plots[2].find("title \"angle (out20)\""), std::string::npos) << plots[2];
    EXPECT_NE(script.find("set ylabel \"angle (rad)\""), std::string::npos) << script;
    EXPECT_NE(plots[3].find("title \"out31\""), std::string::npos) << plots[3];
    EXPECT_NE(plots[3].find("title \"out9\""), std::string::npos) << plots[3];
    const auto rows = data_rows(script);
    ASSERT_EQ(rows.size(), 25u);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        ASSERT_EQ(rows[k].size(), 8u) << k;
        EXPECT_EQ(rows[k][3], std::to_string(1200 + k)) << k;
        EXPECT_EQ(rows[k][4], std::to_string(1300 + k)) << k;
        EXPECT_EQ(rows[k][5], std::to_string(2000 + k)) << k;
        EXPECT_EQ(rows[k][6], std::to_string(3100 + k)) << k;
        EXPECT_EQ(rows[k][7], std::to_string(900 + k)) << k;
    }
    EXPECT_THROW(PlotCollector(0, 25, 1e-4, PlotPeriod{}, {12, 13}, {16}, 16), std::invalid_argument);
}

// Plant signals among the panels: module.plot = ["iL", "out3", "vab"] draws the record's
// inductor current, output 3 and bridge voltage, each row holding the values of those
// fields, the plant signals labelled with their units.
TEST_F(TempDirTest, PlantSignalsAreDrawnFromTheirFieldsOfTheRecord)
{
    LibraryDescription library = plain_description();
    library.plot = {PLOT_IL, 3, PLOT_VAB};
    PlotCollector plot(0, 20, 1e-4, PlotPeriod{}, library.gates, library.plot);
    for (std::int64_t k = 0; k < 20; ++k) {
        StepRecord s = our_step(k, 1e-4);
        s.out[3] = 300.0 + static_cast<double>(k);
        s.il = 1000.0 + static_cast<double>(k);
        s.vab = 2000.0 + static_cast<double>(k);
        s.second_state = 3000.0 + static_cast<double>(k);
        plot.add(s);
    }
    PlotLabels labels{"mine.toml", "i (A)", {}};
    label_signals(library, labels);
    const std::string script = script_of(plot, dir, labels);
    EXPECT_NE(script.find("set ylabel \"iL (A)\""), std::string::npos) << script;
    EXPECT_NE(script.find("title \"vab\""), std::string::npos) << script;
    const auto rows = data_rows(script);
    ASSERT_EQ(rows.size(), 20u);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        ASSERT_EQ(rows[k].size(), 8u) << k;
        EXPECT_EQ(rows[k][5], std::to_string(1000 + k)) << k;
        EXPECT_EQ(rows[k][6], std::to_string(300 + k)) << k;
        EXPECT_EQ(rows[k][7], std::to_string(2000 + k)) << k;
    }
}

// An input past the two of panel 1 among the panels: module.plot = ["in2", "out3"] draws the
// record's in[2], labelled as [module] names it.
TEST_F(TempDirTest, InputIsDrawnFromItsSlotOfTheRecord)
{
    LibraryDescription library = plain_description();
    library.in[2] = {.name = "ic", .unit = "A", .integer = false, .described = true};
    library.plot = {PLOT_INPUT + 2, 3};
    PlotCollector plot(0, 20, 1e-4, PlotPeriod{}, library.gates, library.plot);
    for (std::int64_t k = 0; k < 20; ++k) {
        StepRecord s = our_step(k, 1e-4);
        s.in[2] = 500.0 + static_cast<double>(k);
        s.out[3] = 300.0 + static_cast<double>(k);
        plot.add(s);
    }
    PlotLabels labels{"mine.toml", "i (A)", {}};
    label_signals(library, labels);
    const std::string script = script_of(plot, dir, labels);
    EXPECT_NE(script.find("set ylabel \"ic (A)\""), std::string::npos) << script;
    const auto rows = data_rows(script);
    ASSERT_EQ(rows.size(), 20u);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        ASSERT_EQ(rows[k].size(), 7u) << k;
        EXPECT_EQ(rows[k][5], std::to_string(500 + k)) << k;
        EXPECT_EQ(rows[k][6], std::to_string(300 + k)) << k;
    }
}

// An empty pick: the reference and measured value and the gates alone, the time axis's
// label on the gates' panel; in buckets, each row holds the four signals' bands and means.
TEST_F(TempDirTest, NoOutputsDrawTwoPanels)
{
    LibraryDescription library = plain_description();
    library.plot = {};
    const std::int64_t steps = 5000;
    PlotCollector plot(0, steps, 1e-6, PlotPeriod{50.0, PeriodSource::scenario}, library.gates, library.plot);
    for (std::int64_t k = 0; k < steps; ++k) {
        StepRecord s;
        s.k = k;
        s.t = static_cast<double>(k) * 1e-6;
        s.in[1] = static_cast<double>(k);
        s.out[0] = k % 50 < 10 ? 1.0 : 0.0;
        s.out[1] = 1.0 - s.out[0];
        s.out[6] = 1e6;  // not drawn
        plot.add(s);
    }
    PlotLabels labels{"mine.toml", "i (A)", {}};
    label_signals(library, labels);
    const std::string script = script_of(plot, dir, labels);
    ASSERT_TRUE(plot.bucketed());
    EXPECT_EQ(lines_starting(script, "set multiplot layout 2,1 ").size(), 1u) << script;
    EXPECT_EQ(lines_starting(script, "set terminal pngcairo size 1400,700 ").size(), 1u) << script;
    const auto plots = lines_starting(script, "plot ");
    ASSERT_EQ(plots.size(), 2u) << script;
    EXPECT_NE(script.find("set xlabel 'time (ms)'\nplot $plot using 1:($8+1.5)"), std::string::npos) << script;
    EXPECT_EQ(script.find("out6"), std::string::npos);
    EXPECT_EQ(script.find("1e+06"), std::string::npos);
    const auto rows = data_rows(script);
    ASSERT_EQ(rows.size(), 100u);  // 100 whole periods
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 1u + 3u * 4u);
        EXPECT_EQ(row[9], "0.2");  // gate A's duty
    }
    if (program_on_path("gnuplot")) {
        EXPECT_EQ(read_file(dir / "plot.png").substr(1, 3), "PNG");
    }
}

// The plot script of 20 of our steps drawn for library, labelled as a buck's run.
std::string buck_script(const LibraryDescription& library, const fs::path& dir)
{
    PlotCollector plot(0, 20, 1e-4, PlotPeriod{}, library.gates, library.plot);
    for (std::int64_t k = 0; k < 20; ++k) {
        plot.add(our_step(k, 1e-4));
    }
    PlotLabels labels{"buck.toml", "v_out (V)", {}};
    label_signals(library, labels);
    return script_of(plot, dir, labels);
}

// A netlist of one switch (no gate B): panel 2 draws gate A alone, on one 0-to-1 axis named
// after it; nothing of the output that would have been gate B. Before, it drew "gate over
// out1" with out1's flat line beneath.
TEST_F(TempDirTest, OneGateDrawsGateAAlone)
{
    LibraryDescription library = plain_description();
    library.out[0].name = "gate";
    library.drives[1] = false;
    library.plot = {3};
    const std::string script = buck_script(library, dir);
    const auto plots = lines_starting(script, "plot ");
    ASSERT_EQ(plots.size(), 3u) << script;
    // Raw steps: column 2 + signal; gate A is signal 2, gate B signal 3.
    EXPECT_NE(plots[1].find("using 1:($4)"), std::string::npos) << plots[1];
    EXPECT_EQ(plots[1].find("$5"), std::string::npos) << plots[1];
    EXPECT_EQ(plots[1].find("out1"), std::string::npos) << plots[1];
    EXPECT_NE(script.find("set ylabel \"gate\"\nset yrange [-0.15:1.15]\nset ytics ('0' 0, '1' 1)\n"), std::string::npos)
        << script;
    EXPECT_EQ(script.find(" over "), std::string::npos) << script;
}

// A netlist gate that drives nothing is left out of panel 2 whichever it is: gate B alone on
// one 0-to-1 axis named after it, and with neither gate no gates' panel at all, the time axis
// then on the panel before. Before, panel 2 drew gate A's flat line whatever drove.
struct GatePanel {
    const char* name;
    std::array<bool, 2> drives;
    std::size_t plots;      // plot commands: panels
    std::string gates_axis;  // panel 2's axis, empty: no panel 2
};

void PrintTo(const GatePanel& c, std::ostream* os) { *os << c.name; }

class GatePanels : public TempDirTest, public ::testing::WithParamInterface<GatePanel> {};

TEST_P(GatePanels, DrawOnlyTheGatesThatDrive)
{
    const GatePanel& c = GetParam();
    LibraryDescription library = plain_description();
    library.out[0].name = "hiside";
    library.out[1].name = "loside";
    library.drives = c.drives;
    library.plot = {3};
    const std::string script = buck_script(library, dir);
    const auto plots = lines_starting(script, "plot ");
    ASSERT_EQ(plots.size(), c.plots) << script;
    EXPECT_EQ(lines_starting(script, "set multiplot layout " + std::to_string(c.plots) + ",1 ").size(), 1u) << script;
    // Raw steps: column 2 + signal; gate A is signal 2 ($4), gate B signal 3 ($5).
    for (std::size_t g = 0; g < 2; ++g) {
        const std::string column = g == 0 ? "using 1:($4" : "using 1:($5";
        const std::string name = g == 0 ? "hiside" : "loside";
        EXPECT_EQ(script.find(column) != std::string::npos, c.drives[g]) << script;
        EXPECT_EQ(script.find(name + " (out") != std::string::npos, c.drives[g]) << script;
    }
    if (c.gates_axis.empty()) {
        EXPECT_EQ(script.find("set ytics ('0' 0"), std::string::npos) << script;
    } else {
        EXPECT_NE(script.find("set ylabel \"" + c.gates_axis + "\"\nset yrange [-0.15:1.15]\nset ytics ('0' 0, '1' 1)\n"),
                  std::string::npos)
            << script;
    }
    // The time axis's numbers and label once, on the last panel.
    const auto xlabel = script.find("set xlabel 'time (ms)'");
    ASSERT_NE(xlabel, std::string::npos) << script;
    EXPECT_EQ(script.find("set xlabel", xlabel + 1), std::string::npos) << script;
    EXPECT_EQ(script.find("\nplot ", xlabel), script.rfind("\nplot ")) << script;
}

INSTANTIATE_TEST_SUITE_P(
    Drives, GatePanels,
    ::testing::Values(GatePanel{"gate_a_alone", {true, false}, 3, "hiside"},
                      GatePanel{"gate_b_alone", {false, true}, 3, "loside"},
                      GatePanel{"neither", {false, false}, 2, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// However many outputs: as many panels as they fill, 300 pixels each and 100 for the title,
// the time axis's numbers and label on the last panel only, a right axis only for a third.
TEST_F(TempDirTest, PanelsFollowTheOutputs)
{
    struct Case {
        std::vector<int> outputs;
        int panels;
        const char* size;
    };
    for (const Case& c : {Case{{}, 2, "1400,700"}, Case{{3}, 3, "1400,1000"}, Case{{3, 6}, 4, "1400,1300"},
                          Case{{3, 6, 7}, 4, "1400,1300"}}) {
        SCOPED_TRACE(c.panels);
        LibraryDescription library = plain_description();
        library.plot = c.outputs;
        PlotCollector plot(0, 20, 1e-4, PlotPeriod{}, library.gates, library.plot);
        for (std::int64_t k = 0; k < 20; ++k) {
            plot.add(our_step(k, 1e-4));
        }
        PlotLabels labels{"mine.toml", "i (A)", {}};
        label_signals(library, labels);
        const std::string script = script_of(plot, dir, labels);
        EXPECT_EQ(lines_starting(script, "set multiplot layout " + std::to_string(c.panels) + ",1 ").size(), 1u);
        EXPECT_EQ(lines_starting(script, std::string("set terminal pngcairo size ") + c.size + " ").size(), 1u);
        EXPECT_EQ(lines_starting(script, "plot ").size(), static_cast<std::size_t>(c.panels));
        EXPECT_EQ(lines_starting(script, "set xtics format '%g'").size(), 1u);
        const auto label = script.find("set xlabel 'time (ms)'\nplot ");
        EXPECT_NE(label, std::string::npos) << script;
        EXPECT_EQ(script.find("\nplot ", label + 23), std::string::npos) << script;  // the last plot follows it
        EXPECT_EQ(script.find("y2") != std::string::npos, c.outputs.size() == 3) << script;
        EXPECT_EQ(data_rows(script).at(0).size(), 5u + c.outputs.size());
        if (program_on_path("gnuplot")) {
            EXPECT_EQ(read_file(dir / "plot.png").substr(1, 3), "PNG");
        }
    }
}

// More than three outputs, or one that is no output, cannot be collected.
TEST(PlotCollector, RefusesOutputsItCannotDraw)
{
    EXPECT_THROW(PlotCollector(0, 10, 1e-3, PlotPeriod{}, {0, 1}, {2, 3, 4, 5}), std::invalid_argument);
    EXPECT_THROW(PlotCollector(0, 10, 1e-3, PlotPeriod{}, {0, 1}, {8}), std::invalid_argument);
    EXPECT_THROW(PlotCollector(0, 10, 1e-3, PlotPeriod{}, {0, 1}, {-1}), std::invalid_argument);
}

}  // namespace
