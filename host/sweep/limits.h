// Limits on a sweep's metrics and what they make of its cases: each case passes when every
// limited metric has a value within its bounds (a metric without a value breaks its limit),
// else it fails at the first limit it broke, in the order the limits are given. The yield is
// the share of cases that pass, with its 95 % Wilson score interval,
//   (p + z^2/2n -+ z sqrt(p (1 - p)/n + z^2/4n^2)) / (1 + z^2/n),  z = 1.959963984540054,
// which stays within [0, 1] and is not empty at p = 0 or 1. The worst case of a metric is the
// case with its highest value where the limit has a max, its lowest where it has a min.
// A failed limit is not a failed case: only --fail-on-limits turns it into an exit status.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct MetricLimit {
    std::string metric;  // a column of results.csv, e.g. "step_response.overshoot_pct"
    std::optional<double> min;
    std::optional<double> max;
};

struct LimitVerdict {
    bool pass = true;
    std::string broken;  // the first limit broken, e.g. "step_response.overshoot_pct > 5"; empty on a pass
};

// value_of(metric): the case's value of the metric, nullopt when it has none.
template <class ValueOf>
LimitVerdict check_limits(const std::vector<MetricLimit>& limits, ValueOf&& value_of);

// One limit's text as the verdict names it: "m < 1" (below its min), "m > 5", "m has no value".
std::string broken_limit_text(const MetricLimit& limit, std::optional<double> value);

struct YieldEstimate {
    std::int64_t passed = 0;
    std::int64_t cases = 0;
    double yield = 0.0;  // NaN without cases
    double low = 0.0;    // the 95 % interval
    double high = 0.0;
};
YieldEstimate estimate_yield(std::int64_t passed, std::int64_t cases);

// The worst value of a metric over the cases seen, and the first case that has it.
class WorstCase {
public:
    explicit WorstCase(bool highest) : highest_(highest) {}
    void add(std::int64_t case_number, std::optional<double> value);
    bool found() const { return case_ >= 0; }
    std::int64_t case_number() const { return case_; }
    double value() const { return value_; }

private:
    bool highest_;
    std::int64_t case_ = -1;
    double value_ = 0.0;
};

template <class ValueOf>
LimitVerdict check_limits(const std::vector<MetricLimit>& limits, ValueOf&& value_of)
{
    for (const MetricLimit& limit : limits) {
        std::optional<double> v = value_of(limit.metric);
        if (v && std::isnan(*v)) {
            v.reset();  // NaN is no value: it is within no bounds
        }
        const bool within = v && !(limit.min && *v < *limit.min) && !(limit.max && *v > *limit.max);
        if (!within) {
            return {false, broken_limit_text(limit, v)};
        }
    }
    return {};
}
