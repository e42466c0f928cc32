// The response metrics of a run, accumulated step by step in plain data alongside the
// summary's accounting (run/summary_accumulator.h): for a step reference the overshoot, rise
// time and settling time; for a sine reference the gain and phase of the fundamental from a
// DFT over whole reference periods in the second half of the run, and the RMS tracking error
// over the same span. Everything that depends on the scenario alone (the step instant, the
// DFT span, thresholds) is worked out before the run (ResponsePlan), so that a step costs a
// comparison outside the span and a few multiplications inside it. The formulas are in
// docs/metrics.md.
#pragma once

#include "run/c_min_max.h"
#include "run/step_record.h"
#include "run/step_signal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

struct Scenario;

// Why a metric could not be computed before the run even starts; none when it can.
enum class ResponseUnavailable : std::int32_t {
    none,
    not_a_step,           // the reference is not a step
    step_outside_run,     // the step instant is not after the first call and before the end
    step_not_finite,      // before or after is NaN or infinite
    step_of_zero,         // before == after
    not_a_sine,           // the reference is not a sine
    sine_not_finite,      // amplitude or offset is NaN or infinite
    sine_zero_amplitude,  // amplitude 0 or frequency <= 0
    sine_above_nyquist,   // frequency >= 1 / (2 dt): the steps cannot resolve it
    sine_too_few_periods, // fewer than two whole periods in the second half of the run
    reference_changed,    // an event changes the reference's numbers during the run
};

// What the accumulation needs, fixed before the run.
struct ResponsePlan {
    double dt = 0.0;
    std::int64_t steps = 0;
    ResponseUnavailable step_why = ResponseUnavailable::not_a_step;
    std::int64_t step_k = 0;  // first step with t >= reference.at
    double before = 0.0;
    double after = 0.0;
    ResponseUnavailable sine_why = ResponseUnavailable::not_a_sine;
    double frequency = 0.0;
    double amplitude = 0.0;       // |amplitude|: what the sampled reference's fundamental is held against
    StepSignal measured = DEFAULT_MEASURED;  // [response] measured
    std::int64_t periods = 0;     // whole reference periods in the DFT span
    std::int64_t span_first = 0;  // the DFT span: steps span_first .. steps-1
};

// Why, in words; empty for none.
std::string response_unavailable_reason(ResponseUnavailable why);

// Works out the plan for a checked scenario.
ResponsePlan plan_response(const Scenario& sc);

// Step by step; trivially copyable, so that a copy of it crosses to the host side whole.
class ResponseAccumulator {
public:
    // Steps between two exact evaluations of the DFT's phasor; in between it is advanced by
    // one complex multiplication per step.
    static constexpr std::int64_t PHASOR_ANCHOR_STEPS = 256;

    ResponseAccumulator() = default;
    explicit ResponseAccumulator(const ResponsePlan& plan);

    // Step s, whose measured value (the plan's measured signal) is y.
    [[gnu::always_inline]] void add(const StepRecord& s, double y)
    {
        if (s.k < first_) {
            return;
        }
        // The reference is a step or a sine, never both: one of the two accumulates, from
        // first_ on.
        if (step_active_) {
            add_step(s.k, y);
        } else {
            add_sine(s.k, s.t, s.in[0], y);
        }
    }

    // Steps from .. from+n-1 at once, the same arithmetic in the same order as add() for each:
    // reference[i] and measured[i] are step from+i's in0 and measured value, its time (from+i) dt as the
    // loop forms it.
    void add_steps(std::int64_t from, std::int64_t n, const double* reference, const double* measured, double dt)
    {
        const std::int64_t skip = std::clamp<std::int64_t>(first_ - from, 0, n);
        if (skip == n) {
            return;
        }
        if (step_active_) {
            add_step_run(from + skip, n - skip, measured + skip);
        } else {
            for (std::int64_t i = skip; i < n; ++i) {
                const std::int64_t k = from + i;
                add_sine(k, static_cast<double>(k) * dt, reference[i], measured[i]);
            }
        }
    }

