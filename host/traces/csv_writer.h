// Writes a numeric CSV file fast, with memory flat for any length. Rows are collected as
// numbers in blocks; each full block is formatted into text with format_number (shortest
// round trip, nan/inf/-inf) by one of a few worker threads, and a writer thread writes the
// blocks strictly in order, each in one piece. A fixed set of blocks goes round: one
// filling, some formatting, one writing; when every block is busy, add_row waits for the
// writer. So a row costs the caller a copy of its numbers, the writer is kept busy, and
// the memory is the same for ten rows and ten billion.
// Within a block, a value with the same bits as the one above it (a held sample, a PWM
// level, the clock) is copied as text instead of formatted again.
//
// Where the C++ library has no threads (mingw's win32 thread model), each block is formatted
// and written in the caller's thread instead: the same file, only slower.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_HAS_GTHREADS)
#define SIMHOST_CSV_WRITER_THREADS 0
#else
#define SIMHOST_CSV_WRITER_THREADS 1
#include <condition_variable>
#include <mutex>
#include <thread>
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
        double* row = filling_ + rows_ * width_;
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

    static constexpr std::size_t BLOCK_ROWS = 4096;

private:
    // A block of rows on its way round: filled by the caller, formatted by a worker,
    // written by the writer, then free again.
    struct Block {
        enum class Stage { free, filled, formatting, formatted };
        Stage stage = Stage::free;
        std::uint64_t sequence = 0;  // its place in the file
        std::size_t rows = 0;
        std::unique_ptr<double[]> values;
        std::unique_ptr<char[]> text;
        std::size_t length = 0;  // of the text
    };

    void submit();
    void allocate(Block& block);
    void fill(Block& block);
    bool write_text(const char* text, std::size_t length);
    void throw_if_failed();
#if SIMHOST_CSV_WRITER_THREADS
    void format_blocks();
    void write_blocks();
    void stop_threads() noexcept;
#endif

    std::filesystem::path file_;
    std::FILE* stream_ = nullptr;
    std::size_t width_;
    std::vector<Block> blocks_;
    Block* current_ = nullptr;     // the block being filled
    double* filling_ = nullptr;    // its values
    std::size_t rows_ = 0;         // rows in it so far
    std::uint64_t submitted_ = 0;  // blocks handed on
    int error_ = 0;                // errno of the first failed write
    bool closing_ = false;
#if SIMHOST_CSV_WRITER_THREADS
    std::mutex mutex_;
    std::condition_variable to_format_;  // a block filled, or stopping
    std::condition_variable to_write_;   // a block formatted, or stopping
    std::condition_variable freed_;      // a block free again, or an error
    std::uint64_t written_ = 0;          // blocks written (or skipped after an error)
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::thread writer_;
#endif
};
