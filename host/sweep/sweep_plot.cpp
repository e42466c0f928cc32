#include "sweep/sweep_plot.h"

#include "os/platform.h"
#include "scenario/scenario.h"
#include "scenario/scenario_keys.h"
#include "sweep/loop_margins.h"
#include "sweep/sweep_analysis.h"
#include "text/numbers.h"
#include "traces/gnuplot.h"
#include "traces/staged_outputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace {

constexpr int HISTOGRAM_BINS = 30;
// A grid plot draws at most this many values of the first axis, and lines of the second
// (more would not show on the image, and would take memory in proportion to the cases):
// every k-th, the last included.
constexpr std::size_t MAX_PLOTTED_VALUES = 2000;
constexpr std::size_t MAX_PLOTTED_LINES = 50;

std::optional<double> as_number(const ScenarioValue& v)
{
    if (const auto* d = std::get_if<double>(&v)) {
        return *d;
    }
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        return static_cast<double>(*i);
    }
    return std::nullopt;
}

double metric(const CaseResult& r, std::size_t column)
{
    if (r.status != "ok" || column >= r.metrics.size() || !r.metrics[column].is_number()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return r.metrics[column].get<double>();
}

std::size_t column_of(const std::vector<std::string>& columns, const std::string& name)
{
    return static_cast<std::size_t>(std::find(columns.begin(), columns.end(), name) - columns.begin());
}

// A metric's name in the plot and its unit: a fixed one (s, %, dB), or that of the measured
// value (measured: true), which the sweep learns from its scenario.
struct MetricLabel {
    const char* text;
    const char* unit;
    bool measured = false;
};

const std::map<std::string, MetricLabel>& metric_labels()
{
    static const std::map<std::string, MetricLabel> LABELS = {
        {"step_response.overshoot_pct", {"overshoot", "%"}},
        {"step_response.rise_time_s", {"rise time", "s"}},
        {"step_response.settling_time_s", {"settling time", "s"}},
        {"step_response.steady_state_error", {"steady-state error", "", true}},
        {"sine_response.gain_db", {"gain", "dB"}},
        {"sine_response.phase_deg", {"phase", "deg"}},
        {"sine_response.rms_error", {"RMS error", "", true}},
        {"loop_gain.gain_db", {"loop gain |T|", "dB"}},
        {"loop_gain.phase_deg", {"loop gain phase", "deg"}},
        {"last_tenth.error_mean", {"mean error, last tenth", "", true}},
        {"last_tenth.measured_ripple", {"ripple, last tenth", "", true}},
        {"last_tenth.measured_mean", {"measured mean, last tenth", "", true}},
        {"harmonics.thd_pct", {"THD", "%"}},
        {"disturbance.deviation_pct", {"load-step deviation", "%"}},
        {"disturbance.recovery_time_s", {"load-step recovery", "s"}},
    };
    return LABELS;
}

// A metric's name and unit ("" when it has none or the measured value's is not known).
std::pair<std::string, std::string> name_and_unit(const std::string& metric_name, const std::string& measured_unit)
{
    const auto it = metric_labels().find(metric_name);
    if (it == metric_labels().end()) {
        return {metric_name, ""};
    }
    return {it->second.text, it->second.measured ? measured_unit : it->second.unit};
}

std::string with_unit(const std::string& name, const std::string& unit)
{
    return unit.empty() ? name : name + " (" + unit + ")";
}

// "rise time (s)": a metric's label with its unit unscaled (the title's notes, histograms).
std::string label(const std::string& metric_name, const std::string& measured_unit = {})
{
    const auto [name, unit] = name_and_unit(metric_name, measured_unit);
    return with_unit(name, unit);
}

// The unit of a scenario key as the key table gives it, written with the symbols an
// engineer reads (ohm as the ohm sign); empty when it has none.
std::string key_unit(const std::string& key)
{
    const DottedKey* k = find_scenario_key(key);
    if (k == nullptr || k->row == nullptr) {
        return {};
    }
    const std::string unit(k->row->unit);
    return unit == "ohm" ? "\u03a9" : unit;
}

bool is_si_unit(const std::string& unit)
{
    static const std::set<std::string> SI = {"s", "H", "F", "\u03a9", "Hz", "V", "A", "rad/s", "kg m^2", "N m"};
    return SI.count(unit) != 0;
}

// Ticks with engineering prefixes (100 Hz, 1 kHz, 10 kHz) for an SI unit, upright; none for
// the rest. Used on log axes of two decades or more, whose ticks are the powers of ten, so a
// whole number before the prefix says each exactly.
std::string prefixed_ticks(const char* axis, const std::string& unit)
{
    if (!is_si_unit(unit)) {
        return fmt::format("set format {} '% h'\n", axis);
    }
    return fmt::format("set format {} {}\nset {}tics norotate\n", axis, gnuplot_string("%.0s %c" + unit), axis);
}

// A y axis of one unit: values of an SI unit are drawn times `factor`, so that the ticks
// are plain numbers in the prefixed unit the label names ("rise time (ms)", 14.2).
struct ScaledAxis {
    std::string label;
    double factor = 1.0;
    std::string unit;  // the unit the drawn values are in, prefixed ("ms")
};

ScaledAxis scaled_axis(const std::string& name, const std::string& unit, double lo, double hi)
{
    const double largest = std::max(std::fabs(lo), std::fabs(hi));
    // A compound unit takes no prefix (kg m^2 is not scaled as a whole).
    if (!is_si_unit(unit) || unit == "kg m^2" || unit == "N m" || !std::isfinite(largest) || largest == 0.0) {
        return {with_unit(name, unit), 1.0, unit};
    }
    static const std::map<int, const char*> PREFIXES = {{-15, "f"}, {-12, "p"}, {-9, "n"}, {-6, "\u00b5"}, {-3, "m"},
                                                        {0, ""},    {3, "k"},   {6, "M"},  {9, "G"},       {12, "T"}};
    // The largest value between 1 and 1000 in the prefixed unit (a hair under 1 counted as 1).
    // Times past 1000 s stay in s: no one reads ks.
    const int exponent = std::clamp(3 * static_cast<int>(std::floor(std::log10(largest * (1.0 + 1e-12)) / 3.0)), -15,
                                    unit == "s" ? 0 : 12);
    const double factor = exponent <= 0 ? std::pow(10.0, -exponent) : 1.0 / std::pow(10.0, exponent);
    return {with_unit(name, PREFIXES.at(exponent) + unit), factor, PREFIXES.at(exponent) + unit};
}

// On a log x axis of less than two decades, gnuplot labels only the powers of ten, one or
// two: ticks at 1, 2 and 5 in each decade instead, or at 1 to 9 when those are fewer than
// three; nothing (gnuplot's own) when neither gives three.
std::string log_ticks(double lo, double hi)
{
    if (!(lo > 0.0) || !(hi > lo) || !std::isfinite(hi) || std::log10(hi / lo) >= 2.0) {
        return {};
    }
    const auto power = [](int e) { return e >= 0 ? std::pow(10.0, e) : 1.0 / std::pow(10.0, -e); };
    for (const std::vector<int>& mantissas : {std::vector<int>{1, 2, 5}, std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
        std::vector<double> ticks;
        for (int e = static_cast<int>(std::floor(std::log10(lo))) - 1; e <= static_cast<int>(std::floor(std::log10(hi))) + 1;
             ++e) {
            for (const int m : mantissas) {
                const double t = e >= 0 ? m * power(e) : m / power(-e);
                if (t >= lo * (1.0 - 1e-9) && t <= hi * (1.0 + 1e-9)) {
                    ticks.push_back(t);
                }
            }
        }
        if (ticks.size() >= 3) {
            std::string s;
            for (const double t : ticks) {
                s += (s.empty() ? "" : ", ") + gnuplot_number(t);
            }
            return "set xtics (" + s + ")\n";
        }
    }
    return {};
}

// At most about `most` upright ticks over [lo, hi] at a round step (1, 2 or 5 times a power
// of ten), so that the labels of a narrow panel do not run into each other; gnuplot's own
// when the range is empty or not finite.
std::string few_ticks(const char* axis, double lo, double hi, int most)
{
    std::string s = fmt::format("set format {} '% h'\nset {}tics norotate\n", axis, axis);
    const double span = hi - lo;
    if (!std::isfinite(span) || !(span > 0.0)) {
        return s;
    }
    const double raw = span / most;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = 10.0 * power;
    for (const double m : {1.0, 2.0, 5.0}) {
        if (m * power >= raw * (1.0 - 1e-9)) {
            step = m * power;
            break;
        }
    }
    return s + fmt::format("set {}tics {}\n", axis, gnuplot_number(step));
}

// Adds or takes 360 degrees where the phase jumps by more than 180 from one frequency to
// the next, so that a lag past -180 keeps falling.
void unwrap(std::vector<double>& phase)
{
    double offset = 0.0, previous = std::numeric_limits<double>::quiet_NaN();
    for (double& p : phase) {
        if (!std::isfinite(p)) {
            continue;
        }
        if (std::isfinite(previous)) {
            while (p + offset - previous > 180.0) {
                offset -= 360.0;
            }
            while (p + offset - previous < -180.0) {
                offset += 360.0;
            }
        }
        p += offset;
        previous = p;
    }
}

// The indices of an axis's values a grid plot draws, and the step between them.
struct Shown {
    std::vector<std::size_t> indices;
    std::size_t every = 1;
};

Shown shown_values(std::size_t count, std::size_t most)
{
    Shown s;
    s.every = count <= most ? 1 : (count - 1 + most - 2) / (most - 1);
    for (std::size_t i = 0; i < count; i += s.every) {
        s.indices.push_back(i);
    }
    if (s.indices.back() != count - 1) {
        s.indices.push_back(count - 1);
    }
    return s;
}

// x of each shown axis value: the value itself, or its position for values that are not
// numbers.
struct AxisScale {
    bool numeric = true;
    std::vector<double> x;
    std::string tics;  // set xtics (...) for values that are not numbers
};

AxisScale scale_of(const Axis& axis, const Shown& shown)
{
    AxisScale s;
    if (!axis.values.range()) {  // a range's values are numbers; a list's are looked at
        for (std::size_t i = 0; i < axis.values.size(); ++i) {
            s.numeric = s.numeric && as_number(axis.values[i]).has_value();
        }
    }
    for (const std::size_t i : shown.indices) {
        const ScenarioValue value = axis.values[i];
        s.x.push_back(s.numeric ? *as_number(value) : static_cast<double>(i));
        if (!s.numeric) {
            std::string text = plain_text(value);
            if (text.size() > 40) {
                text = "..." + text.substr(text.size() - 37);
            }
            s.tics += fmt::format("{}{} {}", s.tics.empty() ? "" : ", ", gnuplot_string(text), i);
        }
    }
    return s;
}

constexpr const char* TERMINAL_FONT = "font 'sans,11' noenhanced";

// The terminal for a plot of that many panels.
std::string terminal(int panels)
{
    return fmt::format("pngcairo size 1100,{} {}", std::max(400, 320 * panels), TERMINAL_FONT);
}

std::string header(int panels, const std::string& title)
{
    // A value of nan (a case that crashed, a metric that is null) is no point: gnuplot breaks
    // the line there (declared missing, it would draw the line straight across).
    // Every panel's frame at the same left edge, whatever the width of its ticks' numbers.
    return fmt::format("set encoding utf8\nset grid\nset key outside top right\nset lmargin 12\n"
                       "set multiplot layout {},1 title {}\n",
                       panels, gnuplot_string(title));
}

// y[line][metric][k]: a metric at the k-th shown value of the first axis, on the line of a
// shown value of the second (one line without a second axis); the phase unwrapped along
// each line.
using GridLines = std::vector<std::vector<std::vector<double>>>;

GridLines grid_lines(const CaseSpace& space, const SweepPlotChoice& choice, const std::vector<std::string>& columns,
                     const ResultStore& store, const Shown& first, const Shown& second)
{
    const auto& axes = space.sweep().axes;
    const std::size_t lines = axes.size() == 2 ? axes[1].values.size() : 1;
    std::vector<std::size_t> metric_columns;
    for (const auto& m : choice.metrics) {
        metric_columns.push_back(column_of(columns, m));
    }
    GridLines y(second.indices.size(), std::vector<std::vector<double>>(choice.metrics.size()));
    for (std::size_t line = 0; line < second.indices.size(); ++line) {
        for (const std::size_t i : first.indices) {
            // Monte Carlo off: one case per grid point, the second axis running fastest.
            const auto r = store.get(static_cast<std::int64_t>(i * lines + second.indices[line]));
            for (std::size_t m = 0; m < choice.metrics.size(); ++m) {
                y[line][m].push_back(r ? metric(*r, metric_columns[m]) : std::numeric_limits<double>::quiet_NaN());
            }
        }
        for (std::size_t m = 0; m < choice.metrics.size(); ++m) {
            if (choice.metrics[m] == "sine_response.phase_deg" || choice.metrics[m] == "loop_gain.phase_deg") {
                unwrap(y[line][m]);
            }
        }
    }
    return y;
}

// The x axis: log for a log range or a Bode plot, labels for values that are not numbers.
// Numbers of an SI unit are drawn in one prefixed unit that the label names (plant.l (mH),
// 0.8 to 1.2), but on a log axis of two decades or more, where each tick names its own
// (100 Hz, 1 kHz) and the label names the quantity.
struct XAxis {
    std::string commands;
    double factor = 1.0;  // drawn x over the value
};

XAxis x_axis(const Axis& first, const AxisScale& xs, bool bode)
{
    XAxis a;
    std::string& s = a.commands;
    const bool log = first.log || bode;
    if (log) {
        s += "set logscale x\n";
    }
    const std::string name = first.key == "injection.frequency" ? "injection frequency"
                             : bode                              ? "reference frequency"
                                                                 : first.key;
    const std::string unit = bode ? "Hz" : key_unit(first.key);
    if (!xs.numeric) {
        s += "set xtics (" + xs.tics + ") rotate by -20\n";
        s += fmt::format("set xrange [-0.5:{}]\n", static_cast<double>(first.values.size()) - 0.5);
        return a.commands += "set xlabel " + gnuplot_string(with_unit(name, unit)) + "\n", a;
    }
    const auto [x_lo, x_hi] = std::minmax_element(xs.x.begin(), xs.x.end());
    const double pad = *x_lo == *x_hi ? (*x_lo == 0.0 ? 1.0 : 0.1 * std::fabs(*x_lo)) : 0.0;
    const double lo = *x_lo - pad, hi = *x_hi + pad;
    std::string label;
    if (log && lo > 0.0 && std::log10(hi / lo) >= 2.0 && is_si_unit(unit)) {
        s += prefixed_ticks("x", unit);
        label = name;
    } else {
        const ScaledAxis scaled = scaled_axis(name, unit, lo, hi);
        a.factor = scaled.factor;
        label = scaled.label;
        s += "set format x '% h'\nset xtics norotate\n";
        if (log) {
            s += log_ticks(lo * a.factor, hi * a.factor);
        }
    }
    s += "set xrange " + gnuplot_range(lo * a.factor, hi * a.factor, log) + "\n";
    return a.commands += "set xlabel " + gnuplot_string(label) + "\n", a;
}

// One panel: a metric's lines that have a point, on a y range that holds them.
std::string grid_panel(const std::vector<Axis>& axes, const std::string& metric_name, std::size_t m, const GridLines& y,
                       const Shown& second, const std::string& measured_unit, double x_factor)
{
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& line : y) {
        for (double x : line[m]) {
            if (std::isfinite(x)) {
                lo = std::min(lo, x), hi = std::max(hi, x);
            }
        }
    }
    // The ticks upright, plain numbers in the unit the label names.
    const auto [name, unit] = name_and_unit(metric_name, measured_unit);
    const ScaledAxis axis = scaled_axis(name, unit, lo, hi);
    std::string s = "set ylabel " + gnuplot_string(axis.label) + "\nset format y '% h'\nset ytics norotate\n";
    const std::string column = axis.factor == 1.0 ? std::to_string(m + 2)
                                                  : fmt::format("(column({})*{})", m + 2, gnuplot_number(axis.factor));
    const std::string x_column = x_factor == 1.0 ? "1" : "(column(1)*" + gnuplot_number(x_factor) + ")";
    std::string plot;
    for (std::size_t line = 0; line < y.size(); ++line) {
        const auto& v = y[line][m];
        if (std::none_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); })) {
            continue;  // no point to draw on this line
        }
        // A line of the second axis by its value, with the key's unit when it is a number (plant.r = 0.5 Ω).
        std::string title = axis.label;
        if (axes.size() == 2) {
            const ScenarioValue& value = axes[1].values[second.indices[line]];
            const std::string unit = as_number(value) ? key_unit(axes[1].key) : std::string();
            title = axes[1].key + " = " + plain_text(value) + (unit.empty() ? "" : " " + unit);
        }
        plot += fmt::format("{}$line{} using {}:{} with linespoints lw 1.5 pt 7 ps 0.6 title {}", plot.empty() ? "" : ", ",
                            line, x_column, column, gnuplot_string(title));
    }
    if (plot.empty()) {
        return s + "set yrange [-1:1]\nplot 1/0 title " + gnuplot_string("no case has a value (see why_null)") + "\n";
    }
    lo *= axis.factor, hi *= axis.factor;
    const double pad = lo == hi ? (lo == 0.0 ? 1.0 : 0.1 * std::fabs(lo)) : 0.05 * (hi - lo);
    return s + "set yrange " + gnuplot_range(lo - pad, hi + pad) + "\nplot " + plot +
           "\n";
}

