// trace.bin, written beside trace.csv (Linux simhost only): the same rows as binary doubles,
// and a pyramid of their minimum, maximum, sum and count over runs of 64, 64², 64³ ... rows,
// so that simhost view draws any window of a run of any length from a few thousand numbers,
// without reading trace.csv again. The layout (numbers little-endian, as the machine's):
//
//   [0, 4096)           header: text lines, the rest NUL
//                         simhost trace.bin 1
//                         column =NAME =LABEL =UNIT    one line per column, in trace.csv's order:
//                                                      its header's name, what the scenario calls
//                                                      it and its unit, each after '=', every byte
//                                                      but [A-Za-z0-9_.()#+-] as %XX
//                         rows N                       rows written
//                         capacity C                   rows the file has room for
//                         fanout 64
//                         level L OFFSET ENTRIES       one line per level, L = 1, 2, ...
//   [4096, 4096 + 8 C W)  rows: W doubles each, in trace.csv's order (row r at 4096 + 8 r W)
//   OFFSET of level L   entries: for each column min, max, sum, count (4 doubles); entry e
//                       covers rows [e 64^L, (e + 1) 64^L), the last one what there is of it
//
// NaN counts in neither min, max, sum nor count; min and max of a span of only NaN are NaN.
// The rows and the pyramid are written by a thread of the writer's own as blocks of rows
// fill, so the run's loop pays a copy of each row, and the memory is the same for any length.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline constexpr std::int64_t TRACE_INDEX_HEADER_BYTES = 4096;
inline constexpr std::int64_t TRACE_INDEX_FANOUT = 64;
inline constexpr int TRACE_INDEX_ENTRY_DOUBLES = 4;  // min, max, sum, count

// text as a word of the header: every byte but [A-Za-z0-9_.()#+-] as %XX.
std::string header_word(const std::string& text);

// The levels a pyramid over capacity rows has: level L while 64^L < capacity (at least one).
int trace_index_levels(std::int64_t capacity);

class TraceIndexWriter {
public:
    // Creates (truncates) the file; capacity: the most rows the run can write. Throws
    // std::runtime_error.
    // labels: a name and a unit for each column, or none.
    TraceIndexWriter(const std::filesystem::path& file, const std::vector<std::string>& columns, std::int64_t capacity,
                     const std::vector<std::pair<std::string, std::string>>& labels = {});
    ~TraceIndexWriter();
    TraceIndexWriter(const TraceIndexWriter&) = delete;
    TraceIndexWriter& operator=(const TraceIndexWriter&) = delete;

    // One row, as many values as there are columns.
    void add_row(const double* values)
    {
        double* row = filling_.get() + filled_ * width_;
        for (std::size_t i = 0; i < width_; ++i) {
            row[i] = values[i];
        }
        if (++filled_ == BLOCK_ROWS) {
            submit();
        }
    }

    // Writes the rest of the rows, the pyramid's last entries and the header; throws
    // std::runtime_error when anything could not be written.
    void close();

    static constexpr std::size_t BLOCK_ROWS = 4096;  // a multiple of the fan-out

private:
    struct Level {
        std::vector<double> span;     // the entry being made
        std::int64_t children = 0;    // rows (level 1) or entries below merged into it
        std::vector<double> pending;  // made entries not yet written
        std::int64_t written = 0;     // entries written
        std::int64_t offset = 0;
    };

    void submit();
    void work();
    void take_block(const double* rows, std::size_t count);
    void finish_rows();
    void add_to_level(std::size_t level, const double* entry);
    void finish_entry(std::size_t level);
    void write_pending(Level& level);
    void write_at(const void* data, std::size_t bytes, std::int64_t offset);
    std::string header() const;

    std::filesystem::path file_;
    std::vector<std::string> columns_;
    std::vector<std::pair<std::string, std::string>> labels_;
    std::size_t width_;
    std::int64_t capacity_;
    std::FILE* stream_ = nullptr;
    std::unique_ptr<double[]> filling_;  // the block being filled by add_row
    std::size_t filled_ = 0;
    std::int64_t rows_ = 0;              // rows handed to the worker
    std::vector<Level> levels_;          // worker's, and close's after the worker has stopped
    std::vector<double> low_, high_, sum_, count_;  // level 1's entry being made, per column
    int error_ = 0;                      // errno of the first failed write

    std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<double[]> handed_;   // the block given to the worker
    std::size_t handed_rows_ = 0;
    bool busy_ = false;                  // the worker has a block
    bool stopping_ = false;
    std::thread worker_;
};
