#include "sweep/result_store.h"

#include "os/platform.h"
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

// Writes text to path under a temporary name, flushed to the disk, and renames it into place.
void write_whole(const fs::path& path, const std::string& text)
{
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
    if (!synced || (fs::rename(tmp, path, ec), ec)) {
        fs::remove(tmp, ec);
        throw std::runtime_error(path.string() + ": cannot write");
    }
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

bool is_log(const fs::path& p)
{
    const std::string name = p.filename().string();
    return p.extension() == ".log" && name.find(".tmp-") == std::string::npos;
}

}  // namespace

std::string result_line(const CaseResult& r)
{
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

ResultStore::ResultStore(const SweepFolder& folder, const std::string& identity, std::int64_t cases, bool restart)
    : state_(state_dir(folder.dir())), where_(static_cast<std::size_t>(cases))
{
    std::error_code ec;
    if (restart) {
        fs::remove_all(state_, ec);
    }
    fs::create_directories(state_, ec);
    if (ec) {
        throw std::runtime_error(state_.string() + ": cannot create the folder: " + ec.message());
    }
    const fs::path identity_file = state_ / IDENTITY_FILE;
    if (fs::exists(identity_file, ec)) {
        const std::string kept = read_all(identity_file);
        if (kept != identity) {
            throw StoreMismatch(fmt::format("{} holds the results of another sweep ({}); --restart discards them, or "
                                            "give another -o folder",
                                            folder.dir().string(), first_difference(kept, identity)));
        }
    } else {
        write_whole(identity_file, identity);
    }
    rescan();
}

ResultStore::~ResultStore()
{
    if (local_fd_ >= 0) {
        sync();
        ::close(local_fd_);
    }
}

void ResultStore::rescan()
{
    std::fill(where_.begin(), where_.end(), Place{});
    count_ = 0;
    files_.clear();
    readers_.clear();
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
        readers_.push_back(std::make_unique<std::ifstream>(p, std::ios::binary));
        scan(files_.size() - 1);
    }
}

void ResultStore::scan(std::size_t file_index)
{
    std::ifstream in(files_[file_index], std::ios::binary);
    std::string line;
    std::int64_t offset = 0;
    while (std::getline(in, line)) {
        const bool whole = !in.eof();  // a last line without its newline was cut short
        const std::int64_t at = offset;
        offset += static_cast<std::int64_t>(line.size()) + 1;
        if (!whole) {
            break;
        }
        const auto r = parse_result_line(line);
        if (!r || r->case_number < 0 || r->case_number >= cases()) {
            continue;
        }
        Place& p = where_[static_cast<std::size_t>(r->case_number)];
        if (p.file < 0) {
            p = {static_cast<std::int32_t>(file_index), at};
            ++count_;
        }
    }
}

std::optional<CaseResult> ResultStore::get(std::int64_t case_number) const
{
    const Place& p = where_[static_cast<std::size_t>(case_number)];
    if (p.file < 0) {
        return std::nullopt;
    }
    std::ifstream& in = *readers_[static_cast<std::size_t>(p.file)];
    in.clear();
    in.seekg(p.offset);
    std::string line;
    std::getline(in, line);
    return parse_result_line(line);
}

void ResultStore::append(const CaseResult& r)
{
    if (local_fd_ < 0) {
        const fs::path log = state_ / LOCAL_LOG;
        local_fd_ = ::open(log.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (local_fd_ < 0) {
            throw std::runtime_error(log.string() + ": cannot write: " + std::strerror(errno));
        }
        // A line cut short by a kill: cut it off, so that the next line starts whole.
        const std::string text = read_all(log);
        const auto last_newline = text.rfind('\n');
        const off_t keep = last_newline == std::string::npos ? 0 : static_cast<off_t>(last_newline + 1);
        if (static_cast<std::size_t>(keep) != text.size() && ::ftruncate(local_fd_, keep) != 0) {
            throw std::runtime_error(log.string() + ": cannot write: " + std::strerror(errno));
        }
        ::lseek(local_fd_, 0, SEEK_END);
        auto found = std::find(files_.begin(), files_.end(), log);
        if (found == files_.end()) {
            files_.push_back(log);
            readers_.push_back(std::make_unique<std::ifstream>(log, std::ios::binary));
            found = files_.end() - 1;
        }
        local_index_ = static_cast<std::int32_t>(found - files_.begin());
    }
    const std::string line = result_line(r);
    const off_t at = ::lseek(local_fd_, 0, SEEK_END);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(local_fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error((state_ / LOCAL_LOG).string() + ": cannot write: " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    unsynced_ = true;
    Place& p = where_[static_cast<std::size_t>(r.case_number)];
    if (p.file < 0) {
        p = {local_index_, static_cast<std::int64_t>(at)};
        ++count_;
    }
    // The reader of this file may have seen its end before: it reads on from here.
    readers_[static_cast<std::size_t>(local_index_)]->clear();
}

void ResultStore::sync()
{
    if (local_fd_ >= 0 && unsynced_) {
        if (::fdatasync(local_fd_) != 0) {
            throw std::runtime_error((state_ / LOCAL_LOG).string() + ": cannot write: " + std::strerror(errno));
        }
        unsynced_ = false;
    }
}

TaskLog::TaskLog(const fs::path& dir, const std::string& task_name)
    : path_(ResultStore::state_dir(dir) / (task_name + ".log"))
{
}

void TaskLog::add(const CaseResult& r)
{
    lines_ += result_line(r);
    write_whole(path_, lines_);
}
