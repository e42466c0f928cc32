// The plot's buckets: whole periods of the library's PWM, its period measured from a gate
// signal's edges when nobody gives it, and no beat between the two.
#include "host_test.h"
#include "traces/plot.h"
#include "traces/plot_buckets.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

// A gate signal, step by step.
using Gate = std::function<double(std::int64_t k)>;

// Edge-aligned: on for the first on_steps of every period of n steps.
Gate edge_aligned(std::int64_t n, std::int64_t on_steps)
{
    return [=](std::int64_t k) { return k % n < on_steps ? 1.0 : 0.0; };
}

std::optional<double> measure(const Gate& gate, std::int64_t steps)
{
    PeriodMeter meter;
    for (std::int64_t k = 0; k < steps; ++k) {
        meter.add(k, gate(k));
    }
    return meter.period();
}

TEST(PeriodMeter, FindsThePeriodOfAPwmWhateverItsDuty)
{
    EXPECT_EQ(measure(edge_aligned(50, 12), 5000), 50.0);
    EXPECT_EQ(measure(edge_aligned(37, 36), 5000), 37.0);
    // The duty changes from period to period and sits at 0 or 1 in some: those periods
    // have no rising edge, and the intervals across them (100, 150 steps) do not count.
    const Gate changing = [](std::int64_t k) {
        const std::int64_t period = k / 50;
        const std::int64_t on = period % 7 == 3 || period % 7 == 4 ? 0 : period % 11 == 5 ? 50 : 5 + period % 40;
        return k % 50 < on ? 1.0 : 0.0;
    };
    EXPECT_EQ(measure(changing, 20000), 50.0);
    // Centred pulses whose width changes: the rising edges move, their most common interval
    // is still the period.
    const Gate centred = [](std::int64_t k) {
        const std::int64_t period = k / 60;
        const std::int64_t half = 5 + (period / 20) % 20;  // a new width every 20 periods
        const std::int64_t at = k % 60;
        return at >= 30 - half && at < 30 + half ? 1.0 : 0.0;
    };
    EXPECT_EQ(measure(centred, 60000), 60.0);
    // A centred pulse that widens by a step every 5 periods: its rises come 59 and 60 steps
    // apart, its falls 60 and 61, as if the period fell between whole steps; the two agree
    // on 60.
    const Gate widening = [](std::int64_t k) {
        const std::int64_t half = 2 + (k / 60) / 5;
        const std::int64_t at = k % 60;
        return at >= 30 - half && at < 30 + half ? 1.0 : 0.0;
    };
    EXPECT_EQ(measure(widening, 60 * 120), 60.0);
    // Aligned on the falling edge, the duty changing every period: the falls stay put.
    const Gate trailing = [](std::int64_t k) {
        const std::int64_t on = 10 + (k / 80) % 30;
        return k % 80 >= 80 - on ? 1.0 : 0.0;
    };
    EXPECT_EQ(measure(trailing, 16000), 80.0);
}

TEST(PeriodMeter, APeriodThatIsNoWholeNumberOfStepsIsTheMeanInterval)
{
    // A carrier from the time: period 200.5 steps, rises 200 and 201 steps apart in turn.
    const Gate timed = [](std::int64_t k) { return std::fmod(static_cast<double>(k), 200.5) < 60.0 ? 1.0 : 0.0; };
    const auto period = measure(timed, 65536);
    ASSERT_TRUE(period);
    EXPECT_NEAR(*period, 200.5, 0.01);
}

TEST(PeriodMeter, NoPeriodWithoutEnoughEdges)
{
    EXPECT_EQ(measure([](std::int64_t) { return 1.0; }, 1000), std::nullopt);
    EXPECT_EQ(measure([](std::int64_t k) { return k == 500 ? 1.0 : 0.0; }, 1000), std::nullopt);
    EXPECT_EQ(measure(edge_aligned(300, 100), 700), std::nullopt);  // two rises: one interval
    EXPECT_EQ(measure([](std::int64_t) { return std::nan(""); }, 1000), std::nullopt);
    // Rises at random: no interval holds half of them.
    std::uint64_t state = 12345;
    const Gate noise = [&](std::int64_t) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 63) != 0 ? 1.0 : 0.0;
    };
    EXPECT_EQ(measure(noise, 20000), std::nullopt);
}

