/*
 * Plans how a run's response is measured and, after the run, turns the accumulated numbers into
 * metrics or into the reason there are none. plan_response comes first; the ResponseAccumulator is
 * built from its plan, and response_metrics needs that same plan together with the filled
 * accumulator. The step half and the sine half each carry their own ResponseUnavailable, where
 * none means the metric can be computed. A reason found while planning takes precedence over what
 * the accumulator holds, so its numbers are read only when the half was planned and the run was
 * complete.
 */
#include "run/response_metrics.h"

#include "scenario/scenario.h"
#include "text/numbers.h"

#include <fmt/format.h>

#include <algorithm>
#include <numbers>

namespace {

// The least fraction of a sine's amplitude that its samples must keep at its frequency for
// the gain and phase to be measured against it.
constexpr double MIN_RESOLVED_FUNDAMENTAL = 0.5;

}  // namespace

std::string response_unavailable_reason(ResponseUnavailable why)
{
    switch (why) {
    case ResponseUnavailable::none: break;
    case ResponseUnavailable::not_a_step: return "the reference is not a step";
    case ResponseUnavailable::step_outside_run: return "the step does not happen after the first step and before the end of the run";
    case ResponseUnavailable::step_not_finite: return "the step's before or after value is not a finite number";
    case ResponseUnavailable::step_of_zero: return "the step has size 0 (before = after)";
    case ResponseUnavailable::not_a_sine: return "the reference is not a sine";
    case ResponseUnavailable::sine_not_finite: return "the sine's amplitude or offset is not a finite number";
    case ResponseUnavailable::sine_zero_amplitude: return "the sine has amplitude 0 or a frequency <= 0";
    case ResponseUnavailable::sine_above_nyquist: return "the sine's frequency is at or above half the step rate, 1 / (2 dt)";
    case ResponseUnavailable::sine_too_few_periods: return "fewer than two whole reference periods fit in the second half of the run";
    case ResponseUnavailable::reference_changed: return "an event changes the reference during the run";
    }
    // none arrives here, so an empty string means that nothing stands in the way; step_metrics and
    // sine_metrics rely on that when they test why.empty().
    return {};
}

namespace {

std::string reason(ResponseUnavailable why)
{
    return response_unavailable_reason(why);
}

// NaN and both infinities become a null metric with the given reason, so a metric built here holds
// a finite number or no number.
Metric value(double v, const char* why_not_finite)
{
    if (std::isfinite(v)) {
        return {v, {}};
    }
    return {std::nullopt, why_not_finite};
}

Metric none(const std::string& why)
{
    return {std::nullopt, why};
}

// The first step whose time k dt is at or after at, as the loop forms t (k times dt).
std::int64_t first_step_at(double at, double dt, std::int64_t steps)
{
    // Written as a negation so that a NaN time also gives step 0, which plan_step then refuses as
    // outside the run.
    if (!(at > 0.0)) {
        return 0;
    }
    const double guess = std::ceil(at / dt);
    // Also stops an infinite quotient here, before the cast to an integer, which is undefined for
    // values out of range.
    if (!(guess < static_cast<double>(steps))) {
        return steps;
    }
    auto k = static_cast<std::int64_t>(guess);
    // The quotient at / dt is rounded, so its ceiling may be a step off; the two loops settle k by
    // the product k dt instead. With dt = 0.1 and at = 0.25 the guess is 3, and it stays: 2 dt is
    // before at, 3 dt is not.
    while (k > 0 && static_cast<double>(k - 1) * dt >= at) {
        --k;
    }
    while (k < steps && static_cast<double>(k) * dt < at) {
        ++k;
    }
    return k;
}

void plan_step(const ReferenceSettings& r, ResponsePlan& plan)
{
    plan.before = r.before;
    plan.after = r.after;
    plan.step_k = first_step_at(r.at, plan.dt, plan.steps);
    // The order of the tests decides which reason is reported when several apply; a NaN must be
    // caught before the comparison of before and after, where it would pass as a difference.
    if (!std::isfinite(r.before) || !std::isfinite(r.after)) {
        plan.step_why = ResponseUnavailable::step_not_finite;
    } else if (r.before == r.after) {
        plan.step_why = ResponseUnavailable::step_of_zero;
    } else if (plan.step_k <= 0 || plan.step_k >= plan.steps) {
        // Step 0 is refused as well: with at = 0 no step of the run would still have the value
        // before.
        plan.step_why = ResponseUnavailable::step_outside_run;
    } else {
        plan.step_why = ResponseUnavailable::none;
    }
}

void plan_sine(const ReferenceSettings& r, ResponsePlan& plan)
{
    plan.frequency = r.frequency;
    // A negative amplitude is the same sine half a period later, so only its size matters for the
    // comparison in sine_metrics.
    plan.amplitude = std::fabs(r.amplitude);
    const std::int64_t half = plan.steps / 2;
    // Whole periods that fit in the second half. For 1000 steps of 0.001 s at 7 Hz, half is 500
    // steps or 3.5 periods, so 3 are used; they take 3 / 0.007 = 428.6, rounded to 429 steps, and
    // the span starts at step 571.
    const double periods = std::floor(static_cast<double>(half) * plan.dt * r.frequency);
    if (!std::isfinite(r.amplitude) || !std::isfinite(r.offset)) {
        plan.sine_why = ResponseUnavailable::sine_not_finite;
    } else if (r.amplitude == 0.0 || !(r.frequency > 0.0)) {
        plan.sine_why = ResponseUnavailable::sine_zero_amplitude;
    } else if (r.frequency * plan.dt >= 0.5) {
        plan.sine_why = ResponseUnavailable::sine_above_nyquist;
    } else if (!(periods >= 2.0)) {
        plan.sine_why = ResponseUnavailable::sine_too_few_periods;
    } else {
        plan.sine_why = ResponseUnavailable::none;
        // periods and span_first are set in this branch only; otherwise they stay 0, and
        // sine_metrics replaces them with NaN.
        plan.periods = static_cast<std::int64_t>(periods);
        // The span ends with the run and holds the steps nearest to whole periods.
        const double count = std::min(std::round(periods / (r.frequency * plan.dt)), static_cast<double>(half));
        plan.span_first = plan.steps - static_cast<std::int64_t>(count);
    }
}

}  // namespace