// A frequency as the Bode plot's axis reads it: three digits in Hz, kHz, MHz or GHz
// ("8.6 kHz", not "8598.76 Hz" beside ticks in kHz).
std::string hertz(double f)
{
    static const char* const PREFIXES[] = {"", "k", "M", "G"};
    int e = 0;
    while (e < 3 && std::fabs(f) >= 1000.0 * (1.0 - 5e-4)) {
        f /= 1000.0;
        ++e;
    }
    return fmt::format("{:.3g} {}Hz", f, PREFIXES[e]);
}

// A vertical line at x f (as drawn) with a label, on every panel after it: label n 1 low,
// 2 high; to the left of x at (right-aligned) or to its right.
std::string marker(double f, const std::string& text, int n, double at, bool right_of_line = false)
{
    return fmt::format("set arrow {} from {}, graph 0 to {}, graph 1 nohead dt 2 lc rgb '#d62728'\n"
                       "set label {} {} at {}, graph {} {} tc rgb '#d62728'\n",
                       n, gnuplot_number(f), gnuplot_number(f), n, gnuplot_string(text), gnuplot_number(at),
                       n == 1 ? "0.08" : "0.9", right_of_line ? "left offset 0.5,0" : "right offset -0.5,0");
}

// The width of a label on a panel, as a fraction of the panel's width: a character of the
// sans 11 font is about 7 px of the panel's 990, taken wide, with the half character of offset.
double label_width(const std::string& text)
{
    return (static_cast<double>(text.size()) + 1.0) * 0.0085;
}

