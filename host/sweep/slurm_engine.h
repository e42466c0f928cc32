// The Slurm engine: the cases without a result go into DIR/slurm/manifest.txt, and two
// generated batch scripts are submitted with sbatch: a job array whose every task runs its
// K cases of the manifest one after the other (writing each result into its own log in the
// result store), and a collect job, --dependency=afterany on the array, that makes
// results.csv, results.json, timing.csv and sweep.png and ends non-zero naming the cases
// without a result. --wait polls squeue (never sacct: many sites keep no accounting) until
// the collect job has left the queue and takes the sweep's status from the file it wrote.
#pragma once

#include "sweep/case_runner.h"
#include "sweep/result_store.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

struct SlurmRequest {
    std::string sweep_file;
    std::string output_dir;
    std::vector<std::string> overrides;
    double timeout = 0.0;
    std::int64_t cases_per_task = 0;  // 0: chosen from a case's cost, within the array's limits (sweep/slurm_task_size.h)
    std::int64_t max_parallel = 0;    // 0: no limit
    std::vector<std::string> sbatch_args;
    bool dry_run = false;
    bool wait = false;
    bool quiet = false;  // with wait: the collect job's summary not shown
    bool fresh_process = false;  // each case of a task in a fresh process (sweep/case_template.h)
};

inline constexpr std::int64_t MAX_ARRAY_TASKS = 1000;  // Slurm's default MaxArraySize is 1001

// A submission the cluster would refuse, said in the sweep's own terms (an array of more
// tasks than the cluster's MaxArraySize allows): bad input.
class SlurmRequestRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A folder whose name the tasks' logs cannot be given in (a backslash in it): bad input.
class SlurmFolderRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws SlurmFolderRefused when the sweep's Slurm logs cannot be named in dir.
void check_slurm_folder(const std::filesystem::path& dir);

struct SlurmJobs {
    std::string array;
    std::string collect;
};

// Submits the cases without a result in the store (writing DIR/slurm/manifest.txt and
// jobs.txt); none with --dry-run, which warns instead of refusing. Throws
// SlurmRequestRefused when the array would pass the cluster's MaxArraySize (read with
// scontrol show config), std::runtime_error when sbatch fails.
std::optional<SlurmJobs> submit_slurm(const CasePlan& plan, const std::filesystem::path& dir, const ResultStore& store,
                                      const SlurmRequest& request, std::ostream& out);

// --wait: polls squeue until the collect job has left the queue; the sweep's status.
int wait_for_sweep(const std::filesystem::path& dir, const SlurmJobs& jobs, bool quiet, std::ostream& out,
                   std::ostream& err);

// The sweep's last submission (DIR/slurm/jobs.txt) and which of its jobs squeue still has.
struct QueuedJobs {
    std::vector<std::string> submitted;  // none: never submitted here
    std::vector<std::string> still;      // pending or running
    std::string unknown;                 // not empty: squeue could not tell (not installed, no answer)
};
QueuedJobs queued_sweep_jobs(const std::filesystem::path& dir);

// One task of the array: cases_per_task is the K the submission used; the task's index and
// the array's job id come from Slurm's environment. identity: the sweep's, which must still
// be the one in the store (the sweep file unchanged since the submission).
int run_slurm_task(const CasePlan& plan, const std::filesystem::path& dir, const std::string& identity,
                   const std::string& cases_per_task, std::ostream& err);

// The collect job's status, for --wait.
void write_collect_status(const std::filesystem::path& dir, int status);

// A word for a POSIX shell: single-quoted, a quote inside as '\''.
std::string shell_word(const std::string& word);