// Both halves begin as not_a_step and not_a_sine, so a constant or CSV reference comes out with
// neither response measurable. Needs a scenario whose dt, steps and event steps are already worked
// out.
ResponsePlan plan_response(const Scenario& sc)
{
    ResponsePlan plan;
    plan.dt = sc.dt;
    plan.steps = sc.steps;
    if (sc.reference.kind == ReferenceKind::step) {
        plan_step(sc.reference, plan);
    }
    if (sc.reference.kind == ReferenceKind::sine) {
        plan_sine(sc.reference, plan);
    }
    // A reference whose numbers an event changes is no longer the one step or sine measured
    // against.
    const bool changed = std::any_of(sc.events.begin(), sc.events.end(),
                                     [&](const ScenarioEvent& e) { return e.changes_reference && e.step < sc.steps; });
    if (changed) {
        // Not being a step, or not being a sine, outranks the change, so at most one half turns
        // into reference_changed. Events at or past the last step were left out of the test above.
        plan.step_why = plan.step_why == ResponseUnavailable::not_a_step ? plan.step_why : ResponseUnavailable::reference_changed;
        plan.sine_why = plan.sine_why == ResponseUnavailable::not_a_sine ? plan.sine_why : ResponseUnavailable::reference_changed;
    }
    return plan;
}

// A half that cannot be measured keeps its default members. With neither available, first_ stays
// at the largest integer and add() returns at once for every step.
ResponseAccumulator::ResponseAccumulator(const ResponsePlan& plan)
{
    if (plan.step_why == ResponseUnavailable::none) {
        step_active_ = true;
        first_ = plan.step_k;
        before_ = plan.before;
        after_ = plan.after;
        // Makes progress count upwards for a falling step too: from 5 to 2 the sign is -1, and a
        // measured 3 has progress -1 (3 - 5) = 2 out of a size of 3.
        sign_ = plan.after >= plan.before ? 1.0 : -1.0;
        const double size = std::fabs(plan.after - plan.before);
        // For a step of size 10 the awaited level is 1, the second level 9 and the band 0.2 on
        // either side of after.
        next_level_ = 0.1 * size;
        level90_ = 0.9 * size;
        band_ = 0.02 * size;
    }
    if (plan.sine_why == ResponseUnavailable::none) {
        span_first_ = plan.span_first;
        first_ = std::min(first_, span_first_);
        omega_ = 2.0 * std::numbers::pi * plan.frequency;
        // The rotation of one step, which add_sine multiplies in between two exact evaluations.
        // Its sign must agree with the one add_sine gives z_im_, or the phasor would turn the
        // wrong way between them.
        w_re_ = std::cos(omega_ * plan.dt);
        w_im_ = -std::sin(omega_ * plan.dt);
    }
}

