// The local engine: runs cases N at a time, each in a simhost process of its own, handing
// each result on as its case ends (in the order they end; the case numbers say which).
// Used by simhost sweep on this machine and by each task of a Slurm job array.
#pragma once

#include "sweep/case_progress.h"
#include "sweep/case_runner.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The next case to run, none when there is no more: the cases are asked for one at a time,
// so that a sweep of many keeps no list of them.
using NextCase = std::function<std::optional<std::int64_t>()>;

// How run_cases ended: every case asked for ran (or could not run, said through not_run);
// interrupted by Ctrl-C or SIGTERM; stopped after a case that could not write its files
// (the disk full), since every case after it would fail the same way; or stopped when a file
// the cases read changed (plan.inputs), since every case after it would run another file.
enum class CasesEnd { complete, interrupted, host_failed, input_changed };

// Runs cases, at most jobs at a time, each in a process group of its own that ends with
// this process. worker(slot) names the worker for timing.csv; done(result) takes each result;
// not_run(case, why) hears of a case that has no result this time (its folder held by
// another simhost, its library stopped from outside, its files not written, a file it read
// replaced or changed while it ran). Stops starting cases on Ctrl-C or SIGTERM, cases still
// running then stopped without a result; after a case that could not write its files, the
// cases still running then let finish; when a file changed, those running give no result.
// Without --timeout, said(case, line) hears what a case's run says on stderr once it has run
// for a while (its notice of a library that has not returned from a call for 3 s), which
// would otherwise stay unread until the case ends, and a hung case never does.
CasesEnd run_cases(const CasePlan& plan, const NextCase& next_case, int jobs,
                   const std::function<std::string(int slot)>& worker, const std::function<void(const CaseResult&)>& done,
                   const std::function<void(std::int64_t, const std::string&)>& not_run, CaseProgress* progress,
                   const std::function<void(std::int64_t, const std::string&)>& said = {});
