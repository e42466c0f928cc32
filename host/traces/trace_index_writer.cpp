/*
 * Streams rows of doubles into a binary file while folding them into levels of summaries, each
 * level merging 64 entries of the one below. The caller's thread fills one block, and submit()
 * swaps it with a second one that work() writes out and passes up through take_block(),
 * finish_rows(), finish_entry() and add_to_level(). The mutex and busy_ decide which thread may
 * touch the handed block, the levels and the stream. close() has to come last: it stops the
 * worker, finishes the partial entries on the caller's thread and then writes the header, whose
 * counts are not final earlier.
 */
#include "traces/trace_index_writer.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <stdexcept>

namespace {

// An entry of no values: min and max NaN, sum and count 0.
void clear_entry(double* entry, std::size_t width)
{
    for (std::size_t c = 0; c < width; ++c) {
        double* e = entry + c * TRACE_INDEX_ENTRY_DOUBLES;
        e[0] = NAN;
        e[1] = NAN;
        e[2] = 0.0;
        e[3] = 0.0;
    }
}

}  // namespace

std::string header_word(const std::string& text)
{
    std::string word;
    for (const char ch : text) {
        // isalnum() is undefined for negative arguments, which a plain char above 127 can be,
        // hence the cast first.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 || std::strchr("_.()#+-", ch) != nullptr) {
            word += ch;
        } else {
            // '%' is not in the kept set and becomes %25 itself, so an escape cannot be mistaken
            // for literal text. "V out" becomes V%20out and stays one word of its line.
            word += fmt::format("%{:02X}", c);
        }
    }
    return word;
}

int trace_index_levels(std::int64_t capacity)
{
    int levels = 1;
    // Capacity 100000 passes 64 and 4096 and stops at 262144, which gives 3 levels; capacity 64
    // gives 1. The second condition ends the loop before the multiplication could overflow.
    for (std::int64_t span = TRACE_INDEX_FANOUT; span < capacity && span <= INT64_MAX / TRACE_INDEX_FANOUT;
         span *= TRACE_INDEX_FANOUT) {
        ++levels;
    }
    return levels;
}

TraceIndexWriter::TraceIndexWriter(const std::filesystem::path& file, const std::vector<std::string>& columns,
                                   std::int64_t capacity, const std::vector<std::pair<std::string, std::string>>& labels)
    : file_(file), columns_(columns), labels_(labels), width_(columns.size()), capacity_(std::max<std::int64_t>(capacity, 1)),
      filling_(new double[BLOCK_ROWS * columns.size()]), low_(width_, INFINITY), high_(width_, -INFINITY),
      sum_(width_, 0.0), count_(width_, 0.0), handed_(new double[BLOCK_ROWS * columns.size()])
{
    stream_ = std::fopen(file.string().c_str(), "wb");
    if (stream_ == nullptr) {
        throw std::runtime_error(fmt::format("{}: cannot write: {}", file.string(), std::strerror(errno)));
    }
    const std::int64_t entry_bytes = static_cast<std::int64_t>(width_) * TRACE_INDEX_ENTRY_DOUBLES * 8;
    // Every region's place follows from the capacity, not from the rows that arrive, so rows and
    // entries can be written at their final offsets while the run is still going.
    std::int64_t offset = TRACE_INDEX_HEADER_BYTES + capacity_ * static_cast<std::int64_t>(width_) * 8;
    std::int64_t span = 1;
    for (int l = 0; l < trace_index_levels(capacity_); ++l) {
        span *= TRACE_INDEX_FANOUT;
        Level level;
        level.span.resize(width_ * TRACE_INDEX_ENTRY_DOUBLES);
        clear_entry(level.span.data(), width_);
        level.offset = offset;
        // Rounded up, so a partial last entry has room. With 2 columns and capacity 1000, the rows
        // end at 20096, level 1 takes 16 entries of 64 bytes from there, and level 2 starts at
        // 21120 with one entry.
        offset += (capacity_ + span - 1) / span * entry_bytes;
        levels_.push_back(std::move(level));
    }
}

