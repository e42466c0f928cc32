/*
 * Collects the signals of a span of steps and draws them with gnuplot as a stack of panels sharing
 * a time axis. A short span keeps every step; a longer one is reduced to buckets holding minimum,
 * maximum and sum. If the PWM period has yet to be measured, the first steps are held back until
 * lay_out can plan the buckets, and are then replayed into them. render writes the numbers as a
 * data block and appends commands that refer to its columns, so write_data and plot_line must
 * agree on the column order. Signals 0 and 1 are the reference and measured value, 2 and 3 the
 * gates, and the outputs start at FIRST_OUTPUT.
 */
#include "traces/plot.h"

#include "traces/gnuplot.h"
#include "scenario/plot_outputs.h"
#include "simuser.h"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

// Where a signal to draw is in a step's record, in bytes.
std::size_t record_offset(int signal, int outputs)
{
    switch (signal) {
    case PLOT_IL: return offsetof(StepRecord, il);
    case PLOT_VAB: return offsetof(StepRecord, vab);
    case PLOT_VC:
    case PLOT_SPEED: return offsetof(StepRecord, second_state);
    default: break;
    }
    if (signal >= PLOT_PROBE && signal < PLOT_PROBE + static_cast<int>(MAX_SPICE_PROBES)) {
        // A netlist's probe: the first two in il's and second_state's places, then more_probes.
        const int i = signal - PLOT_PROBE;
        // Probe 4, for example, is more_probes[2], 16 bytes into that array.
        return i == 0   ? offsetof(StepRecord, il)
               : i == 1 ? offsetof(StepRecord, second_state)
                        : offsetof(StepRecord, more_probes) + sizeof(double) * static_cast<std::size_t>(i - 2);
    }
    if (signal >= PLOT_INPUT && signal < PLOT_INPUT + MAX_INPUTS) {
        return offsetof(StepRecord, in) + sizeof(double) * static_cast<std::size_t>(signal - PLOT_INPUT);
    }
    // Whatever matched no code above must be an index into the library's outputs. An unknown
    // signal throws here, while the collector is being constructed, before a step is recorded.
    if (signal < 0 || signal >= outputs) {
        throw std::invalid_argument("no output " + std::to_string(signal) + " to plot");
    }
    return offsetof(StepRecord, out) + sizeof(double) * static_cast<std::size_t>(signal);
}

}  // namespace

PlotCollector::PlotCollector(std::int64_t first_step, std::int64_t end_step, double dt, PlotPeriod period,
                             std::array<int, 2> gates, const std::vector<int>& outputs, int library_outputs)
    : first_(first_step), end_(end_step), gates_(gates), signals_(FIRST_OUTPUT + static_cast<int>(outputs.size())),
      dt_(dt), raw_(end_step - first_step <= RAW_LIMIT)
{
    // This has to precede the loop, which fills one entry of offsets_ for each output.
    if (signals_ > MAX_SIGNALS) {
        throw std::invalid_argument("a plot draws at most " + std::to_string(MAX_SIGNALS - FIRST_OUTPUT) +
                                    " outputs below the gates");
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        offsets_[i] = record_offset(outputs[i], library_outputs);
    }
    // Each step takes signals_ + 1 numbers, its time and then the signals. The max keeps a span
    // whose end lies before its start from turning into a huge unsigned size.
    if (raw_) {
        raw_values_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, end_ - first_)) *
                            static_cast<std::size_t>(signals_ + 1));
        return;
    }
    // Buckets cannot be planned while the period is unknown, so buckets_ stays empty until lay_out
    // is called from measure or render.
    if (period.source == PeriodSource::measured && period.steps == 0.0) {
        measuring_ = true;
        measured_.reserve(static_cast<std::size_t>(std::min(end_ - first_, MEASURE_LIMIT)));
        return;
    }
    lay_out(period);
}

void PlotCollector::measure(std::int64_t k, const double (&values)[MAX_SIGNALS])
{
    // The period is taken from gate A's signal alone, but every value of the step is kept, since
    // the replay in lay_out needs them all.
    meter_.add(k, values[2]);
    Measured m{k, {}};
    std::copy(values, values + MAX_SIGNALS, m.values);
    measured_.push_back(m);
    // Reaching the limit ends the measuring, and lay_out empties measured_. If the meter found no
    // period, 0 is passed on in its place.
    if (static_cast<std::int64_t>(measured_.size()) == MEASURE_LIMIT) {
        lay_out({meter_.period().value_or(0.0), PeriodSource::measured});
    }
}

