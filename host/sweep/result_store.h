// The sweep's results as they are kept while it runs, in DIR/sweep-state/: what sweep they
// belong to (sweep.txt: the cases' fingerprint and the metric columns), and one line per
// case that ended, in log files that only grow. The local engine appends to local.log and
// flushes it to the disk after each batch of finished cases, so that a kill -9 loses at most
// the cases that were running; a Slurm task appends to its own task-*.log and flushes each
// line to the disk as its case ends. A torn last line (a write cut short) is ignored, and
// cut off before the next line is appended.
//
// The store knows where each case's line is (8 bytes a case), not the lines themselves, so
// memory stays small however many cases there are; it keeps one log open for reading at a
// time, so that hundreds of task logs stay within the open-file limit.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// One case's end. The metrics are those of results.csv, in the store's column order
// (numbers, booleans, null); wall time, rate and worker go only to timing.csv.
struct CaseResult {
    std::int64_t case_number = 0;
    std::string status;   // ok, crashed, timeout, failed
    std::string message;  // empty when ok
    nlohmann::json metrics = nlohmann::json::array();
    double wall_s = 0.0;
    double steps_per_second = 0.0;
    std::string worker;
};

// Writes text to path under a temporary name, flushed to the disk, and renames it into place.
// Throws std::runtime_error.
void write_durably(const std::filesystem::path& path, const std::string& text);

std::string result_line(const CaseResult& r);           // one line, with its newline
std::optional<CaseResult> parse_result_line(const std::string& line);

// DIR holds the results of another sweep: one line, exit status 2.
class StoreMismatch : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SweepFolder;

// A log that only grows, one line per case: a line cut short by a kill is cut off when the
// log is opened, and each line goes in with one write at the end.
class AppendLog {
public:
    explicit AppendLog(std::filesystem::path path);  // opens or creates it; throws std::runtime_error
    ~AppendLog();
    AppendLog(const AppendLog&) = delete;
    AppendLog& operator=(const AppendLog&) = delete;

    // Appends one line (with its newline); returns where it starts.
    std::int64_t append(const std::string& line);
    // Flushes what was appended to the disk.
    void sync();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::int64_t size_ = 0;
    bool unsynced_ = false;
};

class ResultStore {
public:
    // The state folder of the held folder; its sweep.txt must say identity (else
    // StoreMismatch, unless restart, which discards what is there).
    ResultStore(const SweepFolder& folder, const std::string& identity, std::int64_t cases, bool restart);
    ResultStore(const ResultStore&) = delete;
    ResultStore& operator=(const ResultStore&) = delete;

    static std::filesystem::path state_dir(const std::filesystem::path& dir) { return dir / "sweep-state"; }
    const std::filesystem::path& state() const { return state_; }

    // Reads every log again (the collect job, after the tasks wrote theirs).
    void rescan();

    std::int64_t cases() const { return static_cast<std::int64_t>(where_.size()); }
    bool has(std::int64_t case_number) const { return where_[static_cast<std::size_t>(case_number)] != 0; }
    std::int64_t count() const { return count_; }
    // Throws std::runtime_error when the log holding it cannot be read.
    std::optional<CaseResult> get(std::int64_t case_number) const;

    // The local engine's log: appended, then flushed to the disk by sync().
    void append(const CaseResult& r);
    void sync();

private:
    // Where a case's line is: 0 for none, else (log + 1) << OFFSET_BITS | its offset.
    static constexpr int OFFSET_BITS = 44;  // logs up to 16 TiB, 2^20 - 1 of them
    void record(std::size_t file_index, std::int64_t offset, std::int64_t case_number);
    void scan(std::size_t file_index);
    std::ifstream& reader(std::size_t file_index) const;

    std::filesystem::path state_;
    std::vector<std::filesystem::path> files_;
    std::vector<std::uint64_t> where_;
    std::int64_t count_ = 0;
    std::unique_ptr<AppendLog> local_;
    std::size_t local_index_ = 0;  // local.log among files_
    mutable std::ifstream reader_;
    mutable std::size_t reader_file_ = SIZE_MAX;
};

// A Slurm task's own log: each case's line appended and flushed to the disk as it ends.
class TaskLog {
public:
    TaskLog(const std::filesystem::path& dir, const std::string& task_name);
    void add(const CaseResult& r);

private:
    AppendLog log_;
};
