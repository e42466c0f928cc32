#include "traces/plot_buckets.h"

#include "scenario/scenario.h"
#include "text/numbers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace {

// Fewer periods than this in the span, and buckets of whole periods would be too coarse.
constexpr double MIN_PERIODS = 100.0;

// A quotient within this (relative) of a whole number is that number: a period given in
// seconds that is a whole number of steps up to rounding.
constexpr double WHOLE = 1e-9;

double whole_if_close(double x)
{
    const double n = std::round(x);
    return std::fabs(x - n) <= WHOLE * std::max(1.0, n) ? n : x;
}

}  // namespace

PlotPeriod plot_period(const Scenario& sc)
{
    const LibraryDescription& library = sc.library_info;
    if (library.pwm_period > 0.0) {
        return {whole_if_close(library.pwm_period / sc.dt), PeriodSource::scenario};
    }
    if (library.ncont_timing) {
        // Our counter runs up to Ncont / 2 and back: 2 (Ncont / 2) calls.
        return sc.ncont >= 2 ? PlotPeriod{static_cast<double>(2 * (sc.ncont / 2)), PeriodSource::timing_rule}
                             : PlotPeriod{};
    }
    return {0.0, PeriodSource::measured};
}

std::int64_t BucketPlan::boundary(std::int64_t j) const
{
    if (length == std::round(length)) {
        return j * static_cast<std::int64_t>(length);
    }
    // ceil of j length, where a product a rounding away from a whole number counts as it.
    return static_cast<std::int64_t>(std::ceil(whole_if_close(static_cast<double>(j) * length)));
}

std::string BucketPlan::describe(const std::string& gate_name) const
{
    if (periods == 0.0) {
        return fmt::format("{} steps", shortest(length));
    }
    const char* from = "";
    std::string measured;
    switch (source) {
    case PeriodSource::scenario: from = "module.pwm_period"; break;
    case PeriodSource::timing_rule: from = "the controller's counter"; break;
    case PeriodSource::measured:
        measured = "measured from " + gate_name + "'s edges";
        from = measured.c_str();
        break;
    case PeriodSource::none: break;
    }
    return fmt::format("{} PWM period{} of {} steps ({})", shortest(periods), periods == 1.0 ? "" : "s",
                       shortest(period_steps), from);
}

BucketPlan plan_buckets(std::int64_t first, std::int64_t end, const PlotPeriod& period, std::int64_t max_buckets)
{
    BucketPlan plan;
    const std::int64_t count = end - first;
    const double base = static_cast<double>((count + max_buckets - 1) / max_buckets);
    plan.length = base;
    if (period.steps >= 2.0 && static_cast<double>(count) / period.steps >= MIN_PERIODS) {
        plan.periods = std::ceil(base / period.steps);
        plan.length = whole_if_close(plan.periods * period.steps);
        plan.period_steps = period.steps;
        plan.source = period.source;
    }
    plan.first_bucket = static_cast<std::int64_t>(std::floor(static_cast<double>(first) / plan.length));
    while (plan.boundary(plan.first_bucket) > first) {
        --plan.first_bucket;
    }
    while (plan.boundary(plan.first_bucket + 1) <= first) {
        ++plan.first_bucket;
    }
    std::int64_t last = static_cast<std::int64_t>(std::floor(static_cast<double>(end - 1) / plan.length));
    while (plan.boundary(last) > end - 1) {
        --last;
    }
    while (plan.boundary(last + 1) <= end - 1) {
        ++last;
    }
    plan.count = last - plan.first_bucket + 1;
    return plan;
}

std::optional<PeriodMeter::Edges::Estimate> PeriodMeter::Edges::estimate() const
{
    if (total == 0) {
        return std::nullopt;
    }
    const auto mode = std::max_element(intervals.begin(), intervals.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    // The intervals within 2 % of the most common one (none beside it below 10 steps, where
    // that would be a step or more either side: edges at random are no PWM).
    const std::int64_t width = mode->first >= 10 ? std::max<std::int64_t>(1, mode->first / 50) : 0;
    std::int64_t near = 0;
    std::int64_t values = 0;
    double sum = 0.0;
    for (auto it = intervals.lower_bound(mode->first - width); it != intervals.end() && it->first <= mode->first + width;
         ++it) {
        near += it->second;
        ++values;
        sum += static_cast<double>(it->first) * static_cast<double>(it->second);
    }
    if (near < 4 || 2 * near < total) {
        return std::nullopt;
    }
    // A period between whole steps puts edges a whole number of steps apart on either side
    // of it, in turn: two neighbouring intervals, neither of them nearly all.
    const double share = static_cast<double>(mode->second) / static_cast<double>(total);
    if (values == 2 && 10 * mode->second < 9 * near) {
        return Estimate{sum / static_cast<double>(near), false, share};
    }
    return Estimate{static_cast<double>(mode->first), true, share};
}

std::optional<double> PeriodMeter::period() const
{
    const auto rises = rises_.estimate();
    const auto falls = falls_.estimate();
    if (!rises || !falls) {
        return rises ? rises->period : falls ? std::optional<double>(falls->period) : std::nullopt;
    }
    if (rises->whole && falls->whole) {
        return rises->share >= falls->share ? rises->period : falls->period;
    }
    if (rises->whole || falls->whole) {
        return rises->whole ? rises->period : falls->period;
    }
    return 0.5 * (rises->period + falls->period);
}
