// Numbers as simhost writes and reads them: every double it writes reads back bit for bit,
// the shortest and special forms, and the accepted spellings of a number.
#include "text/numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using limits = std::numeric_limits<double>;

std::string format(double v)
{
    char buffer[32];
    return std::string(buffer, format_number(buffer, buffer + sizeof buffer, v));
}

// Same double, bit for bit (NaN compared as "is NaN": its payload is not kept).
bool same(double a, double b)
{
    if (std::isnan(a) || std::isnan(b)) {
        return std::isnan(a) && std::isnan(b);
    }
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

TEST(CsvNumber, RoundTripsEveryDoubleItWrites)
{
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
        EXPECT_LE(text.size(), 24u) << text;
    }
}

TEST(CsvNumber, WritesShortestAndSpecialForms)
{
    EXPECT_EQ(format(0.1), "0.1");
    EXPECT_EQ(format(-0.0), "-0");
    EXPECT_EQ(format(2.0), "2");
    EXPECT_EQ(format(1e6), "1e+06");
    EXPECT_EQ(format(limits::quiet_NaN()), "nan");
    EXPECT_EQ(format(-limits::quiet_NaN()), "nan");
    EXPECT_EQ(format(limits::infinity()), "inf");
    EXPECT_EQ(format(-limits::infinity()), "-inf");
    // Too small a buffer: nothing written rather than a partial number.
    char small[3];
    EXPECT_EQ(format_number(small, small + sizeof small, 0.125), small);
    EXPECT_EQ(format_number(small, small + sizeof small, -limits::infinity()), small);
}

// The C++ library's shortest form, the file format's definition for finite values.
std::string library_shortest(double v)
{
    char buffer[64];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

// format_number computes the shortest form itself; it must write what std::to_chars writes,
// character for character, for every finite double: checked on doubles of every bit pattern,
// on values of the kinds a trace holds (times k dt, currents, whole numbers), and at the
// edges of the fixed and scientific forms.
TEST(CsvNumber, WritesWhatToCharsWritesForFiniteValues)
{
    std::vector<double> values;
    for (int e = -324; e <= 308; ++e) {
        const double p = std::pow(10.0, e);
        for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, limits::infinity()), 1.5 * p, 9.999999 * p,
                         123456789012345680.0 * p}) {
            values.push_back(v);
        }
    }
    for (double v : {18446744073709551616.0, 9007199254740993.0, 123456789012345680000.0, 1e21, 1e22, 1e23,
                     99999.0, 100000.0, 1234567.0, 12300000.0, 0.0001, 0.00001, 5e-324, limits::max(), limits::min()}) {
        values.push_back(v);
    }
    std::uint64_t state = 0x9e3779b97f4a7c15ull;  // splitmix64: reproducible, no library's generator
    auto next = [&] {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    };
    for (int i = 0; i < 200000; ++i) {
        const double bits = std::bit_cast<double>(next());
        if (std::isfinite(bits)) {
            values.push_back(bits);
        }
        values.push_back(static_cast<double>(next() >> 40) * 1.664e-7);                      // t = k dt
        values.push_back(static_cast<double>(next() >> 11) / 9007199254740992.0 * 48.0 - 24.0);  // a current
        values.push_back(static_cast<double>(static_cast<std::int64_t>(next() >> (next() % 64))));  // whole numbers
    }
    for (const double v : values) {
        for (const double signed_v : {v, -v}) {
            if (signed_v == 0.0) {
                continue;
            }
            ASSERT_EQ(format(signed_v), library_shortest(signed_v)) << std::bit_cast<std::uint64_t>(signed_v);
        }
    }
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
        ASSERT_EQ(v.has_value(), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_TRUE(same(*v, c.value)) << '"' << c.text << "\" gave " << *v;
        }
    }
}

// For a person: the prefix that puts the value in [1, 1000), as an engineer writes it.
TEST(SiPrefix, PutsTheValueBetweenOneAndAThousand)
{
    const std::pair<double, const char*> cases[] = {
        {1e-3, "1 mH"},        {166.4e-9, "166.4 nH"}, {150e6, "150 MH"},    {1.0, "1 H"},
        {0.0, "0 H"},          {22e-6, "22 uH"},      {-4.7e3, "-4.7 kH"},   {999.99999e-6, "1 mH"},
        {999.0e-6, "999 uH"},  {2e-18, "2e-18 H"},    {5e15, "5e+15 H"},     {1e-15, "1 fH"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(with_si_prefix(value, "H"), text) << value;
    }
}

}  // namespace
