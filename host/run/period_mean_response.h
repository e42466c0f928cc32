// The step and disturbance metrics on the per-period mean of the measured value: the mean
// m_j of the measured value over PWM period j, the periods laid end to end from the step
// instant on (period j holds the steps from step_k + round(j P) up to the next, P the period
// in steps), each mean placed at its period's centre time c_j. Ripple at the PWM frequency
// and its harmonics averages out of m_j, so that a settling band is not crossed by ripple
// alone. With progress p_j = s (m_j - before), s the step's sign, and size |after - before|:
//   overshoot    100 max(0, max_j p_j - size) / size                                  (%)
//   rise time    t90 - t10, where p crosses 0.1 size and 0.9 size, linear between the
//                centres (p = 0 at the step instant)
//   settling     the time after the step where |m - after| last enters 0.02 size, linear
//                between the last mean outside the band and the next (the step instant
//                counts as outside)
//   steady-state error  after - (mean of the m_j of whole periods in the last tenth)
// A disturbance (an event that changes the plant or the sensor) at step e: the value before
// is the mean of the last whole period that ends by e; its deviation the largest |m_j - before|
// of the periods after e (in the signal's unit and in % of |before|, or of the step's size
// when before is 0), and its recovery time the time after e where |m - before| last enters
// the settling band (0.02 of the step's size, or of |before| when there is no step).
// A period not known before the run (a library with neither module.pwm_period nor our timing
// rule) is measured from the rising edges of its gate_a (crossing 0.5 upwards) before the
// step instant: P = (last edge - first edge) / (edges - 1), from at least three edges.
// Trivially copyable, so that it crosses to the host side whole.
#pragma once

#include "run/response_metrics.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

inline constexpr int MAX_DISTURBANCES = 16;

struct PeriodMeanPlan {
    std::string why_not;       // empty when the metrics can be measured on the per-period mean
    double period_steps = 0.0;  // P, at least 2
    std::int64_t first = 0;     // where the periods start: the step instant, or step 0 without a step
    double band = 0.0;          // the settling band's half width; 0 when taken from the value before
    bool measure = false;       // period_steps is measured from the gate's edges before first
    std::array<std::int64_t, MAX_DISTURBANCES> disturbance_steps{};
    int disturbances = 0;
};

// period_steps: the library's PWM period in steps (0 when it has none known before the run,
// and then it is measured from the gate's edges before a step);
// disturbance_steps: the steps of the events that change the plant or the sensor, in order.
PeriodMeanPlan plan_period_mean(const ResponsePlan& response, double period_steps,
                                const std::vector<std::int64_t>& disturbance_steps);

class PeriodMeanAccumulator {
public:
    PeriodMeanAccumulator() = default;
    PeriodMeanAccumulator(const PeriodMeanPlan& plan, const ResponsePlan& response);

    // Step k's measured value, and the gate's output (for a period to be measured).
    [[gnu::always_inline]] void add(std::int64_t k, double measured, double gate)
    {
        if (k < plan_first_) {
            if (measuring_) [[unlikely]] {
                watch_edge(k, gate);
            }
            return;
        }
        if (k == next_boundary_) [[unlikely]] {
            close_period(k);
        }
        sum_ += measured;
    }

    // Steps from .. from+n-1 at once, as add() for each: measured[i] and gate[i] are step
    // from+i's; the sum of a period runs in a register between its boundaries.
    void add_steps(std::int64_t from, std::int64_t n, const double* measured, const double* gate)
    {
        std::int64_t i = 0;
        for (; i < n && from + i < plan_first_; ++i) {
            if (measuring_) [[unlikely]] {
                watch_edge(from + i, gate[i]);
            }
        }
        while (i < n) {
            if (from + i == next_boundary_) [[unlikely]] {
                close_period(from + i);
            }
            // Up to the next boundary, or the end of these steps.
            const std::int64_t end = next_boundary_ > from + i && next_boundary_ - from < n ? next_boundary_ - from : n;
            double sum = sum_;
#pragma GCC unroll 8
            for (; i < end; ++i) {
                sum += measured[i];
            }
            sum_ = sum;
        }
    }

