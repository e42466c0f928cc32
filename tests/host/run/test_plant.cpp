// The plants against the analytic solutions of their equations for a held voltage.
#include "run/plant.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double DT = 1e-6;

PlantSettings rl(double r, double l, double i0)
{
    PlantSettings p;
    p.kind = PlantKind::rl;
    p.r = r;
    p.l = l;
    p.i0 = i0;
    return p;
}

PlantSettings rlc(double r, double l, double c, double r_load, double i0, double v0)
{
    PlantSettings p;
    p.kind = PlantKind::rlc;
    p.r = r;
    p.l = l;
    p.c = c;
    p.r_load = r_load;
    p.i0 = i0;
    p.v0 = v0;
    return p;
}

void expect_close(double actual, double expected, double scale, const char* what, int step)
{
    EXPECT_NEAR(actual, expected, 1e-9 * scale) << what << " at step " << step;
}

}  // namespace

// A held voltage V from a known current: iL(t) = V/R + (i0 - V/R) exp(-R t / L).
struct RlCase {
    double r, l, i0, v;
};
class RlHeldVoltage : public ::testing::TestWithParam<RlCase> {};

TEST_P(RlHeldVoltage, FollowsTheExponential)
{
    const auto c = GetParam();
    RlPlant plant = make_rl_plant(rl(c.r, c.l, c.i0), DT);
    for (int k = 1; k <= 5000; ++k) {
        plant.advance(c.v);
        const double t = k * DT;
        const double expected = c.v / c.r + (c.i0 - c.v / c.r) * std::exp(-c.r * t / c.l);
        expect_close(plant.current(), expected, std::fabs(c.v / c.r) + std::fabs(c.i0), "iL", k);
    }
}

INSTANTIATE_TEST_SUITE_P(Plants, RlHeldVoltage,
                         ::testing::Values(RlCase{1.0, 1e-3, 0.0, 48.0}, RlCase{1.0, 1e-3, 5.0, -48.0},
                                           RlCase{0.1, 2e-3, -3.0, 12.0}, RlCase{1e-9, 1e-3, 1.0, 48.0},
                                           RlCase{1000.0, 1e-3, 2.0, 48.0}));

TEST(Plants, PureInductorRampsLinearly)
{
    // R = 0: iL(t) = i0 + V t / L, no division by zero.
    RlPlant plant = make_rl_plant(rl(0.0, 1e-3, 2.0), DT);
    for (int k = 1; k <= 1000; ++k) {
        plant.advance(48.0);
        expect_close(plant.current(), 2.0 + 48.0 * k * DT / 1e-3, 50.0, "iL", k);
    }
    EXPECT_TRUE(std::isfinite(plant.current()));
}

TEST(Plants, MeasuredValueIsSensorGainTimesState)
{
    PlantSettings p = rl(1.0, 1e-3, 2.5);
    p.sensor_gain = 0.1;
    EXPECT_DOUBLE_EQ(make_rl_plant(p, DT).measured(), 0.25);
    PlantSettings q = rlc(1.0, 1e-3, 1e-6, 10.0, 1.0, 3.0);
    q.sensor_gain = 2.0;
    EXPECT_DOUBLE_EQ(make_rlc_plant(q, DT).measured(), 6.0);
}

// The series R-L-C with no load, released from vC = V0, iL = 0 with no voltage applied:
// vC = V0 exp(-a t) (cos wd t + a/wd sin wd t), iL = -C V0 (w0^2/wd) exp(-a t) sin wd t.
struct RlcNaturalCase {
    double r, l, c;
};
class RlcNaturalResponse : public ::testing::TestWithParam<RlcNaturalCase> {};

TEST_P(RlcNaturalResponse, MatchesTheUnderdampedSolution)
{
    const auto p = GetParam();
    const double v0 = 10.0;
    RlcPlant plant = make_rlc_plant(rlc(p.r, p.l, p.c, INFINITY, 0.0, v0), DT);
    const double a = p.r / (2.0 * p.l);
    const double w0sq = 1.0 / (p.l * p.c);
    const double wd = std::sqrt(w0sq - a * a);
    const double i_scale = p.c * v0 * std::sqrt(w0sq);
    for (int k = 1; k <= 3000; ++k) {
        plant.advance(0.0);
        const double t = k * DT;
        const double decay = std::exp(-a * t);
        expect_close(plant.capacitor_voltage(), v0 * decay * (std::cos(wd * t) + a / wd * std::sin(wd * t)), v0, "vC", k);
        expect_close(plant.current(), -p.c * v0 * (w0sq / wd) * decay * std::sin(wd * t), i_scale, "iL", k);
    }
}

INSTANTIATE_TEST_SUITE_P(Plants, RlcNaturalResponse,
                         ::testing::Values(RlcNaturalCase{0.0, 1e-3, 10e-6},   // lossless LC
                                           RlcNaturalCase{1.0, 1e-3, 10e-6},   // lightly damped
                                           RlcNaturalCase{15.0, 1e-3, 10e-6},  // heavily damped, still oscillating
                                           RlcNaturalCase{0.5, 1e-4, 1e-7}));  // many steps per cycle short

TEST(Plants, RlcWithLoadSettlesOnTheDivider)
{
    // A held V: vC -> V r_load / (R + r_load), iL -> V / (R + r_load).
    RlcPlant plant = make_rlc_plant(rlc(2.0, 1e-3, 100e-6, 10.0, 0.0, 0.0), DT);
    for (int k = 0; k < 200000; ++k) {
        plant.advance(48.0);
    }
    EXPECT_NEAR(plant.capacitor_voltage(), 48.0 * 10.0 / 12.0, 1e-9);
    EXPECT_NEAR(plant.current(), 48.0 / 12.0, 1e-9);
}

TEST(Plants, RlcLosslessKeepsItsEnergy)
{
    // R = 0 and no load: L iL^2 / 2 + C vC^2 / 2 stays what it was, over many cycles.
    const double l = 1e-3;
    const double c = 1e-6;
    RlcPlant plant = make_rlc_plant(rlc(0.0, l, c, INFINITY, 1.0, 0.0), DT);
    const double energy = 0.5 * l;
    for (int k = 0; k < 100000; ++k) {
        plant.advance(0.0);
    }
    const double now = 0.5 * l * plant.current() * plant.current() + 0.5 * c * plant.capacitor_voltage() * plant.capacitor_voltage();
    EXPECT_NEAR(now, energy, 1e-9 * energy);
}
