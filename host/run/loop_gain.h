// The loop gain at one frequency by injection: a sine d = a sin(2 pi f t) is added to one of
// the library's inputs on its way in, so that the input receives x = y + d, y being what the
// loop returns there (the measured value as it would be without the injection). Over whole
// periods of f in the second half of the run, as the sine metrics take their span, the DFTs
// X and Y at f give
//   T = -Y / X,   gain_db = 20 log10 |T|,   phase_deg = arg T in (-180, 180],
// the loop gain of a negative-feedback loop broken at that input: T = C P for a controller C
// that acts on the input with its sign and a plant P. Valid while the injection is small
// against the signals (the loop stays in its linear range), f is well below the sampling rate
// and the loop has reached its steady state before the span begins.
#pragma once

#include "run/harmonics.h"

struct LoopGainPlan {
    std::string why_not;  // empty when the loop gain can be measured
    int input = -1;       // the slot the sine is added to; -1: no injection
    double amplitude = 0.0;
    double frequency = 0.0;
    double omega = 0.0;   // 2 pi f
    HarmonicPlan span;    // the DFT span, order 1
};

// The injection as the loop adds it to its input slot, and the accumulation takes it out
// again: the same expression, so the same value, on both sides.
struct LoopInjection {
    int input = -1;  // -1: none
    double amplitude = 0.0;
    double omega = 0.0;

    LoopInjection() = default;
    explicit LoopInjection(const LoopGainPlan& plan)
        : input(plan.input), amplitude(plan.amplitude), omega(plan.omega)
    {
    }
    [[gnu::always_inline]] double at(double t) const { return amplitude * std::sin(omega * t); }
};

LoopGainPlan plan_loop_gain(int input, double amplitude, double frequency, double dt, std::int64_t steps);

// The injection at t, and both sides of it step by step.
class LoopGainAccumulator {
public:
    LoopGainAccumulator() = default;
    explicit LoopGainAccumulator(const LoopGainPlan& plan)
        : first_(plan.why_not.empty() ? plan.span.span_first : std::numeric_limits<std::int64_t>::max()),
          returned_(plan.span), received_(plan.span)
    {
    }
    // y: the loop's return at the input, x: what the input received (y plus the injection).
    [[gnu::always_inline]] void add(std::int64_t k, double y, double x)
    {
        returned_.add(k, y);
        received_.add(k, x);
    }
    const HarmonicSums<1>& returned() const { return returned_; }
    const HarmonicSums<1>& received() const { return received_; }
    std::int64_t first() const { return first_; }

private:
    std::int64_t first_ = std::numeric_limits<std::int64_t>::max();
    HarmonicSums<1> returned_;
    HarmonicSums<1> received_;
};

struct LoopGain {
    Metric gain_db{};
    Metric phase_deg{};
};

LoopGain loop_gain(const LoopGainPlan& plan, const LoopGainAccumulator& acc, bool complete);