// Where a marker's label reads on a log axis from lo to hi (x as drawn): beside its own line
// at f, on the side clear of the other marker's line at other and inside the panel; when
// neither side is, beyond both lines on the side that has room (its text should then name
// the frequency of its line). right: the label runs to the right of its anchor.
struct LabelPlace {
    double at = 0.0;
    bool right = false;
    bool beside_its_line = true;
};

LabelPlace label_place(double f, double other, double lo, double hi, double width)
{
    const double span = std::log(hi / lo);
    auto place = [&](double x) { return span > 0.0 ? std::log(x / lo) / span : 0.5; };
    const double p = place(f), q = place(other);
    // The label covers [anchor - width, anchor] (left) or [anchor, anchor + width] (right).
    auto clear = [&](double anchor, bool right) {
        const double a = right ? anchor : anchor - width, b = right ? anchor + width : anchor;
        return a >= 0.0 && b <= 1.0 && !(q > a && q < b);
    };
    if (clear(p, false)) {
        return {f, false, true};
    }
    if (clear(p, true)) {
        return {f, true, true};
    }
    const double left = std::min(f, other), right = std::max(f, other);
    if (clear(std::min(p, q), false)) {
        return {left, false, false};
    }
    if (clear(std::max(p, q), true)) {
        return {right, true, false};
    }
    return {f, false, true};  // no room anywhere: beside its line, as it was
}

