// The sensor's rules against closed forms and high-precision references: gain, offset,
// Gaussian noise, the ADC (rounding half to even, saturation at both ends) and the delay, in
// that order; the noise's logarithm and deviates against values kept as data.
#include "run/sensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

// A plant whose state is set by hand.
struct FixedPlant {
    double il = 0.0;
    double x2 = 0.0;
    double current() const { return il; }
    double second_state() const { return x2; }
};

// The first deviates for a few seeds (tests/host/run/reference/normal_reference.py).
struct NormalCase {
    std::uint64_t seed;
    double first[8];
};
constexpr NormalCase NORMAL_CASES[] = {
    {0u, {-0.4813233719983674, 0.10191855551453785, 0.06498795333886546, -0.680603032563543, 1.8863239328876753, -1.0961189116175776, -0.911587398550248, 1.8447888128978962}},
    {1u, {-0.039399956754155314, -0.38683176162103955, -0.24894784633514516, 0.6868236391793252, -0.05464685232137162, -0.7951462437094919, 1.0009524310159028, 1.9379462044713824}},
    {12345u, {-1.6851782669497068, -1.1784196917749634, 1.8328707475822874, 0.578126847448952, 0.3509250031330595, -1.377796103695423, -0.1515242716868039, -1.447434824332677}},
    {18446744073709551615u, {-0.5638354224912387, 0.017139730712107247, 0.7304306565592721, 0.04081817013879554, -1.5036816877410881, -0.7581960257262239, -0.022091991200077158, -0.008253152854708809}},
};

double ulps_apart(double a, double b)
{
    return std::fabs(a - b) / (std::numeric_limits<double>::epsilon() * std::fabs(b));
}

}  // namespace

TEST(Sensor, PortableLogIsWithinTwoUlpsOfTheLibrarysLog)
{
    std::mt19937_64 engine(7);
    std::vector<double> xs = {1.0, 0.5, 0.75, 0.70710678118654746, 0.70710678118654757, 1e-300, 4.9e-324, 0.9999999999999999};
    for (int i = 0; i < 100000; ++i) {
        xs.push_back(std::ldexp(static_cast<double>(engine() >> 11), -53 - static_cast<int>(engine() % 40)));
    }
    for (double x : xs) {
        if (x == 0.0) {
            continue;
        }
        const double want = std::log(x);
        if (want == 0.0) {
            EXPECT_EQ(portable_log(x), 0.0);
        } else {
            EXPECT_LE(ulps_apart(portable_log(x), want), 2.0) << x;
        }
    }
}

TEST(Sensor, NormalDeviatesMatchTheReference)
{
    for (const NormalCase& c : NORMAL_CASES) {
        std::mt19937_64 engine(c.seed);
        PolarNormal<std::mt19937_64> normal;
        for (int i = 0; i < 8; ++i) {
            EXPECT_LE(ulps_apart(normal(engine), c.first[i]), 8.0) << "seed " << c.seed << ", deviate " << i;
        }
    }
}

TEST(Sensor, NormalDeviatesHaveMeanZeroAndVarianceOne)
{
    std::mt19937_64 engine(42);
    PolarNormal<std::mt19937_64> normal;
    const int n = 400000;
    double sum = 0.0, squares = 0.0;
    for (int i = 0; i < n; ++i) {
        const double x = normal(engine);
        sum += x;
        squares += x * x;
    }
    const double mean = sum / n;
    EXPECT_NEAR(mean, 0.0, 5.0 / std::sqrt(n));  // five standard errors
    EXPECT_NEAR(squares / n - mean * mean, 1.0, 5.0 * std::sqrt(2.0 / n));
}

// code = clamp(round_half_even((y - lo)/(hi - lo) (2^bits - 1)), 0, 2^bits - 1).
struct AdcCase {
    double y, lo, hi;
    int bits;
    double code;
};
class Adc : public ::testing::TestWithParam<AdcCase> {};

TEST_P(Adc, CodeAndValue)
{
    const auto c = GetParam();
    const double levels = std::ldexp(1.0, c.bits) - 1.0;
    EXPECT_EQ(adc_code(c.y, c.lo, c.hi, levels), c.code);
    // The value lo + code (hi - lo) / levels, within an ulp of the exact one.
    const double exact = c.lo + c.code * (c.hi - c.lo) / levels;
    EXPECT_NEAR(adc_value(c.y, c.lo, c.hi, levels), exact, 2e-16 * std::fmax(std::fabs(c.lo), std::fabs(c.hi)));
}