    // The step's progress, in units of the step: signed so that a step down counts up too.
    double step_peak() const { return peak_; }
    std::int64_t k10() const { return k10_; }
    std::int64_t k90() const { return k90_; }
    std::int64_t last_outside() const { return last_outside_; }

    std::int64_t span_count() const { return span_count_; }
    // The DFT at the reference frequency of the measured value and of the reference, each
    // with its mean over the span taken out, and the mean square of reference - measured.
    double measured_re() const { return sy_re_ - mean(sy_) * sz_re_; }
    double measured_im() const { return sy_im_ - mean(sy_) * sz_im_; }
    double reference_re() const { return sr_re_ - mean(sr_) * sz_re_; }
    double reference_im() const { return sr_im_ - mean(sr_) * sz_im_; }
    double error_mean_square() const { return mean(se2_); }

private:
    double mean(double sum) const
    {
        return span_count_ == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / static_cast<double>(span_count_);
    }

    [[gnu::always_inline]] void add_step(std::int64_t k, double measured)
    {
        const double progress = sign_ * (measured - before_);
        peak_ = progress > peak_ ? progress : peak_;  // NaN leaves the peak as it was
        if (progress >= next_level_) [[unlikely]] {
            crossed(k, progress);
        }
        const bool outside = !(std::fabs(measured - after_) <= band_);  // NaN counts as outside
        last_outside_ = outside ? k : last_outside_;
    }

