/*
 * Words the limit that check_limits found broken, estimates a yield from pass counts, and keeps a
 * running worst case; the three share no state.
 */
#include "sweep/limits.h"

#include "text/numbers.h"

#include <cmath>
#include <limits>

namespace {
constexpr double Z95 = 1.959963984540054;  // the standard normal's 97.5 % quantile
}

std::string broken_limit_text(const MetricLimit& limit, std::optional<double> value)
{
    if (!value) {
        return limit.metric + " has no value";
    }
    if (limit.min && *value < *limit.min) {
        return limit.metric + " < " + shortest(*limit.min);
    }
    // Having a value not below min, a broken limit can only have broken its max.
    return limit.metric + " > " + shortest(limit.max.value_or(0.0));
}

YieldEstimate estimate_yield(std::int64_t passed, std::int64_t cases)
{
    YieldEstimate y{passed, cases};
    if (cases <= 0) {
        y.yield = y.low = y.high = std::numeric_limits<double>::quiet_NaN();
        return y;
    }
    const double n = static_cast<double>(cases);
    const double p = static_cast<double>(passed) / n;
    const double z2 = Z95 * Z95;
    const double centre = p + z2 / (2.0 * n);
    const double half = Z95 * std::sqrt(p * (1.0 - p) / n + z2 / (4.0 * n * n));
    const double scale = 1.0 + z2 / n;
    y.yield = p;
    // With 0 of 10 passed, centre and half are both about 0.192, so low is 0 and high about 0.278;
    // the clamps stop rounding from leaving [0, 1].
    y.low = std::max(0.0, (centre - half) / scale);
    y.high = std::min(1.0, (centre + half) / scale);
    return y;
}

void WorstCase::add(std::int64_t case_number, std::optional<double> value)
{
    if (!value || std::isnan(*value)) {
        return;
    }
    // The first value is taken whatever it is; strict comparison then keeps the earlier case on a
    // tie.
    const bool worse = case_ < 0 || (highest_ ? *value > value_ : *value < value_);
    if (worse) {
        case_ = case_number;
        value_ = *value;
    }
}
