/*
 * Keeps results as lines of JSON in logs and finds each again by its place in them. Opening a
 * store checks that the folder belongs to the same sweep, then scans the logs and notes for each
 * case the log and byte offset of its first valid line, so the results themselves stay on disk
 * until get() reads one back. New results go through AppendLog, to local.log or to a task's own
 * log, and rescan() picks up what other processes have written since. Flushing to the disk is a
 * step of its own, sync().
 */
#include "sweep/result_store.h"

#include "os/interrupt.h"
#include "os/platform.h"
#include "sweep/sweep_file.h"
#include "sweep/sweep_folder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* IDENTITY_FILE = "sweep.txt";
constexpr const char* LOCAL_LOG = "local.log";

std::string read_all(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first line where two texts differ, for the message.
std::string first_difference(const std::string& kept, const std::string& now)
{
    std::istringstream a(kept), b(now);
    std::string la, lb;
    while (true) {
        const bool more_a = static_cast<bool>(std::getline(a, la));
        const bool more_b = static_cast<bool>(std::getline(b, lb));
        if (!more_a && !more_b) {
            return "";
        }
        if (!more_a || !more_b || la != lb) {
            return fmt::format("was '{}', is now '{}'", more_a ? la : "", more_b ? lb : "");
        }
    }
}

// write_durably puts .tmp- in the names of its unfinished files; such a name is not taken for a
// log.
bool is_log(const fs::path& p)
{
    const std::string name = p.filename().string();
    return p.extension() == ".log" && name.find(".tmp-") == std::string::npos;
}

}  // namespace