// What a Bode plot marks: the loop gain's crossover and phase crossover with the margins
// there (sweep/loop_margins.h), or the closed loop's -3 dB bandwidth (where the gain first
// falls through -3 dB, linear in log f between points).
// x_factor: drawn x over the frequency in Hz.
std::string bode_marks(const std::vector<double>& f, const std::vector<double>& gain, const std::vector<double>& phase,
                       bool open_loop, double x_factor)
{
    if (open_loop) {
        std::vector<LoopGainPoint> points;
        for (std::size_t i = 0; i < f.size(); ++i) {
            points.push_back({f[i], gain[i], phase[i]});
        }
        const LoopMargins m = loop_margins(points);
        std::string s;
        if (m.crossover_hz.value) {
            const double at = *m.crossover_hz.value * x_factor;
            const std::string text =
                fmt::format("fc {}, PM {:.1f} deg", hertz(*m.crossover_hz.value), *m.phase_margin_deg.value);
            if (m.phase_crossover_hz.value) {
                const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
                const LabelPlace place = label_place(at, *m.phase_crossover_hz.value * x_factor, *lo * x_factor,
                                                     *hi * x_factor, label_width(text));
                s += marker(at, text, 1, place.at, place.right);
            } else {
                s += marker(at, text, 1, at);
            }
        }
        if (m.phase_crossover_hz.value) {
            // Beside the crossover's line, the label would run across it: it goes where it reads.
            const double at = *m.phase_crossover_hz.value * x_factor;
            std::string text = fmt::format("GM {:.1f} dB", *m.gain_margin_db.value);
            if (m.crossover_hz.value) {
                const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
                LabelPlace place =
                    label_place(at, *m.crossover_hz.value * x_factor, *lo * x_factor, *hi * x_factor, label_width(text));
                if (!place.beside_its_line) {
                    text += " at " + hertz(*m.phase_crossover_hz.value);
                    place = label_place(at, *m.crossover_hz.value * x_factor, *lo * x_factor, *hi * x_factor,
                                        label_width(text));
                }
                s += marker(at, text, 2, place.at, place.right);
            } else {
                s += marker(at, text, 2, at);
            }
        }
        return s;
    }
    for (std::size_t i = 0; i + 1 < f.size(); ++i) {
        if (gain[i] >= -3.0 && gain[i + 1] < -3.0) {
            const double u = (gain[i] + 3.0) / (gain[i] - gain[i + 1]);
            const double bandwidth = std::exp(std::log(f[i]) + u * (std::log(f[i + 1]) - std::log(f[i])));
            return marker(bandwidth * x_factor, fmt::format("-3 dB at {}", hertz(bandwidth)), 1, bandwidth * x_factor);
        }
    }
    return {};
}

