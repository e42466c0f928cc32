// The numeric CSV format: numbers that read back bit for bit, the accepted spellings of a
// number, and the reader's errors naming the file and line.
#include "csv.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using limits = std::numeric_limits<double>;

// Checks how doubles become CSV text and come back, then reads small CSV files through CsvReader.
// The number tests go through format, parse_number and same, so a value is judged by its bits and
// not by its printed look. The reader tests write their input into a temporary directory made for
// that test and open it from there. CsvReader has its columns ready once constructed, next_row
// then fills one row per call until it returns false, and faults arrive as CsvError, whose text is
// matched from its start.
std::string format(double v)
{
    char buffer[32];
    // format_number returns the end of what it wrote, so the two pointers bound the text and no
    // terminator is needed.
    return std::string(buffer, format_number(buffer, buffer + sizeof buffer, v));
}

// Same double, bit for bit (NaN compared as "is NaN": its payload is not kept).
bool same(double a, double b)
{
    if (std::isnan(a) || std::isnan(b)) {
        return std::isnan(a) && std::isnan(b);
    }
    // Comparing bits keeps 0.0 and -0.0 apart, which == would call equal.
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

TEST(CsvNumber, RoundTripsEveryDoubleItWrites)
{
    // 9007199254740993 is 2^53 + 1, which no double holds: the literal itself rounds to
    // 9007199254740992, and that value must survive. limits::min() / 3.0 is a subnormal.
    const double cases[] = {
        0.0, -0.0, 1.0, -1.0, 0.1, 1.0 / 3.0, 6.24e-4, 1e6, 10.653, -10.0, 2147483648.0, -2147483648.0,
        9007199254740993.0, 1e300, 1e-300, limits::max(), -limits::max(), limits::min(), limits::denorm_min(),
        -limits::denorm_min(), limits::min() / 3.0, limits::epsilon(), 1.0 + limits::epsilon(),
        std::nextafter(1.0, 0.0), limits::infinity(), -limits::infinity(), limits::quiet_NaN(),
        -limits::quiet_NaN(),
    };
    for (double v : cases) {
        const std::string text = format(v);
        const auto back = parse_number(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_TRUE(same(*back, v)) << text;
        // The longest case is -limits::max(), "-1.7976931348623157e+308": a sign, 17 digits, a
        // point and a five-character exponent make 24.
        EXPECT_LE(text.size(), 24u) << text;
    }
}

TEST(CsvNumber, WritesShortestAndSpecialForms)
{
    EXPECT_EQ(format(0.1), "0.1");
    EXPECT_EQ(format(-0.0), "-0");
    EXPECT_EQ(format(2.0), "2");
    // The exponent form wins because it is shorter: five characters against seven for 1000000.
    EXPECT_EQ(format(1e6), "1e+06");
    EXPECT_EQ(format(limits::quiet_NaN()), "nan");
    EXPECT_EQ(format(-limits::quiet_NaN()), "nan");
    EXPECT_EQ(format(limits::infinity()), "inf");
    EXPECT_EQ(format(-limits::infinity()), "-inf");
    // Too small a buffer: nothing written rather than a partial number.
    char small[3];
    // A returned start pointer means failure. 0.125 needs five characters and -inf four, but small
    // holds three.
    EXPECT_EQ(format_number(small, small + sizeof small, 0.125), small);
    EXPECT_EQ(format_number(small, small + sizeof small, -limits::infinity()), small);
}

struct ParseCase {
    const char* text;
    bool ok;
    double value;  // when ok; NaN means "is NaN"
};

TEST(CsvNumber, ParsesWholeFieldsOnly)
{
    const double nan = limits::quiet_NaN();
    const double inf = limits::infinity();
    // Out-of-range numbers are accepted: 1e400 becomes infinity and -1e-400 becomes -0.0, sign
    // kept. Spaces are refused here, although the reader allows them around a field.
    const ParseCase cases[] = {
        {"0", true, 0.0},          {"-0", true, -0.0},        {"+1.5", true, 1.5},      {"1e3", true, 1000.0},
        {"1E-3", true, 1e-3},      {".5", true, 0.5},         {"5.", true, 5.0},        {"6.24e-4", true, 6.24e-4},
        {"nan", true, nan},        {"NaN", true, nan},        {"NAN", true, nan},       {"-nan", true, nan},
        {"+nan", true, nan},       {"inf", true, inf},        {"INF", true, inf},       {"+Inf", true, inf},
        {"-inf", true, -inf},      {"-Infinity", true, -inf}, {"1e400", true, inf},     {"-1e400", true, -inf},
        {"1e-400", true, 0.0},     {"-1e-400", true, -0.0},   {"4.9e-324", true, limits::denorm_min()},
        {"", false, 0},            {"-", false, 0},           {"+", false, 0},          {".", false, 0},
        {"1.5x", false, 0},        {"1,5", false, 0},         {" 1", false, 0},         {"1 ", false, 0},
        {"abc", false, 0},         {"nanx", false, 0},        {"infx", false, 0},       {"nan(1)", false, 0},
        {"+-1", false, 0},         {"--1", false, 0},         {"0x10", false, 0},       {"1e", false, 0},
        {"e5", false, 0},          {"in", false, 0},
    };
    for (const auto& c : cases) {
        const auto v = parse_number(c.text);
        // Must stop the test on a mismatch, since *v below needs a value.
        ASSERT_EQ(v.has_value(), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_TRUE(same(*v, c.value)) << '"' << c.text << "\" gave " << *v;
        }
    }
}

class CsvReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name and process id keep tests running in parallel out of each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               (std::string("simhost_csv_") + info->name() + "_" + std::to_string(::getpid()));
        // Clears what an interrupted run with the same process id may have left.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path write(const std::string& name, const std::string& content)
    {
        const auto path = dir_ / name;
        // Binary mode keeps \r\n as given. The temporary stream closes at the end of the
        // statement, so the file is complete before its path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Reads the whole file; returns the rows, or the error message in error.
    std::vector<std::vector<double>> read_all(const std::string& content, std::string& error,
                                              std::vector<std::string>* columns = nullptr)
    {
        // Declared outside the try, so rows read before an error are still returned along with it.
        std::vector<std::vector<double>> rows;
        error.clear();
        try {
            CsvReader reader(write("f.csv", content));
            if (columns) {
                *columns = reader.columns();
            }
            std::vector<double> row;
            while (reader.next_row(row)) {
                rows.push_back(row);
            }
        } catch (const CsvError& e) {
            error = e.what();
        }
        return rows;
    }

    std::filesystem::path dir_;
};

TEST_F(CsvReaderTest, ReadsHeaderAndRowsWithLooseSpacing)
{
    std::string error;
    std::vector<std::string> columns;
    // The first three bytes are the UTF-8 byte order mark, which must not become part of the name
    // "t". The empty line and the line of spaces at the end are no error, as no data follows them.
    const auto rows = read_all("\xEF\xBB\xBFt , dt,\tin0\r\n0,1e-3, nan \r\n 1 ,2,-INF\r\n\r\n  \n", error, &columns);
    ASSERT_EQ(error, "");
    EXPECT_EQ(columns, (std::vector<std::string>{"t", "dt", "in0"}));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], 1e-3);
    EXPECT_TRUE(std::isnan(rows[0][2]));
    EXPECT_EQ(rows[1][0], 1.0);
    EXPECT_EQ(rows[1][2], -limits::infinity());
}

