// The summary's accounting of a run, step by step: how many samples the controller took,
// which steps had non-finite outputs or the bridge off (the step record's flags), the
// statistics of the last tenth of the run, and the measurements (run/measurements.h): the
// response metrics, those on the per-period mean, the loop gain and the harmonics.
// Plain data, so that a copy of it can cross to the host side whole.
#pragma once

#include "run/c_min_max.h"
#include "run/measurements.h"
#include "run/response_metrics.h"
#include "run/step_record.h"

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Accumulates, step by step, what the summary reports.
// The bits of every word past in[] on the vectors' page and in the guard words
// (run/call_guards.h's canary, the same value: run/scenario_loop.h checks it).
inline constexpr std::uint64_t INPUT_CANARY_BITS = 0x7ff4d1ce5afe0001ull;

// What the summary reads of each step of a run whose steps change no count but the samples
// (side/summary_side.h): a column each, step k at k % STEPS, so that a block of steps is
// accumulated at once (SummaryAccumulator::add_steps) from values a loop stored as it went.
struct StepColumns {
    static constexpr std::int64_t STEPS = 1024;
    static_assert((STEPS & (STEPS - 1)) == 0, "positions are masked with STEPS - 1");
    double reference[STEPS];  // in0
    double measured[STEPS];   // the measured value: in1 unless [response] measured names another
    double gate_a[STEPS];     // the outputs that drive the bridge
    double gate_b[STEPS];
    double counter[STEPS];    // out6, whose bottom (0) marks the samples
};

class SummaryAccumulator {
public:
    // plan: what the measurements need (plan_measurements), none by default; gates: the two
    // outputs that drive the bridge, whose duties are reported; outputs: the library's, of
    // which the first eight are looked at in one test (0 past the library's own).
    explicit SummaryAccumulator(std::int64_t steps, const MeasurementPlan& plan = unplanned(), int gate_a = 0,
                                int gate_b = 1, int outputs = SIMUSER_OUTPUTS)
        : tail_start_(steps - steps / 10 - (steps % 10 != 0 ? 1 : 0)), gate_a_(gate_a), gate_b_(gate_b),
          outputs_(outputs), dt_(plan.response.dt), measured_(plan.response.measured), response_(plan.response), period_mean_(plan.period_mean, plan.response),
          loop_gain_(plan.loop_gain),
          harmonics_(plan.harmonics), injection_(plan.loop_gain), harmonic_signal_(plan.harmonic_signal),
          spans_first_(std::min(loop_gain_.first(), plan.harmonics.why_not.empty() ? plan.harmonics.span_first
                                                                                   : std::numeric_limits<std::int64_t>::max()))
    {
        if (tail_start_ < 0 || (steps > 0 && tail_start_ >= steps)) {
            tail_start_ = 0;
        }
    }

    [[gnu::always_inline]] void add(const StepRecord& s)
    {
        add_response(s, s.out);
        add_counts(s);
        if (s.k >= tail_start_) {
            add_tail(s.in[0], measured(s, s.out), s.out[gate_a_], s.out[gate_b_]);
        }
    }

    // The counts: samples, non-finite outputs, bridge off and why.
    [[gnu::always_inline]] void add_counts(const StepRecord& s)
    {
        // A sampling call is every call after the counter sat at its bottom (0), the first
        // call included, the counter starting there: that is when the controller samples
        // and computes.
        if (previous_counter_ == 0.0) {
            ++samples_;
        }
        previous_counter_ = s.out[6];
        if (finite_probe(s.out) != 0.0 || (outputs_ > SIMUSER_OUTPUTS && !finite_past_eight(s.out))) {
            ++nonfinite_steps_;
            note_canary(s);
        }
        bridge_off_steps_ += s.flags != 0 ? 1 : 0;
        overflow_steps_ += (s.flags & PLANT_OVERFLOW) != 0 ? 1 : 0;
    }

