// One case of a sweep: exactly `simhost run SCENARIO --set KEY=VALUE...` with the case's
// values, in a process of its own as a single run is (this simhost, started again), the
// summary read back from its stdout (-o -) or, with traces, from DIR/cases/<case>/; and the
// case's result made of how that run ended.
#pragma once

#include "sweep/case_space.h"
#include "sweep/child_process.h"
#include "sweep/input_files.h"
#include "sweep/result_store.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The columns of results.csv after case, the keys, status and message: every scalar of
// summary.json (numbers, booleans, null) by its dotted name, in the summary's order, but
// for what the wall clock decides (wall_time_s, steps_per_second: timing.csv), what the
// status says (complete, stopped) and what says what was run (effective_scenario, the
// reasons of null metrics).
std::vector<std::string> metric_columns();

// The values of those columns in a summary, null where it has none.
nlohmann::json metric_values(const nlohmann::json& summary, const std::vector<std::string>& columns);

// What every case runs with.
struct CasePlan {
    std::filesystem::path simhost;  // this program
    const CaseSpace* space = nullptr;
    std::filesystem::path dir;      // the sweep's output folder
    double timeout = 0.0;           // per case, seconds; 0 for none
    std::vector<std::string> columns;
    InputWatch* inputs = nullptr;   // the files the sweep's record names, looked at as cases start and end
    bool fresh_process = false;     // each case in a process of its own, none forked from a template
    std::function<void(const std::string&)> notice;  // told once why the cases run in fresh processes
};

struct CaseCommand {
    std::vector<std::string> argv;
    std::filesystem::path summary_file;  // empty: summary.json comes on stdout
};

// The command line of a case; throws ScenarioError when its values cannot be formed.
CaseCommand case_command(const CasePlan& plan, std::int64_t case_number);

// How a case's run ended, for the sweep. The run says it in its summary (summary.json's
// outcome, on its stdout with -o -, else in the case's folder), and by its exit status when it
// wrote none: 1 a file it could not write, 2 bad input for this case, 3 a library that
// crashed, ended or hung while loading, 130 interrupted.
struct CaseOutcome {
    enum Kind {
        ended,        // the case's result: ok, crashed, timeout (the library hung past --timeout) or
                      // failed (bad input for this case, a library that cannot be loaded)
        not_run,      // no result, and the next sweep runs it: its folder held by another simhost,
                      // or its library sent a termination request (SIGTERM, SIGINT, SIGHUP) from
                      // outside, as Slurm sends one to every process of a task it cancels
        host_failed,  // no result for a reason of this machine's (a file the run could not write:
                      // the disk full): the sweep stops, and the next one runs it
        interrupted,  // the run was interrupted (Ctrl-C, SIGTERM): no result yet
    };
    Kind kind = ended;
    CaseResult result;  // of kind ended
    std::string why;    // not_run and host_failed: what happened, in words
};

// The outcome from the run's end, its stdout and stderr (the last line of stderr is the
// message of a run that wrote no summary), and its wall time: a library stopped while
// loading after --timeout had passed was a timeout.
CaseOutcome case_outcome(const CasePlan& plan, const CaseCommand& command, std::int64_t case_number,
                         const ChildEnd& end, const std::string& out, const std::string& err, double wall_s);

// Another simhost holds the case's folder (DIR/cases/<case>/, with traces on): what says so,
// else empty. Its run would be refused.
std::string case_folder_busy(const CasePlan& plan, std::int64_t case_number);