// What the title calls the sweep: the sweep file as it was given (its last 60 bytes).
std::string sweep_name(const CaseSpace& space)
{
    std::string name = space.sweep().file.generic_string();
    if (name.size() > 60) {
        name = "..." + name.substr(name.size() - 57);
    }
    return "simhost sweep " + name;
}

std::string grid_script(const CaseSpace& space, const SweepPlotChoice& choice, const std::vector<std::string>& columns,
                        const ResultStore& store, const std::string& note, const std::string& measured_unit)
{
    const auto& axes = space.sweep().axes;
    const Shown first = shown_values(axes[0].values.size(), MAX_PLOTTED_VALUES);
    const Shown second = shown_values(axes.size() == 2 ? axes[1].values.size() : 1, MAX_PLOTTED_LINES);
    const AxisScale xs = scale_of(axes[0], first);
    const bool bode = choice.kind == "bode";
    const GridLines y = grid_lines(space, choice, columns, store, first, second);
    std::string thinned;
    if (first.every > 1) {
        thinned += fmt::format("one in {} values of {} shown", first.every, axes[0].key);
    }
    if (second.every > 1) {
        thinned += fmt::format("{}one in {} values of {} shown", thinned.empty() ? "" : ", ", second.every, axes[1].key);
    }
    const bool open_loop = bode && choice.metrics.front() == "loop_gain.gain_db";
    std::string s = header(static_cast<int>(choice.metrics.size()),
                           sweep_name(space) +
                               (open_loop ? ": Bode plot of the loop gain T = -Y/X (open loop)"
                                : bode    ? ": Bode plot, measured value over reference"
                                          : "") +
                               note + (thinned.empty() ? "" : " (" + thinned + ")"));
    // One data block per line: x, then each metric.
    for (std::size_t line = 0; line < y.size(); ++line) {
        GnuplotDataBlock data(s, fmt::format("line{}", line));
        for (std::size_t i = 0; i < xs.x.size(); ++i) {
            data.add(xs.x[i]);
            for (const auto& metric : y[line]) {
                data.add(metric[i]);
            }
            data.end_row();
        }
        data.close();
    }
    const XAxis x = x_axis(axes[0], xs, bode);
    s += x.commands;
    if (y.size() == 1) {
        s += "set key off\n";  // one line a panel: its y label names it
    }
    if (bode && y.size() == 1) {
        s += bode_marks(xs.x, y[0][0], y[0][1], open_loop, x.factor);
    }
    for (std::size_t m = 0; m < choice.metrics.size(); ++m) {
        s += grid_panel(axes, choice.metrics[m], m, y, second, measured_unit, x.factor);
    }
    return s;
}

// Each metric's values over all cases, visited in two passes over the kept results (range,
// then bins), each reading every result once, so that memory does not grow with the cases.
struct Histogram {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    std::int64_t none = 0;
    std::vector<std::int64_t> bins = std::vector<std::int64_t>(HISTOGRAM_BINS, 0);
    double width() const { return (hi - lo) / HISTOGRAM_BINS; }
};

std::vector<Histogram> histograms(const CaseSpace& space, const std::vector<std::size_t>& metric_columns,
                                  const ResultStore& store)
{
    std::vector<Histogram> h(metric_columns.size());
    auto visit = [&](const std::function<void(Histogram&, double)>& take) {
        for (std::int64_t c = 0; c < space.size(); ++c) {
            const auto r = store.get(c);
            for (std::size_t m = 0; m < h.size(); ++m) {
                take(h[m], r ? metric(*r, metric_columns[m]) : std::numeric_limits<double>::quiet_NaN());
            }
        }
    };
    visit([](Histogram& x, double v) {
        if (std::isfinite(v)) {
            x.lo = std::min(x.lo, v), x.hi = std::max(x.hi, v);
        } else {
            ++x.none;
        }
    });
    for (Histogram& x : h) {
        if (x.lo == x.hi) {
            const double pad = x.lo == 0.0 ? 0.5 : 0.05 * std::fabs(x.lo);
            x.lo -= pad, x.hi += pad;
        }
    }
    visit([](Histogram& x, double v) {
        if (std::isfinite(v)) {
            const int b = static_cast<int>((v - x.lo) / x.width());
            ++x.bins[static_cast<std::size_t>(std::clamp(b, 0, HISTOGRAM_BINS - 1))];
        }
    });
    return h;
}

