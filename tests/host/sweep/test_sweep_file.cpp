// The sweep file and its cases: every bad file is one line naming the file, line and key;
// ranges hit both ends; cases are numbered grid first (first axis slowest), draws inside;
// a case's draws depend on the seed and the case number alone (checked against values of
// the hash computed independently, in Python, kept here as data) and follow their laws.
#include "host_test.h"
#include "sweep/case_space.h"
#include "sweep/sweep_file.h"

#include "text/numbers.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace {

// Fixture for tests that read a sweep file from text. SetUp puts a working base.toml beside it, so
// a test writes only what follows the scenario line, and an error comes from that text and not
// from the scenario.
class SweepFileTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        write("base.toml", small_scenario(library_path()));
    }
    fs::path sweep(const std::string& body) const { return write("sweep.toml", "scenario = \"base.toml\"\n" + body); }
    // Goes the whole way from text to cases: writes the file, reads it back and builds the case
    // space. cli holds "key=value" texts, as given to --set on the command line.
    CaseSpace space(const std::string& body, std::vector<std::string> cli = {}) const
    {
        return CaseSpace(read_sweep_file(sweep(body)), std::move(cli));
    }
};

// Every value of an axis, in order.
std::vector<ScenarioValue> listed(const AxisValues& values)
{
    // This copies the whole axis, so it is meant for short ones; the test of the hundred-million
    // range picks out single cases instead.
    std::vector<ScenarioValue> v;
    for (std::size_t i = 0; i < values.size(); ++i) {
        v.push_back(values[i]);
    }
    return v;
}

// One row of the table below: a sweep file that must be refused and what the refusal must say.
struct BadSweep {
    // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores, as GoogleTest requires.
    std::string name;
    std::string body;      // after scenario = "base.toml"
    std::string expected;  // part of the message; LINE stands for "sweep.toml:N"
};

// Joins the fixture to the table, so each row runs as a test of its own with a freshly written
// base.toml.
class BadSweepFiles : public SweepFileTest, public ::testing::WithParamInterface<BadSweep> {};