void PlotCollector::lay_out(const PlotPeriod& period)
{
    measuring_ = false;
    plan_ = plan_buckets(first_, end_, period, BUCKETS);
    // NaN stands for no value yet: finite_range passes over it, and gnuplot_number writes it as an
    // undefined point.
    Bucket empty;
    for (int i = 0; i < MAX_SIGNALS; ++i) {
        empty.min[i] = std::numeric_limits<double>::quiet_NaN();
        empty.max[i] = std::numeric_limits<double>::quiet_NaN();
        empty.sum[i] = 0.0;
    }
    buckets_.assign(static_cast<std::size_t>(plan_.count), empty);
    // bucket_ counts from the start of buckets_, while the plan numbers its buckets from
    // first_bucket. Both of these must be set before the replay below, which begins again at the
    // first step.
    bucket_ = 0;
    next_boundary_ = plan_.boundary(plan_.first_bucket + 1);
    for (const Measured& m : measured_) {
        add_to_bucket(m.k, m.values);
    }
    // Swapping with an empty vector gives the memory back; clear would keep the capacity.
    std::vector<Measured>().swap(measured_);
}

std::string PlotCollector::write_data(std::string& script) const
{
    GnuplotDataBlock data(script, "plot");
    // Time in milliseconds; one line per step, or per bucket: min, max, mean per signal.
    if (raw_) {
        const auto stride = static_cast<std::size_t>(signals_ + 1);
        // A row is the time and then one column a signal, so signal j is gnuplot's column j + 2.
        for (std::size_t i = 0; i < raw_values_.size(); i += stride) {
            data.add(raw_values_[i] * 1e3);
            for (int j = 1; j <= signals_; ++j) {
                data.add(raw_values_[i + static_cast<std::size_t>(j)]);
            }
            data.end_row();
        }
    } else {
        for (std::size_t b = 0; b < buckets_.size(); ++b) {
            const Bucket& bucket = buckets_[b];
            // An empty bucket has no mean, and its division would be 0 by 0.
            if (bucket.count == 0) {
                continue;
            }
            const std::int64_t index = plan_.first_bucket + static_cast<std::int64_t>(b);
            // The outer buckets can reach past the span, so both ends are cut to it. The point
            // sits midway between the first and last step: steps 0 to 9 have to = 10 and middle =
            // 4.5.
            const std::int64_t from = std::max(first_, plan_.boundary(index));
            const std::int64_t to = std::min(end_, plan_.boundary(index + 1));  // exclusive
            const double middle = 0.5 * static_cast<double>(from + to - 1);
            // A bucket of whole PWM periods that the span cuts short holds part of a period:
            // its mean would be no duty, so it has none (a gap in the line), only its band.
            const bool cut_short = plan_.periods > 0.0 && to - from < plan_.boundary(index + 1) - plan_.boundary(index);
            data.add(middle * dt_ * 1e3);
            // Three columns a signal put signal j's minimum in column 2 + 3j, which plot_line
            // counts on.
            for (int j = 0; j < signals_; ++j) {
                data.add(bucket.min[j]);
                data.add(bucket.max[j]);
                data.add(cut_short ? std::numeric_limits<double>::quiet_NaN()
                                   : bucket.sum[j] / static_cast<double>(bucket.count));
            }
            data.end_row();
        }
    }
    // The caller appends commands to the same script next, and without the EOD line gnuplot would
    // read them as data.
    data.close();
    return data.reference();
}

