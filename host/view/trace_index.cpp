/*
 * Maps a trace index file read-only and answers queries on it straight from the mapping. The
 * constructor checks the text header and sets the pointers to the rows and to each summary level;
 * the queries rely on those checks and do not repeat them. A time is turned into a row by binary
 * search, and a row span into its figures by a recursion that takes whole summary entries from the
 * highest useful level and goes down a level for the edges.
 */
#include "view/trace_index.h"

#include "traces/trace_index_writer.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>

namespace {

constexpr std::size_t MAX_COLUMNS = 64;

std::int64_t whole_number(const std::string& word, const std::string& what)
{
    std::int64_t v = -1;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    // The end test refuses trailing characters, so "12x" fails as well as "", "-1" and a number
    // too large for 64 bits.
    if (ec != std::errc() || end != word.data() + word.size() || v < 0) {
        throw std::invalid_argument(what);
    }
    return v;
}

// A word of the header back to its text: '=' then the bytes, %XX for the others.
std::string from_header_word(const std::string& word)
{
    // The leading '=' lets an empty text be written as the word "=", which the stream extraction
    // in read_header can still read as a word.
    if (word.empty() || word[0] != '=') {
        throw std::invalid_argument("a column line without its three words");
    }
    std::string text;
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (word[i] != '%') {
            text += word[i];
            continue;
        }
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(word.data() + i + 1, word.data() + std::min(i + 3, word.size()), value, 16);
        // Exactly two hex digits must be read, so a word that ends in "%2" is refused. For
        // "=a%20b" the value is 32 and the result is "a b".
        if (ec != std::errc() || end != word.data() + i + 3) {
            throw std::invalid_argument("a column line with a bad %XX");
        }
        text += static_cast<char>(value);
        // With the loop's own increment this steps over all three characters of %XX.
        i += 2;
    }
    return text;
}

void merge(ColumnSpan& into, double min, double max, double sum, double count)
{
    // fmin and fmax return the other argument when one is NaN, so the NaN that span starts with
    // gives way to the first number merged.
    into.min = std::fmin(into.min, min);
    into.max = std::fmax(into.max, max);
    into.sum += sum;
    into.count += count;
}

}  // namespace

TraceIndex::TraceIndex(const std::filesystem::path& file) : file_(file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw TraceIndexError(fmt::format("{}: cannot read: {}", file.string(), std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < TRACE_INDEX_HEADER_BYTES) {
        ::close(fd);
        throw TraceIndexError(file.string() + ": not a trace.bin (too short)");
    }
    map_size_ = static_cast<std::size_t>(st.st_size);
    // The mapping stays valid after the descriptor is closed.
    map_ = ::mmap(nullptr, map_size_, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map_ == MAP_FAILED) {
        map_ = nullptr;
        throw TraceIndexError(fmt::format("{}: cannot map: {}", file.string(), std::strerror(errno)));
    }
    const char* bytes = static_cast<const char*>(map_);
    // The text ends at the first NUL or at the header's full size, whichever comes first; the size
    // test above guarantees that many mapped bytes.
    std::string text(bytes, strnlen(bytes, static_cast<std::size_t>(TRACE_INDEX_HEADER_BYTES)));
    try {
        // The destructor does not run when a constructor throws, so the handler below has to unmap
        // the file itself.
        read_header(text, st.st_size);
    } catch (const std::invalid_argument& e) {
        ::munmap(map_, map_size_);
        throw TraceIndexError(fmt::format("{}: not a trace.bin of this simhost ({})", file.string(), e.what()));
    }
}

TraceIndex::~TraceIndex()
{
    if (map_ != nullptr) {
        ::munmap(map_, map_size_);
    }
}

// Every region the header names must lie inside the file.
void TraceIndex::read_header(const std::string& text, std::int64_t file_size)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != "simhost trace.bin 1") {
        throw std::invalid_argument("first line");
    }
    // The starting values make a missing line fail the check below: capacity -1 is less than any
    // row count, and fanout 0 is not the expected one.
    std::int64_t capacity = -1;
    std::int64_t fanout = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> levels;  // offset, entries
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "column") {
            std::string name, label, unit;
            words >> name >> label >> unit;
            columns_.push_back(from_header_word(name));
            labels_.emplace_back(from_header_word(label), from_header_word(unit));
        } else if (key == "rows" || key == "capacity" || key == "fanout") {
            std::string n;
            words >> n;
            (key == "rows" ? rows_ : key == "capacity" ? capacity : fanout) = whole_number(n, key);
        } else if (key == "level") {
            std::string l, offset, entries;
            words >> l >> offset >> entries;
            // Levels must be numbered 1, 2, 3 in file order, because their place in the list
            // decides how many rows an entry covers.
            if (whole_number(l, "level") != static_cast<std::int64_t>(levels.size()) + 1) {
                throw std::invalid_argument("levels out of order");
            }
            levels.emplace_back(whole_number(offset, "level offset"), whole_number(entries, "level entries"));
        } else if (!key.empty()) {
            throw std::invalid_argument("unknown line '" + key + "'");
        }
    }
    width_ = columns_.size();
    if (width_ == 0 || width_ > MAX_COLUMNS || fanout != TRACE_INDEX_FANOUT || capacity < rows_ || levels.empty()) {
        throw std::invalid_argument("columns, rows, capacity or fanout");
    }
    const auto fits = [&](std::int64_t offset, std::int64_t count, std::int64_t doubles_each) {
        // The count is compared with a quotient rather than multiplied, so a huge number in the
        // header cannot overflow. The offset must be a multiple of 8 because the data is read in
        // place as doubles.
        return offset >= TRACE_INDEX_HEADER_BYTES && offset % 8 == 0 && count <= (file_size - offset) / 8 / doubles_each;
    };
    // The whole capacity must fit, and rows_ is at most the capacity, so each row lies inside the
    // mapping.
    if (!fits(TRACE_INDEX_HEADER_BYTES, capacity, static_cast<std::int64_t>(width_))) {
        throw std::invalid_argument("rows past the end of the file");
    }
    const double* base = static_cast<const double*>(map_);
    rows_data_ = base + TRACE_INDEX_HEADER_BYTES / 8;
    std::int64_t each = 1;
    for (const auto& [offset, entries] : levels) {
        each *= TRACE_INDEX_FANOUT;
        // The entry count is the row count divided by the rows per entry, rounded up. With a
        // fanout of 10, 1234 rows need 124 entries at level 1 and 13 at level 2.
        if (entries != (rows_ + each - 1) / each ||
            !fits(offset, entries, static_cast<std::int64_t>(width_) * TRACE_INDEX_ENTRY_DOUBLES)) {
            throw std::invalid_argument("a level of the wrong size");
        }
        levels_.push_back({base + offset / 8, entries, each});
        // Stops before the next multiplication would overflow; levels after this one are left out.
        if (each > INT64_MAX / TRACE_INDEX_FANOUT) {
            break;
        }
    }
}

