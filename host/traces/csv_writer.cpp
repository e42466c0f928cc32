#include "traces/csv_writer.h"

#include "text/numbers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

constexpr std::size_t MAX_FIELD = 33;  // a number (32 chars at most) and its separator

#if SIMHOST_CSV_WRITER_THREADS
// Worker threads that format blocks: enough to keep ahead of the writer, a few at most.
std::size_t worker_count()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores > 2 ? cores - 2 : 1, 1, 4);
}
#endif

struct CachedField {
    std::uint64_t bits = 0;
    std::size_t length = 0;  // 0: nothing cached yet
    char text[32] = {};
};

// Small whole numbers (a counter, a PWM level) print as integers: below 1e5 in magnitude
// the shortest round-trip form of an integral double is its plain integer digits, so
// format_number would write the same text, only slower. -0 keeps its sign via the slow path.
char* format_field(char* first, char* last, double v)
{
    if (v > -1e5 && v < 1e5 && v != 0.0) {
        const auto whole = static_cast<std::int32_t>(v);
        if (static_cast<double>(whole) == v) {
            return std::to_chars(first, last, whole).ptr;
        }
    } else if (v == 0.0 && !std::signbit(v)) {
        *first = '0';
        return first + 1;
    }
    return format_number(first, last, v);
}

// Formats rows of width values into text (room for MAX_FIELD bytes a value and 32 more);
// returns the length.
std::size_t format_block(const double* values, std::size_t rows, std::size_t width, char* text)
{
    std::vector<CachedField> cache(width);
    char* out = text;
    for (std::size_t r = 0; r < rows; ++r) {
        const double* row = values + r * width;
        for (std::size_t i = 0; i < width; ++i) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &row[i], sizeof bits);
            CachedField& field = cache[i];
            if (field.length == 0 || field.bits != bits) {
                field.bits = bits;
                field.length = static_cast<std::size_t>(format_field(field.text, field.text + sizeof field.text, row[i]) - field.text);
            }
            // Every field has MAX_FIELD bytes and the buffer 32 to spare: the whole text
            // array can be copied.
            std::memcpy(out, field.text, sizeof field.text);
            out += field.length;
            *out++ = i + 1 == width ? '\n' : ',';
        }
    }
    return static_cast<std::size_t>(out - text);
}

std::runtime_error write_error(const std::filesystem::path& file, int error)
{
    return std::runtime_error(file.string() + ": cannot write: " + std::strerror(error));
}

}  // namespace

CsvWriter::CsvWriter(const std::filesystem::path& file, const std::vector<std::string>& columns)
    : file_(file), width_(columns.size())
{
    stream_ = std::fopen(file.string().c_str(), "wb");
    if (stream_ == nullptr) {
        throw write_error(file_, errno);
    }
    std::string header;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        header += (i == 0 ? "" : ",") + columns[i];
    }
    header += '\n';
    if (std::fwrite(header.data(), 1, header.size(), stream_) != header.size()) {
        const int error = errno;
        std::fclose(stream_);  // the destructor does not run for a constructor that throws
        stream_ = nullptr;
        throw write_error(file_, error);
    }
#if SIMHOST_CSV_WRITER_THREADS
    // One block filling, one per worker formatting, one being written and two ready for it.
    blocks_.resize(worker_count() + 4);
#else
    blocks_.resize(1);
#endif
    fill(blocks_.front());
}

CsvWriter::~CsvWriter()
{
#if SIMHOST_CSV_WRITER_THREADS
    stop_threads();
#endif
    if (stream_ != nullptr) {
        std::fclose(stream_);
    }
}

// Writes text to the file; false when that fails (errno says why).
bool CsvWriter::write_text(const char* text, std::size_t length)
{
    return std::fwrite(text, 1, length, stream_) == length;
}

void CsvWriter::throw_if_failed()
{
    if (error_ != 0) {
        throw write_error(file_, error_);
    }
}

// A block's memory, taken on its first use and kept.
void CsvWriter::allocate(Block& block)
{
    if (!block.values) {
        block.values = std::make_unique_for_overwrite<double[]>(BLOCK_ROWS * width_);
        block.text = std::make_unique_for_overwrite<char[]>(BLOCK_ROWS * width_ * MAX_FIELD + 32);
    }
}

void CsvWriter::fill(Block& block)
{
    allocate(block);
    current_ = &block;
    filling_ = block.values.get();
    rows_ = 0;
}

