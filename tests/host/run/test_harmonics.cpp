// Harmonics over whole periods of the fundamental, against synthetic waveforms of known
// content: amplitudes and phases read back, and the THD of a square wave, whose odd
// harmonics fall as 1/n: THD over orders 1..N = sqrt(sum_{odd n=3..N} 1/n^2) (in %, times 100).
#include "run/harmonics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

constexpr double PI = std::numbers::pi;

TEST(Harmonics, AmplitudesAndPhasesOfAKnownWaveform)
{
    const double f0 = 50.0, dt = 1e-5;
    const std::int64_t steps = 200'000;  // 2 s: 50 whole periods in the second half
    const struct {
        int n;
        double a, phase_deg;
    } parts[] = {{1, 10.0, -30.0}, {3, 0.8, 45.0}, {5, 0.3, 170.0}, {7, 0.05, -120.0}};
    const HarmonicPlan plan = plan_harmonics(f0, 9, dt, steps);
    ASSERT_TRUE(plan.why_not.empty());
    HarmonicAccumulator acc(plan);
    for (std::int64_t k = 0; k < steps; ++k) {
        const double t = static_cast<double>(k) * dt;
        double y = 2.5;  // a mean, which no harmonic may pick up
        for (const auto& p : parts) {
            y += p.a * std::cos(2.0 * PI * p.n * f0 * t + p.phase_deg * PI / 180.0);
        }
        acc.add(k, y);
    }
    const Harmonics h = harmonics(plan, acc, true);
    ASSERT_TRUE(h.why_null.empty());
    ASSERT_EQ(h.amplitude.size(), 9U);
    std::vector<double> expected(9, 0.0);
    for (const auto& p : parts) {
        expected[p.n - 1] = p.a;
        EXPECT_NEAR(h.phase_deg[p.n - 1], p.phase_deg, 1e-7) << p.n;
    }
    double distortion = 0.0;
    for (int n = 1; n <= 9; ++n) {
        EXPECT_NEAR(h.amplitude[n - 1], expected[n - 1], 1e-9) << n;
        distortion += n >= 2 ? expected[n - 1] * expected[n - 1] : 0.0;
    }
    EXPECT_NEAR(*h.thd_pct.value, 100.0 * std::sqrt(distortion) / 10.0, 1e-8);
}

TEST(Harmonics, SquareWaveThdIsTheClosedForm)
{
    // A square wave of period 1000 steps, sampled between its edges: its harmonics are those of
    // the continuous one up to the aliasing of orders near 500, far above the 15 measured.
    const double dt = 1e-6, f0 = 1000.0;
    const std::int64_t steps = 40'000;
    const HarmonicPlan plan = plan_harmonics(f0, 15, dt, steps);
    HarmonicAccumulator acc(plan);
    for (std::int64_t k = 0; k < steps; ++k) {
        const double phase = std::fmod((static_cast<double>(k) + 0.5) * dt * f0, 1.0);
        acc.add(k, phase < 0.5 ? 1.0 : -1.0);
    }
    const Harmonics h = harmonics(plan, acc, true);
    double sum = 0.0;
    for (int n = 3; n <= 15; n += 2) {
        sum += 1.0 / (n * n);
    }
    EXPECT_NEAR(*h.thd_pct.value, 100.0 * std::sqrt(sum), 0.05);
    EXPECT_NEAR(h.amplitude[0], 4.0 / PI, 1e-3);
}

TEST(Harmonics, WhyNotWhenTheSpanOrFrequencyCannotServe)
{
    EXPECT_NE(plan_harmonics(0.0, 5, 1e-5, 1000).why_not.find("> 0"), std::string::npos);
    EXPECT_NE(plan_harmonics(6e4, 5, 1e-5, 1000).why_not.find("half the step rate"), std::string::npos);
    EXPECT_NE(plan_harmonics(50.0, 5, 1e-5, 1000).why_not.find("whole period"), std::string::npos);
    // Orders at or above Nyquist are left out: 1 kHz at 10 kHz steps keeps orders 1..4.
    EXPECT_EQ(plan_harmonics(1e3, 20, 1e-4, 100'000).orders, 4);
    const HarmonicPlan plan = plan_harmonics(50.0, 5, 1e-5, 200'000);
    HarmonicAccumulator acc(plan);
    acc.add(150'000, 1.0);
    EXPECT_FALSE(harmonics(plan, acc, false).thd_pct.value);
    EXPECT_EQ(harmonics(plan, acc, true).why_null, "the run stopped before its last step");
}

}  // namespace
