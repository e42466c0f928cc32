// simhost run's report of one run: summary.json and the text on stdout are made from it
// (traces/summary.h). It holds the scenario as used, how the run ended, the summary's
// accounting of the steps and the plot's buckets.
#pragma once

#include "side/library_side.h"
#include "scenario/scenario.h"
#include "run/summary_accumulator.h"
#include "traces/plot_buckets.h"
#include "traces/summary.h"

#include <filesystem>
#include <optional>
#include <string>

// How a run went, besides its scenario, its library side's outcome and its summary.
struct RunReportFacts {
    bool complete = false;     // every planned step, not interrupted
    bool interrupted = false;  // by Ctrl-C or SIGTERM
    double timeout = 0.0;      // --timeout, 0 for none
    double wall_s = 0.0;
    std::optional<BucketPlan> plot_buckets;  // when the plot was drawn in buckets
    std::string plot_gate;                   // whose edges measured the period
    std::filesystem::path dir;               // the output folder
};

SummaryReport make_report(const Scenario& sc, const SummaryAccumulator& summary, const SideOutcome& how,
                          const RunReportFacts& facts);

// The measured value of the summary's statistics and response metrics: [response] measured
// with its unit ("speed (rad/s)", "i_motor (A)" for in2), else what in1 is.
std::string measured_name(const Scenario& sc);

// What the sensor reads into in1, for the plot: "iL (A)", or "0.1 x iL" with a gain.
std::string in1_name(const Scenario& sc);
