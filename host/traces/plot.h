// plot.png: reference and measured value; PWM1, PWM2 and the counter; uk and uc; on one
// time axis. A span of up to RAW_LIMIT steps is drawn step by step, so every PWM edge shows;
// a longer one is cut into buckets, each drawn as the band between its smallest and largest
// value with its mean as a line (for a PWM output the mean is the duty), so nothing aliases
// and memory stays flat for any run length.
#pragma once

#include "run/closed_loop.h"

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

struct PlotLabels {
    std::string title;
    std::string measured;  // name and unit of the measured value, e.g. "iL (A)"
    std::vector<PlotMarker> markers;  // the run's events
};

class PlotCollector {
public:
    static constexpr std::int64_t RAW_LIMIT = 4000;
    static constexpr std::int64_t BUCKETS = 1600;  // at most
    static constexpr int SIGNALS = 7;  // ref, measured, PWM1, PWM2, contador, uk, uc

    // Collects steps first_step .. end_step-1 of a run at steps of dt. period_steps (the
    // counter's period in calls, 0 if none) lets buckets hold whole PWM periods, so that a
    // bucket's mean of PWM1 is its duty.
    PlotCollector(std::int64_t first_step, std::int64_t end_step, double dt, std::int64_t period_steps);

    void add(const StepRecord& s)
    {
        if (s.k < first_ || s.k >= end_) {
            return;
        }
        const double values[SIGNALS] = {s.in[0], s.in[1], s.out[0], s.out[1], s.out[6], s.out[2], s.out[7]};
        if (raw_) {
            raw_values_.push_back(s.t);
            raw_values_.insert(raw_values_.end(), values, values + SIGNALS);
            return;
        }
        while (s.k >= next_boundary_) {
            ++bucket_;
            next_boundary_ += bucket_steps_;
        }
        Bucket& b = buckets_[static_cast<std::size_t>(bucket_)];
        for (int i = 0; i < SIGNALS; ++i) {
            b.min[i] = std::fmin(b.min[i], values[i]);
            b.max[i] = std::fmax(b.max[i], values[i]);
            b.sum[i] += values[i];
        }
        ++b.count;
    }

    bool bucketed() const { return !raw_; }
    std::int64_t bucket_steps() const { return bucket_steps_; }

    // Has gnuplot draw the plot into png (a name simhost chose, see run_gnuplot), with the
    // data inline in the script written to script_file. Throws std::runtime_error when
    // gnuplot fails.
    void render(const std::filesystem::path& png, const std::filesystem::path& script_file, const PlotLabels& labels) const;

private:
    struct Bucket {
        double min[SIGNALS];
        double max[SIGNALS];
        double sum[SIGNALS];
        std::int64_t count = 0;
    };
    // Appends the data as a data block, one line per step or per bucket; returns its name.
    std::string write_data(std::string& script) const;
    // The smallest and largest finite value the data holds for these signals, if any.
    std::optional<std::pair<double, double>> finite_range(std::initializer_list<int> signals) const;

    std::int64_t first_;
    std::int64_t end_;
    double dt_;
    bool raw_;
    std::vector<double> raw_values_;  // t and the signals, per step
    std::int64_t bucket_steps_ = 1;
    std::int64_t origin_ = 0;         // first step of bucket 0, a multiple of bucket_steps_
    std::vector<Bucket> buckets_;
    std::int64_t bucket_ = 0;
    std::int64_t next_boundary_ = 0;
};
