// sweep.png, drawn by gnuplot from the kept results: one axis, each main metric against
// it (a log axis when the axis is log-spaced); two axes, one line per value of the second;
// Monte Carlo, a histogram of each main metric over all cases; a sweep of
// reference.frequency with a sine reference, a Bode plot (gain in dB and phase in degrees
// against log frequency). The main metrics follow the reference: a step's overshoot, rise
// and settling time and steady-state error; a sine's gain, phase and RMS error; else the
// last tenth's mean error and ripple. The script is built from traces/gnuplot.h: data inline,
// every label an escaped string literal, the image drawn under a name of simhost's own and
// renamed into place.
#pragma once

#include "sweep/case_space.h"
#include "sweep/result_store.h"
#include "traces/staged_outputs.h"

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

// What the plot shows, decided from the sweep: empty kind when there is nothing to draw
// (more than two axes without Monte Carlo, no axis at all).
struct SweepPlotChoice {
    std::string kind;  // "axis", "two axes", "histogram", "bode", or empty
    std::vector<std::string> metrics;
};
SweepPlotChoice choose_sweep_plot(const CaseSpace& space);

// The unit a summary's last_tenth.measured names ("rad/s" of "speed (rad/s)"); empty when
// it names none ("0.1 x iL", a netlist's probe).
std::string measured_unit_of(const std::string& measured_name);

// The gnuplot commands for the kept results (no gnuplot involved), after the terminal and
// output that draw_sweep_plot sets; empty when there is nothing to draw. The title names the
// sweep file; measured_unit is the measured value's, that of the ripple and the errors
// (none named when empty).
std::string sweep_plot_script(const CaseSpace& space, const std::vector<std::string>& columns, const ResultStore& store,
                              const std::string& measured_unit = {});

// scatter.png's commands: for a Monte Carlo, each metric sweep.png shows against each drawn
// key, one point a case; empty for another sweep.
std::string scatter_plot_script(const CaseSpace& space, const std::vector<std::string>& columns, const ResultStore& store,
                                const std::string& measured_unit = {});

// Draws dir/sweep.png; false when there is nothing to draw or gnuplot is not installed (a
// note on stderr). Throws std::runtime_error when gnuplot fails.
bool draw_sweep_plot(const std::filesystem::path& dir, const CaseSpace& space, const std::vector<std::string>& columns,
                     const ResultStore& store, const std::string& measured_unit = {});

// The same in two halves, so that gnuplot draws while the caller writes the results: the
// constructor makes the scripts from the store and starts gnuplot on them (sweep.png and
// scatter.png at once), or notes on stderr that there is nothing to draw; finish() waits and
// returns what draw_sweep_plot returns, or throws as it does. Not finished, the images go.
class SweepPlotDrawing {
public:
    SweepPlotDrawing(const std::filesystem::path& dir, const CaseSpace& space, const std::vector<std::string>& columns,
                     const ResultStore& store, const std::string& measured_unit = {});
    ~SweepPlotDrawing();
    SweepPlotDrawing(const SweepPlotDrawing&) = delete;
    SweepPlotDrawing& operator=(const SweepPlotDrawing&) = delete;
    bool finish();

private:
    std::unique_ptr<StagedOutputs> outputs_;
    std::vector<std::future<void>> gnuplots_;
};
