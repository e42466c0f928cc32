// Writes a numeric CSV file fast, with memory flat for any length. Rows are collected as
// numbers in blocks; each full block is formatted into text with format_number (shortest
// round trip, nan/inf/-inf) by one of a few worker threads, which then writes it itself at
// its place in the file: a block's offset is known once the blocks before it are formatted,
// so the blocks are written in parallel (pwrite), each in one piece, while the text is still
// in the cache of the core that made it. A fixed set of blocks goes round: one filling, the
// others being formatted or written; when every block is busy, add_row waits. So a row costs
// the caller a copy of its numbers, and the memory is the same for ten rows and ten billion.
// Within a block, a value with the same bits as the one above it (a held sample, a PWM
// level, the clock) is copied as text instead of formatted again.
//
// Where the file cannot be written at offsets (a pipe), the workers write their blocks in
// turn; where the C++ library has no threads or the system no pwrite (mingw's win32 thread
// model), each block is formatted and written in the caller's thread: the same file, only
// slower.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#if (defined(__GLIBCXX__) && !defined(_GLIBCXX_HAS_GTHREADS)) || !defined(__unix__)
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
    // A block of rows on its way round: filled by the caller, formatted and written by a
    // worker, then free again.
    struct Block {
        enum class Stage { free, filled, formatting };
        Stage stage = Stage::free;
        std::uint64_t sequence = 0;  // its place in the file
        std::size_t rows = 0;
        std::unique_ptr<double[]> values;
        std::unique_ptr<char[]> text;
    };

    void submit();
    void allocate(Block& block);
    void fill(Block& block);
    void throw_if_failed();
#if SIMHOST_CSV_WRITER_THREADS
    void work();
    bool write_at(const char* text, std::size_t length, std::uint64_t offset);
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
    int fd_ = -1;
    bool seekable_ = true;       // else the blocks are written in turn, at the end of the file
    std::mutex mutex_;
    std::condition_variable to_format_;  // a block filled, or stopping
    std::condition_variable placed_;     // a block's offset known, or a block written
    std::condition_variable freed_;      // a block free again, or an error
    std::uint64_t placed_count_ = 0;     // blocks whose offset is known, in order
    std::uint64_t next_offset_ = 0;      // where the next block to be placed goes
    std::uint64_t written_ = 0;          // blocks written (or let go after an error)
    bool stopping_ = false;
    std::vector<std::thread> workers_;
#endif
};
