// simhost sweep: a scenario over a grid of values and Monte Carlo draws, on this machine or
// on a Slurm cluster (commands/sweep_command.cpp, host/sweep/).
#pragma once

#include <ostream>
#include <string>
#include <vector>

struct SweepOptions {
    std::string sweep_file;
    std::string output_dir;               // empty: out/<sweep file name without extension>
    int jobs = 0;                         // local: cases at once, 0 for the number of cores
    std::string engine = "local";         // local or slurm
    std::vector<std::string> overrides;   // KEY=VALUE for every case, after the file's [set]
    bool quiet = false;
    double timeout = 0.0;                 // per case, 0 for no limit
    bool restart = false;                 // discard the results kept in the folder
    bool fail_on_limits = false;          // exit 4 when a case breaks a limit of the sweep file
    bool fresh_process = false;           // each case in a fresh process, none forked from a template
    std::int64_t cases_per_task = 0;      // slurm: 0 for chosen from a case's cost (sweep/slurm_task_size.h)
    std::int64_t max_parallel = 0;        // slurm: 0 for no limit
    std::vector<std::string> sbatch_args; // slurm
    bool dry_run = false;                 // slurm
    bool wait = false;                    // slurm
    bool no_folder_check = false;         // slurm: submit without checking that the nodes see the folder
    double folder_check_timeout = 60.0;   // slurm: seconds the check's job may take
    std::string slurm_task;               // internal: cases per task, for one task of the array
    bool slurm_collect = false;           // internal: the collect job
};

// The exit status: 0 every case ok; 2 bad sweep file (or command line, or a folder holding
// another sweep's results), nothing run; 3 one or more cases did not end ok or have no
// result (their numbers on err); 4 with fail_on_limits, a case broke a limit; 130 interrupted.
int sweep_command(const SweepOptions& options, std::ostream& out, std::ostream& err);
