// How many cases each task of a Slurm sweep's job array runs when --cases-per-task is not
// given: chosen from what a case costs. A task costs the cluster a fixed time of its own
// (scheduling, starting its simhost, reading the sweep: 0.16 s on the test cluster, a second
// or more on a busy site), so a task of one 8 ms case spends most of its time starting;
// a task of too many cases leaves the cluster's CPUs idle while it runs alone.
//
// simhost times a few of the cases to submit here, one at a time (spread over the cases, at
// most TIMED_CASES of them or until TIMING_BUDGET_S has passed, each stopped after
// TIMED_CASE_LIMIT_S), their files written into a folder of their own that is removed, their
// results not kept: the nodes run them again. From their mean time c and the cases each task
// runs at once (j, its --cpus-per-task), a task of K cases takes about ceil(K/j)·c. K is
// then chosen so that:
//   - every CPU the sweep may use gets about one task (K = ceil(cases / slots), the slots
//     being --max-parallel or the CPUs of the partition, from sinfo, over j),
//   - but no task is shorter than SHORTEST_TASK_S, where the task's own cost would weigh,
//   - and none longer than LONGEST_TASK_S, so that a big sweep is spread and a task that
//     fails or is requeued loses little;
//   - without the slots (no sinfo) K is the longest task's;
//   - the array's tasks stay within MAX_ARRAY_TASKS and the cluster's MaxArraySize, which
//     wins over the task's length, and K is at most the number of cases.
// Without a timing (every timed case ran nowhere) K is the least that keeps the array
// within those limits.
#pragma once

#include "sweep/case_runner.h"
#include "sweep/result_store.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

inline constexpr double SHORTEST_TASK_S = 1.0;
inline constexpr double LONGEST_TASK_S = 10.0;
inline constexpr int TIMED_CASES = 8;
inline constexpr double TIMING_BUDGET_S = 2.0;
inline constexpr double TIMED_CASE_LIMIT_S = LONGEST_TASK_S / 2;  // a case this long: tasks of two cases a CPU

// The cases timed here before submitting.
struct CaseTiming {
    int timed = 0;               // cases that ended (ok or not) and count
    double mean_s = 0.0;         // their mean wall time
    bool limited = false;        // one was stopped at TIMED_CASE_LIMIT_S: a case takes at least that
};

// What the choice is made from.
struct TaskSizeInputs {
    std::int64_t cases = 0;                 // to submit
    std::optional<CaseTiming> timing;       // none: the cases could not be timed
    int cases_at_once = 1;                  // in a task: its --cpus-per-task
    std::optional<std::int64_t> slots;      // tasks that may run at once; none: unknown
    std::string slots_from;                 // where slots comes from, in words
    std::int64_t most_tasks = 1;            // the array's limit (MAX_ARRAY_TASKS, MaxArraySize)
};

struct TaskSize {
    std::int64_t per_task = 1;  // K
    std::string why;            // one line: what K was chosen from
};

TaskSize choose_cases_per_task(const TaskSizeInputs& in);

// Times some of the cases without a result in the store (see above), running them with this
// simhost as the local engine does, one at a time, in DIR/slurm/timing-PID/. None when no
// case ended (each ran nowhere: its library stopped from outside, its files not written).
// Throws SweepInterrupted on Ctrl-C.
std::optional<CaseTiming> time_some_cases(const CasePlan& plan, const std::filesystem::path& dir, const ResultStore& store);

// The cases a task runs at once, from the sweep's --sbatch-arg words: -c N, -cN,
// --cpus-per-task=N or --cpus-per-task N; 1 when none says so. The last one wins, as in sbatch.
int sbatch_cpus_per_task(const std::vector<std::string>& sbatch_args);

// The partitions the sweep's --sbatch-arg words name (-p, --partition; a comma-separated
// list); none: the cluster's default partition.
std::vector<std::string> sbatch_partitions(const std::vector<std::string>& sbatch_args);

// The CPUs of those partitions that are not down or drained, from sinfo's "%P %C" lines
// ("test* 0/6/0/6", allocated/idle/other/total; the default partition marked *). None when
// sinfo is not here or says nothing of them.
std::optional<std::int64_t> partition_cpus(const std::vector<std::string>& partitions, const std::string& sinfo_lines);
std::optional<std::int64_t> cluster_cpus(const std::vector<std::string>& partitions);  // runs sinfo
