// A sweep's limits end to end: each row's verdict is what its own metric values and the limits
// give, the yield and the worst case are those of the rows, --fail-on-limits turns a broken
// limit into exit status 4, and a sweep over injection.frequency reports the loop's margins.
#include "commands/sweep_test.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>

namespace {

const std::string LIMITED = GRID + R"([montecarlo]
count = 4
seed = 3
vary = { "plant.l" = { tolerance = 0.2 } }
[limits]
"last_tenth.measured_ripple" = { max = 0.045 }
"step_response_raw.overshoot_pct" = { min = 0.0, max = 1e9 }
)";

TEST_F(SweepCommandTest, LimitsGiveEachCaseItsVerdictTheYieldAndTheWorstCase)
{
    write("sweep.toml", LIMITED);
    const auto r = sweep("out");
    ASSERT_EQ(r.end.code, 0) << r.err;  // a broken limit is not a failed case
    const auto json = results("out");
    const auto& rows = json["rows"];
    ASSERT_EQ(rows.size(), 24u);
    std::int64_t passed = 0, worst = -1;
    double highest = -INFINITY;
    for (const auto& row : rows) {
        const double ripple = row["last_tenth.measured_ripple"].get<double>();
        const bool pass = ripple <= 0.045;
        EXPECT_EQ(row["limits.pass"].get<bool>(), pass) << row["case"] << " ripple " << ripple;
        EXPECT_EQ(row["limits.broken"], pass ? "" : "last_tenth.measured_ripple > 0.045") << row["case"];
        passed += pass ? 1 : 0;
        if (ripple > highest) {
            highest = ripple, worst = row["case"].get<std::int64_t>();
        }
    }
    std::string ripples;
    for (const auto& row : rows) {
        ripples += row["last_tenth.measured_ripple"].dump() + " ";
    }
    ASSERT_GT(passed, 0) << ripples;
    ASSERT_LT(passed, 24);  // the test needs both verdicts
    EXPECT_EQ(json["yield"]["passed"], passed);
    EXPECT_EQ(json["yield"]["cases"], 24);
    const auto& interval = json["yield"]["interval_95"];
    EXPECT_LT(interval[0].get<double>(), passed / 24.0);
    EXPECT_GT(interval[1].get<double>(), passed / 24.0);
    EXPECT_EQ(json["worst"]["last_tenth.measured_ripple"]["highest"]["case"], worst);
    EXPECT_EQ(rows[static_cast<std::size_t>(worst)]["worst_of"], "last_tenth.measured_ripple (highest)");
    EXPECT_TRUE(fs::exists(dir / "out/scatter.png"));  // each metric against the drawn plant.l

    const auto strict = sweep("out", {"--fail-on-limits"});  // the same results, kept: nothing runs again
    EXPECT_EQ(strict.end.code, 4) << strict.err;
    EXPECT_NE(strict.err.find(std::to_string(24 - passed) + " of 24 cases broke a limit"), std::string::npos) << strict.err;
}

TEST_F(SweepCommandTest, BadLimitsAreNamedWithTheirLine)
{
    struct Case {
        const char* limits;
        const char* says;
    };
    for (const Case& c : {Case{"\"step_response.overshoot\" = { max = 5.0 }", "not a metric of results.csv"},
                          Case{"\"step_response.overshoot_pct\" = { most = 5.0 }", "unknown key 'most'"},
                          Case{"\"step_response.overshoot_pct\" = { min = 5.0, max = 1.0 }", "min 5 is above max 1"},
                          Case{"\"step_response.overshoot_pct\" = 5.0", "expected { min = A }"}}) {
        write("sweep.toml", GRID + "[limits]\n" + c.limits + "\n");
        const auto r = sweep("bad");
        EXPECT_EQ(r.end.code, 2) << c.limits;
        EXPECT_NE(r.err.find("sweep.toml:11:"), std::string::npos) << r.err;  // the limit's line
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "bad/results.csv"));
    }
}

TEST_F(SweepCommandTest, InjectionFrequencySweepReportsTheLoopsMargins)
{
    write("sweep.toml", R"(scenario = "base.toml"
[set]
"run.stop" = 0.01
"reference.at" = 0.0005
"injection.input" = "in1"
"injection.amplitude" = 0.01
[[axis]]
key = "injection.frequency"
range = { from = 500.0, to = 20000.0, count = 9, log = true }
)");
    const auto r = sweep("bode");
    ASSERT_EQ(r.end.code, 0) << r.err;
    const auto json = results("bode");
    const auto& m = json["loop_margins"];
    // Each figure, or why it has none; a crossover between the ends when the gain falls through 0 dB.
    // The crossover lies between the two frequencies where the measured gain first falls
    // through 0 dB; without such a pair there is none.
    std::vector<std::pair<double, double>> gains;  // frequency, gain
    for (const auto& row : json["rows"]) {
        gains.emplace_back(row["injection.frequency"].get<double>(), row["loop_gain.gain_db"].get<double>());
    }
    std::optional<std::size_t> fall;
    for (std::size_t i = 0; !fall && i + 1 < gains.size(); ++i) {
        if (gains[i].second >= 0.0 && gains[i + 1].second < 0.0) {
            fall = i;
        }
    }
    ASSERT_EQ(m["crossover_hz"].is_number(), fall.has_value()) << m.dump();
    if (fall) {
        EXPECT_GE(m["crossover_hz"].get<double>(), gains[*fall].first);
        EXPECT_LE(m["crossover_hz"].get<double>(), gains[*fall + 1].first);
        EXPECT_TRUE(m["phase_margin_deg"].is_number());
    }
    EXPECT_TRUE(fs::exists(dir / "bode/sweep.png"));
}

}  // namespace