// Every step of the span in exactly one bucket, in order, and the buckets of length steps.
void expect_tiling(const BucketPlan& plan, std::int64_t first, std::int64_t end)
{
    ASSERT_GT(plan.count, 0);
    EXPECT_LE(plan.boundary(plan.first_bucket), first);
    EXPECT_GT(plan.boundary(plan.first_bucket + 1), first);
    EXPECT_LE(plan.boundary(plan.first_bucket + plan.count - 1), end - 1);
    EXPECT_GT(plan.boundary(plan.first_bucket + plan.count), end - 1);
    for (std::int64_t j = plan.first_bucket; j < plan.first_bucket + plan.count; ++j) {
        const std::int64_t steps = plan.boundary(j + 1) - plan.boundary(j);
        ASSERT_LE(std::fabs(static_cast<double>(steps) - plan.length), 1.0) << j;
    }
}

TEST(BucketPlan, WholePeriodsWhenThePeriodIsKnown)
{
    struct Case {
        std::int64_t first, end;
        PlotPeriod period;
        double length;   // expected steps per bucket
        double periods;  // expected periods per bucket, 0 for fixed buckets
    };
    const Case cases[] = {
        {0, 60096, {200, PeriodSource::timing_rule}, 200, 1},        // the demo: one period per point
        {0, 2000000, {200, PeriodSource::timing_rule}, 1400, 7},     // 1250 steps per bucket, rounded up
        {123457, 2000000, {50, PeriodSource::measured}, 1200, 24},
        {0, 20000, {50, PeriodSource::scenario}, 50, 1},
        {0, 20000, {250, PeriodSource::scenario}, 13, 0},            // 80 periods: too few for period buckets
        {0, 20000, {0, PeriodSource::measured}, 13, 0},              // nothing measured: a fixed number
        {0, 100000, {1, PeriodSource::measured}, 63, 0},             // a period below 2 steps is no PWM
        {0, 100000, {200.5, PeriodSource::measured}, 200.5, 1},
        {0, 1000000, {200.5, PeriodSource::measured}, 802, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << ".." << c.end << " period " << c.period.steps);
        const BucketPlan plan = plan_buckets(c.first, c.end, c.period, 1600);
        EXPECT_EQ(plan.length, c.length);
        EXPECT_EQ(plan.periods, c.periods);
        EXPECT_LE(plan.count, 1601);
        expect_tiling(plan, c.first, c.end);
        if (c.periods > 0) {
            // Every boundary on a period's start: ceil of a whole number of periods.
            for (std::int64_t j = plan.first_bucket; j <= plan.first_bucket + plan.count; ++j) {
                EXPECT_EQ(plan.boundary(j), static_cast<std::int64_t>(std::ceil(static_cast<double>(j) * c.periods *
                                                                                c.period.steps - 1e-6)))
                    << j;
            }
        }
    }
}

// The largest and smallest mean of the gate over the buckets that lie wholly in the span.
std::pair<double, double> bucket_mean_range(const BucketPlan& plan, const Gate& gate, std::int64_t first, std::int64_t end)
{
    double lo = INFINITY, hi = -INFINITY;
    for (std::int64_t j = plan.first_bucket; j < plan.first_bucket + plan.count; ++j) {
        const std::int64_t from = plan.boundary(j), to = plan.boundary(j + 1);
        if (from < first || to > end) {
            continue;
        }
        double sum = 0;
        for (std::int64_t k = from; k < to; ++k) {
            sum += gate(k);
        }
        const double mean = sum / static_cast<double>(to - from);
        lo = std::min(lo, mean);
        hi = std::max(hi, mean);
    }
    return {lo, hi};
}