TEST_F(CsvReaderTest, ReportsLineNumbersAndColumnLookup)
{
    CsvReader reader(write("g.csv", "a,b\n1,2\n3,4"));  // no final newline
    EXPECT_EQ(reader.column("b"), std::optional<std::size_t>(1));
    EXPECT_EQ(reader.column("c"), std::nullopt);
    std::vector<double> row;
    ASSERT_TRUE(reader.next_row(row));
    EXPECT_EQ(reader.line(), 2u);
    ASSERT_TRUE(reader.next_row(row));
    EXPECT_EQ(reader.line(), 3u);
    EXPECT_EQ(row, (std::vector<double>{3.0, 4.0}));
    EXPECT_FALSE(reader.next_row(row));
}

struct ReaderErrorCase {
    const char* content;
    const char* expected;  // what() after "DIR/f.csv"
};

TEST_F(CsvReaderTest, ErrorsNameFileAndLine)
{
    // A trailing comma adds an empty field, so "1,2," has three. A blank line is an error only
    // when data follows, and the message names the blank line (3), not the data after it (4).
    const ReaderErrorCase cases[] = {
        {"", ": empty file, no header line"},
        {"\n1,2\n", ":1: the first line is blank"},
        {"a,b\n1,2,3\n", ":2: 3 fields, the header has 2 columns"},
        {"a,b\n1,2\n5\n", ":3: 1 field, the header has 2 columns"},
        {"a,b\n1,2,\n", ":2: 3 fields"},
        {"a,b\n1,x\n", ":2: column \"b\": \"x\" is not a number"},
        {"a,b\n1,\n", ":2: column \"b\": \"\" is not a number"},
        {"a,b\n1,2\n\n3,4\n", ":3: blank line before more data"},
        {"a,,b\n", ":1: column 2 has no name"},
        {"a,b,a\n", ":1: column \"a\" appears twice"},
    };
    const std::string file = (dir_ / "f.csv").string();
    for (const auto& c : cases) {
        std::string error;
        read_all(c.content, error);
        // rfind with position 0 can match only at the start, so this is a prefix test; expected
        // may stop short of the full message, as ": 3 fields" does.
        EXPECT_EQ(error.rfind(file + c.expected, 0), 0u) << "content \"" << c.content << "\" gave: " << error;
    }
}

TEST_F(CsvReaderTest, UnreadableFileIsAnError)
{
    // The directory itself is the second case: on Linux, opening one for reading can succeed and
    // fail only at the first read.
    for (const auto& path : {dir_ / "missing.csv", dir_}) {
        try {
            CsvReader reader(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const CsvError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(path.string() + ": ", 0), 0u) << e.what();
        }
    }
}

}  // namespace
