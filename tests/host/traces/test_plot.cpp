// plot.png's gnuplot script for our controller, byte for byte: its panels, their order,
// labels, axes and data columns stay as they are, step by step and in buckets. The scripts
// kept in plot_scripts/ were written by simhost itself and checked by eye as plots.
#include "host_test.h"
#include "run/library_description.h"
#include "traces/plot.h"
#include "traces/plot_labels.h"

#include <cmath>
#include <limits>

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
std::string script_of(PlotCollector& plot, const fs::path& dir)
{
    const fs::path script = dir / "plot.gp";
    try {
        plot.render(dir / "plot.png", script, our_labels());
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

}  // namespace
