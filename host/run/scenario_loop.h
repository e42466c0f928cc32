// What the summary's accounting takes from a scenario: the run's length, the response
// metrics' plan and the two gate outputs, whose duties it reports.
#pragma once

#include "run/response_metrics.h"
#include "scenario/scenario.h"
#include "run/summary_accumulator.h"

inline SummaryAccumulator summary_accumulator(const Scenario& sc)
{
    const auto& gates = sc.library_info.gates;
    return SummaryAccumulator(sc.steps, plan_response(sc), gates[0], gates[1]);
}
