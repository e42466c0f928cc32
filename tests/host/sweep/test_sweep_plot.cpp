// sweep.png's script, from results made up for it: a frequency sweep of a sine reference is
// a Bode plot on a log axis with the phase unwrapped past -180; labels from outside (a
// library's file name) cannot end gnuplot's string; a histogram counts every value once;
// a metric no case has is left out and named; a crashed case is a gap in the lines (read
// back through gnuplot); an axis too long for the image is drawn one value in k; a short
// log axis is labelled 1-2-5; each panel's label names the unit its ticks are in; the title
// names the sweep file as text.
#include "host_test.h"
#include "sweep/case_runner.h"
#include "sweep/child_process.h"
#include "sweep/sweep_plot.h"
#include "sweep/sweep_folder.h"
#include "traces/gnuplot.h"

#include "os/platform.h"

#include <fmt/format.h>

#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <regex>

namespace {

class SweepPlotTest : public TempDirTest {
protected:
    CaseSpace space(const std::string& body, const std::vector<std::string>& cli = {})
    {
        write("base.toml", small_scenario(library_path()));
        return CaseSpace(read_sweep_file(write("sweep.toml", "scenario = \"base.toml\"\n" + body)), cli);
    }
    // Results whose metric `name` is value(case), but for the cases that crashed (no metrics).
    void fill(ResultStore& store, std::int64_t cases, const std::string& name, const std::function<double(std::int64_t)>& value,
              const std::set<std::int64_t>& crashed = {})
    {
        for (std::int64_t c = 0; c < cases; ++c) {
            CaseResult r;
            r.case_number = c;
            r.status = crashed.count(c) != 0 ? "crashed" : "ok";
            r.metrics = nlohmann::json::array();
            for (const auto& col : columns) {
                r.metrics.push_back(col == name && r.status == "ok" ? nlohmann::json(value(c)) : nlohmann::json());
            }
            store.append(r);
        }
    }
    const std::vector<std::string> columns = metric_columns();
};

// The rows of data block NAME: "x y..." lines between "$NAME << EOD" and "EOD".
std::vector<std::string> block(const std::string& script, const std::string& name)
{
    std::vector<std::string> rows;
    const auto start = script.find("$" + name + " << EOD\n");
    if (start == std::string::npos) {
        return rows;
    }
    std::istringstream in(script.substr(script.find('\n', start) + 1));
    for (std::string line; std::getline(in, line) && line != "EOD";) {
        rows.push_back(line);
    }
    return rows;
}

TEST_F(SweepPlotTest, FrequencySweepOfASineIsABodePlotWithThePhaseUnwrapped)
{
    const CaseSpace s = space("[set]\n\"reference.kind\" = \"sine\"\n\"reference.amplitude\" = 0.5\n[[axis]]\n"
                              "key = \"reference.frequency\"\nvalues = [10.0, 100.0, 1000.0]\n");
    EXPECT_EQ(choose_sweep_plot(s).kind, "bode");
    const SweepFolder folder(dir / "out");
    ResultStore store(folder, "s\n", 3, false);
    const std::vector<double> phase = {-90.0, -170.0, 175.0};  // the last is -185 degrees
    fill(store, 3, "sine_response.phase_deg", [&](std::int64_t c) { return phase[static_cast<std::size_t>(c)]; });
    const std::string script = sweep_plot_script(s, columns, store);
    EXPECT_NE(script.find("set logscale x\n"), std::string::npos);
    const auto rows = block(script, "line0");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2], "1000 -185");  // x and the phase: no case has a gain
    EXPECT_NE(script.find("no case has a value of: gain (dB)"), std::string::npos);
}

