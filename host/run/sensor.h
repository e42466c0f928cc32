// The sensor between the plant and the controller's input 1: gain, offset, Gaussian noise,
// an ADC and a delay of whole steps, in that order (SensorSettings in scenario/scenario.h has
// the formulas). Without offset, noise, ADC and delay a reading is gain x, nothing else.
//
// The noise is the same on every machine: std::mt19937_64 (fully defined by the standard)
// seeded with sensor.seed, turned into normal deviates by the polar method with a logarithm
// of + - * / only, so that no library function's rounding enters.
#pragma once

#include "scenario/scenario.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

// ln x for x > 0 and finite, in + - * / only: x = m 2^e with m in [sqrt(1/2), sqrt(2)),
// ln m = 2 atanh z with z = (m - 1)/(m + 1), |z| < 0.172, from its series. Within 2 ulps of
// the exact value.
double portable_log(double x);

// Standard normal deviates from a 64-bit engine by the polar (Marsaglia) method: u and v
// uniform on [-1, 1) from the top 53 bits of one draw each, until 0 < s = u^2 + v^2 < 1;
// then u f and v f with f = sqrt(-2 ln(s) / s), in that order. The engine is given with
// each call, so that a copy of the pair (a sensor copied into a loop) stays whole.
template <class Engine>
class PolarNormal {
public:
    double operator()(Engine& engine)
    {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        double u = 0.0;
        double v = 0.0;
        double s = 0.0;
        do {
            u = 2.0 * uniform(engine) - 1.0;
            v = 2.0 * uniform(engine) - 1.0;
            s = u * u + v * v;
        } while (s >= 1.0 || s == 0.0);
        const double f = std::sqrt(-2.0 * portable_log(s) / s);
        spare_ = v * f;
        has_spare_ = true;
        return u * f;
    }

private:
    static double uniform(Engine& engine) { return static_cast<double>(engine() >> 11) * 0x1p-53; }

    double spare_ = 0.0;
    bool has_spare_ = false;
};

// The ADC's code and value for y: clamp(round_half_even((y - lo)/(hi - lo) levels), 0,
// levels) with levels = 2^bits - 1, and lo + code (hi - lo) / levels.
double adc_code(double y, double lo, double hi, double levels);
double adc_value(double y, double lo, double hi, double levels);

class Sensor {
public:
    // steps: the run's length, which bounds the delay line.
    Sensor(const SensorSettings& settings, PlantState measure, std::int64_t steps);

    // The reading for this step's input 1; called once per step, in order. A plant that says
    // what the sensor measures (a netlist: the probe plant.measure names) gives it itself.
    template <class Plant>
    [[gnu::always_inline]] double read(const Plant& plant)
    {
        if constexpr (requires { plant.sensed(); }) {
            return read_value(plant.sensed());
        } else {
            return read_value(reads_second_ ? plant.second_state() : plant.current());
        }
    }

    // The reading of the measured value x; once per step, in order.
    [[gnu::always_inline]] double read_value(double x)
    {
        if (plain_) [[likely]] {
            return gain_ * x;
        }
        return through(x);
    }

    // Every reading the gain times the plant's current, read_value's first branch (no offset,
    // noise, ADC or delay, none set by an event either): a loop may then form it itself.
    bool gain_of_current() const { return plain_ && !reads_second_; }
    double gain() const { return gain_; }

    // From the next reading on (an event).
    void set_offset(double offset) { offset_ = offset; }

    // A sensor of [sensors.NAME] and what it reads.
    struct Named;

private:
    double through(double x);
    double delayed(double q);

    bool reads_second_;
    bool plain_;
    double gain_;
    bool offset_applies_;
    double offset_;
    double noise_;
    std::mt19937_64 engine_;
    PolarNormal<std::mt19937_64> normal_;
    int bits_;
    double lo_, hi_, levels_;
    std::int64_t delay_;
    std::int64_t step_ = 0;
    double first_ = 0.0;             // the reading of step 0
    std::vector<double> line_;       // the last delay_ readings, when the run outlasts the delay
    std::size_t line_at_ = 0;        // where the reading of step k - delay_ sits
};

// A sensor of [sensors.NAME] in a run: its chain, what it measures, and its reading of the
// step, taken once a step before any input is fed it. One that no input reads is not read.
struct Sensor::Named {
    Sensor sensor;
    SensedSignal signal;
    std::size_t probe;  // SensedSignal::probe: its place in spice.probes
    bool read;
    double reading = 0.0;
};

// The run's named sensors, as sc.sensors.
std::vector<Sensor::Named> named_sensors(const Scenario& sc);
