// The parts of the summary that say what was run and how the loop responded: the effective
// scenario (every key with the value used) and the step and sine metrics, each metric null
// with the reason when it cannot be computed. JSON for summary.json, lines for stdout.
#pragma once

#include "scenario/effective_scenario.h"
#include "run/response_metrics.h"

#include <string>
#include <vector>

// "  \"effective_scenario\": {...},\n": one member per key, at the summary's indentation.
std::string effective_scenario_json(const std::vector<ScenarioEntry>& entries);

// "  \"step_response\": {...},\n  \"sine_response\": {...},\n".
std::string response_json(const ResponseMetrics& metrics);

// The readable lines: "keys" with the effective scenario wrapped, and the metrics of the
// reference's kind (step or sine) with the reasons for those that are null.
std::string effective_scenario_text(const std::vector<ScenarioEntry>& entries);
std::string response_text(const ResponseMetrics& metrics);
