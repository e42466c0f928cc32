// What a sweep's results say as a whole, from the result store: each case's verdict on the
// sweep file's limits (sweep/limits.h), the yield and the worst case of each limited metric,
// and, for a sweep whose one axis is injection.frequency, the loop's stability margins
// (sweep/loop_margins.h). A case that did not end ok fails every limit ("the case did not end
// ok"); the yield counts the cases that have a result.
#pragma once

#include "sweep/case_space.h"
#include "sweep/limits.h"
#include "sweep/loop_margins.h"
#include "sweep/result_store.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

struct WorstOfMetric {
    MetricLimit limit;
    std::optional<WorstCase> highest;  // where the limit has a max
    std::optional<WorstCase> lowest;   // where it has a min
};

struct SweepAnalysis {
    std::vector<MetricLimit> limits;
    YieldEstimate yield;
    bool interval = false;  // Monte Carlo: the yield's interval means something
    std::vector<WorstOfMetric> worst;
    bool has_margins = false;  // injection.frequency is the sweep's one axis
    LoopMargins margins;
};

// The verdict of one case on the limits; columns name the metrics of r.metrics.
LimitVerdict case_verdict(const std::vector<MetricLimit>& limits, const std::vector<std::string>& columns,
                          const CaseResult& r);

SweepAnalysis analyse_sweep(const CaseSpace& space, const std::vector<std::string>& columns, const ResultStore& store);

// The members "limits", "yield", "worst" and "loop_margins" of results.json.
void add_analysis(nlohmann::ordered_json& results, const SweepAnalysis& analysis);

// "worst of step_response.overshoot_pct (highest)" for the cases that are a worst case, in
// the order of the limits; empty for the others.
std::string worst_of(const SweepAnalysis& analysis, std::int64_t case_number);

// The lines simhost sweep prints of it: the yield and the worst cases, the margins.
std::string analysis_text(const SweepAnalysis& analysis);
