// trace.bin written and read back: every span's minimum, maximum, sum and count from the
// pyramid equal the same computed over the rows directly, for spans that start and end on
// and off the pyramid's boundaries, with NaN in a column and a last entry that is short.
#include "host_test.h"
#include "traces/trace_index_writer.h"
#include "view/trace_index.h"

#include <cmath>
#include <random>

namespace {

constexpr std::int64_t ROWS = 3 * 64 * 64 + 17;  // three whole level-2 entries and some

// Row r: time, a wobbling value, and a value that is NaN in one row in 7 and in a whole run
// of 200 rows.
std::vector<double> row_of(std::int64_t r, std::mt19937_64& random)
{
    const double t = static_cast<double>(r) * 1e-6;
    const double v = std::sin(static_cast<double>(r) * 0.37) * 5.0 + static_cast<double>(random() % 1000) * 1e-3;
    const double w = (r % 7 == 3 || (r >= 5000 && r < 5200)) ? NAN : static_cast<double>(r % 101) - 50.0;
    return {t, v, w};
}

class TraceIndexTest : public TempDirTest {};

TEST_F(TraceIndexTest, SpansOfThePyramidEqualSpansOfTheRows)
{
    std::mt19937_64 random(7);
    std::vector<std::vector<double>> rows;
    {
        // Room for more than written; names as a netlist's probes may be, with a comma and a space.
        TraceIndexWriter writer(dir / "trace.bin", {"t", "v", "v(a, b)"}, ROWS + 100,
                                {{"t", "s"}, {"the v", ""}, {"w=%", "V"}});
        for (std::int64_t r = 0; r < ROWS; ++r) {
            rows.push_back(row_of(r, random));
            writer.add_row(rows.back().data());
        }
        writer.close();
    }
    const TraceIndex index(dir / "trace.bin");
    ASSERT_EQ(index.rows(), ROWS);
    ASSERT_EQ(index.columns(), (std::vector<std::string>{"t", "v", "v(a, b)"}));
    ASSERT_EQ(index.labels()[1], (std::pair<std::string, std::string>{"the v", ""}));
    ASSERT_EQ(index.labels()[2], (std::pair<std::string, std::string>{"w=%", "V"}));
    for (std::int64_t r : {std::int64_t{0}, std::int64_t{4095}, ROWS - 1}) {
        EXPECT_EQ(index.value(r, 1), rows[static_cast<std::size_t>(r)][1]);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> spans = {
        {0, ROWS}, {0, 1}, {5, 6}, {0, 64}, {63, 129}, {64, 4096}, {1, 4095}, {4000, 8300}, {4999, 5201},
        {5000, 5200}, {ROWS - 17, ROWS}, {ROWS - 18, ROWS}, {100, 100}, {12000, ROWS}};
    for (int i = 0; i < 40; ++i) {
        const auto a = static_cast<std::int64_t>(random() % ROWS);
        spans.emplace_back(a, a + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(ROWS - a + 1)));
    }
    for (const auto& [first, end] : spans) {
        for (std::size_t c = 1; c < 3; ++c) {
            double min = NAN, max = NAN, sum = 0.0, count = 0.0;
            for (std::int64_t r = first; r < end; ++r) {
                const double v = rows[static_cast<std::size_t>(r)][c];
                if (!std::isnan(v)) {
                    min = std::isnan(min) || v < min ? v : min;
                    max = std::isnan(max) || v > max ? v : max;
                    sum += v;
                    count += 1.0;
                }
            }
            const ColumnSpan s = index.span(first, end, c);
            SCOPED_TRACE(::testing::Message() << "rows " << first << ".." << end << " column " << c);
            if (std::isnan(min)) {
                EXPECT_TRUE(std::isnan(s.min) && std::isnan(s.max));
            } else {
                EXPECT_EQ(s.min, min);
                EXPECT_EQ(s.max, max);
            }
            EXPECT_EQ(s.count, count);
            EXPECT_NEAR(s.sum, sum, 1e-9 * std::max(1.0, std::fabs(sum)));
        }
    }
}

// A file that is not a whole trace.bin is an error naming it, never a read past its end.
TEST_F(TraceIndexTest, DamagedFilesAreRefused)
{
    std::mt19937_64 random(1);
    {
        TraceIndexWriter writer(dir / "good.bin", {"t", "v", "w"}, 5000);
        for (std::int64_t r = 0; r < 5000; ++r) {
            writer.add_row(row_of(r, random).data());
        }
        writer.close();
    }
    const std::string good = read_file(dir / "good.bin");
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() - 8)},
        {"header only", good.substr(0, 4096)},
        {"more rows than written", replaced("rows 5000", "rows 9000")},
        {"rows past the capacity", replaced("capacity 5000", "capacity 4000")},
        {"a column line cut short", replaced("column =v =v =", "column =v")},
        {"a bad %XX", replaced("column =v =v =", "column =v =%G0 =")},
        {"a foreign first line", replaced("simhost trace.bin 1", "simhost trace.bin 9")},
        {"a level out of the file", replaced("level 1 ", "level 1 9")},
    };
    for (const auto& [what, text] : damaged) {
        write("bad.bin", text);
        EXPECT_THROW(TraceIndex(dir / "bad.bin"), TraceIndexError) << what;
    }
    EXPECT_NO_THROW(TraceIndex(dir / "good.bin"));
}

}  // namespace