// Binary search, so column 0 must not decrease from row to row. With times 0, 1, 2, 3 and t = 1.5,
// row 2 is tried first and becomes hi, row 1 is too early, and the result is 2.
std::int64_t TraceIndex::first_row_from(double t) const
{
    std::int64_t lo = 0;
    std::int64_t hi = rows_;
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (value(mid, 0) < t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

ColumnSpan TraceIndex::span(std::int64_t first, std::int64_t end, std::size_t column) const
{
    ColumnSpan s{NAN, NAN, 0.0, 0.0};
    // Out-of-range bounds are cut to the trace, and an end before first becomes an empty span,
    // which gives NaN, NaN, 0, 0.
    first = std::clamp<std::int64_t>(first, 0, rows_);
    end = std::clamp<std::int64_t>(end, first, rows_);
    int level = 0;
    // Climbs to the highest level whose entry is no longer than the span. With 10, 100 and 1000
    // rows per entry, a span of 250 rows starts at level 2.
    while (level < static_cast<int>(levels_.size()) && levels_[level].rows_each <= end - first) {
        ++level;
    }
    add_span(level, first, end, column, s);
    return s;
}

// Rows [first, end) at level (0: the rows themselves): the level's whole entries inside the
// span, and the rest at the edges from the level below.
void TraceIndex::add_span(int level, std::int64_t first, std::int64_t end, std::size_t column, ColumnSpan& into) const
{
    if (first >= end) {
        return;
    }
    if (level == 0) {
        for (std::int64_t r = first; r < end; ++r) {
            const double v = value(r, column);
            if (!std::isnan(v)) {
                merge(into, v, v, v, 1.0);
            }
        }
        return;
    }
    const Level& l = levels_[static_cast<std::size_t>(level - 1)];
    // Rounds up to the first entry that starts inside the span. With 10 rows per entry, rows [7,
    // 35) give entries 1 and 2, and leave [7, 10) and [30, 35) to the level below.
    const std::int64_t e_first = (first + l.rows_each - 1) / l.rows_each;
    const std::int64_t e_end = end == rows_ ? l.count : end / l.rows_each;  // the last entry may be short
    // No whole entry fits, so the span goes down in one piece. Splitting [12, 18) at entries of 10
    // rows would give [12, 20) and [10, 18), which overlap and leave the span.
    if (e_first >= e_end) {
        add_span(level - 1, first, end, column, into);
        return;
    }
    add_span(level - 1, first, e_first * l.rows_each, column, into);
    for (std::int64_t e = e_first; e < e_end; ++e) {
        // All columns of one entry lie together, each as four doubles: minimum, maximum, sum and
        // count.
        const double* entry = l.entries + (e * static_cast<std::int64_t>(width_) + static_cast<std::int64_t>(column)) *
                                              TRACE_INDEX_ENTRY_DOUBLES;
        merge(into, entry[0], entry[1], entry[2], entry[3]);
    }
    // The minimum matters when the last entry is short: with 35 rows and entries of 10, e_end is 4
    // and 40 is cut to 35, which leaves nothing at this edge.
    add_span(level - 1, std::min(e_end * l.rows_each, rows_), end, column, into);
}
