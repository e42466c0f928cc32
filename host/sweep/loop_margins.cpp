/*
 * Reduces the sweep's points to two crossings and reads each margin off the opposite curve. The
 * points are filtered and sorted first, because the unwrapping and both searches walk neighbours
 * in frequency order. A search yields an index and a fraction, and that one Crossing then
 * interpolates frequency, gain and phase alike. The two crossings are looked for independently, so
 * one pair of metrics can hold values while the other holds only the reason it has none.
 */
#include "sweep/loop_margins.h"

#include <algorithm>
#include <cmath>

namespace {

// Where y falls through level between points i and i + 1 of ys: the fraction of the way.
struct Crossing {
    std::size_t i = 0;
    double u = 0.0;
};

std::optional<Crossing> first_fall_through(const std::vector<double>& ys, double level)
{
    for (std::size_t i = 0; i + 1 < ys.size(); ++i) {
        // A point exactly on the level starts a fall, and the strict test on the next keeps the
        // divisor above zero. Gains of 2 and -6 dB against level 0 give u = 2 / 8 = 0.25.
        if (ys[i] >= level && ys[i + 1] < level) {
            return Crossing{i, (ys[i] - level) / (ys[i] - ys[i + 1])};
        }
    }
    return std::nullopt;
}

double between(double a, double b, double u)
{
    return a + u * (b - a);
}

double frequency_at(const std::vector<LoopGainPoint>& p, const Crossing& c)
{
    return std::exp(between(std::log(p[c.i].frequency_hz), std::log(p[c.i + 1].frequency_hz), c.u));
}

// The phases unwrapped: each within 180 deg of the one before, the first as measured.
std::vector<double> unwrapped_phases(const std::vector<LoopGainPoint>& points)
{
    std::vector<double> phases;
    for (const LoopGainPoint& p : points) {
        double phase = p.phase_deg;
        if (!phases.empty()) {
            // Takes off the whole turns nearest to the jump: 175 after -170 is 345 up, which
            // rounds to one turn and becomes -185.
            phase -= 360.0 * std::round((phase - phases.back()) / 360.0);
        }
        phases.push_back(phase);
    }
    return phases;
}

// An angle in degrees brought into (-180, 180].
double principal(double deg)
{
    // fmod keeps the sign of its argument, so zero and negative remainders gain a turn: 180 stays
    // 180, and -190 becomes 170.
    const double d = std::fmod(deg + 180.0, 360.0);
    return (d <= 0.0 ? d + 360.0 : d) - 180.0;
}

// Where the unwrapped phase first falls through -180 deg, or any angle 360 deg from it.
std::optional<Crossing> first_phase_crossover(const std::vector<double>& phases)
{
    for (std::size_t i = 0; i + 1 < phases.size(); ++i) {
        // The level is the nearest crossing angle at or below this point: from 190 deg it is 180,
        // so a next phase of 170 crosses halfway.
        const double turn = std::floor((phases[i] + 180.0) / 360.0);  // phases[i] >= -180 + 360 turn
        const double level = -180.0 + 360.0 * turn;
        if (phases[i + 1] < level) {
            return Crossing{i, (phases[i] - level) / (phases[i] - phases[i + 1])};
        }
    }
    return std::nullopt;
}

Metric none(std::string why)
{
    return {std::nullopt, std::move(why)};
}

}  // namespace

LoopMargins loop_margins(std::vector<LoopGainPoint> points)
{
    // The negated comparison also drops a NaN frequency; zero and negative ones would break the
    // logarithm in frequency_at.
    std::erase_if(points, [](const LoopGainPoint& p) {
        return !(p.frequency_hz > 0.0) || !std::isfinite(p.frequency_hz) || !std::isfinite(p.gain_db) ||
               !std::isfinite(p.phase_deg);
    });
    std::sort(points.begin(), points.end(),
              [](const LoopGainPoint& a, const LoopGainPoint& b) { return a.frequency_hz < b.frequency_hz; });
    LoopMargins m;
    if (points.size() < 2) {
        const std::string why = "fewer than two frequencies of the sweep have a loop gain";
        m = {none(why), none(why), none(why), none(why)};
        return m;
    }
    std::vector<double> gains;
    for (const LoopGainPoint& p : points) {
        gains.push_back(p.gain_db);
    }
    const std::vector<double> phases = unwrapped_phases(points);

    if (const auto c = first_fall_through(gains, 0.0)) {
        m.crossover_hz = {frequency_at(points, *c), {}};
        m.phase_margin_deg = {principal(180.0 + between(phases[c->i], phases[c->i + 1], c->u)), {}};
    } else {
        const std::string why = gains.front() < 0.0 ? "|T| is below 1 at the lowest frequency swept"
                                                    : "|T| does not fall through 1 within the frequencies swept";
        m.crossover_hz = none(why);
        m.phase_margin_deg = none(why);
    }
    if (const auto c = first_phase_crossover(phases)) {
        m.phase_crossover_hz = {frequency_at(points, *c), {}};
        // Positive while the gain is still below 0 dB there: -12 dB gives a margin of 12.
        m.gain_margin_db = {-between(gains[c->i], gains[c->i + 1], c->u), {}};
    } else {
        const std::string why = "the phase of T does not fall through -180 deg within the frequencies swept";
        m.phase_crossover_hz = none(why);
        m.gain_margin_db = none(why);
    }
    return m;
}