void write_durably(const fs::path& path, const std::string& text)
{
    // The new text is built in a file beside the old one and renamed over it, so a reader finds
    // either the old text or the new, whole. The process id keeps two processes from writing into
    // one temporary file.
    const fs::path tmp = path.string() + fmt::format(".tmp-{}", current_process_id());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error(tmp.string() + ": cannot write: " + std::strerror(errno));
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            throw std::runtime_error(tmp.string() + ": cannot write: " + std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    const bool synced = ::fdatasync(fd) == 0;
    ::close(fd);
    std::error_code ec;
    // The rename is tried only after the data was synced, so the final name is not given to text
    // that failed to reach the disk. The comma makes ec the outcome of the test.
    if (!synced || (fs::rename(tmp, path, ec), ec)) {
        fs::remove(tmp, ec);
        throw std::runtime_error(path.string() + ": cannot write");
    }
}

std::string result_line(const CaseResult& r)
{
    // The store counts on one record being one line: dump escapes newlines in a message, and the
    // replace handler keeps bytes that are not UTF-8 from throwing.
    nlohmann::ordered_json j;
    j["case"] = r.case_number;
    j["status"] = r.status;
    j["message"] = r.message;
    j["metrics"] = r.metrics;
    j["wall_s"] = r.wall_s;
    j["steps_per_second"] = r.steps_per_second;
    j["worker"] = r.worker;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<CaseResult> parse_result_line(const std::string& line)
{
    const auto j = nlohmann::json::parse(line, nullptr, false);
    // Case, status and metrics are required; the other fields fall back to defaults when absent.
    if (j.is_discarded() || !j.is_object() || !j.contains("case") || !j["case"].is_number_integer() ||
        !j.contains("status") || !j["status"].is_string() || !j.contains("metrics") || !j["metrics"].is_array()) {
        return std::nullopt;
    }
    CaseResult r;
    r.case_number = j["case"].get<std::int64_t>();
    r.status = j["status"].get<std::string>();
    r.message = j.value("message", "");
    r.metrics = j["metrics"];
    r.wall_s = j.value("wall_s", 0.0);
    r.steps_per_second = j.value("steps_per_second", 0.0);
    r.worker = j.value("worker", "");
    return r;
}

AppendLog::AppendLog(fs::path path) : path_(std::move(path))
{
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw std::runtime_error(path_.string() + ": cannot write: " + std::strerror(errno));
    }
    // A line cut short by a kill: cut it off, so that the next line starts whole. The last
    // newline is looked for from the end, a block at a time.
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    // Stays 0 when there is no newline, and the file is then emptied. In a 10000-byte log the
    // first block read starts at 5904; a last newline at 9949 makes keep 9950, and the 50 bytes
    // after it are cut.
    off_t keep = 0;
    char block[4096];
    for (off_t end = size; end > 0 && keep == 0;) {
        const off_t from = std::max<off_t>(0, end - static_cast<off_t>(sizeof block));
        const ssize_t n = ::pread(fd_, block, static_cast<std::size_t>(end - from), from);
        if (n != end - from) {
            // The destructor does not run when a constructor throws, so each failure from here on
            // closes fd_ itself.
            const int e = n < 0 ? errno : EIO;
            ::close(fd_);
            throw std::runtime_error(path_.string() + ": cannot be read: " + std::strerror(e));
        }
        for (ssize_t i = n; i-- > 0;) {
            if (block[i] == '\n') {
                keep = from + i + 1;
                break;
            }
        }
        end = from;
    }
    if (keep != size && ::ftruncate(fd_, keep) != 0) {
        const int e = errno;
        ::close(fd_);
        throw std::runtime_error(path_.string() + ": cannot write: " + std::strerror(e));
    }
    size_ = keep;
}

AppendLog::~AppendLog()
{
    if (unsynced_) {
        (void)::fdatasync(fd_);
    }
    ::close(fd_);
}

// Returns the offset where the line starts, which ResultStore keeps to find it again. Writing goes
// to size_, not to the file's actual end, so a log must have a single writer: a second one would
// overwrite its lines. size_ moves only once the whole line is in.
std::int64_t AppendLog::append(const std::string& line)
{
    const std::int64_t at = size_;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::pwrite(fd_, line.data() + done, line.size() - done, static_cast<off_t>(size_) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            // What went in of it is cut off again, so that the log ends whole.
            (void)::ftruncate(fd_, static_cast<off_t>(size_));
            throw std::runtime_error(path_.string() + ": cannot write: " + std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    size_ += static_cast<std::int64_t>(line.size());
    unsynced_ = true;
    return at;
}

void AppendLog::sync()
{
    if (unsynced_) {
        if (::fdatasync(fd_) != 0) {
            throw std::runtime_error(path_.string() + ": cannot write: " + std::strerror(errno));
        }
        unsynced_ = false;
    }
}

ResultStore::ResultStore(const SweepFolder& folder, const std::string& identity, std::int64_t cases, bool restart)
    : state_(state_dir(folder.dir())), where_(static_cast<std::size_t>(cases), 0)
{
    std::error_code ec;
    if (restart) {
        fs::remove_all(state_, ec);
    }
    fs::create_directories(state_, ec);
    if (ec) {
        throw std::runtime_error(state_.string() + ": cannot create the folder: " + ec.message());
    }
    // The identity must match to the byte before any log is read; a folder without one takes this
    // sweep's.
    const fs::path identity_file = state_ / IDENTITY_FILE;
    if (fs::exists(identity_file, ec)) {
        const std::string kept = read_all(identity_file);
        if (kept != identity) {
            throw StoreMismatch(fmt::format("{} holds the results of another sweep ({}); --restart discards them, or "
                                            "give another -o folder",
                                            folder.dir().string(), first_difference(kept, identity)));
        }
    } else {
        write_durably(identity_file, identity);
    }
    rescan();
}

void ResultStore::rescan()
{
    // Places in files_ may shift when new logs appear, so where_ is built anew and the open
    // reader, known by its index, is closed.
    std::fill(where_.begin(), where_.end(), 0);
    count_ = 0;
    files_.clear();
    reader_.close();
    reader_file_ = SIZE_MAX;
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(state_)) {
        if (entry.is_regular_file() && is_log(entry.path())) {
            logs.push_back(entry.path());
        }
    }
    // local.log first, then the tasks' logs by name: the first line of a case wins.
    std::sort(logs.begin(), logs.end(), [](const fs::path& a, const fs::path& b) {
        const bool la = a.filename() == LOCAL_LOG, lb = b.filename() == LOCAL_LOG;
        return la != lb ? la : a.filename() < b.filename();
    });
    for (const auto& p : logs) {
        files_.push_back(p);
        scan(files_.size() - 1);
    }
    // An open local log outlives the rescan and needs its new index; if the folder did not list
    // it, it goes last.
    if (local_) {
        const auto found = std::find(files_.begin(), files_.end(), local_->path());
        local_index_ = static_cast<std::size_t>(found - files_.begin());
        if (found == files_.end()) {
            files_.push_back(local_->path());
        }
    }
}

void ResultStore::record(std::size_t file_index, std::int64_t offset, std::int64_t case_number)
{
    if (file_index + 1 >= (std::size_t{1} << (64 - OFFSET_BITS)) || offset >= (std::int64_t{1} << OFFSET_BITS)) {
        throw std::runtime_error(fmt::format("{}: more logs or a larger log than a sweep keeps track of ({} logs)",
                                             state_.string(), files_.size()));
    }
    // The upper bits hold the file index plus one and the lower bits the offset, so 0 is free to
    // mean no result. File 1 at offset 300 gives 2 << OFFSET_BITS | 300, which get() turns back
    // into 1 and 300. A case already recorded keeps its first place and is counted once.
    std::uint64_t& w = where_[static_cast<std::size_t>(case_number)];
    if (w == 0) {
        w = (static_cast<std::uint64_t>(file_index) + 1) << OFFSET_BITS | static_cast<std::uint64_t>(offset);
        ++count_;
    }
}

void ResultStore::scan(std::size_t file_index)
{
    std::ifstream in(files_[file_index], std::ios::binary);
    if (!in) {
        throw std::runtime_error(files_[file_index].string() + ": cannot be read: " + std::strerror(errno));
    }
    std::string line;
    std::int64_t offset = 0;
    for (std::int64_t n = 1; std::getline(in, line); ++n) {
        if (n % 4096 == 0 && interrupt_requested()) {  // a long log: Ctrl-C before the first case is heard
            throw SweepInterrupted();
        }
        const bool whole = !in.eof();  // a last line without its newline was cut short
        const std::int64_t at = offset;
        // The 1 is the newline getline dropped: after lines of 99 and 49 characters the next
        // starts at 150. The offset moves before any line is skipped, since a skipped line takes
        // up room too.
        offset += static_cast<std::int64_t>(line.size()) + 1;
        if (!whole) {
            break;
        }
        const auto r = parse_result_line(line);
        if (!r || r->case_number < 0 || r->case_number >= cases()) {
            continue;
        }
        record(file_index, at, r->case_number);
    }
}

std::ifstream& ResultStore::reader(std::size_t file_index) const
{
    if (reader_file_ != file_index) {
        reader_.close();
        // No file counts as open until the open succeeds, or a later call would read from a failed
        // stream.
        reader_file_ = SIZE_MAX;
        reader_.open(files_[file_index], std::ios::binary);
        if (!reader_) {
            throw std::runtime_error(files_[file_index].string() + ": cannot be read: " + std::strerror(errno));
        }
        reader_file_ = file_index;
    }
    reader_.clear();  // a log appended to since its end was seen reads on
    return reader_;
}

std::optional<CaseResult> ResultStore::get(std::int64_t case_number) const
{
    const std::uint64_t w = where_[static_cast<std::size_t>(case_number)];
    if (w == 0) {
        return std::nullopt;
    }
    std::ifstream& in = reader(static_cast<std::size_t>((w >> OFFSET_BITS) - 1));
    in.seekg(static_cast<std::streamoff>(w & ((std::uint64_t{1} << OFFSET_BITS) - 1)));
    std::string line;
    std::getline(in, line);
    return parse_result_line(line);
}

void ResultStore::append(const CaseResult& r)
{
    // Opened at the first append, so a store that is only read creates no local.log. Opening may
    // cut off a broken last line, but scan() did not record that one, so known offsets stay good.
    if (!local_) {
        local_ = std::make_unique<AppendLog>(state_ / LOCAL_LOG);
        const auto found = std::find(files_.begin(), files_.end(), local_->path());
        local_index_ = static_cast<std::size_t>(found - files_.begin());
        if (found == files_.end()) {
            files_.push_back(local_->path());
        }
    }
    // The line is written before its place is recorded; if the write throws, nothing is recorded.
    record(local_index_, local_->append(result_line(r)), r.case_number);
}

void ResultStore::sync()
{
    if (local_) {
        local_->sync();
    }
}

// The .log ending is what lets rescan() find the task's results.
TaskLog::TaskLog(const fs::path& dir, const std::string& task_name)
    : log_(ResultStore::state_dir(dir) / (task_name + ".log"))
{
}

void TaskLog::add(const CaseResult& r)
{
    // Synced line by line, unlike ResultStore::append, which leaves that to its caller.
    log_.append(result_line(r));
    log_.sync();
}