#if SIMHOST_CSV_WRITER_THREADS

// A full block: formatted and written in this thread when it is the file's only block,
// else handed to the workers (started with the first such block), after taking a free
// block to fill next. A write error of an earlier block is thrown, the rows dropped.
void CsvWriter::submit()
{
    if (rows_ == 0) {
        return;
    }
    if (workers_.empty()) {
        if (closing_) {
            current_->length = format_block(current_->values.get(), rows_, width_, current_->text.get());
            rows_ = 0;
            if (!write_text(current_->text.get(), current_->length)) {
                error_ = errno != 0 ? errno : EIO;
            }
            return;
        }
        for (std::size_t i = blocks_.size() - 4; i > 0; --i) {
            workers_.emplace_back([this] { format_blocks(); });
        }
        writer_ = std::thread([this] { write_blocks(); });
    }
    std::unique_lock lock(mutex_);
    Block* next = nullptr;
    if (!closing_) {
        freed_.wait(lock, [&] {
            for (Block& b : blocks_) {
                if (b.stage == Block::Stage::free && &b != current_) {
                    next = &b;
                }
            }
            return next != nullptr || error_ != 0;
        });
        if (error_ != 0) {
            rows_ = 0;
            throw_if_failed();
        }
    }
    current_->rows = rows_;
    current_->sequence = submitted_++;
    current_->stage = Block::Stage::filled;
    lock.unlock();
    to_format_.notify_one();
    if (next != nullptr) {
        fill(*next);
    } else {
        current_ = nullptr;
        filling_ = nullptr;
        rows_ = 0;
    }
}

// A worker: formats filled blocks, the oldest first, until stopped.
void CsvWriter::format_blocks()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        Block* next = nullptr;
        to_format_.wait(lock, [&] {
            for (Block& b : blocks_) {
                if (b.stage == Block::Stage::filled && (next == nullptr || b.sequence < next->sequence)) {
                    next = &b;
                }
            }
            return next != nullptr || stopping_;
        });
        if (next == nullptr) {
            return;
        }
        next->stage = Block::Stage::formatting;
        lock.unlock();
        next->length = format_block(next->values.get(), next->rows, width_, next->text.get());
        lock.lock();
        next->stage = Block::Stage::formatted;
        if (next->sequence == written_) {
            to_write_.notify_one();
        }
    }
}

// The writer: writes the formatted blocks in their order, until stopped with none left.
void CsvWriter::write_blocks()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        Block* next = nullptr;
        to_write_.wait(lock, [&] {
            for (Block& b : blocks_) {
                if (b.stage == Block::Stage::formatted && b.sequence == written_) {
                    next = &b;
                }
            }
            return next != nullptr || (stopping_ && written_ == submitted_);
        });
        if (next == nullptr) {
            return;
        }
        const bool failed_before = error_ != 0;
        lock.unlock();
        const bool written = failed_before || write_text(next->text.get(), next->length);
        const int error = written ? 0 : (errno != 0 ? errno : EIO);
        lock.lock();
        if (!written && error_ == 0) {
            error_ = error;  // from now on blocks are only let go
        }
        next->stage = Block::Stage::free;
        ++written_;
        freed_.notify_all();
    }
}

// Lets the threads finish what was submitted, and joins them.
void CsvWriter::stop_threads() noexcept
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    to_format_.notify_all();
    to_write_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
    if (writer_.joinable()) {
        writer_.join();
    }
}

#else

void CsvWriter::submit()
{
    if (rows_ == 0) {
        return;
    }
    current_->length = format_block(current_->values.get(), rows_, width_, current_->text.get());
    rows_ = 0;
    if (error_ == 0 && !write_text(current_->text.get(), current_->length)) {
        error_ = errno != 0 ? errno : EIO;
    }
    throw_if_failed();
}

#endif

void CsvWriter::close()
{
    if (stream_ == nullptr) {
        return;
    }
    closing_ = true;
    if (current_ != nullptr) {
        try {
            submit();
        } catch (const std::runtime_error&) {
            // an earlier block's error, thrown below once the file is closed
        }
    }
#if SIMHOST_CSV_WRITER_THREADS
    stop_threads();
#endif
    std::FILE* stream = stream_;
    stream_ = nullptr;
    const int failed = std::fclose(stream) != 0 ? errno : 0;
    throw_if_failed();
    if (failed != 0) {
        throw write_error(file_, failed);
    }
}
