// simhost run before its first run: everything that can be wrong with the input is found
// before a file is created, the output names included, and the output folder is locked for
// this command's runs alone.
#pragma once

#include "commands/run_command.h"
#include "os/folder_lock.h"
#include "scenario/scenario.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// -o -: summary.json on stdout, no file.
inline constexpr const char* STDOUT_DIR = "-";

// The overrides the scenario is read with: the command line's --set and, with -o -, which
// writes no file, every file output off after them. A --set that asks for a file beside -o -
// is a contradiction. Throws BadInput.
std::vector<std::string> scenario_overrides(const RunOptions& options);

// The names of every file a run may leave, complete or partial: a run writes some of them
// and removes the others, an earlier run's.
inline constexpr const char* RUN_FILES[] = {"trace.csv", "trace.bin", "inputs.csv", "trace.vcd", "plot.png", "summary.json"};

struct StepSpan {
    std::int64_t first = 0;
    std::int64_t end = 0;  // exclusive
};

// --window T0:T1 as the steps whose time lies in [T0, T1]; the whole run without one.
// Throws BadInput.
StepSpan plot_span(const std::string& window, const Scenario& sc);

// gnuplot for plot.png. When it is not on PATH, a plot asked for on the command line (--set
// output.plot=true, or --window) is bad input (throws BadInput); otherwise the plot, one of
// the outputs a scenario has by default (or restates, as plot = true), is left out and the
// reason returned, for a warning: the other outputs are still written. Empty otherwise.
std::string leave_out_plot_without_gnuplot(Scenario& sc, const RunOptions& options);

// The plant's constants (the file's and every event's), trace.vcd's timescale, the
// library file, -o - without traces, --repeat, --in-process without --timeout and -o -, every
// name the runs may write in dir, and no file the runs read (the scenario, the reference,
// the library) under one of the names they write or remove there. Throws BadInput.
void check_before_running(const Scenario& sc, const RunOptions& options, const std::filesystem::path& dir);

// The output folder, for this command's runs alone; another run holding it is bad input.
std::unique_ptr<FolderLock> lock_output_folder(const std::filesystem::path& dir);
