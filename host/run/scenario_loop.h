// What the summary's accounting takes from a scenario: the run's length, the response
// metrics' plan and the two gate outputs, whose duties it reports.
#pragma once

#include "run/closed_loop.h"
#include "run/measurements.h"
#include "scenario/scenario.h"
#include "run/summary_accumulator.h"

static_assert(GuardedVectors::GUARD == INPUT_CANARY_BITS, "the summary knows a NaN read past in[] by its bits");

inline SummaryAccumulator summary_accumulator(const Scenario& sc)
{
    const auto& gates = sc.library_info.gates;
    return SummaryAccumulator(sc.steps, plan_measurements(sc), gates[0], gates[1], sc.library_info.widths.outputs);
}

// The loop's settings for a scenario.
inline LoopSettings loop_settings_for(const Scenario& sc)
{
    return {sc.dt, sc.fcpu, sc.steps, sc.events, LoopInjection(plan_measurements(sc).loop_gain),
            sc.wiring.inputs, sc.library_info.widths};
}
