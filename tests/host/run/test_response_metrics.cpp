// The response metrics on synthetic responses with closed forms: first- and second-order
// step responses (rise time tau ln 9, settling tau ln 50, overshoot e^(-zeta pi / sqrt(1 -
// zeta^2))), a sine response of known gain and phase; the reasons when a metric cannot be
// computed; and a copy of the accumulation made mid-run carrying on to the same bits.
#include "run/response_metrics.h"
#include "scenario/scenario.h"
#include "run/summary_accumulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <type_traits>
#include <vector>

namespace {

using Signal = std::function<double(double t)>;

Scenario step_scenario(double dt, std::int64_t steps, double before, double after, double at)
{
    Scenario sc;
    sc.dt = dt;
    sc.steps = steps;
    sc.reference.kind = ReferenceKind::step;
    sc.reference.before = before;
    sc.reference.after = after;
    sc.reference.at = at;
    return sc;
}

Scenario sine_scenario(double dt, std::int64_t steps, double amplitude, double frequency, double offset)
{
    Scenario sc;
    sc.dt = dt;
    sc.steps = steps;
    sc.reference.kind = ReferenceKind::sine;
    sc.reference.amplitude = amplitude;
    sc.reference.frequency = frequency;
    sc.reference.offset = offset;
    return sc;
}

// Feeds steps 0 .. steps-1 with reference(t) as in0 and measured(t) as in1, as the loop
// forms t = k dt.
ResponseMetrics measure(const Scenario& sc, const Signal& reference, const Signal& measured, double error_mean = 0.0)
{
    const ResponsePlan plan = plan_response(sc);
    ResponseAccumulator acc(plan);
    StepRecord s;
    for (std::int64_t k = 0; k < sc.steps; ++k) {
        s.k = k;
        s.t = static_cast<double>(k) * sc.dt;
        s.in[0] = reference(s.t);
        s.in[1] = measured(s.t);
        acc.add(s, s.in[1]);
    }
    return response_metrics(plan, acc, true, error_mean);
}

Signal step_of(double before, double after, double at)
{
    return [=](double t) { return t < at ? before : after; };
}

TEST(StepMetrics, FirstOrderResponseHasItsClosedForms)
{
    const double tau = 1e-3, at = 1e-3, dt = 1e-7;
    struct Case {
        double before, after;
    };
    for (const Case c : {Case{0.0, 1.0}, Case{2.0, -1.0}}) {
        SCOPED_TRACE(c.after);
        const Scenario sc = step_scenario(dt, 100000, c.before, c.after, at);
        const auto y = [&](double t) {
            return t < at ? c.before : c.after + (c.before - c.after) * std::exp(-(t - at) / tau);
        };
        const ResponseMetrics m = measure(sc, step_of(c.before, c.after, at), y, 0.125);
        ASSERT_TRUE(m.step.rise_time_s.value) << m.step.rise_time_s.why_null;
        EXPECT_NEAR(*m.step.rise_time_s.value, tau * std::log(9.0), 2 * dt);
        ASSERT_TRUE(m.step.settling_time_s.value) << m.step.settling_time_s.why_null;
        EXPECT_NEAR(*m.step.settling_time_s.value, tau * std::log(50.0), 2 * dt);
        EXPECT_EQ(*m.step.overshoot_pct.value, 0.0);
        EXPECT_EQ(*m.step.steady_state_error.value, 0.125);  // the last tenth's mean error, as given
        EXPECT_EQ(m.step.size, c.after - c.before);
        EXPECT_NEAR(m.step.at_s, at, dt);
        EXPECT_GE(m.step.at_s, at);
    }
}

TEST(StepMetrics, SecondOrderOvershootHasItsClosedForm)
{
    const double zeta = 0.3, wn = 2 * std::numbers::pi * 1000.0, at = 1e-3, dt = 1e-7;
    const double wd = wn * std::sqrt(1 - zeta * zeta);
    const Scenario sc = step_scenario(dt, 200000, 0.0, 2.0, at);
    const auto y = [&](double t) {
        if (t < at) {
            return 0.0;
        }
        const double s = t - at;
        return 2.0 * (1 - std::exp(-zeta * wn * s) * (std::cos(wd * s) + zeta / std::sqrt(1 - zeta * zeta) * std::sin(wd * s)));
    };
    const ResponseMetrics m = measure(sc, step_of(0.0, 2.0, at), y);
    const double expected = 100.0 * std::exp(-zeta * std::numbers::pi / std::sqrt(1 - zeta * zeta));
    ASSERT_TRUE(m.step.overshoot_pct.value);
    EXPECT_NEAR(*m.step.overshoot_pct.value, expected, 1e-4);
    // Settling: the last time the envelope-bounded response leaves +-2 %: between the closed
    // form's envelope bound and the first-order-like estimate 4 / (zeta wn).
    ASSERT_TRUE(m.step.settling_time_s.value);
    EXPECT_LT(*m.step.settling_time_s.value, std::log(50.0 / std::sqrt(1 - zeta * zeta)) / (zeta * wn));
    EXPECT_GT(*m.step.settling_time_s.value, 0.5 * std::log(50.0) / (zeta * wn));
}

struct NullCase {
    std::string name;
    Scenario sc;
    Signal measured;
    bool complete;
    std::string overshoot, rise, settling;  // part of the reason; empty: has a value
};

class StepNulls : public ::testing::TestWithParam<NullCase> {};

TEST_P(StepNulls, AreNullWithTheirReason)
{
    const NullCase& c = GetParam();
    const ResponsePlan plan = plan_response(c.sc);
    ResponseAccumulator acc(plan);
    StepRecord s;
    for (std::int64_t k = 0; k < c.sc.steps; ++k) {
        s.k = k;
        s.t = static_cast<double>(k) * c.sc.dt;
        s.in[1] = c.measured(s.t);
        acc.add(s, s.in[1]);
    }
    const StepMetrics m = response_metrics(plan, acc, c.complete, 0.0).step;
    auto check = [](const Metric& metric, const std::string& expected) {
        if (expected.empty()) {
            EXPECT_TRUE(metric.value) << metric.why_null;
        } else {
            EXPECT_FALSE(metric.value);
            EXPECT_NE(metric.why_null.find(expected), std::string::npos) << metric.why_null;
        }
    };
    check(m.overshoot_pct, c.overshoot);
    check(m.rise_time_s, c.rise);
    check(m.settling_time_s, c.settling);
}

const Signal SHORT_RISE = [](double t) { return t < 0.5 ? 0.0 : 0.75 * (1 - std::exp(-(t - 0.5) / 0.05)); };
const Signal SETTLED = [](double t) { return t < 0.5 ? 0.0 : 1.0; };

INSTANTIATE_TEST_SUITE_P(
    Cases, StepNulls,
    ::testing::Values(
        NullCase{"never_reaches_90", step_scenario(1e-3, 1000, 0, 1, 0.5), SHORT_RISE, true, "", "never reached 90 %",
                 "outside reference.after"},
        NullCase{"never_reaches_10", step_scenario(1e-3, 1000, 0, 1, 0.5), [](double) { return -1.0; }, true, "",
                 "never reached 10 %", "outside"},
        NullCase{"settled_at_once", step_scenario(1e-3, 1000, 0, 1, 0.5), SETTLED, true, "", "", ""},
        NullCase{"step_after_the_run", step_scenario(1e-3, 1000, 0, 1, 2.0), SETTLED, true, "does not happen",
                 "does not happen", "does not happen"},
        NullCase{"step_at_zero", step_scenario(1e-3, 1000, 0, 1, 0.0), SETTLED, true, "does not happen",
                 "does not happen", "does not happen"},
        NullCase{"step_of_zero", step_scenario(1e-3, 1000, 1, 1, 0.5), SETTLED, true, "size 0", "size 0", "size 0"},
        NullCase{"step_to_nan", step_scenario(1e-3, 1000, 0, NAN, 0.5), SETTLED, true, "not a finite", "not a finite",
                 "not a finite"},
        NullCase{"stopped_early", step_scenario(1e-3, 1000, 0, 1, 0.5), SETTLED, false, "stopped", "stopped", "stopped"},
        NullCase{"never_a_number", step_scenario(1e-3, 1000, 0, 1, 0.5), [](double) { return NAN; }, true,
                 "never a finite number", "never reached 10 %", "outside"}),
    [](const auto& info) { return info.param.name; });

TEST(StepMetrics, OtherReferencesHaveNoStep)
{
    Scenario sc = sine_scenario(1e-4, 10000, 1.0, 50.0, 0.0);
    const ResponseMetrics m = measure(sc, [](double) { return 0.0; }, [](double) { return 0.0; });
    EXPECT_TRUE(std::isnan(m.step.at_s));
    EXPECT_EQ(m.step.rise_time_s.why_null, "the reference is not a step");
    EXPECT_EQ(m.step.steady_state_error.why_null, "the reference is not a step");
}

// The step instant is the time of the step's first step while the step happens within the
// run (at or before t = 0 it is the first step's, 0); a step after the run's last step has
// no instant in the run: null, as its metrics are.
TEST(StepMetrics, StepInstantIsNullForAStepAfterTheRun)
{
    struct Case {
        double at;
        double expected;  // NaN: null
    };
    for (const Case c : {Case{0.5, 0.5}, Case{-1.0, 0.0}, Case{0.9995, NAN}, Case{0.999, 0.999}, Case{2.0, NAN},
                         Case{1.0, NAN}}) {
        SCOPED_TRACE(c.at);
        const ResponseMetrics m = measure(step_scenario(1e-3, 1000, 0, 1, c.at), step_of(0, 1, c.at), step_of(0, 1, c.at));
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(m.step.at_s)) << m.step.at_s;
            EXPECT_NE(m.step.rise_time_s.why_null.find("does not happen"), std::string::npos);
        } else {
            EXPECT_NEAR(m.step.at_s, c.expected, 1e-12);
        }
        EXPECT_TRUE(m.step.is_step);
        EXPECT_EQ(m.step.size, 1.0);
    }
}

