// plot.png: reference and measured value (in0, in1); the two gate signals (by default out0
// and out1: our PWM1 and PWM2); then up to three outputs the library's description picks
// (scenario/plot_outputs.h), the first alone in panel 3, the second and third on panel 4's left
// and right axes (for our controller out6, its counter; out2 and out7, its uk and uc); on
// one time axis, labelled with the names the library's description gives them. A span of up to
// RAW_LIMIT steps is drawn step by step, so every PWM edge shows; a longer one is cut into
// buckets, each drawn as the band between its smallest and largest value with its mean as a
// line (for a gate signal the mean is the duty), so nothing aliases and memory stays flat
// for any run length.
#pragma once

#include "run/closed_loop.h"
#include "traces/plot_buckets.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A moment to mark: a vertical line through every panel, with its text on the first.
struct PlotMarker {
    double t = 0.0;  // s
    std::string text;
};

// The plot's words. The defaults are our controller's.
struct PlotLabels {
    std::string title;
    std::string measured;  // panel 1's axis: name and unit of the measured value, e.g. "iL (A)"
    std::vector<PlotMarker> markers;  // the run's events
    // Each signal's key entry, in the collector's order.
    std::array<std::string, 7> keys = {"reference (in0)", "measured (in1)", "PWM1 (out0)", "PWM2 (out1)",
                                       "contador (out6)", "uk (out2)",      "uc (out7)"};
    std::string gates = "PWM1 over PWM2";               // panel 2's axis
    std::array<bool, 2> drives = {true, true};          // the gates panel 2 draws (a netlist's gate may drive nothing)
    std::string gate_a = "PWM1";                        // the gate whose edges measure the period
    // The drawn outputs' axes: panel 3's, then panel 4's left and right.
    std::array<std::string, 3> output_axes = {"contador (counter steps)", "uk (unit of the error)", "uc (counter steps)"};
};

class PlotCollector {
public:
    static constexpr std::int64_t RAW_LIMIT = 4000;
    static constexpr std::int64_t BUCKETS = 1600;  // at most
    static constexpr int MAX_SIGNALS = 7;  // in0, in1, the two gates, up to three outputs
    static constexpr int FIRST_OUTPUT = 4;  // the signal of the first drawn output: after in0, in1 and the gates

    // Steps measured for the PWM period, at most, before the buckets are laid out.
    static constexpr std::int64_t MEASURE_LIMIT = 65536;

    // Collects steps first_step .. end_step-1 of a run at steps of dt. A span longer than
    // RAW_LIMIT is cut into buckets of whole PWM periods where the period is known or can be
    // measured (traces/plot_buckets.h), so that a bucket's mean of a gate signal is its duty.
    // gates: the two gate outputs; outputs: those drawn below them, at most three, each an
    // output slot of the library's `library_outputs` or a plant signal of
    // scenario/plot_outputs.h (throws std::invalid_argument otherwise).
    PlotCollector(std::int64_t first_step, std::int64_t end_step, double dt, PlotPeriod period,
                  std::array<int, 2> gates = {0, 1}, const std::vector<int>& outputs = {6, 2, 7},
                  int library_outputs = SIMUSER_OUTPUTS);
    // The same with a period in steps known beforehand, 0 for none (out0 and out1 the gates).
    PlotCollector(std::int64_t first_step, std::int64_t end_step, double dt, std::int64_t period_steps)
        : PlotCollector(first_step, end_step, dt,
                        PlotPeriod{static_cast<double>(period_steps),
                                   period_steps > 0 ? PeriodSource::timing_rule : PeriodSource::none})
    {
    }

    void add(const StepRecord& s)
    {
        if (s.k < first_ || s.k >= end_) {
            return;
        }
        double values[MAX_SIGNALS] = {s.in[0], s.in[1], s.out[gates_[0]], s.out[gates_[1]]};
        for (int i = FIRST_OUTPUT; i < signals_; ++i) {
            values[i] = *reinterpret_cast<const double*>(reinterpret_cast<const char*>(&s) +
                                                          offsets_[static_cast<std::size_t>(i - FIRST_OUTPUT)]);
        }
        if (raw_) {
            raw_values_.push_back(s.t);
            raw_values_.insert(raw_values_.end(), values, values + signals_);
            return;
        }
        if (measuring_) {
            measure(s.k, values);
            return;
        }
        add_to_bucket(s.k, values);
    }

    bool bucketed() const { return !raw_; }
    // The buckets, once laid out (after the measuring steps, or by render()).
    const BucketPlan& plan() const { return plan_; }

    // Has gnuplot draw the plot into png (a name simhost chose, see run_gnuplot), with the
    // data inline in the script written to script_file. Lays out the buckets first if the
    // span ended before the PWM period was measured. Throws std::runtime_error when gnuplot
    // fails.
    void render(const std::filesystem::path& png, const std::filesystem::path& script_file, const PlotLabels& labels);

private:
    struct Bucket {
        double min[MAX_SIGNALS];
        double max[MAX_SIGNALS];
        double sum[MAX_SIGNALS];
        std::int64_t count = 0;
    };
    struct Measured {
        std::int64_t k;
        double values[MAX_SIGNALS];
    };
    void add_to_bucket(std::int64_t k, const double (&values)[MAX_SIGNALS])
    {
        while (k >= next_boundary_) {
            ++bucket_;
            next_boundary_ = plan_.boundary(plan_.first_bucket + bucket_ + 1);
        }
        Bucket& b = buckets_[static_cast<std::size_t>(bucket_)];
        for (int i = 0; i < signals_; ++i) {
            b.min[i] = std::fmin(b.min[i], values[i]);
            b.max[i] = std::fmax(b.max[i], values[i]);
            b.sum[i] += values[i];
        }
        ++b.count;
    }
    void measure(std::int64_t k, const double (&values)[MAX_SIGNALS]);
    // Lays out the buckets for period and hands them the steps measured so far.
    void lay_out(const PlotPeriod& period);
    // Appends the data as a data block, one line per step or per bucket; returns its name.
    std::string write_data(std::string& script) const;
    // The smallest and largest finite value the data holds for these signals, if any.
    std::optional<std::pair<double, double>> finite_range(std::initializer_list<int> signals) const;
    // The script's parts: the time axis with the events' markers, the panels, one
    // signal's curve (raw: the steps; bucketed: the band and the mean) and a value axis's range.
    std::string time_axis(const PlotLabels& labels) const;
    std::string panels(const std::string& data, const PlotLabels& labels) const;
    int panel_count(const PlotLabels& labels) const;  // 1 to 4: no gates' panel when no gate drives
    std::string plot_line(const std::string& data, int signal, const std::string& offset, const std::string& style,
                          const std::string& title, const std::string& axes) const;
    std::string axis_range(const std::string& axis, std::initializer_list<int> signals) const;

    std::int64_t first_;
    std::int64_t end_;
    std::array<int, 2> gates_;
    // Drawn below the gates, the first signals_ - FIRST_OUTPUT of them: where each is in a
    // step's record (an output, or a plant signal such as iL), in bytes from its start.
    std::array<std::size_t, 3> offsets_ = {};
    int signals_;                      // signals collected per step
    double dt_;
    bool raw_;
    std::vector<double> raw_values_;  // t and the signals, per step
    bool measuring_ = false;          // the PWM period is being measured: the steps wait
    PeriodMeter meter_;
    std::vector<Measured> measured_;
    BucketPlan plan_;
    std::vector<Bucket> buckets_;
    std::int64_t bucket_ = 0;
    std::int64_t next_boundary_ = 0;
};
