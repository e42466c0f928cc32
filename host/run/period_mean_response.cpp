/*
 * Reduces a run's measured values to one mean per PWM period and derives step and disturbance
 * metrics from those means. plan_period_mean fixes the start, the period and the settling band
 * before the run, and the accumulator copies them. During the run add() or add_steps() sums the
 * values, calling watch_edge before the start while the period is still being measured and
 * close_period at each boundary. Boundaries are matched by equality, so steps must arrive in
 * ascending order without gaps. period_mean_metrics then reads a finished copy and gives each
 * metric a value or a reason for its absence.
 */
#include "run/period_mean_response.h"

#include <algorithm>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Where the line through (t0, y0) and (t1, y1) reaches level, within [t0, t1].
double crossing(double t0, double y0, double t1, double y1, double level)
{
    // Equal ends would divide by zero, so the later time is taken. Otherwise, from (1, 0) to (3,
    // 4) level 1 is reached at 1 + 1/4 * 2 = 1.5.
    if (!(y1 != y0)) {
        return t1;
    }
    return std::clamp(t0 + (level - y0) / (y1 - y0) * (t1 - t0), t0, t1);
}

Metric none(const std::string& why)
{
    return {std::nullopt, why};
}

Metric finite(double v, const char* why)
{
    return std::isfinite(v) ? Metric{v, {}} : none(why);
}

}  // namespace

PeriodMeanPlan plan_period_mean(const ResponsePlan& response, double period_steps,
                                const std::vector<std::int64_t>& disturbance_steps)
{
    PeriodMeanPlan plan;
    const bool step = response.step_why == ResponseUnavailable::none;
    for (std::int64_t e : disturbance_steps) {
        // Events at or past the run's end, and those beyond the array's capacity, are dropped; the
        // rest keep their order.
        if (plan.disturbances < MAX_DISTURBANCES && e < response.steps) {
            plan.disturbance_steps[plan.disturbances++] = e;
        }
    }
    // The negated comparison also catches NaN. The period can be measured only from edges ahead of
    // a step, so without a step there is nothing to measure it from.
    if (!(period_steps >= 2.0) || !std::isfinite(period_steps)) {
        if (!step) {
            plan.why_not = "the library's PWM period is not known before the run (module.pwm_period gives it)";
            return plan;
        }
        plan.measure = true;
    }
    plan.period_steps = plan.measure ? 0.0 : period_steps;
    plan.first = step ? response.step_k : 0;
    // A step from 1 to 3 gives 0.04. Without a step, close_period takes 2 % of each event's own
    // value before it.
    plan.band = step ? 0.02 * std::fabs(response.after - response.before) : 0.0;
    return plan;
}

PeriodMeanAccumulator::PeriodMeanAccumulator(const PeriodMeanPlan& plan, const ResponsePlan& response)
{
    // The defaults leave plan_first_ at the largest integer, so add() ignores every step.
    if (!plan.why_not.empty()) {
        return;
    }
    plan_first_ = plan.first;
    period_steps_ = plan.period_steps;
    dt_ = response.dt;
    // Integer division: 1005 steps put the tail's start at 905, and a run of fewer than 10 steps
    // has no tail.
    tail_first_ = response.steps - response.steps / 10;
    step_ = response.step_why == ResponseUnavailable::none;
    before_ = response.before;
    after_ = response.after;
    sign_ = response.after >= response.before ? 1.0 : -1.0;
    size_ = std::fabs(response.after - response.before);
    band_ = plan.band;
    period_first_ = plan.first;
    measuring_ = plan.measure;
    // A measured period's first boundary is set at the step instant (watch_edge).
    next_boundary_ = plan.measure ? plan.first : plan.first + std::llround(period_steps_);
    // The step instant stands in as the previous point, with progress 0 and the full size as
    // deviation, so the first mean already has something to interpolate from.
    last_centre_ = static_cast<double>(plan.first) * dt_;
    last_deviation_ = size_;
    disturbance_count_ = plan.disturbances;
    for (int i = 0; i < plan.disturbances; ++i) {
        disturbances_[i].step = plan.disturbance_steps[i];
        last_dev_centre_[i] = static_cast<double>(plan.disturbance_steps[i]) * dt_;
    }
}