std::string histogram_script(const CaseSpace& space, const SweepPlotChoice& choice, const std::vector<std::string>& columns,
                             const ResultStore& store, const std::string& note, const std::string& measured_unit)
{
    std::string s = header(static_cast<int>(choice.metrics.size()),
                           fmt::format("{}: {} Monte Carlo cases{}", sweep_name(space), space.size(), note));
    // The counts upright; every panel's frame at the same place, whatever its key holds (a
    // limit's entry is wider than the count's).
    s += "set style fill solid 0.6 border -1\nset ylabel 'cases'\nset format y '% h'\nset ytics norotate\n"
         "set rmargin at screen 0.70\n";
    std::vector<std::size_t> metric_columns;
    for (const auto& m : choice.metrics) {
        metric_columns.push_back(column_of(columns, m));
    }
    const auto h = histograms(space, metric_columns, store);
    for (std::size_t m = 0; m < choice.metrics.size(); ++m) {
        double lo = h[m].lo, hi = h[m].hi;  // wide enough for the limits too
        for (const MetricLimit& limit : space.sweep().limits) {
            for (const auto& bound : {limit.min, limit.max}) {
                if (limit.metric == choice.metrics[m] && bound) {
                    lo = std::min(lo, *bound), hi = std::max(hi, *bound);
                }
            }
        }
        // The values of an SI unit in one prefixed unit that the label names (rise time (ms),
        // 14.2), as the other plots draw them.
        const auto [name, unit] = name_and_unit(choice.metrics[m], measured_unit);
        const ScaledAxis x = scaled_axis(name, unit, lo, hi);
        const double f = x.factor;
        s += "set xlabel " + gnuplot_string(x.label) + "\nset format x '% h'\nset xtics norotate\n";
        GnuplotDataBlock data(s, fmt::format("bins{}", m));
        std::int64_t most = 0;
        for (int b = 0; b < HISTOGRAM_BINS; ++b) {
            data.add((h[m].lo + (b + 0.5) * h[m].width()) * f);
            const std::int64_t count = h[m].bins[static_cast<std::size_t>(b)];
            data.add(static_cast<double>(count));
            data.end_row();
            most = std::max(most, count);
        }
        data.close();
        const double pad = hi > lo ? 0.02 * (hi - lo) : 0.0;
        // Room above the highest bar, so that it does not touch the frame.
        s += fmt::format("set xrange {}\nset yrange [0:{}]\nset boxwidth {}\n", gnuplot_range((lo - pad) * f, (hi + pad) * f),
                         gnuplot_number(std::max(1.0, std::ceil(1.08 * static_cast<double>(most)))),
                         gnuplot_number(h[m].width() * f));
        const std::int64_t none = h[m].none;
        const std::string title = none > 0 ? fmt::format("{} cases, {} without a value", space.size() - none, none)
                                           : fmt::format("{} cases", space.size());
        std::string limits;
        for (const MetricLimit& limit : space.sweep().limits) {
            if (limit.metric != choice.metrics[m]) {
                continue;
            }
            for (const auto& [bound, which] : {std::pair{limit.min, "min"}, std::pair{limit.max, "max"}}) {
                if (bound) {
                    const std::string value = readable(*bound * f) + (x.unit.empty() ? "" : " " + x.unit);
                    limits += fmt::format(", {} axes x1y2 with impulses lw 2 lc rgb '#d62728' title {}",
                                          "'+' using (" + gnuplot_number(*bound * f) + "):(1) every ::0::0",
                                          gnuplot_string(fmt::format("limit: {} {}", which, value)));
                }
            }
        }
        s += limits.empty() ? "" : "set y2range [0:1]\nunset y2tics\n";
        s += fmt::format("plot $bins{} using 1:2 with boxes lc rgb '#1f77b4' title {}{}\n", m, gnuplot_string(title),
                         limits);
    }
    return s;
}

// Monte Carlo: each shown metric against each drawn key, one point a case (one in every
// few past MAX_SCATTER_CASES), red where the case broke a limit.
constexpr std::int64_t MAX_SCATTER_CASES = 5000;