    // The measurements' accounting of a step, out its outputs (which a loop that keeps the
    // summary itself need not have copied into s).
    [[gnu::always_inline]] void add_response(const StepRecord& s, const double* out)
    {
        const double y = measured(s, out);
        response_.add(s, y);
        period_mean_.add(s.k, y, out[gate_a_]);
        // The loop gain's and the harmonics' spans: one test a step before them.
        if (s.k >= spans_first_) [[unlikely]] {
            add_spans(s, out);
        }
    }

    // Steps from .. to-1 at once, from their columns (at most StepColumns::STEPS of them),
    // each a step for which add_counts_if_unchanged would be true but for the samples: what
    // add() gives for each of them, bit for bit, but for the loop gain's and the harmonics'
    // spans, which need more of a step than the columns hold (add_spans, step by step).
    // samples: false leaves the samples out, for a step whose counts add_counts takes whole.
    void add_steps(std::int64_t from, std::int64_t to, const StepColumns& c, bool samples = true)
    {
        constexpr std::int64_t MASK = StepColumns::STEPS - 1;
        while (from < to) {
            // The steps up to the columns' end, where positions wrap.
            const std::int64_t at = from & MASK;
            const std::int64_t n = std::min(to - from, StepColumns::STEPS - at);
            add_column_run(from, n, c.reference + at, c.measured + at, c.gate_a + at, c.gate_b + at,
                           samples ? c.counter + at : nullptr);
            from += n;
        }
    }

    // The loop gain's and the harmonics' spans: one test a step before them.
    std::int64_t spans_first() const { return spans_first_; }
    [[gnu::noinline]] void add_spans(const StepRecord& s, const double* out)
    {
        if (s.k >= loop_gain_.first()) {
            const double x = s.in[injection_.input];
            loop_gain_.add(s.k, x - injection_.at(s.t), x);
        }
        harmonics_.add(s.k, harmonic_signal_.of(s, out));
    }

    // The statistics of the last tenth, for a step in it.
    [[gnu::always_inline]] void add_tail(double reference, double measured, double pwm1, double pwm2)
    {
        tail_.add(reference, measured, pwm1, pwm2);
    }

    // None of the eight outputs NaN or infinite? Their sum is finite when each is, and NaN
    // or infinite when one is not (a finite sum that overflows answers false: the step then
    // goes to add_counts, which looks at each).
    [[gnu::always_inline]] static bool all_finite(const double* o)
    {
        return std::isfinite(((o[0] + o[1]) + (o[2] + o[3])) + ((o[4] + o[5]) + (o[6] + o[7])));
    }

    // None of the library's outputs NaN or infinite (all_finite, and each past the eighth
    // for a library of more; the slots past a narrower library's hold 0)?
    [[gnu::always_inline]] bool outputs_finite(const double* o) const
    {
        return all_finite(o) && (outputs_ <= SIMUSER_OUTPUTS || finite_past_eight(o));
    }

    // The measured value of step s, out its outputs: in1 unless [response] measured names
    // another. A loop that keeps the summary itself stores it in StepColumns::measured.
    [[gnu::always_inline]] double measured(const StepRecord& s, const double* out) const { return measured_.of(s, out); }
    // Is it in1, as a plain loop's columns hold it?
    bool measured_is_in1() const { return measured_.kind == StepSignal::Kind::in && measured_.slot == 1; }

