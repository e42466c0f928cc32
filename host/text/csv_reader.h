// Numeric CSV files as simhost reads them: a header line of column names, then rows of
// numbers (text/numbers.h: the shortest round-trip form; nan, inf and -inf in any case).
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A file that cannot be read as numeric CSV. what() names the file and, where there is
// one, the line: "FILE:LINE: what is wrong".
class CsvError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a numeric CSV row by row, so that memory stays flat for any file length.
class CsvReader {
public:
    // The longest line read, without its line break: far more than a row of numbers needs; a
    // longer one is an error (a file that is no CSV, one line without end, is not read whole).
    static constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;

    explicit CsvReader(const std::filesystem::path& file);  // reads the header; throws CsvError

    const std::vector<std::string>& columns() const { return columns_; }
    // Index of a column by name, or nothing.
    std::optional<std::size_t> column(std::string_view name) const;

    // From here on, only these columns are read as numbers: the fields of the others may
    // hold anything (their values in a row are NaN). All columns are read by default.
    void read_only(const std::vector<std::size_t>& columns);

    // From here on a number beyond the range of a double (1e400, 1e-400) is an error naming
    // its line, not an infinity or a zero: the values read are the doubles the file holds.
    void refuse_beyond_double_range() { refuse_beyond_range_ = true; }

    // Fills row with the next row's values (one per column); false at the end of the file.
    // Throws CsvError naming the line for a wrong field count or a field that is not a number.
    bool next_row(std::vector<double>& row);
    // Line number (1-based) of the row last returned by next_row.
    std::size_t line() const { return line_; }
    const std::filesystem::path& path() const { return path_; }

private:
    // The next line into buffer_ (line number n); false at the end of the file. Throws
    // CsvError for a line longer than MAX_LINE_BYTES.
    bool read_line(std::size_t n);

    std::filesystem::path path_;
    std::ifstream in_;
    std::vector<std::string> columns_;
    std::vector<bool> skipped_;  // per column: not read as a number
    bool refuse_beyond_range_ = false;
    std::string buffer_;
    std::size_t line_ = 0;
};
