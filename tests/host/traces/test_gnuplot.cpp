// gnuplot scripts: outside text reaches gnuplot as text and never as a command. Labels are
// read back through gnuplot itself; runs whose scenario and folder names carry commands
// draw their plot and run nothing.
#include "host_test.h"
#include "simhost_program.h"
#include "traces/gnuplot.h"

#include <cmath>

namespace {

bool gnuplot_missing()
{
    return !program_on_path("gnuplot");
}

// What gnuplot prints for each literal, one per line, run in dir.
std::string printed_by_gnuplot(const fs::path& dir, const std::string& literals)
{
    run_gnuplot("dumb", "set print 'printed.txt'\n" + literals, dir / "print.gp", dir / "unused.txt");
    return read_file(dir / "printed.txt");
}

TEST_F(TempDirTest, StringsReadBackAsWritten)
{
    if (gnuplot_missing()) {
        GTEST_SKIP() << "gnuplot not installed";
    }
    const std::vector<std::string> texts = {
        "iL (A)",
        "two\nlines\r\n",
        "x\nsystem(\"touch PWNED\")\n#",
        "`touch PWNED`",
        "'single' \"double\" \\back\\ \\n \\\\",
        "@macro $var %d {braces} ^hat _under &amp ~tilde",
        "tab\there, bell\a, escape\x1b, del\x7f",
        "caf\xc3\xa9 \xce\xbcs \xe2\x8f\x8e",
        std::string(300, '\''),
    };
    std::string script;
    std::string expected;
    for (const auto& text : texts) {
        script += "print " + gnuplot_string(text) + "\n";
        expected += text + "\n";
    }
    EXPECT_EQ(printed_by_gnuplot(dir, script), expected);
    EXPECT_FALSE(fs::exists(dir / "PWNED"));
    // A NUL would end the string: it is left out.
    EXPECT_EQ(printed_by_gnuplot(dir, "print " + gnuplot_string(std::string("a\0b", 3)) + "\n"), "ab\n");
}

// Bytes that are not part of valid UTF-8 read back as U+FFFD, one each, and valid UTF-8 as it
// is: gnuplot draws UTF-8 and warns of anything else.
TEST_F(TempDirTest, InvalidUtf8ReadsBackAsTheReplacementCharacter)
{
    if (gnuplot_missing()) {
        GTEST_SKIP() << "gnuplot not installed";
    }
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ab\xff" "cd", "ab" + r + "cd"},                      // a byte UTF-8 never has
        {"end\xc3", "end" + r},                                // a sequence cut short
        {"\x80x", r + "x"},                                    // a continuation byte alone
        {"\xc0\xaf", r + r},                                   // an overlong '/'
        {"\xed\xa0\x80", r + r + r},                           // a surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},                    // past U+10FFFF
        {"\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},  // valid
    };
    std::string script;
    std::string expected;
    for (const auto& [text, read_back] : cases) {
        script += "print " + gnuplot_string(text) + "\n";
        expected += read_back + "\n";
    }
    EXPECT_EQ(printed_by_gnuplot(dir, script), expected);
}

// An axis's range as gnuplot can draw it: ends within +-1e300 (a log axis's above 1e-300),
// the limit for an end that is not a number, an empty range widened.
TEST(GnuplotRange, EndsGnuplotCanDraw)
{
    const double inf = INFINITY;
    struct Case {
        double lo, hi;
        bool log;
        std::string range;
    };
    for (const Case& c : std::vector<Case>{{0.5, 2.0, false, "[0.5:2]"},
                                           {1e-3, 1e308, true, "[0.001:1e+300]"},
                                           {-1e308, 1e308, false, "[-1e+300:1e+300]"},
                                           {0.0, 10.0, true, "[1e-300:10]"},
                                           {-inf, NAN, false, "[-1e+300:1e+300]"},
                                           {1e305, 1e306, false, "[9e+299:1e+300]"},
                                           {1e305, 1e306, true, "[1e+299:1e+300]"},
                                           {-1e306, -1e305, false, "[-1e+300:-9e+299]"}}) {
        SCOPED_TRACE(c.range);
        EXPECT_EQ(gnuplot_range(c.lo, c.hi, c.log), c.range);
    }
}

TEST_F(TempDirTest, DataBlocksHoldNumbersOnly)
{
    if (gnuplot_missing()) {
        GTEST_SKIP() << "gnuplot not installed";
    }
    std::string script;
    GnuplotDataBlock block(script, "values");
    const double rows[4][2] = {{0.1, -2.5e-300}, {NAN, INFINITY}, {1e300, 0.30000000000000004}, {2.0, 7.0}};
    for (const auto& row : rows) {
        block.add(row[0]);
        block.add(row[1]);
        block.end_row();
    }
    block.close();
    EXPECT_EQ(block.reference(), "$values");
    // gnuplot reads every value back as the same double (printed with 17 digits both ways).
    script += "set datafile missing 'nan'\nstats $values using 1:2 nooutput\n";
    script += "print sprintf('%d %.17g %.17g %.17g', STATS_records, STATS_min_x, STATS_max_x, STATS_min_y)\n";
    char expected[200];
    std::snprintf(expected, sizeof expected, "%d %.17g %.17g %.17g\n", 3, 0.1, 1e300, -2.5e-300);
    EXPECT_EQ(printed_by_gnuplot(dir, script), expected);
    EXPECT_THROW(GnuplotDataBlock(script, "bad name\nsystem('x')"), std::invalid_argument);
    EXPECT_THROW(GnuplotDataBlock(script, "1st"), std::invalid_argument);
}

TEST_F(TempDirTest, OutputNamesComeFromSimhostOnly)
{
    EXPECT_THROW(run_gnuplot("dumb", "", dir / "s.gp", dir / "x'\nsystem('y')"), std::invalid_argument);
    EXPECT_THROW(run_gnuplot("dumb", "", dir / "s.gp", dir / ".."), std::invalid_argument);
    EXPECT_FALSE(fs::exists(dir / "s.gp"));
}

// Scenario files and output folders whose names would run a command if they reached the
// script as text: each run draws its plot, and nothing runs.
struct HostileName {
    const char* label;
    std::string scenario;  // file name of the scenario, in the test's folder
    std::string output;    // -o, or empty for the default out/<name>
};

void PrintTo(const HostileName& c, std::ostream* os)
{
    *os << c.label;
}

class HostileNameTest : public TempDirTest, public ::testing::WithParamInterface<HostileName> {};

TEST_P(HostileNameTest, PlotsAndRunsNothing)
{
    if (gnuplot_missing()) {
        GTEST_SKIP() << "gnuplot not installed";
    }
    const HostileName& c = GetParam();
    write(c.scenario, small_scenario(library_path()));
    std::vector<std::string> args = {"run", c.scenario, "-q", "--set", "output.plot=true"};
    if (!c.output.empty()) {
        args.insert(args.end(), {"-o", c.output});
    }
    const ProgramResult r = run_simhost(args, {.working_dir = dir});
    ASSERT_EQ(r.end.code, 0) << r.err;
    const fs::path out = c.output.empty() ? dir / "out" / fs::path(c.scenario).stem() : dir / c.output;
    EXPECT_EQ(read_file(out / "plot.png").substr(1, 3), "PNG");
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        EXPECT_NE(entry.path().filename(), "PWNED") << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gnuplot, HostileNameTest,
    ::testing::Values(HostileName{"NewlineInScenarioName", "x\nsystem(\"touch PWNED\")\n#.toml", ""},
                      HostileName{"BackquoteInScenarioName", "x`touch PWNED`.toml", ""},
                      HostileName{"NewlineInOutputFolder", "s.toml", "o\nsystem(\"touch PWNED\")\n#"},
                      HostileName{"QuoteAndNewlineInOutputFolder", "s.toml", "o'\nsystem(\"touch PWNED\")\n#"},
                      HostileName{"BackquoteInOutputFolder", "s.toml", "o`touch PWNED`"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
