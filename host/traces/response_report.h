// The parts of the summary that say what was run and how the loop responded: the effective
// scenario (every key with the value used) and the step and sine metrics, each metric null
// with the reason when it cannot be computed. JSON for summary.json, lines for stdout.
#pragma once

#include "scenario/effective_scenario.h"
#include "run/measurements.h"
#include "run/response_metrics.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// The members "effective_scenario" (one per key, with the value used), "step_response" and
// "sine_response" of the summary.
void add_effective_scenario(nlohmann::ordered_json& summary, const std::vector<ScenarioEntry>& entries);
void add_response(nlohmann::ordered_json& summary, const ResponseMetrics& metrics, const MeasurementReport& measured = {});

// The readable lines: "keys" with the keys of the effective scenario whose values are not
// their defaults, wrapped (summary.json lists them all), and the metrics of the reference's
// kind (step or sine) with the reasons for those that are null.
std::string effective_scenario_text(const std::vector<ScenarioEntry>& entries);
std::string response_text(const ResponseMetrics& metrics, const MeasurementReport& measured = {});
