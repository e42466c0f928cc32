// The numeric CSV reader: loose spacing, line numbers, and errors naming the file and line.
#include "text/csv_reader.h"

#include "host_test.h"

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

// Checks CsvReader on small files, from the header and loosely spaced rows to the exact start of
// its error messages. read_all writes a file through the base fixture, reads it to the end and
// turns a CsvError into a string, so one call shows both rows and error. Tests that follow line()
// or column() build the reader themselves and step it with next_row.
class CsvReaderTest : public TempDirTest {
protected:
    // Reads the whole file; returns the rows, or the error message in error.
    std::vector<std::vector<double>> read_all(const std::string& content, std::string& error,
                                              std::vector<std::string>* columns = nullptr)
    {
        // Lives outside the try, so rows read before a fault are returned beside the error.
        std::vector<std::vector<double>> rows;
        error.clear();
        try {
            CsvReader reader(write("f.csv", content));
            // Copied before any row is read, so the names are there even if a later row fails.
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
};

TEST_F(CsvReaderTest, ReadsHeaderAndRowsWithLooseSpacing)
{
    std::string error;
    std::vector<std::string> columns;
    // Starts with the UTF-8 byte order mark, which must not end up in the name "t". Blank lines at
    // the end are accepted.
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
    const std::string file = (dir / "f.csv").string();
    for (const auto& c : cases) {
        std::string error;
        read_all(c.content, error);
        // Matches at position 0 only; if no error came, the empty string fails the check.
        EXPECT_EQ(error.rfind(file + c.expected, 0), 0u) << "content \"" << c.content << "\" gave: " << error;
    }
}

// A line of more than MAX_LINE_BYTES is an error naming it, read no further: memory stays
// flat for a file that is no CSV at all, one line without end (before, a sparse file of
// zeros was read into memory whole, until the system ended the process).
TEST_F(CsvReaderTest, ALineWithoutEndIsAnErrorNamingIt)
{
    const std::size_t limit = CsvReader::MAX_LINE_BYTES;
    const fs::path zeros = dir / "zeros.csv";
    std::ofstream(zeros).close();
    fs::resize_file(zeros, 64 * limit);  // a hole: zeros without a line break
    write("long.csv", "t,v\n0,1\n" + std::string(limit + 1, '1') + "\n");
    write("longest.csv", std::string(limit, 'a') + "\n1\n");  // at the limit: a line
    for (const auto& [file, line] : {std::pair{zeros, 1}, std::pair{dir / "long.csv", 3}}) {
        try {
            CsvReader reader(file);
            std::vector<double> row;
            while (reader.next_row(row)) {
            }
            ADD_FAILURE() << "no error for " << file;
        } catch (const CsvError& e) {
            EXPECT_EQ(std::string(e.what()), file.string() + ":" + std::to_string(line) +
                                                 ": a line of more than 1 MiB: not a file of comma-separated numbers");
        }
    }
    CsvReader longest(dir / "longest.csv");
    EXPECT_EQ(longest.columns().at(0).size(), limit);
    std::vector<double> row;
    ASSERT_TRUE(longest.next_row(row));
    EXPECT_EQ(row, std::vector<double>{1.0});
}

TEST_F(CsvReaderTest, UnreadableFileIsAnError)
{
    // Tries a path that does not exist, then a directory, which exists but holds no text to read.
    for (const auto& path : {dir / "missing.csv", dir}) {
        try {
            CsvReader reader(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const CsvError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(path.string() + ": ", 0), 0u) << e.what();
        }
    }
}

}  // namespace