    // add_step for steps from .. from+n-1, the running values held in registers; two steps
    // at a time where SSE2 is there (each lane keeps its own peak; the two are joined at the
    // end as the steps in order would have left it).
    void add_step_run(std::int64_t from, std::int64_t n, const double* measured)
    {
        std::int64_t i = 0;
#if defined(__SSE2__)
        i = add_step_quads(from, n, measured);
        if (i < 0) [[unlikely]] {
            i = add_step_pairs(from, n, measured);
        }
#endif
        double peak = peak_;
        std::int64_t last_outside = last_outside_;
        const double sign = sign_, before = before_, after = after_, band = band_;
        for (; i < n; ++i) {
            const double progress = sign * (measured[i] - before);
            peak = progress > peak ? progress : peak;
            if (progress >= next_level_) [[unlikely]] {
                crossed(from + i, progress);
            }
            const bool outside = !(std::fabs(measured[i] - after) <= band);
            last_outside = outside ? from + i : last_outside;
        }
        peak_ = peak;
        last_outside_ = last_outside;
    }

#if defined(__SSE2__)
    // The whole fours of add_step_run's steps when none of them crosses a level (else -1,
    // and nothing changed: the steps are then taken by add_step_pairs); the number of steps
    // taken. Four steps at a time in two pairs, without a test per step: the band's test is
    // gathered over the steps and looked at once after them, and the levels' is the lanes'
    // peak against the level. Each lane keeps its own peak (MAXPD, as add_step_pairs), the
    // even steps' and the odd ones' in step order, joined at the end as the steps in order
    // would have left it; when a step was outside
    // the band, the last such is found from the end, with the test of add_step.
    std::int64_t add_step_quads(std::int64_t from, std::int64_t n, const double* measured)
    {
        // A lane's peak starts at peak_ and moves only to a larger progress (never to NaN
        // from a number), so that it reaches the level exactly when one of its steps does,
        // as long as peak_ is below it (else, or for a NaN peak_, add_step_pairs).
        if (!(peak_ < next_level_)) [[unlikely]] {
            return -1;
        }
        const __m128d sign = _mm_set1_pd(sign_), before = _mm_set1_pd(before_), after = _mm_set1_pd(after_);
        const __m128d band = _mm_set1_pd(band_);
        const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
        const __m128d next_level = _mm_set1_pd(next_level_);
        __m128d peak = _mm_set1_pd(peak_);  // lane 0: the even steps', lane 1: the odd ones'
        __m128d inside = _mm_castsi128_pd(_mm_set1_epi64x(-1));
        std::int64_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const __m128d m_a = _mm_loadu_pd(measured + i);
            const __m128d m_b = _mm_loadu_pd(measured + i + 2);
            const __m128d progress_a = _mm_mul_pd(sign, _mm_sub_pd(m_a, before));
            const __m128d progress_b = _mm_mul_pd(sign, _mm_sub_pd(m_b, before));
            peak = _mm_max_pd(progress_b, _mm_max_pd(progress_a, peak));  // in step order
            inside = _mm_and_pd(inside, _mm_and_pd(_mm_cmple_pd(_mm_and_pd(_mm_sub_pd(m_a, after), magnitude), band),
                                                   _mm_cmple_pd(_mm_and_pd(_mm_sub_pd(m_b, after), magnitude), band)));
        }
        if (_mm_movemask_pd(_mm_cmpge_pd(peak, next_level)) != 0) [[unlikely]] {
            return -1;
        }
        // The two lanes' peaks; equal but of different signs (+0 and -0), they leave the
        // order of the steps to decide: the first of them in step order is the peak.
        const double even = _mm_cvtsd_f64(peak), odd = _mm_cvtsd_f64(_mm_unpackhi_pd(peak, peak));
        if (even == odd && std::signbit(even) != std::signbit(odd)) [[unlikely]] {
            double first = peak_;
            for (std::int64_t j = 0; j < i; ++j) {
                const double p = sign_ * (measured[j] - before_);
                first = p > first ? p : first;
            }
            peak_ = first;
        } else {
            peak_ = odd > even ? odd : even;
        }
        if (_mm_movemask_pd(inside) != 3) [[unlikely]] {
            std::int64_t j = i - 1;
            while (std::fabs(measured[j] - after_) <= band_) {  // NaN counts as outside
                --j;
            }
            last_outside_ = from + j;
        }
        return i;
    }

    // The whole pairs of add_step_run's steps; the number of steps taken. MAXPD(p, peak) is
    // p > peak ? p : peak lane by lane (a NaN p leaves the peak); a pair in which a level is
    // crossed is taken step by step for the crossing.
    std::int64_t add_step_pairs(std::int64_t from, std::int64_t n, const double* measured)
    {
        const __m128d sign = _mm_set1_pd(sign_), before = _mm_set1_pd(before_), after = _mm_set1_pd(after_);
        const __m128d band = _mm_set1_pd(band_);
        const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
        __m128d peak = _mm_set1_pd(peak_);
        __m128d next_level = _mm_set1_pd(next_level_);
        std::int64_t last_outside = last_outside_;
        std::int64_t i = 0;
        for (; i + 2 <= n; i += 2) {
            const __m128d m = _mm_loadu_pd(measured + i);
            const __m128d progress = _mm_mul_pd(sign, _mm_sub_pd(m, before));
            if (_mm_movemask_pd(_mm_cmpge_pd(progress, next_level)) != 0) [[unlikely]] {
                for (int lane = 0; lane < 2; ++lane) {
                    const double p = lane == 0 ? _mm_cvtsd_f64(progress) : _mm_cvtsd_f64(_mm_unpackhi_pd(progress, progress));
                    if (p >= next_level_) {
                        crossed(from + i + lane, p);
                    }
                }
                next_level = _mm_set1_pd(next_level_);
            }
            peak = _mm_max_pd(progress, peak);
            const int inside = _mm_movemask_pd(_mm_cmple_pd(_mm_and_pd(_mm_sub_pd(m, after), magnitude), band));
            if (inside != 3) [[unlikely]] {
                last_outside = from + i + ((inside & 2) == 0 ? 1 : 0);  // NaN counts as outside
            }
        }
        const double even = _mm_cvtsd_f64(peak);
        const double odd = _mm_cvtsd_f64(_mm_unpackhi_pd(peak, peak));
        if (even == odd && std::signbit(even) != std::signbit(odd)) [[unlikely]] {
            // +0 and -0: the first of them in step order is the peak.
            double first = peak_;
            for (std::int64_t j = 0; j < i; ++j) {
                const double p = sign_ * (measured[j] - before_);
                first = p > first ? p : first;
            }
            peak_ = first;
        } else {
            peak_ = odd > even ? odd : even;
        }
        last_outside_ = last_outside;
        return i;
    }
