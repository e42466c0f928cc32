// One case of a sweep: exactly `simhost run SCENARIO --set KEY=VALUE...` with the case's
// values, in a process of its own as a single run is (this simhost, started again), the
// summary read back from its stdout (-o -) or, with traces, from DIR/cases/<case>/; and the
// case's result made of how that run ended.
#pragma once

#include "sweep/case_space.h"
#include "sweep/child_process.h"
#include "sweep/result_store.h"

#include <nlohmann/json.hpp>

#include <filesystem>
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
};

struct CaseCommand {
    std::vector<std::string> argv;
    std::filesystem::path summary_file;  // empty: summary.json comes on stdout
};

// The command line of a case; throws ScenarioError when its values cannot be formed.
CaseCommand case_command(const CasePlan& plan, std::int64_t case_number);

// The case's result from its run's end, stdout and stderr: ok, crashed, timeout (the
// library hung past --timeout) or failed (bad input for this case, a library that cannot
// be loaded, a file that could not be written).
CaseResult case_result(const CasePlan& plan, const CaseCommand& command, std::int64_t case_number, const ChildEnd& end,
                       const std::string& out, const std::string& err);

// True when the run was interrupted (Ctrl-C, SIGTERM): such a case has no result yet.
bool case_interrupted(const ChildEnd& end);

// Why the case's run gave no result of the case, which runs again the next time: it could
// not start because another simhost holds its folder (DIR/cases/<case>/, with traces on), or
// its library was sent a termination request (SIGTERM, SIGINT, SIGHUP) from outside, as Slurm
// sends one to every process of a task it cancels, the library's before the task's. Empty
// when the run's end is the case's result.
std::string case_not_run(const ChildEnd& end, const std::string& err);
