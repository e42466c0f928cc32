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
};

// 0 after a complete run, 2 for bad input (one line on err, no output files), 1 when the
// run could not finish (writing failed, gnuplot failed).
int run_command(const RunOptions& options, std::ostream& out, std::ostream& err);