INSTANTIATE_TEST_SUITE_P(
    Sensor, Adc,
    ::testing::Values(AdcCase{0.5, 0.0, 3.0, 2, 0.0},     // a tie rounds to the even code
                      AdcCase{1.5, 0.0, 3.0, 2, 2.0},     // and again
                      AdcCase{2.5, 0.0, 3.0, 2, 2.0},
                      AdcCase{1.4999, 0.0, 3.0, 2, 1.0},
                      AdcCase{2.6, 0.0, 3.0, 2, 3.0},
                      AdcCase{-7.0, -1.0, 1.0, 12, 0.0},  // below the range: code 0, value lo
                      AdcCase{-1.0, -1.0, 1.0, 12, 0.0},
                      AdcCase{1.0, -1.0, 1.0, 12, 4095.0},
                      AdcCase{1e300, -1.0, 1.0, 12, 4095.0},  // above: the top code, value hi
                      AdcCase{INFINITY, -1.0, 1.0, 12, 4095.0},
                      AdcCase{-INFINITY, -1.0, 1.0, 12, 0.0},
                      AdcCase{0.0, -1.0, 1.0, 32, 2147483648.0},  // (2^32 - 1)/2 = ...7.5: to even
                      AdcCase{0.3, 0.0, 1.0, 1, 0.0},
                      AdcCase{0.7, 0.0, 1.0, 1, 1.0}));

TEST(Sensor, AdcSaturatesAtBothEndsOfTheRange)
{
    const double levels = 4095.0;
    EXPECT_EQ(adc_value(-5.0, -2.5, 2.5, levels), -2.5);
    EXPECT_EQ(adc_value(5.0, -2.5, 2.5, levels), 2.5);
}

// y = gain x + offset, quantised by an 8-bit ADC on [0, 10], delayed by 3 steps: in1 at step
// k is the reading of step k - 3, the reading of step 0 before that.
TEST(Sensor, StagesApplyInOrder)
{
    SensorSettings s;
    s.gain = 2.0;
    s.offset = 0.5;
    s.offset_applies = true;
    s.bits = 8;
    s.lo = 0.0;
    s.hi = 10.0;
    s.delay_steps = 3;
    Sensor sensor(s, PlantState::il, 100);
    auto reading = [](double x) {
        const double y = 2.0 * x + 0.5;
        const double code = std::nearbyint(y / 10.0 * 255.0);  // no ties here
        return std::fmin(code, 255.0) * 10.0 / 255.0;
    };
    for (int k = 0; k < 20; ++k) {
        FixedPlant plant{0.37 * k, 0.0};
        EXPECT_NEAR(sensor.read(plant), reading(0.37 * std::max(0, k - 3)), 1e-14) << k;
    }
}

TEST(Sensor, ReadsTheChosenState)
{
    SensorSettings s;
    s.gain = 3.0;
    Sensor current(s, PlantState::il, 1);
    Sensor second(s, PlantState::w, 1);
    const FixedPlant plant{2.0, 5.0};
    EXPECT_EQ(current.read(plant), 6.0);
    EXPECT_EQ(second.read(plant), 15.0);
}

TEST(Sensor, DelayAsLongAsTheRunReadsStepZeroThroughout)
{
    SensorSettings s;
    s.delay_steps = 50;
    Sensor sensor(s, PlantState::il, 10);
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(sensor.read(FixedPlant{1.0 + k, 0.0}), 1.0) << k;
    }
}

// Noise before the ADC: the reading is noise times the seed's deviates, and a seed gives the
// same noise every time.
TEST(Sensor, NoiseComesFromTheSeed)
{
    SensorSettings s;
    s.noise = 0.25;
    s.seed = 12345;
    Sensor sensor(s, PlantState::il, 8);
    Sensor again(s, PlantState::il, 8);
    for (int i = 0; i < 8; ++i) {
        const double r = sensor.read(FixedPlant{1.0, 0.0});
        EXPECT_NEAR(r, 1.0 + 0.25 * NORMAL_CASES[2].first[i], 1e-15) << i;
        EXPECT_EQ(again.read(FixedPlant{1.0, 0.0}), r);
    }
    s.seed = 1;
    Sensor other(s, PlantState::il, 1);
    EXPECT_NE(other.read(FixedPlant{1.0, 0.0}), 1.0 + 0.25 * NORMAL_CASES[2].first[0]);
}

// A copy of a sensor (the loop takes its own) carries on from where the original was, on
// its own: the noise of both continues the same sequence.
TEST(Sensor, ACopyCarriesOnOnItsOwn)
{
    SensorSettings s;
    s.noise = 1.0;
    s.seed = 0;
    auto original = std::make_unique<Sensor>(s, PlantState::il, 8);
    EXPECT_NEAR(original->read(FixedPlant{0.0, 0.0}), NORMAL_CASES[0].first[0], 1e-15);
    Sensor copy = *original;
    original.reset();
    for (int i = 1; i < 8; ++i) {
        EXPECT_NEAR(copy.read(FixedPlant{0.0, 0.0}), NORMAL_CASES[0].first[i], 1e-15) << i;
    }
}

TEST(Sensor, OffsetChangesFromTheNextReading)
{
    SensorSettings s;
    s.offset_applies = true;
    s.delay_steps = 1;
    Sensor sensor(s, PlantState::il, 10);
    EXPECT_EQ(sensor.read(FixedPlant{1.0, 0.0}), 1.0);
    sensor.set_offset(0.5);
    EXPECT_EQ(sensor.read(FixedPlant{2.0, 0.0}), 1.0);  // the reading of step 0
    EXPECT_EQ(sensor.read(FixedPlant{3.0, 0.0}), 2.5);  // step 1's, with the new offset
}
