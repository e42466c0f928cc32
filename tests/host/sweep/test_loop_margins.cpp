// Stability margins from a swept loop gain, against closed forms of two loops:
//   L1(s) = K / (s (1 + s/p)):  wc^2 = p^2 (sqrt(1 + 4 K^2/p^2) - 1) / 2,  PM = 90 - atan(wc/p),
//                                and no phase crossover (the phase stays above -180 deg);
//   L2(s) = K / (s (1 + s/a)(1 + s/b)):  w180 = sqrt(a b),  GM = -20 log10 |L2(j w180)|,
//                                and its crossover found by bisection on |L2| = 1.
#include "sweep/loop_margins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>

namespace {

using Loop = std::function<std::complex<double>(std::complex<double> s)>;

// The loop's gain at points per decade from f_lo to f_hi, as a sweep of injections gives it,
// each phase in (-180, 180] as a measured angle is.
std::vector<LoopGainPoint> sweep(const Loop& loop, double f_lo, double f_hi, int per_decade)
{
    std::vector<LoopGainPoint> points;
    const int n = static_cast<int>(std::round(std::log10(f_hi / f_lo) * per_decade));
    for (int i = 0; i <= n; ++i) {
        const double f = f_lo * std::pow(10.0, static_cast<double>(i) / per_decade);
        const std::complex<double> t = loop({0.0, 2.0 * std::numbers::pi * f});
        points.push_back({f, 20.0 * std::log10(std::abs(t)), std::arg(t) * 180.0 / std::numbers::pi});
    }
    return points;
}

double to_hz(double w)
{
    return w / (2.0 * std::numbers::pi);
}

TEST(LoopMargins, IntegratorWithPoleHasClosedFormCrossoverAndPhaseMargin)
{
    const double k = 2.0e4;
    const double p = 1.5e4;
    const Loop loop = [&](std::complex<double> s) { return k / (s * (1.0 + s / p)); };
    const double wc = p * std::sqrt((std::sqrt(1.0 + 4.0 * k * k / (p * p)) - 1.0) / 2.0);
    const double pm = 90.0 - std::atan(wc / p) * 180.0 / std::numbers::pi;

    const LoopMargins m = loop_margins(sweep(loop, 10.0, 1e6, 200));
    ASSERT_TRUE(m.crossover_hz.value) << m.crossover_hz.why_null;
    EXPECT_NEAR(*m.crossover_hz.value / to_hz(wc), 1.0, 1e-4);
    EXPECT_NEAR(*m.phase_margin_deg.value, pm, 1e-2);
    EXPECT_FALSE(m.gain_margin_db.value);
    EXPECT_NE(m.gain_margin_db.why_null.find("-180"), std::string::npos);
}

TEST(LoopMargins, ThirdOrderLoopHasClosedFormGainMarginThroughThePhaseWrap)
{
    const double k = 3.0e3;
    const double a = 2.0e3;
    const double b = 2.0e4;
    const Loop loop = [&](std::complex<double> s) { return k / (s * (1.0 + s / a) * (1.0 + s / b)); };
    const double w180 = std::sqrt(a * b);
    const double gm = -20.0 * std::log10(std::abs(loop({0.0, w180})));
    double lo = 1.0, hi = 1e6;  // |L2| falls with w: bisect for |L2(j wc)| = 1
    for (int i = 0; i < 200; ++i) {
        const double mid = std::sqrt(lo * hi);
        (std::abs(loop({0.0, mid})) > 1.0 ? lo : hi) = mid;
    }
    const double pm = 180.0 + std::arg(loop({0.0, lo})) * 180.0 / std::numbers::pi;

    // The measured phases jump from -180 to +180 where the true one passes -180.
    const LoopMargins m = loop_margins(sweep(loop, 10.0, 1e6, 200));
    ASSERT_TRUE(m.gain_margin_db.value) << m.gain_margin_db.why_null;
    EXPECT_NEAR(*m.phase_crossover_hz.value / to_hz(w180), 1.0, 1e-4);
    EXPECT_NEAR(*m.gain_margin_db.value, gm, 1e-3);
    ASSERT_TRUE(m.crossover_hz.value);
    EXPECT_NEAR(*m.crossover_hz.value / to_hz(lo), 1.0, 1e-4);
    EXPECT_NEAR(*m.phase_margin_deg.value, pm, 1e-2);
}

TEST(LoopMargins, NullWithAReasonWhereTheSweepDoesNotBracketThem)
{
    const Loop loop = [](std::complex<double> s) { return 1e3 / s; };  // crossover at 159 Hz
    struct Case {
        double f_lo, f_hi;
        const char* why;
    };
    for (const Case& c : {Case{1e3, 1e5, "below 1 at the lowest"}, Case{1.0, 100.0, "does not fall through 1"}}) {
        const LoopMargins m = loop_margins(sweep(loop, c.f_lo, c.f_hi, 20));
        EXPECT_FALSE(m.crossover_hz.value);
        EXPECT_NE(m.phase_margin_deg.why_null.find(c.why), std::string::npos) << m.phase_margin_deg.why_null;
    }
    const LoopMargins one = loop_margins({{100.0, 3.0, -90.0}, {200.0, NAN, -95.0}});
    EXPECT_NE(one.crossover_hz.why_null.find("fewer than two"), std::string::npos);
}

TEST(LoopMargins, ALeadAtLowFrequencyKeepsItsPhaseMargin)
{
    // L(s) = K (1 + a/s) / (s/p (1 + s/b)^2 ...): here a lead-lag with its phase above 0 at the
    // lowest frequency swept: K (s + z) / (s (s/p + 1)^3) with the phase from +90... measured
    // in (-180, 180]: the margin is still 180 + arg L(j wc), in (-180, 180].
    const double k = 4.0e3, z = 50.0, p = 3.0e4;
    const Loop loop = [&](std::complex<double> s) { return k * (s + z) / (s * s) / std::pow(1.0 + s / p, 3); };
    double lo = 1.0, hi = 1e7;
    for (int i = 0; i < 200; ++i) {
        const double mid = std::sqrt(lo * hi);
        (std::abs(loop({0.0, mid})) > 1.0 ? lo : hi) = mid;
    }
    const double pm = 180.0 + std::arg(loop({0.0, lo})) * 180.0 / std::numbers::pi;
    const LoopMargins m = loop_margins(sweep(loop, 1.0, 1e6, 200));
    ASSERT_TRUE(m.phase_margin_deg.value) << m.phase_margin_deg.why_null;
    EXPECT_NEAR(*m.phase_margin_deg.value, pm, 1e-2);
}

}  // namespace