TraceIndexWriter::~TraceIndexWriter()
{
    {
        // Set under the mutex, or the worker could test its condition, miss the change and then
        // sleep through the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // After close() there is neither a thread nor a stream left to deal with. Without close(), a
    // block already handed over is still written, but the partial entries and the header are not.
    if (worker_.joinable()) {
        worker_.join();
    }
    if (stream_ != nullptr) {
        std::fclose(stream_);
    }
}

void TraceIndexWriter::submit()
{
    // A row past the capacity would land on the entries of level 1, which start right after the
    // room for the rows.
    if (rows_ + static_cast<std::int64_t>(filled_) > capacity_) {
        throw std::runtime_error(fmt::format("{}: more rows than the {} planned", file_.string(), capacity_));
    }
    if (!worker_.joinable()) {
        worker_ = std::thread([this] { work(); });  // at the first full block: a short run has no thread
    }
    std::unique_lock lock(mutex_);
    // At most one block is under way: when the worker is slower than the run, the run waits here.
    // Once busy_ is false the worker has left error_ and handed_ alone.
    changed_.wait(lock, [this] { return !busy_; });
    if (error_ != 0) {
        throw std::runtime_error(fmt::format("{}: cannot write: {}", file_.string(), std::strerror(error_)));
    }
    // Only the pointers change places; the buffer that comes back has already been written and
    // summarised, so add_row() may overwrite it.
    std::swap(filling_, handed_);
    handed_rows_ = filled_;
    rows_ += static_cast<std::int64_t>(filled_);
    filled_ = 0;
    busy_ = true;
    lock.unlock();
    changed_.notify_all();
}

void TraceIndexWriter::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        // busy_ is tested before leaving, so a block handed over just before stopping_ was set is
        // still processed.
        changed_.wait(lock, [this] { return busy_ || stopping_; });
        if (!busy_) {
            return;
        }
        // submit() has already counted this block in rows_: for the second full block rows_ is
        // 8192, and the block starts at row 4096.
        const std::int64_t first = rows_ - static_cast<std::int64_t>(handed_rows_);
        // The lock is not held during the slow work. busy_ stays true meanwhile, which keeps
        // submit() from swapping the buffer away.
        lock.unlock();
        write_at(handed_.get(), handed_rows_ * width_ * 8, TRACE_INDEX_HEADER_BYTES + first * static_cast<std::int64_t>(width_) * 8);
        take_block(handed_.get(), handed_rows_);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

// Level 1 from the rows: each column's accumulators in arrays of their own, with no branch,
// so that the compiler does several columns at once. NaN fails every comparison and adds
// nothing.
void TraceIndexWriter::take_block(const double* rows, std::size_t count)
{
    double* lo = low_.data();
    double* hi = high_.data();
    double* sum = sum_.data();
    double* n = count_.data();
    for (std::size_t r = 0; r < count; ++r) {
        const double* row = rows + r * width_;
        for (std::size_t c = 0; c < width_; ++c) {
            const double v = row[c];
            const bool number = v == v;
            lo[c] = v < lo[c] ? v : lo[c];
            hi[c] = v > hi[c] ? v : hi[c];
            sum[c] += number ? v : 0.0;
            n[c] += number ? 1.0 : 0.0;
        }
        // The count carries over from one call to the next, so an entry does not depend on where
        // blocks end. A full block of 4096 rows finishes 64 entries here.
        if (++levels_[0].children == TRACE_INDEX_FANOUT) {
            finish_rows();
        }
    }
}

// The rows taken so far as the entry of level 1 being made, and the accumulators cleared.
void TraceIndexWriter::finish_rows()
{
    double* e = levels_[0].span.data();
    for (std::size_t c = 0; c < width_; ++c, e += TRACE_INDEX_ENTRY_DOUBLES) {
        // A column that had only NaN still holds the infinities it started with; they must not
        // reach the file as a minimum and maximum.
        const bool any = count_[c] > 0.0;
        e[0] = any ? low_[c] : NAN;
        e[1] = any ? high_[c] : NAN;
        e[2] = sum_[c];
        e[3] = count_[c];
    }
    std::fill(low_.begin(), low_.end(), INFINITY);
    std::fill(high_.begin(), high_.end(), -INFINITY);
    std::fill(sum_.begin(), sum_.end(), 0.0);
    std::fill(count_.begin(), count_.end(), 0.0);
    finish_entry(0);
}

// A finished entry of level l goes to be written and into the entry of the level above.
void TraceIndexWriter::finish_entry(std::size_t l)
{
    Level& level = levels_[l];
    level.pending.insert(level.pending.end(), level.span.begin(), level.span.end());
    if (l + 1 < levels_.size()) {
        // The entry has to be merged upward before it is cleared below. This can recurse: the 64th
        // child finishes the level above too, and so on to the top.
        add_to_level(l + 1, level.span.data());
    }
    clear_entry(level.span.data(), width_);
    level.children = 0;
    // Entries are gathered and written 256 at a time, which bounds the memory of a level and saves
    // a seek for each entry.
    if (level.pending.size() >= 256 * width_ * TRACE_INDEX_ENTRY_DOUBLES) {
        write_pending(level);
    }
}

void TraceIndexWriter::add_to_level(std::size_t l, const double* entry)
{
    Level& level = levels_[l];
    for (std::size_t c = 0; c < width_; ++c) {
        const double* from = entry + c * TRACE_INDEX_ENTRY_DOUBLES;
        double* e = level.span.data() + c * TRACE_INDEX_ENTRY_DOUBLES;
        // fmin and fmax return the other operand when one is NaN, so the NaN of a cleared entry
        // gives way to the first real value, and a child without numbers changes nothing.
        e[0] = std::fmin(e[0], from[0]);
        e[1] = std::fmax(e[1], from[1]);
        e[2] += from[2];
        e[3] += from[3];
    }
    if (++level.children == TRACE_INDEX_FANOUT) {
        finish_entry(l);
    }
}

void TraceIndexWriter::write_pending(Level& level)
{
    const std::int64_t entry_bytes = static_cast<std::int64_t>(width_) * TRACE_INDEX_ENTRY_DOUBLES * 8;
    const std::size_t entries = level.pending.size() / (width_ * TRACE_INDEX_ENTRY_DOUBLES);
    // The entries written before give the position, so written may only advance after this call.
    write_at(level.pending.data(), level.pending.size() * 8, level.offset + level.written * entry_bytes);
    level.written += static_cast<std::int64_t>(entries);
    level.pending.clear();
}

void TraceIndexWriter::write_at(const void* data, std::size_t bytes, std::int64_t offset)
{
    // The first error sticks and later writes are skipped. Nothing is thrown here, since this also
    // runs on the worker, where an exception would end the program; submit() and close() report
    // it.
    if (error_ != 0 || bytes == 0) {
        return;
    }
    if (fseeko(stream_, static_cast<off_t>(offset), SEEK_SET) != 0 || std::fwrite(data, 1, bytes, stream_) != bytes) {
        error_ = errno != 0 ? errno : EIO;
    }
}

std::string TraceIndexWriter::header() const
{
    std::string text = "simhost trace.bin 1\n";
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        // Columns beyond the given labels use their own name as label and an empty unit.
        const bool labelled = c < labels_.size();
        text += fmt::format("column ={} ={} ={}\n", header_word(columns_[c]),
                            header_word(labelled ? labels_[c].first : columns_[c]),
                            header_word(labelled ? labels_[c].second : std::string()));
    }
    text += fmt::format("rows {}\ncapacity {}\nfanout {}\n", rows_, capacity_, TRACE_INDEX_FANOUT);
    for (std::size_t l = 0; l < levels_.size(); ++l) {
        text += fmt::format("level {} {} {}\n", l + 1, levels_[l].offset, levels_[l].written);
    }
    if (text.size() > static_cast<std::size_t>(TRACE_INDEX_HEADER_BYTES)) {
        throw std::runtime_error(file_.string() + ": the header does not fit");
    }
    // Padding to the full size keeps the header one fixed region in front of the rows.
    text.resize(TRACE_INDEX_HEADER_BYTES, '\0');
    return text;
}

