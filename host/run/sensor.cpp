#include "run/sensor.h"

#include <algorithm>
#include <cmath>

double portable_log(double x)
{
    int e = 0;
    double m = std::frexp(x, &e);  // m in [1/2, 1): exact
    if (m < 0.70710678118654752440) {
        m *= 2.0;
        --e;
    }
    const double z = (m - 1.0) / (m + 1.0);
    const double z2 = z * z;
    // 2 (z + z^3/3 + ... + z^25/25): the first term left out is below 2^-60 of the sum.
    double sum = 1.0 / 25.0;
    for (int n = 23; n >= 1; n -= 2) {
        sum = sum * z2 + 1.0 / n;
    }
    const double ln_m = 2.0 * z * sum;
    // ln 2 in two parts; e times the first is exact (it has 32 significant bits).
    constexpr double LN2_HI = 6.93147180369123816490e-01;
    constexpr double LN2_LO = 1.90821492927058770002e-10;
    const double whole = static_cast<double>(e);
    return whole * LN2_HI + (whole * LN2_LO + ln_m);
}

double adc_code(double y, double lo, double hi, double levels)
{
    const double scaled = (y - lo) / (hi - lo) * levels;
    if (!(scaled > 0.0)) {
        return 0.0;
    }
    if (scaled >= levels) {
        return levels;
    }
    // Half to even, from the floor and the exact remainder (scaled < 2^32).
    double code = std::floor(scaled);
    const double rest = scaled - code;
    if (rest > 0.5 || (rest == 0.5 && std::fmod(code, 2.0) != 0.0)) {
        code += 1.0;
    }
    return code;
}

double adc_value(double y, double lo, double hi, double levels)
{
    return lo + adc_code(y, lo, hi, levels) * (hi - lo) / levels;
}

Sensor::Sensor(const SensorSettings& settings, PlantState measure, std::int64_t steps)
    : reads_second_(measure != PlantState::il),
      plain_(!settings.offset_applies && settings.noise == 0.0 && settings.bits == 0 && settings.delay_steps == 0),
      gain_(settings.gain), offset_applies_(settings.offset_applies), offset_(settings.offset),
      noise_(settings.noise), engine_(settings.seed), bits_(settings.bits), lo_(settings.lo), hi_(settings.hi),
      levels_(settings.bits > 0 ? std::ldexp(1.0, settings.bits) - 1.0 : 0.0), delay_(settings.delay_steps)
{
    // A delay as long as the run reads step 0 throughout and needs no line.
    if (delay_ > 0 && delay_ < steps) {
        line_.assign(static_cast<std::size_t>(delay_), 0.0);
    }
}

double Sensor::through(double x)
{
    double y = gain_ * x;
    if (offset_applies_) {
        y = y + offset_;
    }
    if (noise_ > 0.0) {
        y = y + noise_ * normal_(engine_);
    }
    if (bits_ > 0) {
        y = adc_value(y, lo_, hi_, levels_);
    }
    if (delay_ > 0) {
        y = delayed(y);
    }
    return y;
}

double Sensor::delayed(double q)
{
    const std::int64_t k = step_++;
    if (k == 0) {
        first_ = q;
    }
    if (line_.empty()) {
        return first_;
    }
    // line_[line_at_] holds the reading of step k - delay_ (from step delay_ on).
    const double out = k < delay_ ? first_ : line_[line_at_];
    line_[line_at_] = q;
    line_at_ = line_at_ + 1 == line_.size() ? 0 : line_at_ + 1;
    return out;
}

std::vector<Sensor::Named> named_sensors(const Scenario& sc)
{
    std::vector<Sensor::Named> named;
    for (const NamedSensor& n : sc.sensors) {
        // The chain's own measure is not used: the loop hands it the value of n.signal.
        named.push_back({Sensor(n.settings, PlantState::il, sc.steps), n.signal, n.probe, n.read});
    }
    return named;
}