// The closed loop's -3 dB bandwidth is marked in a prefixed unit, as the axis's ticks are: the
// gain falls from -1 dB at 1 kHz to -6 dB at 10 kHz, linear in log f, through -3 dB at
// 10^(3 + 2/5) Hz = 2.51 kHz (before: "2511.89 Hz" over ticks in kHz).
TEST_F(SweepPlotTest, BandwidthIsMarkedInTheAxissUnit)
{
    const CaseSpace s = space("[set]\n\"reference.kind\" = \"sine\"\n\"reference.amplitude\" = 0.5\n[[axis]]\n"
                              "key = \"reference.frequency\"\nvalues = [100.0, 1000.0, 10000.0]\n");
    const SweepFolder folder(dir / "out");
    ResultStore store(folder, "s\n", 3, false);
    const std::vector<double> gain = {0.0, -1.0, -6.0};
    fill(store, 3, "sine_response.gain_db", [&](std::int64_t c) { return gain[static_cast<std::size_t>(c)]; });
    const std::string script = sweep_plot_script(s, columns, store);
    EXPECT_NE(script.find(gnuplot_string("-3 dB at " + fmt::format("{:.3g}", std::pow(10.0, 3.4) / 1000.0) + " kHz")),
              std::string::npos)
        << script;
    // Over two decades each tick names its own prefixed unit, as the mark does.
    // Upright, whole numbers before the prefix: "100 Hz", "1 kHz", "10 kHz" (before: "100.0 Hz"
    // slanted, the last cut off at the image's edge).
    EXPECT_NE(script.find("set format x \"%.0s %cHz\"\nset xtics norotate\n"), std::string::npos) << script;
}

// The loop gain's Bode plot: the gain margin's label, high on the panel, does not run across
// the crossover's dashed line (it did when the two lines were close, the label drawn to the
// left of its own line): beside its line when there is room clear of the other, else beyond
// both, naming its frequency.
struct MarginLines {
    const char* name;
    std::vector<double> f, gain_db, phase_deg;
    bool beside;  // the gain margin's label beside its own line
};

void PrintTo(const MarginLines& c, std::ostream* os) { *os << c.name; }

class MarginLabels : public SweepPlotTest, public ::testing::WithParamInterface<MarginLines> {};