// A measured value offset + g A sin(w t + p + theta) plus a harmonic at 3 f: the fundamental's
// gain is g (20 log10 g dB), its phase theta; the RMS of the error follows from the three parts.
TEST(SineMetrics, GainPhaseAndRmsErrorOfAKnownResponse)
{
    struct Case {
        double dt, frequency;
        double tolerance;  // whole periods in whole steps are exact; others leak a little
    };
    const double amplitude = 0.3, offset = 0.5, g = 0.7, theta = -1.1, harmonic = 0.05;
    for (const Case c : {Case{1e-5, 100.0, 1e-9}, Case{1.664e-7, 1234.5, 1e-4}}) {
        SCOPED_TRACE(c.frequency);
        const double w = 2 * std::numbers::pi * c.frequency;
        const std::int64_t steps = static_cast<std::int64_t>(std::round(0.1 / c.dt));
        const Scenario sc = sine_scenario(c.dt, steps, amplitude, c.frequency, offset);
        const auto r = [&](double t) { return offset + amplitude * std::sin(w * t); };
        const auto y = [&](double t) {
            return 0.9 * offset + g * amplitude * std::sin(w * t + theta) + harmonic * std::sin(3 * w * t);
        };
        const ResponseMetrics m = measure(sc, r, y);
        ASSERT_TRUE(m.sine.gain_db.value) << m.sine.gain_db.why_null;
        EXPECT_NEAR(*m.sine.gain_db.value, 20 * std::log10(g), c.tolerance);
        EXPECT_NEAR(*m.sine.phase_deg.value, theta * 180 / std::numbers::pi, c.tolerance * 10);
        // Error: 0.1 offset, a fundamental of amplitude |A - g A e^(j theta)|, and the harmonic.
        const double fundamental = amplitude * std::hypot(1 - g * std::cos(theta), g * std::sin(theta));
        const double rms = std::sqrt(0.1 * offset * 0.1 * offset + fundamental * fundamental / 2 + harmonic * harmonic / 2);
        EXPECT_NEAR(*m.sine.rms_error.value, rms, c.tolerance * 10);
        // Whole periods in the second half, the span ending with the run.
        EXPECT_EQ(m.sine.periods, std::floor(static_cast<double>(steps / 2) * c.dt * c.frequency));
        EXPECT_NEAR(m.sine.to_s - m.sine.from_s, m.sine.periods / c.frequency, c.dt);
        EXPECT_EQ(m.sine.to_s, static_cast<double>(steps) * c.dt);
    }
}

