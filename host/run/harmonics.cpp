/*
 * Chooses the span of steps over which a signal's harmonics are summed, and turns the finished
 * sums into amplitudes, phases and distortion. The plan must come first, since the accumulator is
 * built from it and the result is checked against it. A reason for not measuring, once set in the
 * plan, is carried through to the result in place of numbers.
 */
#include "run/harmonics.h"

#include <algorithm>
#include <cmath>
#include <numbers>

HarmonicPlan plan_harmonics(double fundamental_hz, int orders, double dt, std::int64_t steps)
{
    HarmonicPlan plan;
    plan.fundamental_hz = fundamental_hz;
    plan.dt = dt;
    plan.steps = steps;
    const std::int64_t half = steps / 2;
    // With 1000 steps of 0.1 ms and 50 Hz, the half is 500 steps or 2.5 periods, so 2 are kept;
    // they take 400 steps and the span starts at step 600.
    const double periods = std::floor(static_cast<double>(half) * dt * fundamental_hz);
    if (!(fundamental_hz > 0.0) || !std::isfinite(fundamental_hz)) {
        plan.why_not = "the fundamental frequency is not a number > 0";
        return plan;
    }
    if (fundamental_hz * dt >= 0.5) {
        plan.why_not = "the fundamental is at or above half the step rate, 1 / (2 dt)";
        return plan;
    }
    // Written as a negation so that a NaN is refused too.
    if (!(periods >= 1.0)) {
        plan.why_not = "not one whole period of the fundamental fits in the second half of the run";
        return plan;
    }
    // Strictly below half the step rate: at f0 dt = 0.125 the quotient is 4, and order 3 is the
    // highest kept.
    const double below_nyquist = std::ceil(0.5 / (fundamental_hz * dt)) - 1.0;
    plan.orders = static_cast<int>(std::min<double>({static_cast<double>(orders), below_nyquist,
                                                      static_cast<double>(MAX_HARMONIC_ORDER)}));
    plan.periods = static_cast<std::int64_t>(periods);
    // Periods need not be a whole number of steps, so the count is rounded; the minimum keeps that
    // rounding from reaching into the first half.
    const double count = std::min(std::round(periods / (fundamental_hz * dt)), static_cast<double>(half));
    plan.span_first = steps - static_cast<std::int64_t>(count);
    return plan;
}

Harmonics harmonics(const HarmonicPlan& plan, const HarmonicAccumulator& acc, bool complete)
{
    Harmonics h;
    h.fundamental_hz = plan.fundamental_hz;
    h.why_null = plan.why_not;
    // The sums are only orthogonal over the whole planned span, so a missing step voids them.
    if (h.why_null.empty() && (!complete || acc.count() != plan.steps - plan.span_first)) {
        h.why_null = "the run stopped before its last step";
    }
    if (!h.why_null.empty()) {
        h.thd_pct = {std::nullopt, h.why_null};
        return h;
    }
    const double m = static_cast<double>(acc.count());
    double distortion = 0.0;
    for (int n = 1; n <= plan.orders; ++n) {
        const double a = 2.0 * std::hypot(acc.re(n), acc.im(n)) / m;
        h.amplitude.push_back(a);
        h.phase_deg.push_back(std::atan2(acc.im(n), acc.re(n)) * (180.0 / std::numbers::pi));
        distortion += n >= 2 ? a * a : 0.0;
    }
    // Needs a plan with at least one order, as front() of an empty vector is undefined.
    const double fundamental = h.amplitude.front();
    // Only the distortion is withheld here; amplitudes and phases stay filled and why_null stays
    // empty.
    if (!(fundamental > 0.0) || !std::isfinite(fundamental) || !std::isfinite(distortion)) {
        h.thd_pct = {std::nullopt, "the signal has no finite, non-zero fundamental over the span"};
    } else {
        h.thd_pct = {100.0 * std::sqrt(distortion) / fundamental, {}};
    }
    return h;
}
