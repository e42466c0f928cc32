// How a long plot is cut into buckets: whole periods of the library's own PWM, so that a
// bucket's mean of a gate signal is its duty and no beat between the buckets and the PWM
// shows in the plot. The period is the scenario's module.pwm_period when it gives one; for
// a library that follows our controller's timing rule, its counter's period; else it is
// measured from the first gate signal's edges at the start of the span; failing all
// of these, the span is cut into a fixed number of buckets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct Scenario;

enum class PeriodSource { scenario, timing_rule, measured, none };

// The PWM period as the plot starts out knowing it.
struct PlotPeriod {
    double steps = 0.0;  // in steps of the run, may be fractional; 0 when not known
    PeriodSource source = PeriodSource::none;  // measured: not known yet, to be measured
};

// scenario: module.pwm_period / dt; timing_rule: 2 (Ncont / 2), our counter's period in
// calls; measured: steps still 0; none: for a library that follows our timing rule with an
// Ncont below 2.
PlotPeriod plot_period(const Scenario& sc);

// The buckets over steps first .. end-1: bucket j holds the steps from boundary(j) up to
// boundary(j + 1), where boundary(j) = ceil(j length), counted from step 0.
struct BucketPlan {
    double length = 1.0;           // steps per bucket, a whole number unless the period is not
    double periods = 0.0;          // PWM periods per bucket; 0 when the buckets ignore the period
    double period_steps = 0.0;     // the period they follow, when they do
    PeriodSource source = PeriodSource::none;
    std::int64_t first_bucket = 0; // the bucket that holds step first
    std::int64_t count = 0;        // buckets from first_bucket on

    std::int64_t boundary(std::int64_t j) const;
    // "3 PWM periods of 50 steps (measured from out0's edges)", "13 steps".
    std::string describe(const std::string& gate_name) const;
};

// At most max_buckets of them, each a whole number of periods when a period of at least 2
// steps is known and the span holds at least 100 of them; else ceil(count / max_buckets)
// steps each.
BucketPlan plan_buckets(std::int64_t first, std::int64_t end, const PlotPeriod& period, std::int64_t max_buckets);

// The period of a PWM signal from its edges (0 to 1 and back, read as above and below 0.5),
// the rising and the falling ones each on their own. For each, the intervals between two
// edges within 2 % of the most common one must be at least half of them (and 4 or more);
// the period they give is then the most common interval, unless those intervals take just
// two neighbouring values, neither of them 90 % of the whole, which is a period between
// whole steps: their mean. A whole period is the period: of the two kinds of edge, the one
// whose most common interval is the larger share of its intervals (the edge a PWM is aligned
// on stays put while the other moves with the duty). When both give periods between whole
// steps, the period is their mean (a centred pulse that widens moves its rises earlier and
// its falls later by as much). Periods with no edge (a duty of 0 or 1) make longer
// intervals, which do not count.
class PeriodMeter {
public:
    void add(std::int64_t k, double value)
    {
        const bool on = value > 0.5;
        if (first_ >= 0 && on != on_) {
            (on ? rises_ : falls_).add(k);
        }
        if (first_ < 0) {
            first_ = k;
        }
        on_ = on;
    }
    std::optional<double> period() const;

private:
    struct Edges {
        std::int64_t last = -1;
        std::map<std::int64_t, std::int64_t> intervals;  // steps between two edges -> how often
        std::int64_t total = 0;
        void add(std::int64_t k)
        {
            if (last >= 0) {
                ++intervals[k - last];
                ++total;
            }
            last = k;
        }
        struct Estimate {
            double period;
            bool whole;
            double share;  // of the intervals, the most common one's
        };
        std::optional<Estimate> estimate() const;
    };
    std::int64_t first_ = -1;
    bool on_ = false;
    Edges rises_;
    Edges falls_;
};
