// Before a Slurm sweep is submitted: does a node of the cluster see the sweep's output
// folder, simhost and the sweep file? Without that every job of the sweep fails to start (its
// log cannot be opened) or ends at once, and --wait learns it only after the fact.
//
// simhost writes a file of a random name into DIR/slurm/ and submits one tiny job (a minute
// of time, its output to /dev/null, with the sweep's own --sbatch-arg words and --chdir, so
// that it runs where the sweep's tasks would) whose script looks for that file, for simhost
// and for the sweep file, and copies the file into an answer beside it. The answer, or the
// job's exit status, which Slurm keeps a while after the job (scontrol show job), says what
// the node lacks. A job that does not end within the timeout (a busy queue) is cancelled,
// and so is the check: the sweep is submitted with a warning, as it would be without the
// check. One job runs on one node: a node that alone cannot see the folder is not found
// here, only afterwards (the collect job's verdict, wait_for_sweep).
#pragma once

#include "sweep/slurm_engine.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct FolderCheckRequest {
    std::filesystem::path dir;         // the sweep's output folder, absolute
    std::filesystem::path simhost;     // what the tasks run
    std::filesystem::path sweep_file;  // what they read, absolute
    std::vector<std::string> sbatch_args;
    double timeout_s = 0.0;  // for the check's job to end, from its submission
};

// The nodes cannot see the sweep's folder, simhost or the sweep file, or cannot write in the
// folder: bad input, nothing submitted. what() says which, on which node, and what to do.
class SlurmFolderUnseen : public SlurmFolderRefused {
public:
    using SlurmFolderRefused::SlurmFolderRefused;
};

// How the check's job ended, as Slurm tells it once the job has left the queue.
struct FolderCheckJobEnd {
    std::string state;             // JobState (COMPLETED, FAILED, CANCELLED...); empty: Slurm no longer says
    std::optional<int> exit_code;  // of the script (ExitCode=N:0)
    std::string nodes;             // where it ran
};

// What the check found.
struct FolderCheckVerdict {
    enum Outcome { seen, unseen, unknown } outcome = unknown;
    std::string why;  // unseen: what the node lacks and what to do; unknown: why the check cannot tell
};

// Runs the check. unseen is thrown as SlurmFolderUnseen; seen and unknown are returned (the
// sweep is then submitted, unknown with why as a warning). Throws std::runtime_error when
// sbatch refuses the job (the sweep's own jobs would be refused too), SweepInterrupted on
// Ctrl-C (the job cancelled).
FolderCheckVerdict check_nodes_see_folder(const FolderCheckRequest& request);

// The decision, from how the job ended. answered: its answer appeared in the folder.
FolderCheckVerdict judge_folder_check(const FolderCheckRequest& request, const std::string& job, bool answered,
                                      const FolderCheckJobEnd& end);
