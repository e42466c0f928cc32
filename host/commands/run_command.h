// simhost run: one closed-loop run of a scenario, from the command line's options to the
// files in the output folder and the summary on stdout.
#pragma once

#include <ostream>
#include <string>
#include <vector>

struct RunOptions {
    std::string scenario;                // scenario file
    std::string output_dir;              // empty: out/<scenario file name without extension>
    std::vector<std::string> overrides;  // KEY=VALUE, applied after the file
    std::string window;                  // "T0:T1" in seconds for the plot, empty: the whole run
    bool quiet = false;                  // no progress bar, no summary on stdout
    double timeout = 0.0;                // wall-clock seconds allowed per run, 0 for no limit
    int repeat = 1;                      // runs of the scenario in this process, each checked against the first
    bool in_process = false;             // the library in this process, for a debugger: no isolation
};

// The exit status (commands/exit_status.h): done after a complete run; bad input for a bad
// scenario or a library that cannot be loaded (one line on err, no output files); failed
// when the run could not finish (writing failed, gnuplot failed, a repeated run's steps
// differ from the first's); library stopped when the library crashed, hung past the timeout
// or ended the process (one line on err; the steps before it kept as *.partial.*).
int run_command(const RunOptions& options, std::ostream& out, std::ostream& err);
