// The summary's accounting of a run, step by step: how many samples the controller took,
// which steps had non-finite outputs or the bridge off, and the statistics of the last
// tenth of the run, and the response metrics (run/response_metrics.h). Plain data, so that a
// copy of it can cross to the host side whole.
#pragma once

#include "run/response_metrics.h"
#include "run/step_record.h"

#include <cmath>
#include <cstdint>
#include <limits>

// Accumulates, step by step, what the summary reports.
class SummaryAccumulator {
public:
    // vdc: the bridge supply, to tell the steps whose bridge voltage was not finite;
    // response: what the response metrics need (plan_response), none by default.
    explicit SummaryAccumulator(std::int64_t steps, double vdc = 1.0, const ResponsePlan& response = {})
        : tail_start_(steps - steps / 10 - (steps % 10 != 0 ? 1 : 0)), vdc_(vdc), response_(response)
    {
        if (tail_start_ < 0 || (steps > 0 && tail_start_ >= steps)) {
            tail_start_ = 0;
        }
    }

    [[gnu::always_inline]] void add(const StepRecord& s)
    {
        response_.add(s);
        // A sampling call is the first call and every call after the counter sat at its
        // bottom (0): that is when the controller samples and computes.
        if (s.k == 0 || previous_counter_ == 0.0) {
            ++samples_;
        }
        previous_counter_ = s.out[6];
        // Any output NaN or infinite: x - x is NaN for those and 0 for every finite x; summed
        // as a tree, so that the test costs little on the loop's path.
        const double* o = s.out;
        const double probe = (((o[0] - o[0]) + (o[1] - o[1])) + ((o[2] - o[2]) + (o[3] - o[3]))) +
                             (((o[4] - o[4]) + (o[5] - o[5])) + ((o[6] - o[6]) + (o[7] - o[7])));
        if (probe != probe) {
            ++nonfinite_steps_;
            bridge_off_steps_ += !std::isfinite(vdc_ * (s.out[0] - s.out[1])) ? 1 : 0;
        } else if (s.vab == 0.0 && s.out[0] != s.out[1]) {
            bridge_off_steps_ += !std::isfinite(vdc_ * (s.out[0] - s.out[1])) ? 1 : 0;  // finite, but too large
        }
        if (s.k < tail_start_) {
            return;
        }
        const double measured = s.in[1];
        measured_sum_ += measured;
        measured_min_ = std::fmin(measured_min_, measured);
        measured_max_ = std::fmax(measured_max_, measured);
        error_sum_ += s.in[0] - measured;
        pwm1_sum_ += s.out[0];
        pwm2_sum_ += s.out[1];
        ++tail_count_;
    }

    std::int64_t samples() const { return samples_; }
    std::int64_t nonfinite_steps() const { return nonfinite_steps_; }
    std::int64_t bridge_off_steps() const { return bridge_off_steps_; }
    std::int64_t tail_start() const { return tail_start_; }
    std::int64_t tail_count() const { return tail_count_; }
    double mean(double sum) const { return tail_count_ == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / static_cast<double>(tail_count_); }
    double measured_mean() const { return mean(measured_sum_); }
    double measured_ripple() const { return measured_max_ - measured_min_; }
    double measured_min() const { return measured_min_; }
    double measured_max() const { return measured_max_; }
    double error_mean() const { return mean(error_sum_); }
    double pwm1_duty() const { return mean(pwm1_sum_); }
    double pwm2_duty() const { return mean(pwm2_sum_); }
    const ResponseAccumulator& response() const { return response_; }

private:
    std::int64_t tail_start_;
    std::int64_t tail_count_ = 0;
    std::int64_t samples_ = 0;
    double vdc_;
    std::int64_t nonfinite_steps_ = 0;   // steps with an output NaN or infinite
    std::int64_t bridge_off_steps_ = 0;  // steps whose bridge voltage was not finite: 0 V applied
    double previous_counter_ = std::numeric_limits<double>::quiet_NaN();
    double measured_sum_ = 0.0;
    double measured_min_ = std::numeric_limits<double>::quiet_NaN();
    double measured_max_ = std::numeric_limits<double>::quiet_NaN();
    double error_sum_ = 0.0;
    double pwm1_sum_ = 0.0;
    double pwm2_sum_ = 0.0;
    ResponseAccumulator response_;
};