    int gate_a() const { return gate_a_; }
    int gate_b() const { return gate_b_; }
    std::int64_t samples() const { return samples_; }
    std::int64_t nonfinite_steps() const { return nonfinite_steps_; }
    // The first step whose output held a NaN carrying the bits of the memory past in[] (the
    // guards' canary, PageVectors / GuardedVectors): the library read an input past the last
    // one it is given. -1: none; canary_output(): that output.
    std::int64_t canary_step() const { return canary_step_; }
    int canary_output() const { return canary_output_; }
    std::int64_t bridge_off_steps() const { return bridge_off_steps_; }
    std::int64_t overflow_steps() const { return overflow_steps_; }
    std::int64_t tail_start() const { return tail_start_; }
    std::int64_t tail_count() const { return tail_.count; }
    double mean(double sum) const { return tail_.count == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / static_cast<double>(tail_.count); }
    double measured_mean() const { return finite_mean(tail_.measured_sum, tail_.measured_scaled_sum); }
    double measured_ripple() const { return tail_.measured_max - tail_.measured_min; }
    double measured_min() const { return tail_.measured_min; }
    double measured_max() const { return tail_.measured_max; }
    double error_mean() const { return finite_mean(tail_.error_sum, tail_.error_scaled_sum); }
    double pwm1_duty() const { return mean(tail_.pwm1_sum); }
    double pwm2_duty() const { return mean(tail_.pwm2_sum); }
    const ResponseAccumulator& response() const { return response_; }
    const PeriodMeanAccumulator& period_mean() const { return period_mean_; }
    const LoopGainAccumulator& loop_gain() const { return loop_gain_; }
    const HarmonicAccumulator& harmonics() const { return harmonics_; }

private:
    // Finite values whose sum overflows still have a finite mean: the sum of the values
    // scaled by a power of two (exact, but for values near the smallest doubles) gives it,
    // and gives the bits of the plain mean whenever the plain sum is finite.
    static constexpr double SUM_SCALE = 0x1p-64;
    double finite_mean(double sum, double scaled_sum) const
    {
        const double plain = mean(sum);
        if (std::isfinite(plain) || !std::isfinite(scaled_sum)) {
            return plain;
        }
        return mean(scaled_sum) / SUM_SCALE;
    }

