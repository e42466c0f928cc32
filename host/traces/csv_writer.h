// Writes a numeric CSV file fast, with memory flat for any length. Rows are collected as
// numbers in blocks; each full block is formatted into one large text buffer with
// format_number (shortest round trip, nan/inf/-inf) on a worker thread and written in one
// piece, the blocks strictly in order. So a row costs the caller a copy of its numbers, the
// formatting of consecutive blocks overlaps, and no value goes through a stream operation.
// Within a block, a value with the same bits as the one above it (a held sample, a PWM
// level, the clock) is copied as text instead of formatted again.
//
// Where the C++ library has no threads (mingw's win32 thread model), each block is formatted
// and written in the caller's thread instead: the same file, only slower.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_HAS_GTHREADS)
#define SIMHOST_CSV_WRITER_THREADS 0
#else
#define SIMHOST_CSV_WRITER_THREADS 1
#include <future>
#endif

class CsvWriter {
public:
    // Creates (truncates) the file and writes the header; throws std::runtime_error.
    CsvWriter(const std::filesystem::path& file, const std::vector<std::string>& columns);
    ~CsvWriter();
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    // One row: as many values as the header has columns. A write error of an earlier
    // block is thrown from here or from close().
    void add_row(const double* values)
    {
        double* row = block_.get() + rows_ * width_;
        for (std::size_t i = 0; i < width_; ++i) {
            row[i] = values[i];
        }
        if (++rows_ == BLOCK_ROWS) {
            submit();
        }
    }

    // Writes what is left, waits for every block and closes the file; throws
    // std::runtime_error on failure.
    void close();

private:
    static constexpr std::size_t BLOCK_ROWS = 8192;
    static constexpr std::size_t MAX_IN_FLIGHT = 6;  // blocks being formatted or written

    void submit();
    void wait_all() noexcept;

    std::filesystem::path file_;
    std::FILE* stream_ = nullptr;
    std::size_t width_;
    std::unique_ptr<double[]> block_;  // BLOCK_ROWS rows, filled up to rows_
    std::size_t rows_ = 0;
#if SIMHOST_CSV_WRITER_THREADS
    std::deque<std::shared_future<void>> in_flight_;
#endif
};
