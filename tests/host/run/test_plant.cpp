// The plants against the analytic solutions of their equations for a held voltage.
#include "run/plant.h"
#include "run/sensor.h"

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
    SensorSettings gain_01;
    gain_01.gain = 0.1;
    Sensor rl_sensor(gain_01, PlantState::il, 10);
    EXPECT_DOUBLE_EQ(rl_sensor.read(make_rl_plant(rl(1.0, 1e-3, 2.5), DT)), 0.25);
    SensorSettings gain_2;
    gain_2.gain = 2.0;
    Sensor rlc_sensor(gain_2, PlantState::vc, 10);
    EXPECT_DOUBLE_EQ(rlc_sensor.read(make_rlc_plant(rlc(1.0, 1e-3, 1e-6, 10.0, 1.0, 3.0), DT)), 6.0);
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

// The motor under a held voltage V and load torque T settles where both derivatives vanish:
// w = (ke V - R T) / (R b + ke^2), iL = (b V + ke T) / (R b + ke^2).
struct MotorCase {
    double r, ke, b, v, torque;
};
class MotorHeldInputs : public ::testing::TestWithParam<MotorCase> {};

TEST_P(MotorHeldInputs, SettlesOnTheSteadyState)
{
    const auto c = GetParam();
    PlantSettings p;
    p.kind = PlantKind::dcmotor;
    p.r = c.r;
    p.l = 1e-3;
    p.ke = c.ke;
    p.j = 1e-5;
    p.b = c.b;
    p.load_torque = c.torque;
    DcMotorPlant plant = make_dcmotor_plant(p, 1e-4);
    for (int k = 0; k < 20000; ++k) {
        plant.advance(c.v);
    }
    const double d = c.r * c.b + c.ke * c.ke;
    const double w = (c.ke * c.v - c.r * c.torque) / d;
    const double il = (c.b * c.v + c.ke * c.torque) / d;
    EXPECT_NEAR(plant.second_state(), w, 1e-9 * std::fabs(w));
    EXPECT_NEAR(plant.current(), il, 1e-9 * std::fabs(il) + 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Plants, MotorHeldInputs,
                         ::testing::Values(MotorCase{1.0, 0.05, 1e-5, 12.0, 0.0},      // no load torque
                                           MotorCase{1.0, 0.05, 1e-5, 12.0, 0.01},     // a load
                                           MotorCase{1.0, 0.05, 0.0, 12.0, 0.01},      // b = 0
                                           MotorCase{0.0, 0.05, 1e-3, 12.0, 0.01},     // R = 0
                                           MotorCase{2.0, 0.2, 1e-4, -24.0, -0.05}));  // backwards

TEST(Plants, LosslessMotorKeepsItsEnergy)
{
    // R = 0, b = 0, no voltage, no load: L iL^2 / 2 + J w^2 / 2 stays what it was.
    PlantSettings p;
    p.kind = PlantKind::dcmotor;
    p.r = 0.0;
    p.b = 0.0;
    p.i0 = 2.0;
    p.w0 = 100.0;
    DcMotorPlant plant = make_dcmotor_plant(p, 1e-5);
    auto energy = [&] { return 0.5 * p.l * plant.il * plant.il + 0.5 * p.j * plant.w * plant.w; };
    const double start = energy();
    for (int k = 0; k < 100000; ++k) {
        plant.advance(0.0);
    }
    EXPECT_NEAR(energy(), start, 1e-10 * start);
}

// A voltage that would carry the state past the largest double switches the bridge off for
// the step instead, so that the state stays finite (and, at 0 V, decays).
TEST(Plants, OverflowingVoltageSwitchesTheBridgeOff)
{
    PlantSettings p;
    p.r = 0.1;  // a steady current vab / R past the largest double
    RlPlant rl_plant = make_rl_plant(p, 1e-4);
    p.kind = PlantKind::rlc;
    RlcPlant rlc_plant = make_rlc_plant(p, 1e-4);
    p.kind = PlantKind::dcmotor;
    DcMotorPlant motor = make_dcmotor_plant(p, 1e-4);
    int rl_off = 0, rlc_off = 0, motor_off = 0;
    for (int k = 0; k < 50; ++k) {
        const AppliedVoltage a = rl_plant.advance(1.7e308);
        const AppliedVoltage b = rlc_plant.advance(1.7e308);
        const AppliedVoltage c = motor.advance(1.7e308);
        rl_off += a.overflow ? 1 : 0;
        rlc_off += b.overflow ? 1 : 0;
        motor_off += c.overflow ? 1 : 0;
        EXPECT_EQ(a.vab, a.overflow ? 0.0 : 1.7e308);
        ASSERT_TRUE(std::isfinite(rl_plant.il)) << k;
        ASSERT_TRUE(std::isfinite(rlc_plant.il) && std::isfinite(rlc_plant.vc)) << k;
        ASSERT_TRUE(std::isfinite(motor.il) && std::isfinite(motor.w)) << k;
    }
    EXPECT_GT(rl_off, 0);
    EXPECT_GT(rlc_off, 0);
    EXPECT_GT(motor_off, 0);
}