void PeriodMeanAccumulator::watch_edge(std::int64_t k, double gate)
{
    const bool high = gate >= 0.5;
    if (high && !gate_high_) {
        // Only the first and last edge and their count are kept, since the mean spacing needs no
        // more.
        first_edge_ = edges_ == 0 ? k : first_edge_;
        last_edge_ = k;
        ++edges_;
    }
    gate_high_ = high;
    // The period is worked out once, on the last step before the start, so that the first boundary
    // is set when summing begins.
    if (k + 1 < plan_first_) {
        return;
    }
    // The step's instant is next: the period is what the edges give, or there are no means.
    measuring_ = false;
    // Rising edges at steps 100, 300 and 500 give (500 - 100) / 2 = 200 steps.
    period_steps_ = edges_ >= 3 ? static_cast<double>(last_edge_ - first_edge_) / static_cast<double>(edges_ - 1) : 0.0;
    if (period_steps_ >= 2.0) {
        next_boundary_ = plan_first_ + std::llround(period_steps_);
    } else {
        unmeasured_ = true;
        // Moving the start out of reach makes add() and add_steps() skip the rest of the run.
        plan_first_ = next_boundary_ = std::numeric_limits<std::int64_t>::max();
    }
}

// k is the first step of the next period, so the closing period holds period_first_ .. k-1. For
// steps 10 to 19, k is 20, the divisor 10 and the centre 14.5 dt.
void PeriodMeanAccumulator::close_period(std::int64_t k)
{
    const double mean = sum_ / static_cast<double>(k - period_first_);
    const double centre = 0.5 * static_cast<double>(period_first_ + k - 1) * dt_;
    if (step_) {
        step_point(centre, mean);
    }
    for (int i = 0; i < disturbance_count_; ++i) {
        Disturbance& d = disturbances_[i];
        // A period containing the event already counts as after it. With periods of 10 steps from
        // 0 and an event at 105, the period closing at 100 gives the value before and the one
        // closing at 110 is the first compared with it.
        if (k <= d.step) {
            d.before = mean;  // the last whole period that ends by the event
            continue;
        }
        const double band = step_ ? band_ : 0.02 * std::fabs(d.before);
        const double dev = mean - d.before;
        d.deviation = std::fabs(dev) > std::fabs(d.deviation) ? dev : d.deviation;
        // Written as a negation so that a NaN mean counts as outside the band.
        const bool outside = !(std::fabs(dev) <= band);
        // Each return into the band overwrites the time, so the last one stands.
        if (!outside && d.outside_at_end) {
            d.recovered_at = crossing(last_dev_centre_[i], last_dev_[i], centre, std::fabs(dev), band);
        }
        d.outside_at_end = outside;
        last_dev_centre_[i] = centre;
        last_dev_[i] = std::fabs(dev);
        ++d.periods;
    }
    // Only periods that start inside the tail count; one straddling its start is left out.
    if (period_first_ >= tail_first_) {
        tail_sum_ += mean;
        ++tail_count_;
    }
    ++periods_;
    sum_ = 0.0;
    period_first_ = k;
    // Rounded from the start each time, so rounding errors do not add up: a period of 2.4 steps
    // gives boundaries 2, 5, 7, 10 and 12 steps after the start. A period of at least 2 keeps
    // every length above zero.
    next_boundary_ = plan_first_ + std::llround(static_cast<double>(periods_ + 1) * period_steps_);
}

void PeriodMeanAccumulator::step_point(double centre, double mean)
{
    // The sign makes progress positive towards the target: for a step from 5 to 2, a mean of 3 is
    // a progress of 2.
    const double p = sign_ * (mean - before_);
    peak_ = p > peak_ ? p : peak_;
    if (std::isnan(t10_) && p >= 0.1 * size_) {
        t10_ = crossing(last_centre_, last_progress_, centre, p, 0.1 * size_);
    }
    // One mean may pass both levels: progress going from 0 at time 0 to the full size at time 4
    // sets t10 to 0.4 and t90 to 3.6.
    if (std::isnan(t90_) && p >= 0.9 * size_) {
        t90_ = crossing(last_centre_, last_progress_, centre, p, 0.9 * size_);
    }
    const double dev = std::fabs(mean - after_);
    const bool outside = !(dev <= band_);
    // With a band of 0.2, a deviation falling from 1 at time 4 to 0 at time 5 settles at 4.8. A
    // later exit and return replaces that time.
    if (!outside && last_outside_) {
        settled_at_ = crossing(last_centre_, last_deviation_, centre, dev, band_);
    }
    last_outside_ = outside;
    last_centre_ = centre;
    last_progress_ = p;
    last_deviation_ = dev;
}