// The beat: a constant duty drawn in buckets that are not whole periods swings from bucket
// to bucket; in buckets of the measured period it is flat.
TEST(BucketPlan, AConstantDutyDrawsFlatInWholePeriods)
{
    const std::int64_t end = 200000;
    const Gate gate = edge_aligned(50, 15);  // duty 0.3
    const auto measured = measure(gate, 65536);
    ASSERT_EQ(measured, 50.0);
    const auto [lo, hi] = bucket_mean_range(plan_buckets(0, end, {*measured, PeriodSource::measured}, 1600), gate, 0, end);
    EXPECT_EQ(lo, 0.3);
    EXPECT_EQ(hi, 0.3);
    const auto [fixed_lo, fixed_hi] = bucket_mean_range(plan_buckets(0, end, {}, 1600), gate, 0, end);
    EXPECT_GT(fixed_hi - fixed_lo, 0.05);  // 125 steps a bucket: 2.5 periods, a beat

    // A period of 200.5 steps: each bucket's count of on-steps is off by one at most.
    const Gate timed = [](std::int64_t k) { return std::fmod(static_cast<double>(k), 200.5) < 60.15 ? 1.0 : 0.0; };
    const std::int64_t long_end = 2000000;
    const auto period = measure(timed, 65536);
    ASSERT_TRUE(period);
    const BucketPlan plan = plan_buckets(0, long_end, {*period, PeriodSource::measured}, 1600);
    const auto [t_lo, t_hi] = bucket_mean_range(plan, timed, 0, long_end);
    EXPECT_LE(t_hi - t_lo, 2.0 / plan.length);
}

TEST(BucketPlan, WordsForThePlotAndTheSummary)
{
    EXPECT_EQ(plan_buckets(0, 60096, {200, PeriodSource::timing_rule}, 1600).describe("PWM1"),
              "1 PWM period of 200 steps (the controller's counter)");
    EXPECT_EQ(plan_buckets(0, 2000000, {50, PeriodSource::measured}, 1600).describe("gate_a"),
              "25 PWM periods of 50 steps (measured from gate_a's edges)");
    EXPECT_EQ(plan_buckets(0, 20000, {50, PeriodSource::scenario}, 1600).describe("x"),
              "1 PWM period of 50 steps (module.pwm_period)");
    EXPECT_EQ(plan_buckets(0, 20000, {}, 1600).describe("x"), "13 steps");
}

}  // namespace

namespace {

// The plot's own data, from the script render writes (gnuplot or not): one row per bucket,
// each signal's min, max and mean after the time.
std::vector<std::vector<std::string>> plot_rows(const std::string& script)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(script.substr(script.find("$plot << EOD\n") + 13));
    std::string line;
    while (std::getline(in, line) && line != "EOD") {
        std::istringstream fields(line);
        rows.emplace_back(std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>());
    }
    return rows;
}

// A library's own PWM, a period of 50 steps at a duty of 0.3, drawn over 20025 steps with
// the period measured: every bucket's mean of the gate is 0.3, bit for bit, and the last
// bucket, a quarter of a period that the run cuts short, has no mean, only its band.
TEST_F(TempDirTest, PlotOfAPwmOfItsOwnIsFlatInWholePeriods)
{
    const std::int64_t steps = 20025;
    PlotCollector plot(0, steps, 1e-6, PlotPeriod{0.0, PeriodSource::measured}, {0, 1});
    StepRecord s;
    for (std::int64_t k = 0; k < steps; ++k) {
        s.k = k;
        s.t = static_cast<double>(k) * 1e-6;
        s.out[0] = k % 50 < 15 ? 1.0 : 0.0;
        s.out[1] = 1.0 - s.out[0];
        plot.add(s);
    }
    const fs::path script = dir / "plot.gp";
    try {
        plot.render(dir / "plot.png", script, PlotLabels{"title", "x", {}});
    } catch (const std::runtime_error&) {
        // no gnuplot here: the script is written all the same
    }
    ASSERT_TRUE(plot.bucketed());
    EXPECT_EQ(plot.plan().period_steps, 50.0);
    EXPECT_EQ(plot.plan().length, 50.0);
    const auto rows = plot_rows(read_file(script));
    ASSERT_EQ(rows.size(), 401u);  // 400 whole periods and the quarter
    constexpr std::size_t GATE_A_MEAN = 1 + 3 * 2 + 2;  // t, then min, max, mean per signal
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        ASSERT_EQ(rows[i].at(GATE_A_MEAN), "0.3") << "bucket " << i;
    }
    EXPECT_EQ(rows.back().at(GATE_A_MEAN), "nan");
    EXPECT_EQ(rows.back().at(GATE_A_MEAN - 1), "1");  // its band: the gate was on in it
}

}  // namespace
