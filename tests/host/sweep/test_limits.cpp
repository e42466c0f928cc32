// Limits on a sweep's metrics: the verdict per case, the yield's Wilson interval against the
// values published for it (Newcombe, Statistics in Medicine 17, 1998, table I, method 3), and
// the worst case.
#include "sweep/limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace {

// Runs three parts of the sweep's limits code on small tables worked out beforehand. Limits are
// checked through a lookup callback, so metrics come from a plain map here; yield intervals are
// compared with published figures, and worst cases are fed one value at a time in case order. The
// tests share no state.
TEST(Limits, FirstBrokenLimitInTheOrderGiven)
{
    const std::vector<MetricLimit> limits{{"overshoot_pct", std::nullopt, 5.0}, {"settling_time_s", 0.0, 1e-3}};
    struct Case {
        std::map<std::string, double> values;
        bool pass;
        const char* broken;
    };
    const Case cases[] = {
        {{{"overshoot_pct", 4.0}, {"settling_time_s", 5e-4}}, true, ""},
        {{{"overshoot_pct", 5.0}, {"settling_time_s", 1e-3}}, true, ""},  // the bounds are within
        {{{"overshoot_pct", 6.0}, {"settling_time_s", 2e-3}}, false, "overshoot_pct > 5"},
        {{{"overshoot_pct", 1.0}, {"settling_time_s", 2e-3}}, false, "settling_time_s > 0.001"},
        {{{"overshoot_pct", 1.0}, {"settling_time_s", -1.0}}, false, "settling_time_s < 0"},
        {{{"overshoot_pct", 1.0}}, false, "settling_time_s has no value"},
        {{{"overshoot_pct", NAN}, {"settling_time_s", 0.0}}, false, "overshoot_pct"},
    };
    for (const Case& c : cases) {
        // An absent metric comes back as nullopt, which is distinct from a NaN value: the sixth
        // row expects "has no value", the seventh a failure naming overshoot_pct.
        const LimitVerdict v = check_limits(limits, [&](const std::string& m) -> std::optional<double> {
            const auto it = c.values.find(m);
            return it == c.values.end() ? std::nullopt : std::optional<double>(it->second);
        });
        EXPECT_EQ(v.pass, c.pass) << c.broken;
        // A prefix match, so the NaN row fixes only the metric's name, and the empty text of
        // passing rows matches anything.
        EXPECT_EQ(v.broken.rfind(c.broken, 0), 0U) << v.broken;
    }
}

TEST(Limits, YieldIntervalIsWilsonsAsPublished)
{
    struct Case {
        std::int64_t passed, cases;
        double low, high;
    };
    for (const Case& c : {Case{81, 263, 0.2553, 0.3662}, Case{15, 148, 0.0624, 0.1605}, Case{0, 20, 0.0, 0.1611},
                          Case{1, 29, 0.0061, 0.1718}}) {
        const YieldEstimate y = estimate_yield(c.passed, c.cases);
        EXPECT_DOUBLE_EQ(y.yield, static_cast<double>(c.passed) / static_cast<double>(c.cases));
        // Half a unit of the fourth decimal, the precision of the table's figures.
        EXPECT_NEAR(y.low, c.low, 5e-5) << c.passed << "/" << c.cases;
        EXPECT_NEAR(y.high, c.high, 5e-5) << c.passed << "/" << c.cases;
    }
    const YieldEstimate all = estimate_yield(20, 20);  // the mirror of 0/20
    EXPECT_NEAR(all.low, 1.0 - 0.1611, 5e-5);
    // Compared exactly: rounding must not leave the upper end just off 1.
    EXPECT_EQ(all.high, 1.0);
    // No cases give 0/0, expected as NaN rather than a yield of 0.
    EXPECT_TRUE(std::isnan(estimate_yield(0, 0).yield));
}

TEST(Limits, WorstCaseIsTheFirstWithTheExtremeValue)
{
    WorstCase highest(true), lowest(false);
    // Cases 1 (no value) and 3 (NaN) must be passed over; 7.0 occurs at 2 and 4, and the tie stays
    // with 2.
    const std::optional<double> values[] = {2.0, std::nullopt, 7.0, NAN, 7.0, -1.0};
    for (std::int64_t i = 0; i < 6; ++i) {
        highest.add(i, values[i]);
        lowest.add(i, values[i]);
    }
    EXPECT_EQ(highest.case_number(), 2);
    EXPECT_EQ(highest.value(), 7.0);
    EXPECT_EQ(lowest.case_number(), 5);
    EXPECT_FALSE(WorstCase(true).found());
}

}  // namespace