std::string scatter_script(const CaseSpace& space, const std::vector<std::string>& metrics,
                           const std::vector<std::string>& columns, const ResultStore& store,
                           const std::string& measured_unit)
{
    const auto& draws = space.sweep().montecarlo.draws;
    const std::vector<std::string> keys = space.keys();
    std::vector<std::size_t> key_index;  // the drawn keys' places among the row's values
    for (const auto& d : draws) {
        key_index.push_back(static_cast<std::size_t>(std::find(keys.begin(), keys.end(), d.key) - keys.begin()));
    }
    const std::int64_t every = std::max<std::int64_t>(1, (space.size() + MAX_SCATTER_CASES - 1) / MAX_SCATTER_CASES);
    const auto& limits = space.sweep().limits;
    std::string s = fmt::format("set encoding utf8\nset grid\nset key off\nset multiplot layout {},{} title {}\n",
                                metrics.size(), draws.size(),
                                gnuplot_string(fmt::format("{}\neach metric against each drawn key, {} cases{}{}",
                                                           sweep_name(space), space.size(), every > 1 ? fmt::format(" (one in {})", every) : "",
                                                           limits.empty() ? "" : ", red: broke a limit")));
    GnuplotDataBlock data(s, "cases");
    std::vector<double> lo(metrics.size(), std::numeric_limits<double>::infinity()), hi(metrics.size(), -lo[0]);
    std::vector<double> key_lo(draws.size(), lo[0]), key_hi(draws.size(), -lo[0]);
    for (std::int64_t c = 0; c < space.size(); c += every) {
        const auto r = store.get(c);
        if (!r) {
            continue;
        }
        const auto values = space.row_values(c);
        for (std::size_t k = 0; k < key_index.size(); ++k) {
            const std::size_t i = key_index[k];
            const auto v = i < values.size() && values[i] ? as_number(*values[i]) : std::nullopt;
            if (v && std::isfinite(*v)) {
                key_lo[k] = std::min(key_lo[k], *v), key_hi[k] = std::max(key_hi[k], *v);
            }
            data.add(v.value_or(std::numeric_limits<double>::quiet_NaN()));
        }
        for (std::size_t m = 0; m < metrics.size(); ++m) {
            const double v = metric(*r, column_of(columns, metrics[m]));
            if (std::isfinite(v)) {
                lo[m] = std::min(lo[m], v), hi[m] = std::max(hi[m], v);
            }
            data.add(v);
        }
        data.add(case_verdict(limits, columns, *r).pass ? 0.0 : 1.0);
        data.end_row();
    }
    data.close();
    const std::size_t pass_column = draws.size() + metrics.size() + 1;
    for (std::size_t m = 0; m < metrics.size(); ++m) {
        for (std::size_t k = 0; k < draws.size(); ++k) {
            const auto [name, unit] = name_and_unit(metrics[m], measured_unit);
            const ScaledAxis axis = scaled_axis(name, unit, lo[m], hi[m]);
            const ScaledAxis x = scaled_axis(draws[k].key, key_unit(draws[k].key), key_lo[k], key_hi[k]);
            // Upright x ticks, few enough for a narrow panel; a range for a metric that is
            // the same in every case (gnuplot would warn of an empty one).
            s += "set xlabel " + gnuplot_string(x.label) + "\n" + few_ticks("x", key_lo[k] * x.factor, key_hi[k] * x.factor, 4) +
                 "set ylabel " + gnuplot_string(axis.label) + "\nset format y '% h'\nset ytics norotate\n";
            if (lo[m] == hi[m]) {
                const double y = lo[m] * axis.factor;
                const double pad = y == 0.0 ? 1.0 : 0.1 * std::fabs(y);
                s += "set yrange " + gnuplot_range(y - pad, y + pad) + "\n";
            } else {
                s += "set autoscale y\n";
            }
            std::string lines;
            for (const MetricLimit& limit : limits) {
                for (const auto& bound : {limit.min, limit.max}) {
                    if (limit.metric == metrics[m] && bound) {
                        lines += fmt::format(", {} with lines lw 1.5 lc rgb '#d62728'", gnuplot_number(*bound * axis.factor));
                    }
                }
            }
            s += fmt::format("plot $cases using (column({})*{}):(column({})*{}):(${} > 0 ? 0xd62728 : 0x1f77b4) with points "
                             "pt 7 ps 0.4 lc rgb variable{}\n",
                             k + 1, gnuplot_number(x.factor), draws.size() + m + 1, gnuplot_number(axis.factor), pass_column,
                             lines);
        }
    }
    return s + "unset multiplot\n";
}

}  // namespace

SweepPlotChoice choose_sweep_plot(const CaseSpace& space)
{
    SweepPlotChoice c;
    const auto& sweep = space.sweep();
    ReferenceKind kind = ReferenceKind::constant;
    try {
        kind = load_scenario(sweep.scenario, space.overrides(0)).reference.kind;
    } catch (const ScenarioError&) {
        return c;  // the cases say why
    }
    if (kind == ReferenceKind::step) {
        c.metrics = {"step_response.overshoot_pct", "step_response.rise_time_s", "step_response.settling_time_s",
                     "step_response.steady_state_error", "last_tenth.measured_ripple"};
    } else if (kind == ReferenceKind::sine) {
        c.metrics = {"sine_response.gain_db", "sine_response.phase_deg", "sine_response.rms_error"};
    } else {
        c.metrics = {"last_tenth.error_mean", "last_tenth.measured_ripple"};
    }
    if (sweep.montecarlo.count > 0) {
        c.kind = "histogram";
    } else if (sweep.axes.size() == 1 && sweep.axes[0].key == "injection.frequency") {
        c.kind = "bode";  // the loop gain: open loop, with its margins
        c.metrics = {"loop_gain.gain_db", "loop_gain.phase_deg"};
    } else if (!sweep.axes.empty() && sweep.axes.size() <= 2) {
        const bool bode = kind == ReferenceKind::sine && sweep.axes[0].key == "reference.frequency";
        c.kind = bode ? "bode" : sweep.axes.size() == 1 ? "axis" : "two axes";
        if (bode) {
            c.metrics = {"sine_response.gain_db", "sine_response.phase_deg"};
        }
    }
    return c;
}

std::string measured_unit_of(const std::string& measured_name)
{
    // "speed (rad/s)": the unit in the name's last parentheses, at its end.
    if (measured_name.empty() || measured_name.back() != ')') {
        return {};
    }
    const auto open = measured_name.rfind(" (");
    return open == std::string::npos ? std::string() : measured_name.substr(open + 2, measured_name.size() - open - 3);
}