TEST(SineMetrics, NullWithTheirReason)
{
    struct Case {
        Scenario sc;
        std::string expected;
    };
    const Case cases[] = {
        {sine_scenario(1e-4, 10000, 1.0, 3.0, 0.0), "fewer than two whole reference periods"},
        {sine_scenario(1e-4, 10000, 1.0, 6000.0, 0.0), "half the step rate"},
        {sine_scenario(1e-4, 10000, 0.0, 50.0, 0.0), "amplitude 0"},
        {sine_scenario(1e-4, 10000, 1.0, 50.0, INFINITY), "not a finite number"},
        {step_scenario(1e-4, 10000, 0.0, 1.0, 0.1), "the reference is not a sine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const ResponseMetrics m = measure(c.sc, [](double t) { return std::sin(t); }, [](double t) { return std::sin(t); });
        EXPECT_FALSE(m.sine.gain_db.value);
        EXPECT_NE(m.sine.gain_db.why_null.find(c.expected), std::string::npos) << m.sine.gain_db.why_null;
        EXPECT_NE(m.sine.rms_error.why_null.find(c.expected), std::string::npos);
    }
    const Scenario flat = sine_scenario(1e-4, 10000, 1.0, 50.0, 0.0);
    const ResponseMetrics m = measure(flat, [](double t) { return std::sin(2 * std::numbers::pi * 50 * t); },
                                      [](double) { return 0.25; });
    EXPECT_NE(m.sine.gain_db.why_null.find("measured value has no"), std::string::npos);
    EXPECT_TRUE(m.sine.rms_error.value);
}

// A sine the steps sample at almost the same point of every period has next to nothing of
// itself at its frequency: just below 1 / (2 dt) with no phase every sample is near a zero
// crossing, and with a phase of 1e20 rad the angle's low bits are lost, so the samples are a
// constant. Gain and phase would divide by that remnant: they are null, with the reason; the
// RMS error still has its value. Just below the limit with a phase that samples the crests,
// the steps resolve the sine and the gain is the measured fraction.
TEST(SineMetrics, NullWhenTheSampledReferenceHasAlmostNothingAtItsFrequency)
{
    const double dt = 1e-4, amplitude = 0.4;
    struct Case {
        double frequency, phase;
        bool resolved;
    };
    const double near_limit = 0.5 / dt * (1 - 1e-9);
    for (const Case c : {Case{near_limit, 0.0, false}, Case{50.0, 1e20, false}, Case{near_limit, 1.5707963267948966, true}}) {
        SCOPED_TRACE(testing::Message() << c.frequency << " Hz, phase " << c.phase);
        Scenario sc = sine_scenario(dt, 10000, amplitude, c.frequency, 0.0);
        sc.reference.phase = c.phase;
        const double w = 2 * std::numbers::pi * c.frequency;
        const auto r = [&](double t) { return amplitude * std::sin(w * t + c.phase); };
        // Measured: half the reference, and a small component of its own at the frequency (a
        // quarter period off the sine), which the remnant would be compared with.
        const auto y = [&](double t) { return 0.5 * r(t) + 1e-3 * std::cos(w * t); };
        const ResponseMetrics m = measure(sc, r, y);
        EXPECT_TRUE(m.sine.rms_error.value) << m.sine.rms_error.why_null;
        if (c.resolved) {
            ASSERT_TRUE(m.sine.gain_db.value) << m.sine.gain_db.why_null;
            EXPECT_NEAR(*m.sine.gain_db.value, 20 * std::log10(0.5 + 1e-3 / amplitude), 1e-6);
            continue;
        }
        EXPECT_FALSE(m.sine.gain_db.value) << *m.sine.gain_db.value << " dB";
        EXPECT_FALSE(m.sine.phase_deg.value);
        EXPECT_NE(m.sine.gain_db.why_null.find("the sampled reference has"), std::string::npos) << m.sine.gain_db.why_null;
        EXPECT_EQ(m.sine.phase_deg.why_null, m.sine.gain_db.why_null);
    }
}

// The library side sends copies of the summary across as bytes: a copy taken mid-run and
// carried on gives the same bits as the original.
TEST(SummaryAccumulator, ByteCopyMidRunCarriesOnToTheSameBits)
{
    static_assert(std::is_trivially_copyable_v<SummaryAccumulator>);
    static_assert(std::is_trivially_copyable_v<ResponseAccumulator>);
    Scenario measured = step_scenario(1e-5, 20000, 0, 1, 0.02);
    measured.library_info.pwm_period = 4e-4;  // every measurement on: per-period means, loop gain, harmonics
    measured.injection = {1, 0.01, 500.0};
    measured.harmonics = {"in1", 500.0, 7};
    for (const Scenario& sc : {sine_scenario(1e-5, 20000, 0.3, 321.0, 0.1), step_scenario(1e-5, 20000, 0, 1, 0.02), measured}) {
        SummaryAccumulator whole(sc.steps, plan_measurements(sc));
        SummaryAccumulator first(sc.steps, plan_measurements(sc));
        SummaryAccumulator copy(1);
        StepRecord s;
        for (std::int64_t k = 0; k < sc.steps; ++k) {
            s.k = k;
            s.t = static_cast<double>(k) * sc.dt;
            s.in[0] = std::sin(s.t * 2000);
            s.in[1] = std::cos(s.t * 3000);
            whole.add(s);
            if (k < 15017) {
                first.add(s);
            } else {
                if (k == 15017) {
                    std::memcpy(static_cast<void*>(&copy), &first, sizeof copy);
                }
                copy.add(s);
            }
        }
        const ResponsePlan plan = plan_response(sc);
        const ResponseMetrics a = response_metrics(plan, whole.response(), true, whole.error_mean());
        const ResponseMetrics b = response_metrics(plan, copy.response(), true, copy.error_mean());
        for (const auto& [x, y] : {std::pair{a.sine.gain_db, b.sine.gain_db}, std::pair{a.sine.phase_deg, b.sine.phase_deg},
                                   std::pair{a.step.settling_time_s, b.step.settling_time_s},
                                   std::pair{a.step.overshoot_pct, b.step.overshoot_pct}}) {
            ASSERT_EQ(x.value.has_value(), y.value.has_value());
            if (x.value) {
                EXPECT_EQ(std::memcmp(&*x.value, &*y.value, sizeof(double)), 0);
            }
        }
        // The rest of the measurements, to the same bits.
        const MeasurementPlan mp = plan_measurements(sc);
        const PeriodMeanMetrics pa = period_mean_metrics(plan, mp.period_mean, whole.period_mean(), true);
        const PeriodMeanMetrics pb = period_mean_metrics(plan, mp.period_mean, copy.period_mean(), true);
        const LoopGain la = loop_gain(mp.loop_gain, whole.loop_gain(), true);
        const LoopGain lb = loop_gain(mp.loop_gain, copy.loop_gain(), true);
        const Harmonics ha = harmonics(mp.harmonics, whole.harmonics(), true);
        const Harmonics hb = harmonics(mp.harmonics, copy.harmonics(), true);
        for (const auto& [x, y] : {std::pair{pa.step.settling_time_s, pb.step.settling_time_s},
                                   std::pair{pa.step.overshoot_pct, pb.step.overshoot_pct},
                                   std::pair{la.gain_db, lb.gain_db}, std::pair{la.phase_deg, lb.phase_deg},
                                   std::pair{ha.thd_pct, hb.thd_pct}}) {
            ASSERT_EQ(x.value.has_value(), y.value.has_value());
            if (x.value) {
                EXPECT_EQ(std::memcmp(&*x.value, &*y.value, sizeof(double)), 0);
            }
        }
        EXPECT_EQ(sc.harmonics.signal.empty(), !ha.thd_pct.value.has_value());
    }
}

}  // namespace