std::optional<std::pair<double, double>> PlotCollector::finite_range(std::initializer_list<int> signals) const
{
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    auto take = [&](double v) {
        if (std::isfinite(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    };
    for (int signal : signals) {
        if (raw_) {
            for (std::size_t i = 0; i < raw_values_.size(); i += static_cast<std::size_t>(signals_ + 1)) {
                // The 1 steps over the time at the head of each row.
                take(raw_values_[i + 1 + static_cast<std::size_t>(signal)]);
            }
        } else {
            for (const Bucket& b : buckets_) {
                if (b.count > 0) {
                    take(b.min[signal]);
                    take(b.max[signal]);
                    // The mean is a line of its own, and rounding in the sum can put it just
                    // outside the minimum and maximum.
                    take(b.sum[signal] / static_cast<double>(b.count));
                }
            }
        }
    }
    // lo is still above hi only if no finite value was taken; a single one makes them equal.
    if (lo > hi) {
        return std::nullopt;
    }
    return std::make_pair(lo, hi);
}

void PlotCollector::render(const fs::path& png, const fs::path& script_file, const PlotLabels& labels)
{
    // write_data and finite_range read the buckets, so steps still held back must be laid out
    // before either is called.
    if (measuring_) {
        lay_out({meter_.period().value_or(0.0), PeriodSource::measured});  // a span shorter than the measuring
    }
    std::string s;
    const std::string data = write_data(s);
    const std::string how = raw_ ? "every step"
                                 : "each point is " + plan_.describe(labels.gate_a) +
                                       ": band = min..max, line = mean (for a gate signal: the duty)";
    const int panels_drawn = panel_count(labels);
    // The newline between title and explanation reaches gnuplot as \012 and breaks the title into
    // two lines.
    s += "set multiplot layout " + std::to_string(panels_drawn) + ",1 title " + gnuplot_string(labels.title + "\n" + how) +
         "\n";
    s += "set lmargin 13\nset rmargin 13\nset grid\nset key outside top right horizontal\n";
    // The empty format hides the time numbers on each panel until the last one sets '%g'. The
    // offsets leave 8 percent of the panel's height free above and below an autoscaled curve.
    s += "set xtics format ''\nset offsets graph 0, 0, 0.08, 0.08\n";
    s += time_axis(labels);
    s += panels(data, labels);
    s += "unset multiplot\n";

    // 300 pixels a panel and 100 for the title: 1300 for all four.
    const std::string size = "1400," + std::to_string(100 + 300 * panels_drawn);
    // noenhanced is required here: gnuplot_string does not protect against markup, so an
    // underscore in a label would become a subscript.
    run_gnuplot("pngcairo size " + size + " font 'sans,11' noenhanced", s, script_file, png);
}

std::string PlotCollector::time_axis(const PlotLabels& labels) const
{
    // The span's times, widened by a step on each side when it is a single step.
    const double t0 = static_cast<double>(first_) * dt_ * 1e3;
    // end_ is exclusive, so the last step drawn is end_ - 1.
    const double t1 = static_cast<double>(end_ - 1) * dt_ * 1e3;
    std::string s = t1 > t0 ? "set xrange [" + gnuplot_number(t0) + ":" + gnuplot_number(t1) + "]\n"
                            : "set xrange [" + gnuplot_number(t0 - dt_ * 1e3) + ":" + gnuplot_number(t0 + dt_ * 1e3) + "]\n";
    // The markers inside the time axis: lines through every panel, labels on the first.
    for (std::size_t i = 0; i < labels.markers.size(); ++i) {
        const double t = labels.markers[i].t * 1e3;
        if (t < t0 || t > t1) {
            continue;
        }
        s += "set arrow from " + gnuplot_number(t) + ", graph 0 to " + gnuplot_number(t) +
             ", graph 1 nohead front dt 2 lw 1.5 lc rgb '#b22222'\n";
        // Tags start at 1 because gnuplot accepts no tag 0. A skipped marker leaves its number
        // unused.
        s += "set label " + std::to_string(i + 1) + " " + gnuplot_string(labels.markers[i].text) + " at " +
             gnuplot_number(t) + ", graph 0.93 left offset character 0.5, 0 front textcolor rgb '#b22222'\n";
    }
    return s;
}

int PlotCollector::panel_count(const PlotLabels& labels) const
{
    const int outputs = signals_ - FIRST_OUTPUT;
    const int gates = labels.drives[0] || labels.drives[1] ? 1 : 0;
    // With a driving gate and three outputs this is 1 + 1 + 2 = 4. It sets both the multiplot
    // layout and the image height, so it must match the number of plot commands that panels
    // writes.
    return 1 + gates + std::min(outputs, 2);  // the third output shares panel 4
}

std::string PlotCollector::panels(const std::string& data, const PlotLabels& labels) const
{
    auto line = [&](int signal, const std::string& offset, const std::string& style, const std::string& title,
                    const std::string& axes = "x1y1") { return plot_line(data, signal, offset, style, title, axes); };
    const auto& key = labels.keys;
    const int outputs = signals_ - FIRST_OUTPUT;
    // The last panel carries the time axis's numbers and its label.
    auto time_labels = [](bool last) { return last ? std::string("set xtics format '%g'\nset xlabel 'time (ms)'\n") : ""; };
    // gnuplot keeps its settings from one panel to the next, so each panel has to replace the
    // ranges, tics and offsets it does not want to inherit.
    std::string s = axis_range("y", {0, 1});
    // Panel 1: reference and measured value.
    const bool both = labels.drives[0] && labels.drives[1], gates = labels.drives[0] || labels.drives[1];
    s += "set ylabel " + gnuplot_string(labels.measured) + "\n" + time_labels(!gates && outputs == 0);
    s += "plot " + line(0, "", "lw 2 lc rgb '#888888'", key[0]) + ", " + line(1, "", "lw 1.5 lc rgb '#1f77b4'", key[1]) +
         "\n";
    // This drops the marker texts after the first panel; the arrows are left and are drawn through
    // the others too.
    s += "unset label\n";
    // Panel 2: the two gate signals, gate A drawn 1.5 above gate B; the one that drives alone
    // when the other drives nothing (a netlist of one switch), no panel when neither does.
    if (gates) {
        // With both gates, A's levels lie at 1.5 and 2.5 and the tics there are named 0 and 1
        // again. The fixed range needs no offsets, so they are set to zero below.
        s += "set ylabel " + gnuplot_string(labels.gates) + "\n" +
             (both ? "set yrange [-0.15:2.65]\nset ytics ('0' 0, '1' 1, '0' 1.5, '1' 2.5)\n"
                   : "set yrange [-0.15:1.15]\nset ytics ('0' 0, '1' 1)\n");
        s += "set offsets graph 0, 0, 0, 0\n" + time_labels(outputs == 0);
        s += "plot " +
             (both ? line(2, "1.5", "lw 1.5 lc rgb '#d62728'", key[2]) + ", " + line(3, "", "lw 1.5 lc rgb '#2ca02c'", key[3])
                   : labels.drives[0] ? line(2, "", "lw 1.5 lc rgb '#d62728'", key[2])
                                      : line(3, "", "lw 1.5 lc rgb '#2ca02c'", key[3])) +
             "\n";
    }
    if (outputs == 0) {
        return s;
    }
    // Panel 3: the first output (our counter).
    s += "set ytics auto\nset offsets graph 0, 0, 0.08, 0.08\n" + axis_range("y", {FIRST_OUTPUT});
    s += "set ylabel " + gnuplot_string(labels.output_axes[0]) + "\n" + time_labels(outputs == 1);
    s += "plot " + line(FIRST_OUTPUT, "", "lw 1 lc rgb '#9467bd'", key[4]) + "\n";
    if (outputs == 1) {
        return s;
    }
    // Panel 4: the second output on the left axis, the third on the right (our uk in the unit
    // of the error, uc in counter steps).
    const bool right = outputs == 3;
    s += "set ylabel " + gnuplot_string(labels.output_axes[1]) + "\n";
    if (right) {
        s += "set y2label " + gnuplot_string(labels.output_axes[2]) + "\nset y2tics\n";
    }
    // The third output has its own y2 range, so its scale does not squeeze the second's. This
    // panel is the last whenever it is drawn.
    s += axis_range("y", {FIRST_OUTPUT + 1}) + (right ? axis_range("y2", {FIRST_OUTPUT + 2}) : "") + time_labels(true);
    s += "plot " + line(FIRST_OUTPUT + 1, "", "lw 1.5 lc rgb '#ff7f0e'", key[5]) +
         (right ? ", " + line(FIRST_OUTPUT + 2, "", "lw 1 dt 2 lc rgb '#17becf'", key[6], "x1y2") : "") + "\n";
    return s;
}

std::string PlotCollector::plot_line(const std::string& data, int signal, const std::string& offset,
                                     const std::string& style, const std::string& title, const std::string& axes) const
{
    if (!finite_range({signal})) {
        // Nothing to draw: a key entry that says so, and no data for gnuplot to skip.
        return "1/0 axes " + axes + " with lines " + style + " title " + gnuplot_string(title + ": no finite value");
    }
    const std::string add = offset.empty() ? "" : "+" + offset;
    // For gate A, signal 2, lifted by 1.5, this gives 1:($4+1.5). Steps hold each value level
    // until the next sample instead of sloping towards it.
    if (raw_) {
        return data + " using 1:($" + std::to_string(signal + 2) + add + ") axes " + axes + " with steps " + style +
               " title " + gnuplot_string(title);
    }
    // Signal 2 has base 8: the band is filled between columns 8 and 9, and the line follows column
    // 10. The offset goes on all three so that band and line move together, and the band has no
    // title, so the key shows one entry.
    const int base = 2 + 3 * signal;
    return data + " using 1:($" + std::to_string(base) + add + "):($" + std::to_string(base + 1) + add + ") axes " +
           axes + " with filledcurves " + style + " fs transparent solid 0.25 noborder notitle, " + data + " using 1:($" +
           std::to_string(base + 2) + add + ") axes " + axes + " with lines " + style + " title " +
           gnuplot_string(title + " (mean)");
}

std::string PlotCollector::axis_range(const std::string& axis, std::initializer_list<int> signals) const
{
    // Explicit ranges where gnuplot could not find one: no finite value at all, or a flat
    // signal (min = max), which it would otherwise warn of.
    const auto r = finite_range(signals);
    if (!r) {
        return "set " + axis + "range [-1:1]\n";
    }
    if (r->first == r->second) {
        // A constant 5 gets [4.5:5.5], and -5 gets [-5.5:-4.5], fabs keeping the lower end first.
        // Zero has no tenth to widen by and gets [-1:1].
        const double pad = r->first == 0.0 ? 1.0 : 0.1 * std::fabs(r->first);
        return "set " + axis + "range [" + gnuplot_number(r->first - pad) + ":" + gnuplot_number(r->first + pad) + "]\n";
    }
    // Autoscaling is asked for by name because a fixed range from an earlier panel, such as the
    // gates', would otherwise still hold.
    return "set autoscale " + axis + "\n";
}