namespace {

// The chosen metrics that some case has a value of; the others get no panel (the reasons
// are in why_null), and the title names them.
std::pair<std::vector<std::string>, std::vector<std::string>> kept_and_dropped(const SweepPlotChoice& choice,
                                                                               const CaseSpace& space,
                                                                               const std::vector<std::string>& columns,
                                                                               const ResultStore& store)
{
    std::vector<bool> present(choice.metrics.size(), false);
    for (std::int64_t c = 0; c < space.size(); ++c) {
        if (const auto r = store.get(c)) {
            for (std::size_t m = 0; m < choice.metrics.size(); ++m) {
                present[m] = present[m] || std::isfinite(metric(*r, column_of(columns, choice.metrics[m])));
            }
        }
    }
    std::vector<std::string> kept, dropped;
    for (std::size_t m = 0; m < choice.metrics.size(); ++m) {
        (present[m] ? kept : dropped).push_back(choice.metrics[m]);
    }
    return {kept, dropped};
}

}  // namespace

std::string sweep_plot_script(const CaseSpace& space, const std::vector<std::string>& columns, const ResultStore& store,
                              const std::string& measured_unit)
{
    SweepPlotChoice choice = choose_sweep_plot(space);
    if (choice.kind.empty()) {
        return {};
    }
    const auto [kept, dropped] = kept_and_dropped(choice, space, columns, store);
    if (kept.empty()) {
        return {};
    }
    std::string note;
    for (const auto& d : dropped) {
        note += (note.empty() ? " (no case has a value of: " : ", ") + label(d);
    }
    note += note.empty() ? "" : ")";
    choice.metrics = kept;
    return choice.kind == "histogram" ? histogram_script(space, choice, columns, store, note, measured_unit)
                                      : grid_script(space, choice, columns, store, note, measured_unit);
}

std::string scatter_plot_script(const CaseSpace& space, const std::vector<std::string>& columns, const ResultStore& store,
                                const std::string& measured_unit)
{
    const SweepPlotChoice choice = choose_sweep_plot(space);
    if (choice.kind != "histogram" || space.sweep().montecarlo.draws.empty()) {
        return {};
    }
    return scatter_script(space, kept_and_dropped(choice, space, columns, store).first, columns, store, measured_unit);
}

SweepPlotDrawing::SweepPlotDrawing(const fs::path& dir, const CaseSpace& space, const std::vector<std::string>& columns,
                                   const ResultStore& store, const std::string& measured_unit)
{
    if (choose_sweep_plot(space).kind.empty()) {
        return;
    }
    const std::string commands = sweep_plot_script(space, columns, store, measured_unit);
    if (commands.empty()) {
        return;  // no metric with a value
    }
    if (!program_on_path("gnuplot")) {
        std::cerr << "simhost sweep: no sweep.png: gnuplot not found on PATH (" << GNUPLOT_INSTALL_HINT << ")\n";
        return;
    }
    outputs_ = std::make_unique<StagedOutputs>(dir);
    int plots = 0;  // one panel each
    for (std::size_t at = commands.find("\nplot "); at != std::string::npos; at = commands.find("\nplot ", at + 1)) {
        ++plots;
    }
    // Every script is made here, from the store; the threads only run gnuplot on its file.
    std::vector<std::array<std::string, 2>> drawings;  // terminal, commands
    std::vector<std::array<fs::path, 2>> files;        // script, image
    drawings.push_back({terminal(std::max(1, plots)), commands + "unset multiplot\n"});
    files.push_back({outputs_->scratch("sweep.gp"), outputs_->stage("sweep.png")});
    const SweepPlotChoice choice = choose_sweep_plot(space);
    if (choice.kind == "histogram" && !space.sweep().montecarlo.draws.empty()) {
        // The metrics that have a value, as sweep.png's panels.
        const std::size_t shown = kept_and_dropped(choice, space, columns, store).first.size();
        const std::size_t draws = space.sweep().montecarlo.draws.size();
        drawings.push_back({fmt::format("pngcairo size {},{} {}", std::max<std::size_t>(600, 420 * draws),
                                        std::max<std::size_t>(400, 300 * shown), TERMINAL_FONT),
                            scatter_plot_script(space, columns, store, measured_unit)});
        files.push_back({outputs_->scratch("scatter.gp"), outputs_->stage("scatter.png")});
    }
    for (std::size_t i = 0; i < drawings.size(); ++i) {
        gnuplots_.push_back(std::async(std::launch::async, [d = drawings[i], f = files[i]] { run_gnuplot(d[0], d[1], f[0], f[1]); }));
    }
}

SweepPlotDrawing::~SweepPlotDrawing()
{
    for (auto& g : gnuplots_) {
        if (g.valid()) {
            g.wait();  // before the staged files go
        }
    }
}

bool SweepPlotDrawing::finish()
{
    if (!outputs_) {
        return false;
    }
    std::exception_ptr failed;
    for (auto& g : gnuplots_) {
        try {
            g.get();
        } catch (...) {
            failed = failed ? failed : std::current_exception();
        }
    }
    if (failed) {
        std::rethrow_exception(failed);
    }
    outputs_->commit();
    return true;
}

bool draw_sweep_plot(const fs::path& dir, const CaseSpace& space, const std::vector<std::string>& columns,
                     const ResultStore& store, const std::string& measured_unit)
{
    return SweepPlotDrawing(dir, space, columns, store, measured_unit).finish();
}