namespace {

// Reasons are tried from the general to the particular: one from the plan, then an incomplete run,
// each of which empties all four metrics; after that each metric can fail on its own.
StepMetrics step_metrics(const ResponsePlan& plan, const ResponseAccumulator& acc, bool complete, double error_mean)
{
    StepMetrics m;
    m.is_step = plan.step_why != ResponseUnavailable::not_a_step;
    // A step after the run's last step has no instant within the run.
    const bool within = m.is_step && plan.step_k < plan.steps;
    m.at_s = within ? static_cast<double>(plan.step_k) * plan.dt : std::numeric_limits<double>::quiet_NaN();
    m.size = m.is_step ? plan.after - plan.before : std::numeric_limits<double>::quiet_NaN();
    std::string why = reason(plan.step_why);
    if (why.empty() && !complete) {
        why = "the run stopped before its last step";
    }
    if (!why.empty()) {
        m.overshoot_pct = m.rise_time_s = m.settling_time_s = m.steady_state_error = none(why);
        return m;
    }
    const double size = std::fabs(m.size);
    const auto t = [&](std::int64_t k) { return static_cast<double>(k) * plan.dt; };
    // The peak starts at minus infinity and a NaN leaves it there. A peak of 11.2 in a step of 10
    // gives 100 * 1.2 / 10 = 12 %; a peak below the step's size gives 0, not a negative overshoot.
    m.overshoot_pct = std::isfinite(acc.step_peak())
                          ? value(100.0 * std::max(0.0, acc.step_peak() - size) / size, "")
                          : none("the measured value was never a finite number after the step");
    if (acc.k10() < 0) {
        m.rise_time_s = none("the measured value never reached 10 % of the step");
    } else if (acc.k90() < 0) {
        m.rise_time_s = none("the measured value never reached 90 % of the step");
    } else {
        // A measured value that passes both levels in one step sets k10 and k90 to the same step,
        // so the rise time is 0.
        m.rise_time_s = value(t(acc.k90()) - t(acc.k10()), "");
    }
    if (acc.last_outside() == plan.steps - 1) {
        m.settling_time_s = none("the measured value is outside reference.after +- 2 % of the step at the end of the run");
    } else {
        // The response counts as settled from the step after the last one outside the band. With
        // the step at 100, the last outside at 149 and dt = 0.001 the time is 0.05 s; -1 means
        // that no step was outside, hence 0.
        m.settling_time_s = value(acc.last_outside() < 0 ? 0.0 : t(acc.last_outside() + 1) - t(plan.step_k), "");
    }
    m.steady_state_error = value(error_mean, "the mean error over the last tenth is not a finite number");
    return m;
}

SineMetrics sine_metrics(const ResponsePlan& plan, const ResponseAccumulator& acc, bool complete)
{
    SineMetrics m;
    const bool is_sine = plan.sine_why != ResponseUnavailable::not_a_sine;
    m.frequency_hz = is_sine ? plan.frequency : std::numeric_limits<double>::quiet_NaN();
    m.periods = static_cast<double>(plan.periods);
    m.from_s = static_cast<double>(plan.span_first) * plan.dt;
    m.to_s = static_cast<double>(plan.steps) * plan.dt;
    std::string why = reason(plan.sine_why);
    // The count of accumulated steps must also match the planned span, since it is the divisor of
    // the means and of the expected size below.
    if (why.empty() && (!complete || acc.span_count() != plan.steps - plan.span_first)) {
        why = "the run stopped before its last step";
    }
    if (!why.empty()) {
        m.periods = m.from_s = m.to_s = std::numeric_limits<double>::quiet_NaN();
        m.gain_db = m.phase_deg = m.rms_error = none(why);
        return m;
    }
    const double yr = acc.measured_re(), yi = acc.measured_im();
    const double rr = acc.reference_re(), ri = acc.reference_im();
    const double reference_size = std::hypot(rr, ri);
    const double measured_size = std::hypot(yr, yi);
    // A sine the steps resolve has A N / 2 at its frequency over N steps of whole periods.
    // One sampled at nearly the same point of every period (a frequency just below 1 / (2 dt)
    // sampled near its zero crossings, a phase so large that the angle's low bits are lost)
    // keeps next to nothing of it, and dividing by that remnant gives no gain or phase.
    const double resolved = reference_size / (0.5 * plan.amplitude * static_cast<double>(acc.span_count()));
    // The negated comparison also catches a NaN size; this must come before the measured value is
    // divided by it.
    if (!(reference_size > 0.0) || !std::isfinite(reference_size)) {
        m.gain_db = m.phase_deg = none("the reference has no finite component at its frequency over the span");
    } else if (!(resolved >= MIN_RESOLVED_FUNDAMENTAL)) {
        m.gain_db = m.phase_deg =
            none(fmt::format("the sampled reference has {} of its amplitude at its frequency over the span, under "
                             "half: the steps sample it at nearly the same point of every period",
                             shortest(resolved)));
    } else if (!(measured_size > 0.0) || !std::isfinite(measured_size)) {
        m.gain_db = m.phase_deg = none("the measured value has no finite, non-zero component at the reference frequency");
    } else {
        // Both sizes come from sums over the same steps, so the step count cancels: half the
        // reference's size gives 20 log10(0.5) = -6.02 dB.
        m.gain_db = value(20.0 * std::log10(measured_size / reference_size), "");
        // arg(Y / R) = arg(Y conj(R)), in degrees: negative when the measured value lags.
        m.phase_deg = value(std::atan2(yi * rr - yr * ri, yr * rr + yi * ri) * (180.0 / std::numbers::pi), "");
    }
    // Stands outside the branches above, so a run without a usable gain or phase can still report
    // its RMS error.
    m.rms_error = value(std::sqrt(acc.error_mean_square()), "the tracking error is not a finite number over the span");
    return m;
}

}  // namespace

// Both halves are filled whatever the reference is; the half that does not apply carries its
// reason in each of its metrics.
ResponseMetrics response_metrics(const ResponsePlan& plan, const ResponseAccumulator& acc, bool complete,
                                 double error_mean)
{
    return {step_metrics(plan, acc, complete, error_mean), sine_metrics(plan, acc, complete)};
}
