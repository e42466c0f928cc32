// simhost replay: one call of simuser per row of a recorded input file, on a freshly loaded
// private copy of the library, with exactly the recorded arguments.
#pragma once

#include <ostream>
#include <string>

struct ReplayOptions {
    std::string library;  // library that exports simuser
    std::string input;    // CSV with the columns t,dt,in0,in1,in2 (as many inputs as it names; others ignored)
    std::string output;   // CSV with t,dt, the inputs, out0..out(outputs-1)
    int inputs = 0;       // the library's inputs (module.inputs); 0: as the input's header names them
    int outputs = 8;      // the library's outputs (module.outputs)
    double timeout = 0.0; // wall-clock seconds allowed, 0 for no limit
    bool in_process = false;  // the library in this process, for a debugger: no isolation
    bool quiet = false;       // no progress bar and no result line on stdout
};

// 0 when every row was replayed and the output written (one line on out: the rows, the
// time, the file), 2 for bad input (one line on err,
// no output file), 1 when writing failed, 3 when the library crashed, hung past the timeout
// or ended the process (one line on err; the rows before it kept in OUT.partial.csv).
int replay_command(const ReplayOptions& options, std::ostream& out, std::ostream& err);
