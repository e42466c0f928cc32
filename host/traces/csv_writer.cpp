#include "traces/csv_writer.h"

#include "text/numbers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#if SIMHOST_CSV_WRITER_THREADS
#include <unistd.h>
#endif

namespace {

constexpr std::size_t MAX_FIELD = 33;  // a number (32 chars at most) and its separator

#if SIMHOST_CSV_WRITER_THREADS
// Worker threads that format and write blocks: a few, never all the machine's cores.
std::size_t worker_count()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores > 2 ? cores - 2 : 1, 1, 8);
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
    // From here on the workers write through the descriptor, at offsets after the header.
    if (std::fflush(stream_) != 0) {
        const int error = errno;
        std::fclose(stream_);
        stream_ = nullptr;
        throw write_error(file_, error);
    }
    fd_ = fileno(stream_);
    const off_t start = ::lseek(fd_, 0, SEEK_CUR);
    seekable_ = start >= 0;
    next_offset_ = seekable_ ? static_cast<std::uint64_t>(start) : 0;
    // One block filling, and two for each worker: one it works on, one waiting for it.
    blocks_.resize(2 * worker_count() + 1);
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
            const std::size_t length = format_block(current_->values.get(), rows_, width_, current_->text.get());
            rows_ = 0;
            if (!write_at(current_->text.get(), length, next_offset_)) {
                error_ = errno != 0 ? errno : EIO;
            }
            return;
        }
        for (std::size_t i = (blocks_.size() - 1) / 2; i > 0; --i) {
            workers_.emplace_back([this] { work(); });
        }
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

// Writes all of text at offset (at the end of the file when it has no offsets); false when
// that fails (errno says why).
bool CsvWriter::write_at(const char* text, std::size_t length, std::uint64_t offset)
{
    while (length > 0) {
        const ssize_t n = seekable_ ? ::pwrite(fd_, text, length, static_cast<off_t>(offset)) : ::write(fd_, text, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// A worker: formats the oldest filled block, takes its place in the file once the blocks
// before it are placed, and writes it there; until stopped with nothing left.
void CsvWriter::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        Block* block = nullptr;
        to_format_.wait(lock, [&] {
            for (Block& b : blocks_) {
                if (b.stage == Block::Stage::filled && (block == nullptr || b.sequence < block->sequence)) {
                    block = &b;
                }
            }
            return block != nullptr || stopping_;
        });
        if (block == nullptr) {
            return;
        }
        block->stage = Block::Stage::formatting;
        lock.unlock();
        const std::size_t length = format_block(block->values.get(), block->rows, width_, block->text.get());
        lock.lock();
        // Its offset follows the blocks before it; without offsets, its turn follows their
        // writing.
        placed_.wait(lock, [&] { return (seekable_ ? placed_count_ : written_) == block->sequence; });
        const std::uint64_t offset = next_offset_;
        next_offset_ += length;
        ++placed_count_;
        placed_.notify_all();
        const bool failed_before = error_ != 0;
        if (seekable_) {
            lock.unlock();
        }
        const bool written = failed_before || write_at(block->text.get(), length, offset);
        const int error = written ? 0 : (errno != 0 ? errno : EIO);
        if (seekable_) {
            lock.lock();
        }
        if (!written && error_ == 0) {
            error_ = error;  // from now on blocks are only let go
        }
        block->stage = Block::Stage::free;
        ++written_;
        if (!seekable_) {
            placed_.notify_all();
        }
        freed_.notify_all();
    }
}

// Lets the workers finish what was submitted, and joins them.
void CsvWriter::stop_threads() noexcept
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    to_format_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
}

#else

void CsvWriter::submit()
{
    if (rows_ == 0) {
        return;
    }
    const std::size_t length = format_block(current_->values.get(), rows_, width_, current_->text.get());
    rows_ = 0;
    if (error_ == 0 && std::fwrite(current_->text.get(), 1, length, stream_) != length) {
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
