// What a sweep leaves in DIR, made from the result store in case order: results.csv and
// results.json (only what the simulation determines, so that two runs of a sweep, on
// either engine, give the same bytes) and timing.csv (wall time, rate and worker).
#pragma once

#include "sweep/case_space.h"
#include "sweep/result_store.h"
#include "sweep/sweep_analysis.h"

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

// A cell of results.csv: a number in the shortest round-trip form, true or false, a string
// quoted when it holds a comma, a quote or a line break; null is empty.
std::string csv_cell(const nlohmann::json& value);

// Writes the three files (each under a temporary name, renamed into place). Cases without
// a result yet have no row. With limits, each row also says whether the case passed them,
// the first it broke, and which metrics it is the worst case of; results.json holds the
// analysis (sweep/sweep_analysis.h). Throws std::runtime_error when a file cannot be written.
void write_results(const std::filesystem::path& dir, const CaseSpace& space, const std::vector<std::string>& columns,
                   const ResultStore& store, const SweepAnalysis& analysis);

// Case numbers, given in increasing order, as "3, 5-9, 12": runs of consecutive ones
// shortened, at most limit numbers kept (a run that starts within them whole) and the rest
// counted ("and 120 more"), so that memory stays small however many cases there are.
class CaseList {
public:
    explicit CaseList(std::size_t limit = 50) : limit_(limit) {}
    void add(std::int64_t case_number);
    std::int64_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::string text() const;

private:
    std::size_t limit_;
    std::int64_t count_ = 0;
    std::int64_t kept_ = 0;  // numbers in runs_
    std::int64_t more_ = 0;  // numbers past them
    std::vector<std::pair<std::int64_t, std::int64_t>> runs_;
};

// The cases without a result, and those whose status is not ok.
struct SweepTally {
    CaseList missing;
    CaseList not_ok;
    std::int64_t ok = 0;
};
SweepTally tally(const ResultStore& store);