    struct Disturbance {
        std::int64_t step = 0;
        double before = std::numeric_limits<double>::quiet_NaN();
        double deviation = 0.0;  // signed: the largest departure, with its sign
        bool outside_at_end = false;
        double recovered_at = std::numeric_limits<double>::quiet_NaN();  // time, or NaN
        std::int64_t periods = 0;  // means seen after it
    };

    // What the metrics are made of; see the formulas at the top.
    double peak() const { return peak_; }
    double t10() const { return t10_; }
    double t90() const { return t90_; }
    double settled_at() const { return settled_at_; }
    bool outside_at_end() const { return last_outside_; }
    std::int64_t periods() const { return periods_; }
    double period_steps() const { return period_steps_; }
    bool period_unmeasured() const { return unmeasured_; }
    double tail_mean() const { return tail_count_ == 0 ? std::numeric_limits<double>::quiet_NaN() : tail_sum_ / static_cast<double>(tail_count_); }
    const Disturbance& disturbance(int i) const { return disturbances_[i]; }
    // A copy with the last period closed when it ends exactly with a run of steps steps.
    PeriodMeanAccumulator finished(std::int64_t steps) const;

private:
    void watch_edge(std::int64_t k, double gate);
    void close_period(std::int64_t k);
    void step_point(double centre, double mean);
    void disturbance_point(double centre, double mean, std::int64_t period_first);

    // the plan
    std::int64_t plan_first_ = std::numeric_limits<std::int64_t>::max();
    double period_steps_ = 0.0;
    double dt_ = 0.0;
    std::int64_t tail_first_ = 0;
    bool step_ = false;
    double before_ = 0.0, after_ = 0.0, sign_ = 1.0, size_ = 0.0, band_ = 0.0;
    int disturbance_count_ = 0;
    // the period's measurement
    bool measuring_ = false;
    bool unmeasured_ = false;  // too few edges before the step: no means
    bool gate_high_ = true;    // a gate high at step 0 is no edge
    std::int64_t edges_ = 0, first_edge_ = 0, last_edge_ = 0;
    // the periods
    std::int64_t period_first_ = 0;
    std::int64_t next_boundary_ = std::numeric_limits<std::int64_t>::max();
    double sum_ = 0.0;
    std::int64_t periods_ = 0;
    // the step
    double last_centre_ = 0.0, last_progress_ = 0.0, last_deviation_ = 0.0;
    double peak_ = -std::numeric_limits<double>::infinity();
    double t10_ = std::numeric_limits<double>::quiet_NaN(), t90_ = std::numeric_limits<double>::quiet_NaN();
    double settled_at_ = std::numeric_limits<double>::quiet_NaN();
    bool last_outside_ = true;
    double tail_sum_ = 0.0;
    std::int64_t tail_count_ = 0;
    // the disturbances
    std::array<Disturbance, MAX_DISTURBANCES> disturbances_{};
    std::array<double, MAX_DISTURBANCES> last_dev_centre_{};
    std::array<double, MAX_DISTURBANCES> last_dev_{};
    double last_whole_mean_ = std::numeric_limits<double>::quiet_NaN();
};

struct DisturbanceMetrics {
    double at_s = 0.0;
    Metric deviation;      // in the signal's unit
    Metric deviation_pct;
    Metric recovery_time_s;
};

struct PeriodMeanMetrics {
    std::string why_null = "not measured";  // empty when measured
    double period_steps = 0.0;
    StepMetrics step;
    std::vector<DisturbanceMetrics> disturbances;
};

PeriodMeanMetrics period_mean_metrics(const ResponsePlan& response, const PeriodMeanPlan& plan,
                                      const PeriodMeanAccumulator& acc, bool complete);