namespace {

struct StepRun {
    const char* name;
    double before, after;                        // the reference step, at step 100
    std::function<double(std::int64_t k)> measured;  // step k's in1
};

// A block of steps at once (ResponseAccumulator::add_steps, what a summary-only run does
// from its columns) gives what the steps one by one give, to the bits: blocks of every
// length from 1 to 300 in turn, so that each case is cut at every position of the four
// steps the blocks are scanned by, through the levels' crossings, a step outside the band
// at the first, a middle or the last step of a block, NaN, +0 and -0 as the peak in
// different lanes, an infinite step after the crossings, and a step down.
TEST(StepMetrics, BlocksOfStepsGiveTheStepByStepBits)
{
    constexpr double DT = 1e-5;
    constexpr std::int64_t STEPS = 20000, AT = 100;
    const std::vector<StepRun> runs = {
        {"first_order", 0.0, 1.0, [](std::int64_t k) { return k < AT ? 0.0 : 1.0 - std::exp(-(k - AT) / 700.0); }},
        {"settled_with_strays", 0.0, 1.0,
         [](std::int64_t k) { return k < AT ? 0.0 : k % 997 == 0 || k % 1301 == 3 ? 1.5 : k == 7000 ? -1.0 : 1.0; }},
        {"nan_among_them", 0.0, 1.0, [](std::int64_t k) { return k % 613 == 5 ? std::nan("") : k < AT ? 0.0 : 1.0; }},
        {"signed_zeros", 0.0, 1.0, [](std::int64_t k) { return (k / 3) % 2 == 0 ? -0.0 : 0.0; }},
        {"zeros_from_minus", 0.0, 1.0, [](std::int64_t k) { return k % 5 == 2 ? 0.0 : -0.0; }},
        // Below the step until a -0 at step 5001 and a +0 at 5008 and after: the block of
        // steps 4950 to 5049 holds them in lanes 3 and 2 of its fours, the -0 the earlier step.
        {"zeros_out_of_lane_order", 0.0, 1.0, [](std::int64_t k) { return k == 5001 ? -0.0 : k >= 5008 ? 0.0 : -1.0; }},
        // An infinite step after the 90 % crossing crosses "none" too (the last such is k90):
        // the block's peak reaches the level, and later blocks start at an infinite peak.
        {"infinite_after_settling", 0.0, 1.0,
         [](std::int64_t k) { return k < AT ? 0.0 : k == 9001 || k == 15003 ? HUGE_VAL : 1.0; }},
        {"step_down", 1.0, 0.25,
         [](std::int64_t k) { return k < AT ? 1.0 : 0.25 + 0.75 * std::exp(-(k - AT) / 300.0) * std::cos((k - AT) / 50.0); }},
    };
    for (const StepRun& run : runs) {
        SCOPED_TRACE(run.name);
        const ResponsePlan plan = plan_response(step_scenario(DT, STEPS, run.before, run.after, AT * DT));
        ResponseAccumulator one_by_one(plan), blocks(plan);
        std::vector<double> reference(STEPS), measured(STEPS);
        StepRecord s;
        for (std::int64_t k = 0; k < STEPS; ++k) {
            s.k = k;
            s.t = static_cast<double>(k) * DT;
            s.in[0] = reference[k] = k < AT ? run.before : run.after;
            s.in[1] = measured[k] = run.measured(k);
            one_by_one.add(s, s.in[1]);
        }
        for (std::int64_t from = 0, n = 1; from < STEPS; from += n, n = n % 300 + 1) {
            const std::int64_t count = std::min(n, STEPS - from);
            blocks.add_steps(from, count, reference.data() + from, measured.data() + from, DT);
        }
        const double a = one_by_one.step_peak(), b = blocks.step_peak();
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << a << " " << b;
        EXPECT_EQ(blocks.k10(), one_by_one.k10());
        EXPECT_EQ(blocks.k90(), one_by_one.k90());
        EXPECT_EQ(blocks.last_outside(), one_by_one.last_outside());
    }
}


// The last tenth's statistics of steps taken a block at a time from their columns
// (SummaryAccumulator::add_steps, what a summary-only run does) give the bits of add()
// step by step: measured values that are NaN from the tenth's start and among numbers
// (the extremes are NaN until the first number), -0 and +0 as the minimum or maximum (the
// first of equal values stays), and infinities; pieces of every length from 1 to 97.
TEST(SummaryAccumulator, LastTenthFromColumnsGivesTheStepByStepBits)
{
    constexpr std::int64_t STEPS = 3000;  // the last tenth: steps 2700 on
    const double nan = std::nan("");
    const std::vector<std::pair<const char*, std::function<double(std::int64_t)>>> runs = {
        {"nan_first", [&](std::int64_t k) { return k < 2750 || k % 37 == 0 ? nan : std::sin(0.01 * k); }},
        {"zeros", [](std::int64_t k) { return k % 3 == 0 ? -0.0 : k % 3 == 1 ? 0.0 : 0.5; }},
        {"zeros_minus_last", [](std::int64_t k) { return k % 5 == 4 ? -0.0 : k % 5 == 2 ? 0.0 : -0.25 + (k % 2); }},
        {"infinities", [](std::int64_t k) { return k == 2801 ? HUGE_VAL : k == 2900 ? -HUGE_VAL : 1.0 / (1 + k % 7); }},
        {"all_nan", [&](std::int64_t) { return nan; }},
    };
    auto columns = std::make_unique<StepColumns>();
    for (const auto& [name, measured] : runs) {
        SCOPED_TRACE(name);
        SummaryAccumulator one_by_one(STEPS), blocks(STEPS);
        StepRecord s;
        std::int64_t from = 0, piece = 1;
        for (std::int64_t k = 0; k < STEPS; ++k) {
            s.k = k;
            s.in[0] = 0.125 * (k % 4);
            s.in[1] = measured(k);
            s.out[0] = (k % 10) / 10.0;
            s.out[1] = 1.0 - s.out[0];
            s.out[6] = 1.0;
            one_by_one.add(s);
            const std::int64_t at = k % StepColumns::STEPS;
            columns->reference[at] = s.in[0];
            columns->measured[at] = s.in[1];
            columns->gate_a[at] = s.out[0];
            columns->gate_b[at] = s.out[1];
            columns->counter[at] = s.out[6];
            // a piece ends at its length, at the columns' end, and at the last step
            if (k + 1 - from == piece || at == StepColumns::STEPS - 1 || k + 1 == STEPS) {
                blocks.add_steps(from, k + 1, *columns);
                from = k + 1;
                piece = piece % 97 + 1;
            }
        }
        ASSERT_EQ(blocks.tail_count(), one_by_one.tail_count());
        for (const auto& [a, b] : {std::pair{one_by_one.measured_min(), blocks.measured_min()},
                                   std::pair{one_by_one.measured_max(), blocks.measured_max()},
                                   std::pair{one_by_one.measured_mean(), blocks.measured_mean()},
                                   std::pair{one_by_one.error_mean(), blocks.error_mean()},
                                   std::pair{one_by_one.pwm1_duty(), blocks.pwm1_duty()},
                                   std::pair{one_by_one.pwm2_duty(), blocks.pwm2_duty()}}) {
            EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << a << " " << b;
        }
    }
}

}  // namespace
