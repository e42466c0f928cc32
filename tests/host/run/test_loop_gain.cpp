// The loop gain by injection on a linear sampled loop whose T(z) is known in closed form: a
// plant P(z) = b z^-1 / (1 - p z^-1) (a first-order hold of an R-L load, say) and a PI
// controller C(z) = kp + ki / (1 - z^-1) acting on the input x = y + d with negative sign:
// u = -C x, y = P u. Broken at x, T(z) = C(z) P(z), evaluated at z = e^(j 2 pi f dt).
#include "run/loop_gain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace {

TEST(LoopGain, LinearLoopMatchesItsClosedForm)
{
    const double dt = 1e-5, b = 0.05, p = 0.98, kp = 0.8, ki = 0.05;
    const std::int64_t steps = 100'000;
    for (const double f : {50.0, 400.0, 2'000.0, 12'000.0}) {
        const LoopGainPlan plan = plan_loop_gain(1, 0.01, f, dt, steps);
        ASSERT_TRUE(plan.why_not.empty()) << plan.why_not;
        LoopGainAccumulator acc(plan);
        double y = 0.0, u = 0.0, integral = 0.0;
        for (std::int64_t k = 0; k < steps; ++k) {
            y = p * y + b * u;  // y_k from u_{k-1}
            const double x = y + plan.amplitude * std::sin(plan.omega * static_cast<double>(k) * dt);
            acc.add(k, y, x);
            integral += x;
            u = -(kp * x + ki * integral);
        }
        const std::complex<double> z = std::polar(1.0, 2.0 * std::numbers::pi * f * dt);
        const std::complex<double> t = (kp + ki / (1.0 - 1.0 / z)) * (b / z / (1.0 - p / z));
        const LoopGain g = loop_gain(plan, acc, true);
        ASSERT_TRUE(g.gain_db.value) << g.gain_db.why_null;
        EXPECT_NEAR(*g.gain_db.value, 20.0 * std::log10(std::abs(t)), 1e-3) << f;
        EXPECT_NEAR(*g.phase_deg.value, std::arg(t) * 180.0 / std::numbers::pi, 1e-2) << f;
    }
}

TEST(LoopGain, NullWithAReason)
{
    EXPECT_NE(plan_loop_gain(1, 0.0, 100.0, 1e-5, 100'000).why_not.find("amplitude"), std::string::npos);
    EXPECT_NE(plan_loop_gain(1, 0.01, 3.0, 1e-5, 100'000).why_not.find("two whole periods"), std::string::npos);
    const LoopGainPlan plan = plan_loop_gain(1, 0.01, 100.0, 1e-5, 100'000);
    LoopGainAccumulator acc(plan);
    for (std::int64_t k = 0; k < 100'000; ++k) {
        acc.add(k, 0.0, std::sin(plan.omega * static_cast<double>(k) * 1e-5));  // an open loop returns nothing
    }
    EXPECT_NE(loop_gain(plan, acc, true).gain_db.why_null.find("returns nothing"), std::string::npos);
    EXPECT_NE(loop_gain(plan, acc, false).phase_deg.why_null.find("stopped"), std::string::npos);
}

}  // namespace
