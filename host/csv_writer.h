// Writes a numeric CSV file fast: rows are formatted into a large buffer with
// format_number (shortest round trip, nan/inf/-inf) and the buffer goes out in big blocks,
// so a row costs no stream operation per value and memory stays flat.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

class CsvWriter {
public:
    // Creates (truncates) the file and writes the header; throws std::runtime_error.
    CsvWriter(const std::filesystem::path& file, const std::vector<std::string>& columns);
    ~CsvWriter();
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    // One row of count values (count as in the header).
    void add_row(const double* values, std::size_t count)
    {
        if (buffer_.size() - used_ < count * MAX_FIELD + 1) {
            flush();
        }
        append_row(values, count);
    }

    // Writes what is buffered and closes the file; throws std::runtime_error on failure.
    void close();

private:
    static constexpr std::size_t MAX_FIELD = 33;  // a number (32 chars at most) and its separator
    void append_row(const double* values, std::size_t count);
    void flush();

    std::filesystem::path file_;
    std::FILE* stream_ = nullptr;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};
