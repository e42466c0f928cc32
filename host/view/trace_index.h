// trace.bin read back (traces/trace_index_writer.h has the layout): mapped into memory, the
// header checked against the file's size before anything is read, so that a damaged or
// foreign file is an error naming it and never a read outside the mapping. Any span of
// rows gives its exact minimum, maximum, sum and count from the pyramid's entries inside
// it and the rows at its edges: a few hundred numbers per column for a span of any length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

class TraceIndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Minimum, maximum (NaN when the span holds no number), sum and count of a column's numbers.
struct ColumnSpan {
    double min = 0.0;
    double max = 0.0;
    double sum = 0.0;
    double count = 0.0;
};

class TraceIndex {
public:
    explicit TraceIndex(const std::filesystem::path& file);  // throws TraceIndexError
    ~TraceIndex();
    TraceIndex(const TraceIndex&) = delete;
    TraceIndex& operator=(const TraceIndex&) = delete;

    const std::vector<std::string>& columns() const { return columns_; }
    // Each column's name and unit as the run's scenario gives them (the column's own name
    // and no unit when the file has none).
    const std::vector<std::pair<std::string, std::string>>& labels() const { return labels_; }
    std::int64_t rows() const { return rows_; }
    double value(std::int64_t row, std::size_t column) const { return rows_data_[row * width_ + column]; }
    // The first row whose time (column 0) is at least t, or rows() when there is none.
    std::int64_t first_row_from(double t) const;

    // The numbers of rows [first, end) of one column.
    ColumnSpan span(std::int64_t first, std::int64_t end, std::size_t column) const;

private:
    struct Level {
        const double* entries = nullptr;
        std::int64_t count = 0;
        std::int64_t rows_each = 0;
    };
    void read_header(const std::string& text, std::int64_t file_size);
    void add_span(int level, std::int64_t first, std::int64_t end, std::size_t column, ColumnSpan& into) const;

    std::filesystem::path file_;
    void* map_ = nullptr;
    std::size_t map_size_ = 0;
    std::vector<std::string> columns_;
    std::vector<std::pair<std::string, std::string>> labels_;
    std::size_t width_ = 0;
    std::int64_t rows_ = 0;
    const double* rows_data_ = nullptr;
    std::vector<Level> levels_;
};
