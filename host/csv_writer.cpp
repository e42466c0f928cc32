/*
 * Turns rows of doubles into CSV text in a buffer and writes it to a C stream in blocks. The
 * constructor puts the header in the buffer, rows follow it, and used_ marks where the text ends.
 * close must be called to keep the last rows: the destructor closes the stream without flushing
 * the buffer.
 */
#include "csv_writer.h"

#include "csv.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {
constexpr std::size_t BUFFER_BYTES = std::size_t{1} << 20;

std::runtime_error write_error(const std::filesystem::path& file, int error)
{
    return std::runtime_error(file.string() + ": cannot write: " + std::strerror(error));
}
}  // namespace

CsvWriter::CsvWriter(const std::filesystem::path& file, const std::vector<std::string>& columns)
    : file_(file), buffer_(BUFFER_BYTES)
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
    std::memcpy(buffer_.data(), header.data(), header.size());
    used_ = header.size();
}

CsvWriter::~CsvWriter()
{
    if (stream_ != nullptr) {
        std::fclose(stream_);
    }
}

void CsvWriter::append_row(const double* values, std::size_t count)
{
    char* out = buffer_.data() + used_;
    char* const end = buffer_.data() + buffer_.size();
    for (std::size_t i = 0; i < count; ++i) {
        // There is no room check here: add_row has already flushed if fewer than 33 bytes per
        // value were left.
        out = format_number(out, end, values[i]);
        *out++ = i + 1 == count ? '\n' : ',';
    }
    used_ = static_cast<std::size_t>(out - buffer_.data());
}

void CsvWriter::flush()
{
    if (used_ == 0) {
        return;
    }
    if (std::fwrite(buffer_.data(), 1, used_, stream_) != used_) {
        throw write_error(file_, errno);
    }
    used_ = 0;
}

void CsvWriter::close()
{
    if (stream_ == nullptr) {
        return;
    }
    flush();
    std::FILE* stream = stream_;
    // Cleared before the result of fclose is known, so the destructor does not close the stream
    // again if this throws.
    stream_ = nullptr;
    if (std::fclose(stream) != 0) {
        throw write_error(file_, errno);
    }
}