void TraceIndexWriter::close()
{
    if (worker_.joinable()) {
        {
            std::unique_lock lock(mutex_);
            // From the join below on, this thread alone uses the levels, the accumulators and the
            // stream, so the rest needs no lock.
            changed_.wait(lock, [this] { return !busy_; });
            stopping_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    // The rows of the block being filled, here.
    if (rows_ + static_cast<std::int64_t>(filled_) > capacity_) {
        throw std::runtime_error(fmt::format("{}: more rows than the {} planned", file_.string(), capacity_));
    }
    write_at(filling_.get(), filled_ * width_ * 8, TRACE_INDEX_HEADER_BYTES + rows_ * static_cast<std::int64_t>(width_) * 8);
    take_block(filling_.get(), filled_);
    rows_ += static_cast<std::int64_t>(filled_);
    filled_ = 0;
    // The last entry of each level, what there is of it, from the bottom up so that each
    // goes into the one above before that one is finished.
    for (std::size_t l = 0; l < levels_.size(); ++l) {
        // With 100 rows, level 1 has 36 rows left over; finishing them gives level 2 its second
        // child, and then level 2 is finished. A level that ended exactly on a full entry has no
        // children and gets no empty one.
        if (levels_[l].children > 0) {
            l == 0 ? finish_rows() : finish_entry(l);
        }
        write_pending(levels_[l]);
    }
    const std::string text = header();
    write_at(text.data(), text.size(), 0);
    // The file's length covers the whole layout, so that a reader finds every region inside it.
    const std::int64_t end = levels_.back().offset +
                             static_cast<std::int64_t>(width_) * TRACE_INDEX_ENTRY_DOUBLES * 8;
    // ftruncate() works on the descriptor, beneath the stream's buffer, so the buffer is flushed
    // first. A run shorter than its capacity leaves gaps that read as zeros.
    if (error_ == 0 && (std::fflush(stream_) != 0 || ftruncate(fileno(stream_), static_cast<off_t>(end)) != 0)) {
        error_ = errno;
    }
    const int closed = std::fclose(stream_);
    // Cleared before the throw below, so that the destructor does not close the stream a second
    // time.
    stream_ = nullptr;
    if (error_ != 0 || closed != 0) {
        throw std::runtime_error(fmt::format("{}: cannot write: {}", file_.string(), std::strerror(error_ != 0 ? error_ : errno)));
    }
}