TEST_P(BadSweepFiles, AreOneLineNamingFileLineAndKey)
{
    const BadSweep& c = GetParam();
    std::string message;
    try {
        // Reading, building the cases and checking them all stand inside the try, so a row passes
        // whichever of these steps refuses the file. An exception that is not a SweepError is not
        // caught and fails the row.
        space(c.body).check();
    } catch (const SweepError& e) {
        message = e.what();
    }
    // Still empty when nothing was thrown; the ASSERT ends the row here, as there is no message to
    // compare.
    ASSERT_FALSE(message.empty()) << "accepted";
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    std::string expected = c.expected;
    if (const auto at = expected.find("LINE"); at != std::string::npos) {
        // Only the four letters LINE are replaced, and the digits after them stay: "LINE4: axis"
        // becomes the file's path, then ":4: axis". A row without LINE is searched for as it is
        // written.
        expected.replace(at, 4, (dir / "sweep.toml").string() + ":");
    }
    EXPECT_NE(message.find(expected), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSweepFiles,
    ::testing::Values(
        BadSweep{"not_toml", "[[axis]\n", "not valid TOML"},
        BadSweep{"unknown_top_key", "axes = 1\n", "LINE2: unknown key 'axes'"},
        BadSweep{"unknown_scenario_key", "[[axis]]\nkey = \"plant.resistance\"\nvalues = [1]\n",
                 "LINE3: axis: unknown key 'plant.resistance' (plant keys: b, c, dead_time,"},
        // Told as run tells it: the key it is a slip for and its section's keys, not every key.
        BadSweep{"scenario_key_slip", "[[axis]]\nkey = \"plant.vcd\"\nvalues = [1]\n",
                 "LINE3: axis: unknown key 'plant.vcd'; did you mean 'vdc'? (plant keys: b, c, dead_time, i0, j, ke, "
                 "kind, l, load_torque, measure, r, r_load, sensor_gain, v0, vdc, w0)"},
        BadSweep{"scenario_section_slip", "[set]\n\"refrence.at\" = 1\n",
                 "LINE3: set: unknown key 'refrence.at'; did you mean 'reference.at'? (sections: "},
        BadSweep{"axis_without_values", "[[axis]]\nkey = \"plant.r\"\n", "LINE2: axis plant.r: give values"},
        BadSweep{"empty_values", "[[axis]]\nkey = \"plant.r\"\nvalues = []\n", "LINE4: axis plant.r: values"},
        BadSweep{"range_count_zero", "[[axis]]\nkey = \"plant.r\"\nrange = { from = 1, to = 2, count = 0 }\n",
                 "LINE4: axis plant.r: range.count"},
        BadSweep{"log_range_from_zero", "[[axis]]\nkey = \"plant.r\"\nrange = { from = 0, to = 2, count = 3, log = true }\n",
                 "axis plant.r: range: from and to must be finite and > 0 for log = true"},
        // An interior value rounded to 15 digits past to (0.100000000000001), values that
        // could not be told apart.
        BadSweep{"range_values_too_close",
                 "[[axis]]\nkey = \"plant.r\"\nrange = { from = 0.1000000000000004, to = 0.1000000000000008, count = 3 }\n",
                 "LINE4: axis plant.r: range: its 3 values from 0.1000000000000004 to 0.1000000000000008 are not distinct"},
        BadSweep{"range_of_one_value_twice", "[[axis]]\nkey = \"plant.r\"\nrange = { from = 2.0, to = 2.0, count = 3 }\n",
                 "LINE4: axis plant.r: range: its 3 values from 2 to 2 are not distinct"},
        BadSweep{"whole_range_of_one_value_twice", "[[axis]]\nkey = \"run.steps_per_period\"\nrange = { from = 200, to = 200, count = 2 }\n",
                 "LINE4: axis run.steps_per_period: range: its 2 values from 200 to 200 are not distinct"},
        BadSweep{"log_range_values_too_close",
                 "[[axis]]\nkey = \"plant.r\"\nrange = { from = 1.0, to = 1.000000000000001, count = 10, log = true }\n",
                 "LINE4: axis plant.r: range: its 10 values from 1 to 1.000000000000001 are not distinct"},
        BadSweep{"first_value_the_scenario_refuses", "[[axis]]\nkey = \"plant.r\"\nvalues = [inf, 1.0]\n",
                 "LINE2: axis plant.r = inf: plant.r: must be a finite number"},
        BadSweep{"value_the_scenario_refuses", "[[axis]]\nkey = \"plant.l\"\nvalues = [1e-3, -1.0]\n",
                 "LINE2: axis plant.l = -1: plant.l: must be > 0 H"},
        // Refused by the scenario: the value's line in the sweep file, whichever gave it.
        BadSweep{"set_value_the_scenario_refuses", "[set]\n\"plant.r\" = 1\n\"plant.l\" = -1.0\n",
                 "LINE4: set plant.l = -1: plant.l: must be > 0 H"},
        BadSweep{"first_axis_value_the_scenario_refuses",
                 "[set]\n\"plant.r\" = 1\n[[axis]]\nkey = \"plant.sensor_gain\"\nvalues = [0.2]\n[[axis]]\nkey = \"plant.l\"\nvalues = [-1.0, 1e-3]\n",
                 "LINE7: axis plant.l = -1: plant.l: must be > 0 H"},
        BadSweep{"bad_set", "[set]\n\"plant.r\" = \"x\"\n", "plant.r: expected a number"},
        BadSweep{"set_as_table", "[set.plant]\nr = 1\n", "set.plant: write the key whole"},
        BadSweep{"twice", "[set]\n\"plant.r\" = 1\n[[axis]]\nkey = \"plant.r\"\nvalues = [1]\n",
                 "plant.r: set by [set] already"},
        // A value of a range, told as the file gives it: the axis's line, its key and value.
        BadSweep{"range_value_the_scenario_refuses", "[[axis]]\nkey = \"plant.l\"\nrange = { from = 1e-3, to = -2e-3, count = 2 }\n",
                 "LINE2: axis plant.l = -0.002: plant.l: must be > 0 H"},
        // A draw the scenario refuses: the draw's line, the case and the value drawn.
        BadSweep{"draw_the_scenario_refuses", "[montecarlo]\ncount = 1\nseed = 1\nvary = { \"plant.l\" = { uniform = [-2, -1] } }\n",
                 "LINE5: montecarlo.vary.plant.l: case 0 draws plant.l = -1."},
        // A key left out is missing, not of the wrong kind.
        BadSweep{"no_seed", "[montecarlo]\ncount = 3\nvary = { \"plant.l\" = { tolerance = 0.1 } }\n",
                 "LINE2: montecarlo: missing seed = S, a whole number >= 0"},
        BadSweep{"no_count", "[montecarlo]\nseed = 3\nvary = { \"plant.l\" = { tolerance = 0.1 } }\n",
                 "LINE2: montecarlo: missing count = N, the number of random cases per grid point"},
        BadSweep{"no_vary", "[montecarlo]\ncount = 3\nseed = 1\n", "LINE2: montecarlo: missing vary = {"},
        BadSweep{"seed_not_whole", "[montecarlo]\ncount = 3\nseed = 1.5\nvary = { \"plant.l\" = { tolerance = 0.1 } }\n",
                 "LINE4: montecarlo.seed: expected a whole number >= 0"},
        BadSweep{"axis_key_not_a_string", "[[axis]]\nkey = 3\nvalues = [1]\n", "LINE3: axis: key: expected a string"},
        BadSweep{"unknown_draw", "[montecarlo]\ncount = 3\nseed = 1\nvary = { \"plant.l\" = { gauss = [1, 2] } }\n",
                 "LINE5: montecarlo.vary.plant.l: unknown draw 'gauss'"},
        BadSweep{"tolerance_too_large", "[montecarlo]\ncount = 3\nseed = 1\nvary = { \"plant.l\" = { tolerance = 1.5 } }\n",
                 "montecarlo.vary.plant.l.tolerance: expected a fraction"},
        BadSweep{"negative_sd", "[montecarlo]\ncount = 3\nseed = 1\nvary = { \"plant.r\" = { normal = [1, -1] } }\n",
                 "SD >= 0"},
        BadSweep{"tolerance_of_a_key_that_does_not_apply",
                 "[montecarlo]\ncount = 3\nseed = 1\nvary = { \"plant.c\" = { tolerance = 0.1 } }\n",
                 "montecarlo.vary.plant.c: a tolerance varies the key's value"},
        // Each case would fail alike: a file output without traces (each case writes none).
        BadSweep{"file_output_without_traces", "[set]\n\"output.csv\" = true\n",
                 "LINE3: set output.csv = true: a sweep without traces writes no file per case"},
        BadSweep{"file_output_on_an_axis_without_traces", "[[axis]]\nkey = \"output.vcd\"\nvalues = [false, true]\n",
                 "LINE2: axis output.vcd = true: a sweep without traces writes no file per case"},
        // A point sweep.png could not draw.
        BadSweep{"log_axis_with_a_zero", "[[axis]]\nkey = \"plant.r\"\nvalues = [0.0, 1.0, 10.0]\nlog = true\n",
                 "LINE4: axis plant.r: log = true draws the values on a log axis, which has no place for 0"},
        // Said of the range, not of one of its values as a bad --set.
        BadSweep{"integer_range_without_whole_steps",
                 "[[axis]]\nkey = \"run.steps_per_period\"\nrange = { from = 8, to = 16, count = 4 }\n",
                 "LINE2: axis run.steps_per_period: run.steps_per_period takes whole numbers, and a range from 8 to 16 "
                 "in 4 values has a step of 2.6666666666666665; give a count whose step is whole (count - 1 dividing 8)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SweepFileTest, MissingScenarioAndMissingFileAreNamed)
{
    // Written directly and not through sweep(), which would put in the scenario key that has to be
    // absent here.
    EXPECT_THROW(read_sweep_file(write("s.toml", "[set]\n")), SweepError);
    try {
        read_sweep_file(dir / "none.toml");
        FAIL();
    } catch (const SweepError& e) {
        EXPECT_NE(std::string(e.what()).find("none.toml: no such file"), std::string::npos);
    }
}

TEST_F(SweepFileTest, RangesHitBothEndsAndKeepIntegers)
{
    // One axis of each kind: a linear range, a logarithmic one, and one whose ends are whole
    // numbers.
    const CaseSpace s = space("[[axis]]\nkey = \"plant.r\"\nrange = { from = 0.05, to = 0.2, count = 4 }\n"
                              "[[axis]]\nkey = \"plant.l\"\nrange = { from = 1e-4, to = 1e-2, count = 3, log = true }\n"
                              "[[axis]]\nkey = \"run.steps_per_period\"\nrange = { from = 100, to = 400, count = 4 }\n");
    const auto& a = s.sweep().axes;
    ASSERT_EQ(a.size(), 3u);
    // Compared exactly, so the values between the ends must be the very doubles that 0.1 and 0.15
    // read as, without a rounding error left by the stepping.
    const std::vector<ScenarioValue> linear = {0.05, 0.1, 0.15, 0.2};
    EXPECT_EQ(listed(a[0].values), linear);
    EXPECT_TRUE(a[1].log);
    EXPECT_EQ(std::get<double>(a[1].values[0]), 1e-4);
    // Even steps in the logarithm put the middle value at sqrt(1e-4 * 1e-2) = 1e-3, where a linear
    // range would have 5.05e-3. The ends are compared exactly, but this one may be a few units off
    // in its last place.
    EXPECT_NEAR(std::get<double>(a[1].values[1]), 1e-3, 1e-18);
    EXPECT_EQ(std::get<double>(a[1].values[2]), 1e-2);
    // The type counts as well as the number: a variant holding the double 200.0 is not equal to
    // one holding the integer 200.
    const std::vector<ScenarioValue> whole = {std::int64_t{100}, std::int64_t{200}, std::int64_t{300}, std::int64_t{400}};
    EXPECT_EQ(listed(a[2].values), whole);
    // The axes multiply: 4 * 3 * 4 = 48 cases.
    EXPECT_EQ(s.size(), 48);
}

// A range over a span so small that 15 digits would make its values meet (0.1 four times
// over) keeps them as they are: distinct, between the ends, each within a quarter of a step
// of its exact place (from + i (to - from) / 5 in long double).
TEST_F(SweepFileTest, RangeValuesStayBetweenTheEndsAndApart)
{
    // The span is 2e-15 and a step 4e-16, while decimals of 15 digits lie 1e-15 apart here. Only
    // three of those fit between the ends, too few for six values, though there are dozens of
    // doubles in each step.
    const double from = 0.1, to = 0.100000000000002;
    // The doubled braces are fmt's way to write a single brace, needed for the TOML inline table.
    const CaseSpace s = space(fmt::format("[[axis]]\nkey = \"plant.r\"\nrange = {{ from = {}, to = {}, count = 6 }}\n",
                                          shortest(from), shortest(to)));
    const auto values = listed(s.sweep().axes[0].values);
    ASSERT_EQ(values.size(), 6u);
    const long double step = (static_cast<long double>(to) - from) / 5;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = std::get<double>(values[i]);
        EXPECT_GE(v, from) << i;
        EXPECT_LE(v, to) << i;
        EXPECT_LE(std::fabs(static_cast<long double>(v) - (from + static_cast<long double>(i) * step)), step / 4) << i;
        if (i > 0) {
            EXPECT_GT(v, std::get<double>(values[i - 1])) << i;
        }
    }
}

// A range of a hundred million values is worked out value by value: each is the decimal it
// should be (0.01 + i 1e-8, read by the standard library), the scenario is checked with its
// ends and values between, and the fingerprint names the range instead of listing it.
TEST_F(SweepFileTest, RangeOfAHundredMillionValuesIsNeverListed)
{
    const CaseSpace s = space("[[axis]]\nkey = \"plant.r\"\nrange = { from = 0.01, to = 1.00999999, count = 100000000 }\n");
    ASSERT_EQ(s.size(), 100'000'000);
    for (const std::int64_t i : {std::int64_t{0}, std::int64_t{1}, std::int64_t{12'345'678}, std::int64_t{50'000'000},
                                 std::int64_t{99'999'998}, std::int64_t{99'999'999}}) {
        // The expected value is made from whole-number text, so no error of adding steps gets into
        // it: i = 12345678 gives "13345678e-8", which is 0.13345678.
        EXPECT_EQ(std::get<double>(s.values(i)[0]), std::stod(std::to_string(1'000'000 + i) + "e-8")) << i;
    }
    s.check();
    const std::string f = s.fingerprint();
    EXPECT_NE(f.find("axis plant.r: range from 0.01 to 1.00999999 count 100000000\n"), std::string::npos) << f;
    // A list of the values would run to hundreds of millions of bytes; this bound fails as soon as
    // the axis is written out.
    EXPECT_LT(f.size(), 2000u);
}

TEST_F(SweepFileTest, CasesAreTheGridInAxisOrderWithDrawsInside)
{
    // The grid has 2 * 3 points with 4 draws at each. Case 17, for example, is grid point 17 / 4 =
    // 4 and draw 1 of it: plant.r is 4 / 3 + 1 = 2 and reference.after is entry 4 % 3 = 1, 0.75.
    const CaseSpace s = space("[[axis]]\nkey = \"plant.r\"\nvalues = [1, 2]\n"
                              "[[axis]]\nkey = \"reference.after\"\nvalues = [0.5, 0.75, 1.0]\n"
                              "[montecarlo]\ncount = 4\nseed = 9\nvary = { \"plant.vdc\" = { uniform = [10, 20] } }\n");
    ASSERT_EQ(s.size(), 2 * 3 * 4);
    EXPECT_EQ(s.keys(), (std::vector<std::string>{"plant.r", "reference.after", "plant.vdc"}));
    for (std::int64_t c = 0; c < s.size(); ++c) {
        SCOPED_TRACE(c);
        const auto v = s.values(c);
        const std::int64_t grid = c / 4;
        EXPECT_EQ(std::get<std::int64_t>(v[0]), grid / 3 + 1);  // first axis slowest
        EXPECT_EQ(std::get<double>(v[1]), (std::vector<double>{0.5, 0.75, 1.0})[static_cast<std::size_t>(grid % 3)]);
        // The hash takes the case number c and not the draw's number within its grid point, so two
        // grid points do not share their draws. The comparison is exact: the law has to be worked
        // out as from + (to - from) * u.
        EXPECT_EQ(std::get<double>(v[2]), 10.0 + 10.0 * draw_uniform(9, c, 0));
        const auto set = s.overrides(c);
        EXPECT_EQ(set[0], "plant.r=" + std::to_string(grid / 3 + 1));
        // rfind with position 0 looks at the start of the text only, so this asks whether it
        // begins with "plant.vdc=".
        EXPECT_EQ(set[2].rfind("plant.vdc=", 0), 0u);
    }
}

// A uniform draw over a span wider than the largest double is a point of it, not an
// infinity: checked against the same law in a wider type.
TEST_F(SweepFileTest, UniformDrawWhoseWidthOverflowsStaysBetweenItsEnds)
{
    const CaseSpace s = space("[montecarlo]\ncount = 50\nseed = 4\nvary = { \"plant.vdc\" = { uniform = [-1e308, 1.5e308] } }\n");
    for (std::int64_t c = 0; c < s.size(); ++c) {
        const double v = std::get<double>(s.values(c)[0]);
        const long double u = draw_uniform(4, c, 0);
        const long double expected = -1e308L + (1.5e308L + 1e308L) * u;
        ASSERT_TRUE(std::isfinite(v)) << c;
        EXPECT_NEAR(static_cast<long double>(v) / expected, 1.0L, 1e-12L) << c;
    }
}

TEST(Draws, AreTheHashOfSeedCaseAndStream)
{
    // splitmix64(splitmix64(splitmix64(seed) ^ case) ^ stream) >> 11, + 0.5, times 2^-53,
    // computed in Python.
    EXPECT_EQ(draw_uniform(1, 0, 0), 0x1.631405e8db1b0p-1);
    // Hexadecimal literals give each bit of the double, so these are exact comparisons; a change
    // to the hash or to its scaling would give other cases for the same seed.
    EXPECT_EQ(draw_uniform(1, 12345, 3), 0x1.5c4b50bebfc84p-4);
    EXPECT_EQ(draw_uniform(7, 99, 0), 0x1.17fc316e4ee40p-8);
}

TEST_F(SweepFileTest, DrawsDependOnSeedAndCaseOnlyAndFollowTheirLaws)
{
    const std::string body = "[[axis]]\nkey = \"plant.l\"\nvalues = [1e-3, 2e-3]\n"
                             "[montecarlo]\ncount = 2000\nseed = SEED\n"
                             "vary = { \"plant.r\" = { tolerance = 0.1 }, \"plant.vdc\" = { normal = [48, 2] }, "
                             "\"clock.fcpu\" = { uniform = [140e6, 160e6] } }\n";
    // Each call fills the seed into a fresh copy of the text and reads the file anew, so a and
    // again share nothing but their input.
    auto with_seed = [&](const std::string& seed) {
        std::string b = body;
        return space(b.replace(b.find("SEED"), 4, seed));
    };
    const CaseSpace a = with_seed("1");
    const CaseSpace again = with_seed("1");
    const CaseSpace other = with_seed("2");
    // Backwards, so that nothing carried from case to case could make them agree.
    for (std::int64_t c = a.size() - 1; c >= 0; c -= 97) {
        EXPECT_EQ(a.values(c), again.values(c));
        // The plant.l value in v[0] is the same under both seeds, so the difference has to come
        // from the draws.
        EXPECT_NE(a.values(c), other.values(c));
    }
    double r_sum = 0, v_sum = 0, v_sq = 0, f_min = INFINITY, f_max = -INFINITY;
    const double small_r = 0.1;  // the base scenario's plant.r
    // The first 2000 of the 4000 cases are the draws of one grid point, plant.l = 1e-3.
    for (std::int64_t c = 0; c < 2000; ++c) {
        const auto v = a.values(c);
        // The draws in the order of their keys: clock.fcpu, plant.r, plant.vdc.
        const double f = std::get<double>(v[1]), r = std::get<double>(v[2]), vdc = std::get<double>(v[3]);
        EXPECT_GE(r, small_r * 0.9);
        EXPECT_LE(r, small_r * 1.1);
        r_sum += r, v_sum += vdc, v_sq += vdc * vdc;
        f_min = std::min(f_min, f), f_max = std::max(f_max, f);
    }
    EXPECT_NEAR(r_sum / 2000, small_r, small_r * 0.1 * 0.1);  // 4 standard errors of a uniform mean
    // The standard deviation comes from the running sums, as the root of the mean square less the
    // squared mean. With SD 2 and 2000 draws the mean has a standard error of about 0.045 and the
    // deviation one of about 0.03, so the limits below are more than four of these wide. The seed
    // is fixed, so the outcome is the same at each run.
    const double mean = v_sum / 2000, sd = std::sqrt(v_sq / 2000 - mean * mean);
    EXPECT_NEAR(mean, 48.0, 0.2);
    EXPECT_NEAR(sd, 2.0, 0.15);
    EXPECT_GE(f_min, 140e6);
    EXPECT_LE(f_max, 160e6);
    // Staying inside the range is not enough, as a constant would do that too. The lowest and the
    // highest 1e6 are each 5% of the range, where about 100 of 2000 even draws should fall.
    EXPECT_LT(f_min, 141e6);
    EXPECT_GT(f_max, 159e6);
}

TEST_F(SweepFileTest, ToleranceVariesTheValueTheCaseWouldHave)
{
    // plant.r is 0.1 in the base scenario and 5 from the command line's --set.
    const CaseSpace s = space("[[axis]]\nkey = \"plant.vdc\"\nvalues = [10, 100]\n"
                              "[montecarlo]\ncount = 50\nseed = 3\nvary = { \"plant.r\" = { tolerance = 0.2 } }\n",
                              {"plant.r=5.0"});
    for (std::int64_t c = 0; c < s.size(); ++c) {
        const double r = std::get<double>(s.values(c)[1]);
        // The draw u from 0 to 1 is stretched to -1 to 1, so r lies between 4 and 6: u = 0.75
        // gives 5 * (1 + 0.2 * 0.5) = 5.5. Had the tolerance been taken of the base scenario's
        // 0.1, r would be near 0.1.
        EXPECT_EQ(r, 5.0 * (1.0 + 0.2 * (2.0 * draw_uniform(3, c, 0) - 1.0)));
    }
}

TEST_F(SweepFileTest, DrawOfAnAxisKeyTakesItsPlace)
{
    const CaseSpace s = space("[[axis]]\nkey = \"plant.r\"\nvalues = [1.0, 4.0]\n"
                              "[montecarlo]\ncount = 20\nseed = 8\nvary = { \"plant.r\" = { tolerance = 0.25 } }\n");
    // The key is listed once although it is both an axis and drawn, so a case has one value for it
    // and not two.
    EXPECT_EQ(s.keys(), std::vector<std::string>{"plant.r"});
    for (std::int64_t c = 0; c < s.size(); ++c) {
        const auto v = s.values(c);
        ASSERT_EQ(v.size(), 1u);
        // With 20 draws to a grid point, cases 0 to 19 vary around 1.0, from 0.75 to 1.25, and
        // cases 20 to 39 around 4.0, from 3 to 5.
        const double nominal = c < 20 ? 1.0 : 4.0;  // the grid point's value
        EXPECT_EQ(std::get<double>(v[0]), nominal * (1.0 + 0.25 * (2.0 * draw_uniform(8, c, 0) - 1.0)));
        // The last override carries the drawn value, so it is what the case runs with, not the
        // grid's value.
        EXPECT_EQ(s.overrides(c).back(), "plant.r=" + toml_text(v[0]));
    }
}

// The example of docs/sweeps.md, as it stands in scenarios/sweeps/: plant.r both an axis and
// drawn (the draw replaces the grid value).
TEST(SweepExample, ReadsAsTheReadmeSays)
{
    const CaseSpace s(read_sweep_file(fs::path(SOURCE_DIR) / "scenarios/sweeps/example.toml"), {});
    s.check();
    EXPECT_EQ(s.size(), 3 * 4 * 100);
    // The axes come first, with plant.r keeping its place there although it is drawn; the keys
    // that are only drawn follow in alphabetical order.
    EXPECT_EQ(s.keys(), (std::vector<std::string>{"plant.r", "plant.sensor_gain", "clock.fcpu", "plant.l"}));
    // The remainder keeps the number within the sweep: 1234 % 1200 is case 34, a draw at the first
    // grid point.
    const auto v = s.values(1234 % s.size());
    EXPECT_NEAR(std::get<double>(v[0]), 1.0, 0.5);
    EXPECT_GE(std::get<double>(v[2]), 140e6);
    EXPECT_LE(std::get<double>(v[2]), 160e6);
}

TEST_F(SweepFileTest, ListValuesAreAxisValuesToo)
{
    // Each inner array is one value of the axis, so this axis has two values and not four.
    const CaseSpace s = space("[set]\n\"sensor.bits\" = 10\n[[axis]]\nkey = \"sensor.range\"\nvalues = [[0, 2], [-1, 1.5]]\n");
    s.check();
    // Whole numbers in such a list become doubles, so -1 is written as -1.0. The axis's override
    // comes after that of [set], which is why back() finds it.
    EXPECT_EQ(s.overrides(1).back(), "sensor.range=[-1.0, 1.5]");
    EXPECT_EQ(std::get<std::vector<double>>(s.values(0)[0]), (std::vector<double>{0.0, 2.0}));
}

// A list of outputs, module.plot's, set or swept, goes to each case as a TOML array.
TEST_F(SweepFileTest, ListsOfOutputsAreValuesToo)
{
    const CaseSpace set = space("[set]\n\"module.plot\" = [\"out3\", \"out5\"]\n");
    set.check();
    EXPECT_EQ(set.overrides(0).back(), "module.plot=[\"out3\", \"out5\"]");
    // An empty list is a valid value inside values and goes to its case as []; only an empty
    // values array is refused.
    const CaseSpace axis = space("[[axis]]\nkey = \"module.plot\"\nvalues = [[\"out4\"], [], [\"out7\", \"out2\"]]\n");
    axis.check();
    EXPECT_EQ(axis.overrides(0).back(), "module.plot=[\"out4\"]");
    EXPECT_EQ(axis.overrides(1).back(), "module.plot=[]");
    EXPECT_EQ(axis.overrides(2).back(), "module.plot=[\"out7\", \"out2\"]");
}

// Every key whose value is a file, on an axis or in [set] (spice.netlist was resolved against
// the folder simhost ran in, so that a sweep run from elsewhere read another file or none).
TEST_F(SweepFileTest, PathValuesResolveAgainstTheSweepFile)
{
    for (const std::string key : {"module.library", "reference.file", "spice.netlist"}) {
        SCOPED_TRACE(key);
        const CaseSpace s = space("[[axis]]\nkey = \"" + key + "\"\nvalues = [\"lib/a\", \"/abs/b\"]\n");
        EXPECT_EQ(std::get<std::string>(s.sweep().axes[0].values[0]), (dir / "lib/a").string());
        EXPECT_EQ(std::get<std::string>(s.sweep().axes[0].values[1]), "/abs/b");
        EXPECT_EQ(s.sweep().scenario, dir / "base.toml");
        const CaseSpace set = space("[set]\n\"" + key + "\" = \"set/c\"\n");
        ASSERT_EQ(set.sweep().set.size(), 1u);
        EXPECT_EQ(std::get<std::string>(set.sweep().set[0].value), (dir / "set/c").string());
    }
}

TEST_F(SweepFileTest, FingerprintChangesWithWhatChangesTheCases)
{
    const std::string body = "[[axis]]\nkey = \"plant.r\"\nvalues = [1, 2]\n";
    const std::string f = space(body).fingerprint();
    // The comment moves the axis down a line, so line numbers must not enter the fingerprint
    // either.
    EXPECT_EQ(space("# a comment\n" + body).fingerprint(), f);
    EXPECT_NE(space("[[axis]]\nkey = \"plant.r\"\nvalues = [1, 3]\n").fingerprint(), f);
    EXPECT_NE(space(body, {"plant.vdc=20"}).fingerprint(), f);
    // Here a mere comment does count: the base scenario enters by its text, unlike the sweep file,
    // which enters by what it means. space() rewrites only sweep.toml, so this edit is still there
    // when the next line reads the same body again.
    write("base.toml", small_scenario(library_path()) + "# edited\n");
    EXPECT_NE(space(body).fingerprint(), f);
}

}  // namespace