#endif

    // The first step at or past 10 % of the step, and past 90 %: once each.
    void crossed(std::int64_t k, double progress)
    {
        if (k10_ < 0) {
            k10_ = k;
        }
        if (progress >= level90_) {
            k90_ = k;
            next_level_ = std::numeric_limits<double>::infinity();
        } else {
            next_level_ = level90_;
        }
    }

    [[gnu::always_inline]] void add_sine(std::int64_t k, double t, double r, double y)
    {
        if (((k - span_first_) & (PHASOR_ANCHOR_STEPS - 1)) == 0) {
            const double angle = omega_ * t;
            z_re_ = std::cos(angle);
            z_im_ = -std::sin(angle);
        } else {
            const double re = z_re_ * w_re_ - z_im_ * w_im_;
            z_im_ = z_re_ * w_im_ + z_im_ * w_re_;
            z_re_ = re;
        }
        sy_ += y;
        sr_ += r;
        sy_re_ += y * z_re_;
        sy_im_ += y * z_im_;
        sr_re_ += r * z_re_;
        sr_im_ += r * z_im_;
        sz_re_ += z_re_;
        sz_im_ += z_im_;
        se2_ += (r - y) * (r - y);
        ++span_count_;
    }

    std::int64_t first_ = std::numeric_limits<std::int64_t>::max();  // the first step that counts: the step's or the span's
    // step
    bool step_active_ = false;
    double before_ = 0.0;
    double after_ = 0.0;
    double sign_ = 1.0;
    double level90_ = 0.0;
    double next_level_ = 0.0;  // the level whose first crossing is awaited: 10 %, 90 %, then none
    double band_ = 0.0;
    double peak_ = -std::numeric_limits<double>::infinity();
    std::int64_t k10_ = -1;
    std::int64_t k90_ = -1;
    std::int64_t last_outside_ = -1;
    // sine
    std::int64_t span_first_ = std::numeric_limits<std::int64_t>::max();
    double omega_ = 0.0;
    double w_re_ = 1.0;  // e^(-j omega dt)
    double w_im_ = 0.0;
    double z_re_ = 1.0;  // e^(-j omega t_k)
    double z_im_ = 0.0;
    double sy_ = 0.0, sr_ = 0.0;
    double sy_re_ = 0.0, sy_im_ = 0.0;
    double sr_re_ = 0.0, sr_im_ = 0.0;
    double sz_re_ = 0.0, sz_im_ = 0.0;
    double se2_ = 0.0;
    std::int64_t span_count_ = 0;
};

// One metric: a value, or the reason there is none.
struct Metric {
    std::optional<double> value;
    std::string why_null;  // empty when there is a value
};

struct StepMetrics {
    bool is_step = false;  // the reference is a step (its metrics may still be null)
    double at_s = 0.0;    // the step instant, t of its first step (NaN: not a step, or none within the run)
    double size = 0.0;    // after - before
    Metric overshoot_pct;
    Metric rise_time_s;
    Metric settling_time_s;
    Metric steady_state_error;
};

struct SineMetrics {
    double frequency_hz = 0.0;  // NaN: not a sine
    double periods = 0.0;  // whole reference periods in the span (NaN: no span)
    double from_s = 0.0;   // the span, from the time of its first step to the end of the run
    double to_s = 0.0;
    Metric gain_db;
    Metric phase_deg;
    Metric rms_error;
};

struct ResponseMetrics {
    StepMetrics step;
    SineMetrics sine;
};

// The metrics of a run from its accumulation. complete: the run reached its last step;
// error_mean: the summary's mean error over the last tenth (the steady-state error).
ResponseMetrics response_metrics(const ResponsePlan& plan, const ResponseAccumulator& acc, bool complete,
                                 double error_mean);
