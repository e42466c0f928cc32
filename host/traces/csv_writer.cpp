#include "traces/csv_writer.h"

#include "text/numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

constexpr std::size_t MAX_FIELD = 33;  // a number (32 chars at most) and its separator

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

std::vector<char> format_block(const double* values, std::size_t rows, std::size_t width)
{
    std::vector<char> text(rows * width * MAX_FIELD + 32);
    std::vector<CachedField> cache(width);
    char* out = text.data();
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
    text.resize(static_cast<std::size_t>(out - text.data()));
    return text;
}

std::runtime_error write_error(const std::filesystem::path& file, int error)
{
    return std::runtime_error(file.string() + ": cannot write: " + std::strerror(error));
}

}  // namespace

CsvWriter::CsvWriter(const std::filesystem::path& file, const std::vector<std::string>& columns)
    : file_(file), width_(columns.size()), block_(std::make_unique_for_overwrite<double[]>(BLOCK_ROWS * columns.size()))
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
}

CsvWriter::~CsvWriter()
{
    wait_all();
    if (stream_ != nullptr) {
        std::fclose(stream_);
    }
}

void CsvWriter::submit()
{
    if (rows_ == 0) {
        return;
    }
    const std::size_t rows = rows_;
    rows_ = 0;
#if SIMHOST_CSV_WRITER_THREADS
    std::shared_future<void> previous = in_flight_.empty() ? std::shared_future<void>() : in_flight_.back();
    std::unique_ptr<double[]> values = std::exchange(block_, std::make_unique_for_overwrite<double[]>(BLOCK_ROWS * width_));
    // Format in parallel with the blocks before; write only after the block before is
    // written (its error, if any, travels on through this block's future).
    in_flight_.push_back(std::async(std::launch::async, [this, values = std::move(values), rows, previous]() {
                             const std::vector<char> text = format_block(values.get(), rows, width_);
                             if (previous.valid()) {
                                 previous.get();
                             }
                             if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size()) {
                                 throw write_error(file_, errno);
                             }
                         }).share());
    while (in_flight_.size() > MAX_IN_FLIGHT) {
        const std::shared_future<void> oldest = in_flight_.front();
        in_flight_.pop_front();
        oldest.get();
    }
#else
    const std::vector<char> text = format_block(block_.get(), rows, width_);
    if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size()) {
        throw write_error(file_, errno);
    }
#endif
}

void CsvWriter::wait_all() noexcept
{
#if SIMHOST_CSV_WRITER_THREADS
    for (const auto& block : in_flight_) {
        block.wait();
    }
    in_flight_.clear();
#endif
}

void CsvWriter::close()
{
    if (stream_ == nullptr) {
        return;
    }
    submit();
#if SIMHOST_CSV_WRITER_THREADS
    if (!in_flight_.empty()) {
        const std::shared_future<void> last = in_flight_.back();  // carries any earlier error
        wait_all();
        last.get();
    }
#endif
    std::FILE* stream = stream_;
    stream_ = nullptr;
    if (std::fclose(stream) != 0) {
        throw write_error(file_, errno);
    }
}
