// The sweep's results as they are kept while it runs, in DIR/sweep-state/: what sweep they
// belong to (sweep.txt: the cases' fingerprint and the metric columns), and one line per
// case that ended, in log files that only grow. The local engine appends to local.log and
// flushes it to the disk after each batch of finished cases, so that a kill -9 loses at most
// the cases that were running; a Slurm task rewrites its own task-*.log under a temporary
// name and renames it into place after each case, so that a shared file system never shows
// half a result. A torn last line (a write cut short) is ignored and cut off.
//
// The store knows where each case's line is (8 bytes a case), not the lines themselves, so
// memory stays small however many cases there are.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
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

std::string result_line(const CaseResult& r);           // one line, with its newline
std::optional<CaseResult> parse_result_line(const std::string& line);

// DIR holds the results of another sweep: one line, exit status 2.
class StoreMismatch : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SweepFolder;

class ResultStore {
public:
    // The state folder of the held folder; its sweep.txt must say identity (else
    // StoreMismatch, unless restart, which discards what is there).
    ResultStore(const SweepFolder& folder, const std::string& identity, std::int64_t cases, bool restart);
    ~ResultStore();
    ResultStore(const ResultStore&) = delete;
    ResultStore& operator=(const ResultStore&) = delete;

    static std::filesystem::path state_dir(const std::filesystem::path& dir) { return dir / "sweep-state"; }

    // Reads every log again (the collect job, after the tasks wrote theirs).
    void rescan();

    std::int64_t cases() const { return static_cast<std::int64_t>(where_.size()); }
    bool has(std::int64_t case_number) const { return where_[static_cast<std::size_t>(case_number)].file >= 0; }
    std::int64_t count() const { return count_; }
    std::optional<CaseResult> get(std::int64_t case_number) const;

    // The local engine's log: appended, then flushed to the disk by sync().
    void append(const CaseResult& r);
    void sync();

private:
    struct Place {
        std::int32_t file = -1;
        std::int64_t offset = 0;
    };
    void scan(std::size_t file_index);

    std::filesystem::path state_;
    std::vector<std::filesystem::path> files_;
    mutable std::vector<std::unique_ptr<std::ifstream>> readers_;
    std::vector<Place> where_;
    std::int64_t count_ = 0;
    int local_fd_ = -1;
    std::int32_t local_index_ = -1;  // local.log among files_
    bool unsynced_ = false;
};

// A Slurm task's own log: every line so far, written whole under a temporary name and
// renamed into place after each case.
class TaskLog {
public:
    TaskLog(const std::filesystem::path& dir, const std::string& task_name);
    void add(const CaseResult& r);

private:
    std::filesystem::path path_;
    std::string lines_;
};