PeriodMeanAccumulator PeriodMeanAccumulator::finished(std::int64_t steps) const
{
    PeriodMeanAccumulator done = *this;
    // A period is closed by the step after it, which the run's last period never gets. A period
    // cut short by the end stays out of the means.
    if (done.next_boundary_ == steps) {
        done.close_period(steps);
    }
    return done;
}

PeriodMeanMetrics period_mean_metrics(const ResponsePlan& response, const PeriodMeanPlan& plan,
                                      const PeriodMeanAccumulator& running, bool complete)
{
    PeriodMeanMetrics m;
    m.period_steps = running.period_steps();
    m.step.is_step = response.step_why != ResponseUnavailable::not_a_step;
    m.step.at_s = m.step.is_step && response.step_k < response.steps ? static_cast<double>(response.step_k) * response.dt
                                                                      : NaN;
    m.step.size = m.step.is_step ? response.after - response.before : NaN;
    std::string why = plan.why_not;
    if (why.empty() && running.period_unmeasured()) {
        why = "the PWM period could not be measured: fewer than three rising edges of gate_a before the step";
    }
    if (why.empty() && !complete) {
        why = "the run stopped before its last step";
    }
    // Only reasons that hold for the whole run go here; a missing step alone still lets the
    // disturbances be measured.
    m.why_null = why;
    const PeriodMeanAccumulator acc = running.finished(response.steps);
    std::string step_why = why.empty() ? response_unavailable_reason(response.step_why) : why;
    if (step_why.empty() && acc.periods() == 0) {
        step_why = "not one whole PWM period fits after the step";
    }
    if (!step_why.empty()) {
        m.step.overshoot_pct = m.step.rise_time_s = m.step.settling_time_s = m.step.steady_state_error = none(step_why);
    } else {
        const double size = std::fabs(m.step.size);
        // A size of 10 and a peak of 11.5 give 15 %; a peak short of the target gives 0.
        m.step.overshoot_pct = finite(100.0 * std::max(0.0, acc.peak() - size) / size,
                                      "the per-period mean was never a finite number after the step");
        m.step.rise_time_s = std::isnan(acc.t10())   ? none("the per-period mean never reached 10 % of the step")
                             : std::isnan(acc.t90()) ? none("the per-period mean never reached 90 % of the step")
                                                     : Metric{acc.t90() - acc.t10(), {}};
        // settled_at() is a time in the run, so the step's instant is taken off.
        m.step.settling_time_s = acc.outside_at_end()
                                     ? none("the per-period mean is outside reference.after +- 2 % of the step at the end of the run")
                                     : Metric{acc.settled_at() - m.step.at_s, {}};
        m.step.steady_state_error = finite(response.after - acc.tail_mean(),
                                           "no finite per-period mean over whole periods of the last tenth");
    }
    for (int i = 0; i < plan.disturbances; ++i) {
        const PeriodMeanAccumulator::Disturbance& d = acc.disturbance(i);
        DisturbanceMetrics dm;
        dm.at_s = static_cast<double>(d.step) * response.dt;
        std::string dwhy = why;
        // The first reason that applies is reported, with the run-wide one ahead of the event's
        // own.
        if (dwhy.empty() && d.step < plan.first) {
            dwhy = "the event comes before the reference step, where the per-period means start";
        } else if (dwhy.empty() && std::isnan(d.before)) {
            dwhy = "no whole PWM period ends between the start of the means and the event";
        } else if (dwhy.empty() && d.periods == 0) {
            dwhy = "no PWM period ends after the event";
        }
        if (!dwhy.empty()) {
            dm.deviation = dm.deviation_pct = dm.recovery_time_s = none(dwhy);
        } else {
            dm.deviation = finite(d.deviation, "the per-period mean is not a finite number after the event");
            // With 0 before the event and a step of size 5, a deviation of 0.5 is 10 %. Without a
            // step the size is NaN, which fails the test below and gives the reason instead.
            const double scale = d.before != 0.0 ? std::fabs(d.before) : std::fabs(m.step.size);
            dm.deviation_pct = scale > 0.0 ? finite(100.0 * std::fabs(d.deviation) / scale, "not a finite number")
                                           : none("the value before the event is 0 and there is no step to scale by");
            // If no mean after the event left the band, recovered_at was never set and the
            // recovery time is 0.
            dm.recovery_time_s = d.outside_at_end ? none("the per-period mean is not back within the settling band by the end of the run")
                                 : std::isnan(d.recovered_at) ? Metric{0.0, {}}
                                                              : Metric{d.recovered_at - dm.at_s, {}};
        }
        m.disturbances.push_back(dm);
    }
    return m;
}
