/*
 * Plans the measurement of a loop's gain from an injected sine, and computes gain and phase from
 * the two sums gathered during the run. The span comes from the harmonic plan at order 1, and a
 * reason for refusal found at either stage ends up in both resulting metrics.
 */
#include "run/loop_gain.h"

#include <cmath>
#include <complex>
#include <numbers>

LoopGainPlan plan_loop_gain(int input, double amplitude, double frequency, double dt, std::int64_t steps)
{
    LoopGainPlan plan;
    plan.input = input;
    plan.amplitude = amplitude;
    plan.frequency = frequency;
    plan.omega = 2.0 * std::numbers::pi * frequency;
    plan.span = plan_harmonics(frequency, 1, dt, steps);
    plan.why_not = plan.span.why_not;
    // Stricter than plan_harmonics, which accepts a single period.
    if (plan.why_not.empty() && plan.span.periods < 2) {
        plan.why_not = "fewer than two whole periods of the injection fit in the second half of the run";
    }
    if (plan.why_not.empty() && !(amplitude != 0.0 && std::isfinite(amplitude))) {
        plan.why_not = "the injection's amplitude is 0 or not a finite number";
    }
    if (!plan.why_not.empty()) {
        plan.span.why_not = plan.why_not;  // nothing accumulates
    }
    return plan;
}

LoopGain loop_gain(const LoopGainPlan& plan, const LoopGainAccumulator& acc, bool complete)
{
    std::string why = plan.why_not;
    if (why.empty() && (!complete || acc.received().count() != plan.span.steps - plan.span.span_first)) {
        why = "the run stopped before its last step";
    }
    const std::complex<double> y(acc.returned().re(1), acc.returned().im(1));
    const std::complex<double> x(acc.received().re(1), acc.received().im(1));
    // Tested before the division by x below; the comparisons also fail for NaN.
    if (why.empty() && !(std::abs(x) > 0.0 && std::isfinite(std::abs(x)) && std::isfinite(std::abs(y)))) {
        why = "the input has no finite, non-zero component at the injection's frequency";
    }
    // A zero return would make the logarithm minus infinity.
    if (why.empty() && !(std::abs(y) > 0.0)) {
        why = "the loop returns nothing at the injection's frequency";
    }
    if (!why.empty()) {
        return {{std::nullopt, why}, {std::nullopt, why}};
    }
    // The minus sign takes out the loop's negative feedback: y = -10 x gives T = 10, so 20 dB at 0
    // degrees.
    const std::complex<double> t = -y / x;
    return {{20.0 * std::log10(std::abs(t)), {}}, {std::arg(t) * (180.0 / std::numbers::pi), {}}};
}