    // add_steps for n steps from `from` that lie in order in the columns: the samples, the
    // measurements, then the last tenth's statistics, each in the order add() keeps.
    [[gnu::noinline]] void add_column_run(std::int64_t from, std::int64_t n, const double* reference,
                                          const double* measured, const double* gate_a, const double* gate_b,
                                          const double* counter)
    {
        if (counter != nullptr) {
            // A step samples when the counter sat at 0 after the call before: the first by
            // the counter before these steps, the others by the counters of these but the last.
            std::int64_t samples = previous_counter_ == 0.0 ? 1 : 0;
            std::int64_t i = 0;
#if defined(__SSE2__)
            // Two at a time: each lane's equal mask is -1, subtracted from its count.
            __m128i counts = _mm_setzero_si128();
#pragma GCC unroll 4
            for (; i + 2 < n; i += 2) {
                const __m128d at_bottom = _mm_cmpeq_pd(_mm_loadu_pd(counter + i), _mm_setzero_pd());
                counts = _mm_sub_epi64(counts, _mm_castpd_si128(at_bottom));
            }
            std::int64_t lanes[2];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), counts);
            samples += lanes[0] + lanes[1];
#endif
            for (; i + 1 < n; ++i) {
                samples += counter[i] == 0.0 ? 1 : 0;
            }
            samples_ += samples;
            previous_counter_ = counter[n - 1];
        }
        response_.add_steps(from, n, reference, measured, dt_);
        period_mean_.add_steps(from, n, measured, gate_a);
        if (tail_start_ < from + n) {
            add_tail_run(std::clamp<std::int64_t>(tail_start_ - from, 0, n), n, reference, measured, gate_a, gate_b);
        }
    }

    // add_tail for steps i .. n-1 of add_column_run's, the running values in a local copy
    // (the columns might, for all the compiler knows, lie over this object's members).
    void add_tail_run(std::int64_t i, std::int64_t n, const double* reference, const double* measured,
                      const double* gate_a, const double* gate_b)
    {
        Tail tail = tail_;
        for (; i < n && !tail.has_extremes(); ++i) {
            tail.add(reference[i], measured[i], gate_a[i], gate_b[i]);
        }
        for (; i < n; ++i) {
            tail.add_past_extremes(reference[i], measured[i], gate_a[i], gate_b[i]);
        }
        tail_ = tail;
    }

    static const MeasurementPlan& unplanned()
    {
        static const MeasurementPlan none = [] {
            MeasurementPlan p;
            p.period_mean.why_not = p.loop_gain.why_not = p.loop_gain.span.why_not = p.harmonics.why_not = "none";
            return p;
        }();
        return none;
    }

    // NaN when any of the eight outputs is NaN or infinite, else 0: x - x is NaN for those
    // and 0 for every finite x; summed as a tree, so that the test costs little.
    [[gnu::always_inline]] static double finite_probe(const double* o)
    {
        return (((o[0] - o[0]) + (o[1] - o[1])) + ((o[2] - o[2]) + (o[3] - o[3]))) +
               (((o[4] - o[4]) + (o[5] - o[5])) + ((o[6] - o[6]) + (o[7] - o[7])));
    }

    // The outputs past the eighth all finite?
    bool finite_past_eight(const double* o) const
    {
        double probe = 0.0;
        for (int i = SIMUSER_OUTPUTS; i < outputs_; ++i) {
            probe += o[i] - o[i];
        }
        return probe == 0.0;
    }

    std::int64_t tail_start_;
    std::int64_t samples_ = 0;
    int gate_a_;
    int gate_b_;
    int outputs_;
    // A NaN from the canary, quiet or not: its bits with the quiet bit set.
    void note_canary(const StepRecord& s)
    {
        constexpr std::uint64_t QUIET = 0x0008000000000000ull;
        for (int i = 0; i < std::max(outputs_, int{SIMUSER_OUTPUTS}) && canary_step_ < 0; ++i) {
            if ((std::bit_cast<std::uint64_t>(s.out[i]) | QUIET) == (INPUT_CANARY_BITS | QUIET)) {
                canary_step_ = s.k;
                canary_output_ = i;
            }
        }
    }
    std::int64_t canary_step_ = -1;
    int canary_output_ = -1;
    std::int64_t nonfinite_steps_ = 0;   // steps with an output NaN or infinite
    std::int64_t bridge_off_steps_ = 0;  // steps with the bridge off (0 V): the voltage asked not finite, or overflowing
    std::int64_t overflow_steps_ = 0;    // steps whose voltage would have carried the plant past the largest double
    double previous_counter_ = 0.0;  // the counter after the call before
    // The statistics of the last tenth.
    struct Tail {
        double measured_sum = 0.0;
        double measured_min = std::numeric_limits<double>::quiet_NaN();
        double measured_max = std::numeric_limits<double>::quiet_NaN();
        double measured_scaled_sum = 0.0;  // measured * SUM_SCALE
        double error_sum = 0.0;
        double error_scaled_sum = 0.0;
        double pwm1_sum = 0.0;
        double pwm2_sum = 0.0;
        std::int64_t count = 0;
        [[gnu::always_inline]] void add(double reference, double measured, double pwm1, double pwm2)
        {
            add_sums(reference, measured, pwm1, pwm2);
            measured_min = c_fmin(measured_min, measured);
            measured_max = c_fmax(measured_max, measured);
        }
        // The minimum and the maximum are numbers (from the first measured value that is one
        // on), never NaN again.
        [[gnu::always_inline]] bool has_extremes() const { return measured_min == measured_min; }
        // add() once has_extremes(): c_fmin and c_fmax of a number and another value are then
        // the comparisons alone (a NaN measured value leaves them), one instruction each.
        [[gnu::always_inline]] void add_past_extremes(double reference, double measured, double pwm1, double pwm2)
        {
            add_sums(reference, measured, pwm1, pwm2);
            measured_min = measured < measured_min ? measured : measured_min;
            measured_max = measured > measured_max ? measured : measured_max;
        }
        [[gnu::always_inline]] void add_sums(double reference, double measured, double pwm1, double pwm2)
        {
            measured_sum += measured;
            measured_scaled_sum += measured * SUM_SCALE;
            error_sum += reference - measured;
            error_scaled_sum += (reference - measured) * SUM_SCALE;
            pwm1_sum += pwm1;
            pwm2_sum += pwm2;
            ++count;
        }
    };
    Tail tail_;
    double dt_;  // the run's step: step k is at k dt
    StepSignal measured_;
    ResponseAccumulator response_;
    PeriodMeanAccumulator period_mean_;
    LoopGainAccumulator loop_gain_;
    HarmonicAccumulator harmonics_;
    LoopInjection injection_;
    StepSignal harmonic_signal_;
    std::int64_t spans_first_;  // the first step of either span; none: the largest int64
};
