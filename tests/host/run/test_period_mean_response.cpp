// The step and disturbance metrics on the per-period mean, on synthetic responses with ripple
// at the PWM period on top: a first-order step (rise tau ln 9, settling tau ln 50 with the
// 2 % band, no overshoot), a second-order step (overshoot 100 e^(-zeta pi / sqrt(1 - zeta^2))),
// and a load step that recovers as e^(-t / tau2) (recovery tau2 ln(D s / band), s = sinh(x) / x for the period's mean, deviation the
// first period's mean of D e^(-t / tau2), D tau2 (1 - e^(-T / tau2)) / T). The ripple alone
// would take the raw waveform outside the band for ever.
#include "run/period_mean_response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

namespace {

constexpr double DT = 1e-6;
constexpr std::int64_t STEPS = 20'000;
constexpr double P = 40.0;  // PWM period in steps
constexpr std::int64_t STEP_K = 2'000;

// A triangle of amplitude a, zero mean over every period of P steps from step 0.
double ripple(std::int64_t k, double a)
{
    const double phase = std::fmod(static_cast<double>(k) + 0.5, P) / P;
    return a * (phase < 0.5 ? 4.0 * phase - 1.0 : 3.0 - 4.0 * phase);
}

ResponsePlan step_plan(double before, double after)
{
    ResponsePlan r;
    r.dt = DT;
    r.steps = STEPS;
    r.step_why = ResponseUnavailable::none;
    r.step_k = STEP_K;
    r.before = before;
    r.after = after;
    return r;
}

PeriodMeanMetrics measure(const ResponsePlan& r, const std::vector<std::int64_t>& events,
                          const std::function<double(double t)>& y, double ripple_amplitude)
{
    const PeriodMeanPlan plan = plan_period_mean(r, P, events);
    PeriodMeanAccumulator acc(plan, r);
    for (std::int64_t k = 0; k < STEPS; ++k) {
        acc.add(k, y(static_cast<double>(k) * DT) + ripple(k, ripple_amplitude), 0.0);
    }
    return period_mean_metrics(r, plan, acc, true);
}

TEST(PeriodMeanResponse, FirstOrderStepThroughRipple)
{
    const double tau = 1e-3, ts = STEP_K * DT;
    const auto y = [&](double t) { return t < ts ? 0.0 : 1.0 - std::exp(-(t - ts) / tau); };
    const PeriodMeanMetrics m = measure(step_plan(0.0, 1.0), {}, y, 0.05);  // ripple +-5 %: beyond the band
    ASSERT_TRUE(m.why_null.empty()) << m.why_null;
    EXPECT_NEAR(*m.step.rise_time_s.value / (tau * std::log(9.0)), 1.0, 2e-3);
    EXPECT_NEAR(*m.step.settling_time_s.value / (tau * std::log(50.0)), 1.0, 2e-3);
    EXPECT_EQ(*m.step.overshoot_pct.value, 0.0);
    const double tail = std::exp(-(STEPS * 0.9 * DT - ts) / tau);  // what is left in the last tenth, at most
    EXPECT_LT(std::fabs(*m.step.steady_state_error.value), tail);
}

TEST(PeriodMeanResponse, SecondOrderOvershoot)
{
    const double zeta = 0.3, wn = 2.0 * std::numbers::pi * 1e3, ts = STEP_K * DT;
    const double wd = wn * std::sqrt(1.0 - zeta * zeta), phi = std::acos(zeta);
    const auto y = [&](double t) {
        const double u = t - ts;
        return u < 0.0 ? 2.0 : 2.0 - 4.0 * (1.0 - std::exp(-zeta * wn * u) * std::sin(wd * u + phi) / std::sin(phi));
    };
    const PeriodMeanMetrics m = measure(step_plan(2.0, -2.0), {}, y, 0.3);  // a step down
    const double overshoot = 100.0 * std::exp(-zeta * std::numbers::pi / std::sqrt(1.0 - zeta * zeta));
    EXPECT_NEAR(*m.step.overshoot_pct.value, overshoot, 0.3);
}

TEST(PeriodMeanResponse, LoadStepDeviationAndRecovery)
{
    const double tau = 2e-4, tau2 = 5e-4, d = 0.2, ts = STEP_K * DT;
    const std::int64_t e = STEP_K + 200 * static_cast<std::int64_t>(P);  // on a period boundary
    const double te = static_cast<double>(e) * DT;
    const auto y = [&](double t) {
        const double base = t < ts ? 0.0 : 1.0 - std::exp(-(t - ts) / tau);
        return t < te ? base : base - d * std::exp(-(t - te) / tau2);
    };
    const PeriodMeanMetrics m = measure(step_plan(0.0, 1.0), {e}, y, 0.05);
    ASSERT_EQ(m.disturbances.size(), 1U);
    const DisturbanceMetrics& dm = m.disturbances[0];
    EXPECT_DOUBLE_EQ(dm.at_s, te);
    const double t_period = P * DT;
    // The first period's mean of the sampled decay: D (1 - q^P) / (P (1 - q)), q = e^(-dt / tau2).
    const double q = std::exp(-DT / tau2);
    EXPECT_NEAR(*dm.deviation.value, -d * (1.0 - std::pow(q, P)) / (P * (1.0 - q)), 1e-6);
    EXPECT_NEAR(*dm.deviation_pct.value, 100.0 * std::fabs(*dm.deviation.value), 1e-3);
    // A period's mean of the decay is the decay at its centre times sinh(x) / x, x = T / (2 tau2);
    // the band is 2 % of the step's size. Linear between centres, the crossing is early by a
    // small fraction of a period.
    const double x = t_period / (2.0 * tau2);
    EXPECT_NEAR(*dm.recovery_time_s.value, tau2 * std::log(d * std::sinh(x) / x / 0.02), 0.01 * t_period);
}

TEST(PeriodMeanResponse, PeriodMeasuredFromTheGateBeforeTheStep)
{
    // A gate of period 37.5 steps (edges 37 and 38 apart in turn) and a step whose ripple has
    // that period: the edges give it, and the means settle as the first-order step does.
    const double period = 37.5, tau = 1e-3, ts = STEP_K * DT;
    const ResponsePlan r = step_plan(0.0, 1.0);
    const PeriodMeanPlan plan = plan_period_mean(r, 0.0, {});
    ASSERT_TRUE(plan.measure);
    PeriodMeanAccumulator acc(plan, r);
    for (std::int64_t k = 0; k < STEPS; ++k) {
        const double phase = std::fmod(static_cast<double>(k), period) / period;
        const double t = static_cast<double>(k) * DT;
        const double y = t < ts ? 0.0 : 1.0 - std::exp(-(t - ts) / tau);
        acc.add(k, y + 0.05 * (phase < 0.5 ? 1.0 : -1.0), phase < 0.5 ? 1.0 : 0.0);
    }
    const PeriodMeanMetrics m = period_mean_metrics(r, plan, acc, true);
    ASSERT_TRUE(m.why_null.empty()) << m.why_null;
    EXPECT_NEAR(m.period_steps, period, 0.1);
    // Periods of 37 and 38 whole steps leave 1/37.5 of the ripple in each mean, 0.0013 against
    // the band's 0.02, which moves the crossing by up to a few per cent of the settling time;
    // the waveform itself, with ripple of 0.05, never settles.
    EXPECT_NEAR(*m.step.settling_time_s.value / (tau * std::log(50.0)), 1.0, 3e-2);

    PeriodMeanAccumulator still(plan, r);  // a gate that never moves: no period, no means
    for (std::int64_t k = 0; k < STEPS; ++k) {
        still.add(k, 1.0, 1.0);
    }
    EXPECT_NE(period_mean_metrics(r, plan, still, true).step.overshoot_pct.why_null.find("rising edges"),
              std::string::npos);
}

TEST(PeriodMeanResponse, NullWithAReason)
{
    ResponsePlan r = step_plan(0.0, 1.0);
    r.step_why = ResponseUnavailable::not_a_step;  // no step to measure the period before
    const PeriodMeanMetrics no_period =
        period_mean_metrics(r, plan_period_mean(r, 0.0, {1000}), PeriodMeanAccumulator(), true);
    EXPECT_NE(no_period.disturbances[0].deviation.why_null.find("module.pwm_period"), std::string::npos);
    r = step_plan(0.0, 1.0);
    const auto flat = [](double) { return 0.0; };  // never leaves 0: never reaches 10 %
    const PeriodMeanMetrics never = measure(r, {STEP_K - 100}, flat, 0.0);
    EXPECT_NE(never.step.rise_time_s.why_null.find("10 %"), std::string::npos);
    EXPECT_NE(never.disturbances[0].deviation.why_null.find("before the reference step"), std::string::npos);
}

}  // namespace