TEST_P(MarginLabels, DoNotCrossTheOtherLine)
{
    const MarginLines& c = GetParam();
    std::string values;
    for (const double f : c.f) {
        values += (values.empty() ? "" : ", ") + fmt::format("{:.1f}", f);
    }
    const CaseSpace s = space("[set]\n\"injection.input\" = \"in1\"\n\"injection.amplitude\" = 0.02\n[[axis]]\n"
                              "key = \"injection.frequency\"\nvalues = [" + values + "]\n");
    const SweepFolder folder(dir / "out");
    const auto n = static_cast<std::int64_t>(c.f.size());
    ResultStore store(folder, "s\n", n, false);
    for (std::int64_t k = 0; k < n; ++k) {
        CaseResult r;
        r.case_number = k;
        r.status = "ok";
        r.metrics = nlohmann::json::array();
        for (const auto& col : columns) {
            const auto i = static_cast<std::size_t>(k);
            r.metrics.push_back(col == "loop_gain.gain_db"    ? nlohmann::json(c.gain_db[i])
                                : col == "loop_gain.phase_deg" ? nlohmann::json(c.phase_deg[i])
                                                               : nlohmann::json());
        }
        store.append(r);
    }
    const std::string script = sweep_plot_script(s, columns, store);
    const std::regex arrow_re("set arrow ([12]) from ([^,]+), graph 0");
    const std::regex label_re("set label 2 \"([^\"]*)\" at ([^,]+), graph 0.9 (right|left)");
    std::map<std::string, double> line_x;
    for (auto it = std::sregex_iterator(script.begin(), script.end(), arrow_re); it != std::sregex_iterator(); ++it) {
        line_x[(*it)[1]] = std::stod((*it)[2]);
    }
    std::smatch label;
    ASSERT_TRUE(std::regex_search(script, label, label_re)) << script;
    ASSERT_EQ(line_x.size(), 2u) << script;
    const double fc = line_x["1"], f180 = line_x["2"], at = std::stod(label[2]);
    const bool right = label[3] == "left";  // left-aligned: the text runs to the right of its anchor
    ASSERT_LT(fc, f180);  // the crossover first, as in these loops
    // The text runs from its anchor away from the crossover's line, or stays clear of it.
    if (right) {
        EXPECT_GE(at, fc) << script;
    } else {
        EXPECT_TRUE(at <= fc || at / fc > 4.0) << script;  // left of fc, or far enough (two fifths of the axis)
    }
    EXPECT_EQ(at == f180, c.beside) << script;
    const std::string text = label[1];
    EXPECT_EQ(text.rfind("GM ", 0), 0u) << text;
    // Away from its line, it names where its line is.
    EXPECT_EQ(text.find(" at ") != std::string::npos, !c.beside) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarginLabels,
    ::testing::Values(
        // fc near 8.5 kHz and the phase crossover near 10 kHz, at the top of 300 Hz to 12 kHz.
        MarginLines{"close_lines", {300, 1000, 8000, 9000, 11000, 12000}, {6, 5, 0.5, -0.5, -2, -3},
                    {-20, -50, -160, -170, -185, -200}, false},
        // fc near 2.5 kHz, the phase crossover near 15 kHz of 300 Hz to 100 kHz: room beside it.
        MarginLines{"lines_apart", {300, 1000, 3000, 10000, 30000, 100000}, {6, 3, -1, -4, -8, -12},
                    {-20, -60, -120, -170, -190, -220}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two axes: a line for each value of the second, named with the key's unit.
TEST_F(SweepPlotTest, LinesOfTheSecondAxisNameTheirUnit)
{
    const CaseSpace s = space("[[axis]]\nkey = \"plant.l\"\nvalues = [1e-3, 2e-3]\n[[axis]]\nkey = \"plant.r\"\nvalues = [0.5, 2.0]\n");
    EXPECT_EQ(choose_sweep_plot(s).kind, "two axes");
    const SweepFolder folder(dir / "out");
    ResultStore store(folder, "s\n", 4, false);
    fill(store, 4, "step_response.overshoot_pct", [](std::int64_t c) { return static_cast<double>(c); });
    const std::string script = sweep_plot_script(s, columns, store);
    EXPECT_NE(script.find("title " + gnuplot_string("plant.r = 0.5 \u03a9")), std::string::npos) << script;
    EXPECT_NE(script.find("title " + gnuplot_string("plant.r = 2 \u03a9")), std::string::npos) << script;
    // The panels' frames share their left edge (a fixed margin, not one from each panel's ticks).
    EXPECT_NE(script.find("set lmargin 12\nset multiplot layout"), std::string::npos) << script;
}

TEST_F(SweepPlotTest, LabelsFromOutsideStayInsideTheirQuotes)
{
    const CaseSpace s = space("[[axis]]\nkey = \"module.library\"\nvalues = [\"/a.so\", \"/" + std::string("it's\\na lib'; "
                              "system('touch HACKED');'.so") + "\"]\n");
    const SweepFolder folder(dir / "out");
    ResultStore store(folder, "s\n", 2, false);
    fill(store, 2, "step_response.overshoot_pct", [](std::int64_t c) { return static_cast<double>(c); });
    const std::string script = sweep_plot_script(s, columns, store);
    // The file name (cut to its last 37 bytes) reaches the script only as one escaped
    // literal: its line break and quotes cannot end the string or the command.
    const std::string name = "/it's\na lib'; system('touch HACKED');'.so";
    const std::string literal = gnuplot_string("..." + name.substr(name.size() - 37));
    EXPECT_NE(script.find("set xtics (\"/a.so\" 0, " + literal + " 1) rotate by -20\n"), std::string::npos) << script;
    EXPECT_EQ(literal.find('\n'), std::string::npos);
}

TEST_F(SweepPlotTest, HistogramCountsEveryCaseOnce)
{
    const CaseSpace s = space("[montecarlo]\ncount = 500\nseed = 2\nvary = { \"plant.r\" = { uniform = [1, 2] } }\n");
    EXPECT_EQ(choose_sweep_plot(s).kind, "histogram");
    const SweepFolder folder(dir / "out");
    ResultStore store(folder, "s\n", 500, false);
    fill(store, 500, "step_response.steady_state_error", [](std::int64_t c) { return std::sqrt(static_cast<double>(c)); });
    const std::string script = sweep_plot_script(s, columns, store);
    const auto rows = block(script, "bins0");
    ASSERT_EQ(rows.size(), 30u);
    std::int64_t total = 0;
    for (const auto& row : rows) {
        total += std::stoll(row.substr(row.find(' ') + 1));
    }
    EXPECT_EQ(total, 500);
    EXPECT_NE(script.find("no case has a value of: overshoot (%), rise time (s), settling time (s), ripple, last tenth"),
              std::string::npos);
}

// A histogram of times draws them in the prefixed unit its label names (rise time (ms),
// ticks 13.6, 13.8), its limit too, with upright ticks on both axes; before, the label said
// (s) over ticks of raw seconds. scatter.png's x ticks are upright too, a few round steps,
// and a metric the same in every case gets a y range of its own (gnuplot warned of an empty
// one on stderr).
TEST_F(SweepPlotTest, HistogramAndScatterTicksAreUprightInTheLabelsUnit)
{
    const CaseSpace s = space("[montecarlo]\ncount = 200\nseed = 2\nvary = { \"plant.r\" = { uniform = [1, 2] } }\n"
                              "[limits]\n\"step_response.rise_time_s\" = { max = 14e-3 }\n");
    const SweepFolder folder(dir / "out");
    ResultStore store(folder, "s\n", 200, false);
    const auto rise = [](std::int64_t c) { return 13.5e-3 + 5e-6 * static_cast<double>(c); };  // 13.5 to 14.495 ms
    for (std::int64_t c = 0; c < 200; ++c) {
        CaseResult r;
        r.case_number = c;
        r.status = "ok";
        r.metrics = nlohmann::json::array();
        for (const auto& col : columns) {
            r.metrics.push_back(col == "step_response.rise_time_s"      ? nlohmann::json(rise(c))
                                : col == "step_response.overshoot_pct" ? nlohmann::json(0.0)
                                : col == "plant.r"                     ? nlohmann::json(1.0 + static_cast<double>(c) / 200.0)
                                                                       : nlohmann::json());
        }
        store.append(r);
    }
    const std::string script = sweep_plot_script(s, columns, store);
    EXPECT_NE(script.find("set xlabel \"rise time (ms)\"\nset format x '% h'\nset xtics norotate\n"), std::string::npos)
        << script;
    EXPECT_EQ(script.find("rise time (s)\"\n"), std::string::npos) << script;
    EXPECT_NE(script.find("set format y '% h'\nset ytics norotate\n"), std::string::npos) << script;
    EXPECT_EQ(script.find("rotate by"), std::string::npos) << script;
    EXPECT_NE(script.find(gnuplot_string("limit: max 14 ms")), std::string::npos) << script;
    EXPECT_NE(script.find("'+' using (14):(1)"), std::string::npos) << script;
    // The rise times' bins (the second panel: overshoot is the first) in ms, and every case counted.
    const auto rows = block(script, "bins1");
    ASSERT_EQ(rows.size(), 30u);
    std::int64_t total = 0;
    for (const auto& row : rows) {
        const double x = std::stod(row.substr(0, row.find(' ')));
        EXPECT_GT(x, 13.5);
        EXPECT_LT(x, 14.5);
        total += std::stoll(row.substr(row.find(' ') + 1));
    }
    EXPECT_EQ(total, 200);

    const std::string scatter = scatter_plot_script(s, columns, store);
    ASSERT_FALSE(scatter.empty());
    EXPECT_EQ(scatter.find("rotate by"), std::string::npos) << scatter;
    // plant.r drawn from 1 to 2: ticks every 0.5, the roundest step that gives at most four.
    EXPECT_NE(scatter.find("set xlabel " + gnuplot_string("plant.r (\u03a9)") + "\nset format x '% h'\nset xtics norotate\n"
                           "set xtics 0.5\n"),
              std::string::npos)
        << scatter;
    // The overshoot, 0 in every case: a range around it.
    EXPECT_NE(scatter.find("set ylabel \"overshoot (%)\"\nset format y '% h'\nset ytics norotate\nset yrange [-1:1]\n"),
              std::string::npos)
        << scatter;
    if (program_on_path("gnuplot")) {
        // gnuplot itself, on both scripts: nothing said on stderr.
        for (const std::string* commands : {&script, &scatter}) {
            const fs::path file = write("drawn.gp", "set terminal dumb\nset output '/dev/null'\n" + *commands + "unset multiplot\n");
            const ProgramResult g = run_and_capture({"gnuplot", file.string()}, 60);
            EXPECT_EQ(g.end.code, 0);
            EXPECT_EQ(g.err, "");
        }
    }
}

// A case that crashed is a gap in its lines, not a line drawn straight across it: read
// back through gnuplot's own table of what it plots, its point is there, undefined, which
// ends the line before it and starts the next after it.
TEST_F(SweepPlotTest, CrashedCaseIsAGapInTheLines)
{
    if (!program_on_path("gnuplot")) {
        GTEST_SKIP() << "gnuplot not installed";
    }
    const CaseSpace s = space("[[axis]]\nkey = \"plant.r\"\nvalues = [1.0, 2.0, 3.0, 4.0, 5.0]\n");
    const SweepFolder folder(dir / "out");
    ResultStore store(folder, "s\n", 5, false);
    fill(store, 5, "step_response.overshoot_pct", [](std::int64_t c) { return 0.5 * static_cast<double>(c); }, {2});
    const std::string script = sweep_plot_script(s, columns, store);
    run_gnuplot("dumb", "set table " + gnuplot_string((dir / "table.txt").string()) + "\n" + script +
                            "unset multiplot\nunset table\n",
                dir / "t.gp", dir / "unused.txt");
    // The first panel's curve: x, y and gnuplot's type of the point (i: drawn, u: undefined).
    std::istringstream table(read_file(dir / "table.txt"));
    std::vector<std::string> points;
    for (std::string line; std::getline(table, line) && (points.empty() || !line.empty());) {
        if (!line.empty() && line[0] != '#') {
            points.push_back(line);
        }
    }
    ASSERT_EQ(points.size(), 5u) << read_file(dir / "table.txt");
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(points[i].back(), i == 2 ? 'u' : 'i') << points[i];
    }
}

// An axis of more values than the image can show is drawn one value in k, its ends
// included, and the title says so; the data stays within the image's width.
TEST_F(SweepPlotTest, LongAxisIsDrawnOneValueInK)
{
    const CaseSpace s = space("[[axis]]\nkey = \"plant.r\"\nrange = { from = 1, to = 5001, count = 5001 }\n");
    const SweepFolder folder(dir / "out");
    ResultStore store(folder, "s\n", 5001, false);
    fill(store, 5001, "step_response.overshoot_pct", [](std::int64_t c) { return static_cast<double>(c % 7); });
    const std::string script = sweep_plot_script(s, columns, store);
    const auto rows = block(script, "line0");
    ASSERT_GE(rows.size(), 1000u);
    ASSERT_LE(rows.size(), 2000u);
    double previous = 0.0;
    for (const auto& row : rows) {
        const double x = std::stod(row.substr(0, row.find(' ')));
        EXPECT_GT(x, previous);
        EXPECT_LE(x - previous, 3.0) << row;
        EXPECT_EQ(std::stod(row.substr(row.find(' ') + 1)), static_cast<double>(static_cast<std::int64_t>(x - 1) % 7)) << row;
        previous = x;
    }
    EXPECT_EQ(rows.front().substr(0, 2), "1 ");
    EXPECT_EQ(previous, 5001.0);
    EXPECT_NE(script.find("(one in 3 values of plant.r shown)"), std::string::npos);
}

// The numbers of a `set xtics (a, b, ...)` line; empty when the script sets none.
std::vector<double> explicit_xtics(const std::string& script)
{
    std::vector<double> ticks;
    const auto at = script.find("set xtics (");
    if (at == std::string::npos) {
        return ticks;
    }
    std::istringstream in(script.substr(at + 11, script.find(')', at) - at - 11));
    for (std::string t; std::getline(in, t, ',');) {
        ticks.push_back(std::stod(t));
    }
    return ticks;
}

// A log axis of less than two decades is labelled at 1, 2 and 5 in each decade (1 to 9
// when those are fewer than three), in the prefixed unit its label names; a wider one keeps
// gnuplot's powers of ten, each naming its unit.
TEST_F(SweepPlotTest, ShortLogAxisIsLabelledOneTwoFive)
{
    struct Case {
        const char* from;
        const char* to;
        std::vector<double> ticks;  // in the label's unit
        const char* label;
    };
    const std::vector<Case> cases = {
        {"0.02", "0.5", {20, 50, 100, 200, 500}, "plant.r (m\u03a9)"},
        {"1", "30", {1, 2, 5, 10, 20}, "plant.r (\u03a9)"},
        {"2", "9", {2, 3, 4, 5, 6, 7, 8, 9}, "plant.r (\u03a9)"},
        {"1", "1000", {}, "plant.r"},
    };
    for (const Case& c : cases) {
        const CaseSpace s = space(fmt::format("[[axis]]\nkey = \"plant.r\"\nrange = {{ from = {}, to = {}, count = 5, log = true }}\n",
                                              c.from, c.to));
        const SweepFolder folder(dir / fmt::format("out-{}-{}", c.from, c.to));
        ResultStore store(folder, "s\n", 5, false);
        fill(store, 5, "step_response.overshoot_pct", [](std::int64_t k) { return static_cast<double>(k); });
        const std::string script = sweep_plot_script(s, columns, store);
        EXPECT_NE(script.find("set logscale x\n"), std::string::npos);
        EXPECT_NE(script.find("set xlabel " + gnuplot_string(c.label) + "\n"), std::string::npos) << script;
        const std::vector<double> ticks = explicit_xtics(script);
        ASSERT_EQ(ticks.size(), c.ticks.size()) << c.from << " to " << c.to << "\n" << script;
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            EXPECT_DOUBLE_EQ(ticks[i], c.ticks[i]) << c.from << " to " << c.to;
        }
    }
}

// A time metric's panel: its label names the prefixed unit its ticks are in ("rise time
// (ms)" over ticks of 13.6 to 14.2), the ticks upright (rotated, they ran into the label),
// the values drawn in that unit (read back through gnuplot's table).
TEST_F(SweepPlotTest, TimeTicksAreUprightNumbersInTheLabelsUnit)
{
    struct Case {
        double first, last;  // rise times of the first and last case, s
        const char* label;
        double factor;  // drawn value over the value in s
    };
    const std::vector<Case> cases = {
        {14.2e-3, 13.5e-3, "rise time (ms)", 1e3},
        {2e-6, 40e-6, "rise time (\u00b5s)", 1e6},
        {0.5, 0.999, "rise time (ms)", 1e3},
        {1.0, 3.0, "rise time (s)", 1.0},
        {1200.0, 1500.0, "rise time (s)", 1.0},
    };
    for (const Case& c : cases) {
        const CaseSpace s = space("[[axis]]\nkey = \"plant.r\"\nvalues = [1.0, 2.0, 3.0]\n");
        const SweepFolder folder(dir / fmt::format("out-{}", c.first));
        ResultStore store(folder, "s\n", 3, false);
        const auto value = [&](std::int64_t k) { return c.first + (c.last - c.first) * static_cast<double>(k) / 2.0; };
        fill(store, 3, "step_response.rise_time_s", value);
        const std::string script = sweep_plot_script(s, columns, store);
        EXPECT_NE(script.find("set ylabel " + gnuplot_string(c.label) + "\nset format y '% h'\nset ytics norotate\n"),
                  std::string::npos)
            << script;
        EXPECT_EQ(script.find("set ytics rotate"), std::string::npos);
        if (!program_on_path("gnuplot")) {
            continue;
        }
        const fs::path table = dir / fmt::format("table-{}.txt", c.first);
        run_gnuplot("dumb", "set table " + gnuplot_string(table.string()) + "\n" + script + "unset multiplot\nunset table\n",
                    dir / "t.gp", dir / "unused.txt");
        std::istringstream in(read_file(table));
        std::vector<double> drawn;
        for (std::string line; std::getline(in, line) && (drawn.empty() || !line.empty());) {
            if (!line.empty() && line[0] != '#') {
                // "1.0 Ω  14.2  i": x in the x axis's format, y, the point's type.
                std::istringstream row(line);
                std::vector<std::string> fields;
                for (std::string f; row >> f;) {
                    fields.push_back(f);
                }
                ASSERT_GE(fields.size(), 3u) << line;
                drawn.push_back(std::stod(fields[fields.size() - 2]));
            }
        }
        ASSERT_EQ(drawn.size(), 3u);
        for (std::int64_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(drawn[static_cast<std::size_t>(k)], value(k) * c.factor, 1e-9 * c.factor) << c.label;
        }
    }
}

// The ripple and the errors are in the measured value's unit, which the summary's
// last_tenth.measured names: the panel's label says it; unknown, no unit is made up.
TEST_F(SweepPlotTest, RippleAndErrorsTakeTheMeasuredUnit)
{
    const std::vector<std::pair<std::string, std::string>> names = {
        {"speed (rad/s)", "rad/s"}, {"iL (A)", "A"}, {"0.1 x iL", ""}, {"v(out)", ""}, {"", ""}};
    for (const auto& [name, unit] : names) {
        EXPECT_EQ(measured_unit_of(name), unit) << name;
    }
    const CaseSpace s = space("[[axis]]\nkey = \"plant.r\"\nvalues = [1.0, 2.0]\n");
    const SweepFolder folder(dir / "out");
    ResultStore store(folder, "s\n", 2, false);
    fill(store, 2, "last_tenth.measured_ripple", [](std::int64_t k) { return 2.0 + static_cast<double>(k); });
    EXPECT_NE(sweep_plot_script(s, columns, store, "rad/s").find("set ylabel \"ripple, last tenth (rad/s)\"\n"),
              std::string::npos);
    EXPECT_NE(sweep_plot_script(s, columns, store).find("set ylabel \"ripple, last tenth\"\n"), std::string::npos);
    // Ripple of a few mA: drawn in mA.
    const SweepFolder small(dir / "small");
    ResultStore milli(small, "s\n", 2, false);
    fill(milli, 2, "last_tenth.measured_ripple", [](std::int64_t k) { return 2e-3 + 1e-3 * static_cast<double>(k); });
    EXPECT_NE(sweep_plot_script(s, columns, milli, "A").find("set ylabel \"ripple, last tenth (mA)\"\n"), std::string::npos);
}

// The octal escapes of a gnuplot double-quoted literal undone: the text gnuplot reads.
std::string unescaped(const std::string& literal)
{
    std::string text;
    for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
        if (literal[i] == '\\') {
            text += static_cast<char>(std::stoi(literal.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            text += literal[i];
        }
    }
    return text;
}

// The title names the sweep file; a file name with quotes, a line break and a command in it
// is one escaped literal on the title's line, and reads back as the name.
TEST_F(SweepPlotTest, TitleNamesTheSweepFileAsText)
{
    write("base.toml", small_scenario(library_path()));
    const std::string file = "a\"b'\n'; system('touch HACKED'); \".toml";
    const fs::path path = write(file, "scenario = \"base.toml\"\n[[axis]]\nkey = \"plant.r\"\nvalues = [1.0, 2.0]\n");
    const CaseSpace s(read_sweep_file(path), {});
    const SweepFolder folder(dir / "out");
    ResultStore store(folder, "s\n", 2, false);
    fill(store, 2, "step_response.overshoot_pct", [](std::int64_t k) { return static_cast<double>(k); });
    const std::string script = sweep_plot_script(s, columns, store);
    const std::string start = "set multiplot layout 1,1 title \"";
    const auto at = script.find(start);
    ASSERT_NE(at, std::string::npos) << script;
    const std::string line = script.substr(at, script.find('\n', at) - at);
    const std::string literal = line.substr(start.size() - 1);
    // One literal to the line's end: no quote inside it but the last.
    EXPECT_EQ(literal.find('"', 1), literal.size() - 1) << line;
    const std::string title = unescaped(literal);
    EXPECT_EQ(title.rfind("simhost sweep ", 0), 0u) << title;
    const std::string full = path.generic_string();
    // The name (its last 57 bytes past 60), then the panels left out.
    const std::string named = full.size() > 60 ? "simhost sweep ..." + full.substr(full.size() - 57) : "simhost sweep " + full;
    EXPECT_EQ(title.substr(0, named.size()), named);
    EXPECT_EQ(title.substr(named.size()).rfind(" (no case has a value of: ", 0), 0u) << title;
    EXPECT_NE(title.find(file), std::string::npos);
}

TEST_F(SweepPlotTest, NothingToDrawForMoreThanTwoAxes)
{
    const CaseSpace s = space("[[axis]]\nkey = \"plant.r\"\nvalues = [1]\n[[axis]]\nkey = \"plant.l\"\nvalues = [1e-3]\n"
                              "[[axis]]\nkey = \"plant.vdc\"\nvalues = [10]\n");
    EXPECT_EQ(choose_sweep_plot(s).kind, "");
}

}  // namespace
