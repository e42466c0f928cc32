/*
 * Decides from a scenario what is to be measured during a run, and afterwards builds the report
 * from what the summary accumulated. Signal names are resolved to places in the step record, and
 * spans are planned for the period mean, the loop gain and the harmonics. The report plans again
 * from the scenario instead of being handed the plan, so it must get the same scenario that the
 * accumulation was planned with.
 */
#include "run/measurements.h"

#include "run/summary_accumulator.h"
#include "scenario/library_description.h"
#include "scenario/scenario.h"
#include "scenario/scenario_sections.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

// Library inputs and outputs are looked up first, so a slot's name wins over the fixed names
// below.
StepSignal step_signal(const std::string& name)
{
    if (const auto in = input_slot(name)) {
        return {StepSignal::Kind::in, *in};
    }
    if (const auto out = output_slot(name)) {
        return {StepSignal::Kind::out, *out};
    }
    if (name == "vab") {
        return {StepSignal::Kind::vab, 0};
    }
    if (name == "vC" || name == "speed") {
        return {StepSignal::Kind::second_state, 0};
    }
    if (name.starts_with("probe")) {  // probe N >= 2 of a netlist, as read_response names it
        // The index counts from the second probe: probe2 gives 0 and probe3 gives 1. std::stoi
        // throws when no digits follow.
        const int n = std::stoi(name.substr(5));
        return {StepSignal::Kind::more_probe, n - 2};
    }
    // Any name not matched above falls through to the current, without an error.
    return {StepSignal::Kind::il, 0};
}

// The PWM period counted in steps, possibly fractional; 0 means that no period is known. A period
// stated by the library takes precedence over the one derived from ncont.
double pwm_period_steps(const Scenario& sc)
{
    const LibraryDescription& library = sc.library_info;
    if (library.pwm_period > 0.0) {
        const double steps = library.pwm_period / sc.dt;
        const double whole = std::round(steps);
        // Division can leave a whole ratio slightly off, such as 99.99999999999999 for 100. Within
        // a relative 1e-9 it is snapped to the whole number; a truly fractional ratio such as 12.5
        // is kept.
        return std::fabs(steps - whole) <= 1e-9 * std::max(1.0, whole) ? whole : steps;
    }
    if (library.ncont_timing) {
        // Our counter runs up to Ncont / 2 and back: 2 (Ncont / 2) calls.
        return sc.ncont >= 2 ? static_cast<double>(2 * (sc.ncont / 2)) : 0.0;
    }
    return 0.0;
}

MeasurementPlan plan_measurements(const Scenario& sc)
{
    MeasurementPlan plan;
    plan.response = plan_response(sc);
    plan.response.measured = sc.response.signal.empty() ? DEFAULT_MEASURED : step_signal(sc.response.signal);
    std::vector<std::int64_t> disturbances;
    for (const ScenarioEvent& e : sc.events) {
        // A disturbance changes the plant (its load, its supply) or the sensor, not the reference.
        const bool disturbs = std::any_of(e.set.begin(), e.set.end(), [](const auto& key_value) {
            return key_value.first.starts_with("plant.") || key_value.first.starts_with("sensor.");
        });
        if (disturbs) {
            disturbances.push_back(e.step);
        }
    }
    plan.period_mean = plan_period_mean(plan.response, pwm_period_steps(sc), disturbances);
    if (sc.injection.input >= 0) {
        plan.loop_gain = plan_loop_gain(sc.injection.input, sc.injection.amplitude, sc.injection.frequency, sc.dt,
                                        sc.steps);
    } else {
        // Both reasons are set because the sums look at the span's own: an empty one there would
        // let them accumulate.
        plan.loop_gain.why_not = plan.loop_gain.span.why_not = "no injection";
    }
    if (!sc.harmonics.signal.empty()) {
        plan.harmonics = plan_harmonics(sc.harmonics.fundamental, static_cast<int>(sc.harmonics.orders), sc.dt, sc.steps);
        // A name that plant_step_signal does not translate is used as it stands.
        plan.harmonic_signal = step_signal(plant_step_signal(sc.plant, sc.spice, sc.harmonics.signal).value_or(sc.harmonics.signal));
    } else {
        plan.harmonics.why_not = "no harmonics asked for";
    }
    return plan;
}

MeasurementReport measurement_report(const Scenario& sc, const SummaryAccumulator& summary, bool complete)
{
    const MeasurementPlan plan = plan_measurements(sc);
    MeasurementReport r;
    r.period_mean = period_mean_metrics(plan.response, plan.period_mean, summary.period_mean(), complete);
    if (sc.injection.input >= 0) {
        r.injection_input = input_slot_name(sc.injection.input);
        r.injection_amplitude = sc.injection.amplitude;
        r.injection_frequency = sc.injection.frequency;
        r.loop_gain = loop_gain(plan.loop_gain, summary.loop_gain(), complete);
        // The step number times dt gives the time in seconds at which the span begins.
        r.loop_gain_from_s = static_cast<double>(plan.loop_gain.span.span_first) * sc.dt;
        r.loop_gain_periods = plan.loop_gain.span.periods;
    } else {
        const std::string why = "no injection: [injection] input names the input a sine is added to";
        r.loop_gain = {{std::nullopt, why}, {std::nullopt, why}};
    }
    r.harmonic_signal = sc.harmonics.signal;
    if (!sc.harmonics.signal.empty()) {
        r.harmonics = harmonics(plan.harmonics, summary.harmonics(), complete);
        r.harmonics_from_s = static_cast<double>(plan.harmonics.span_first) * sc.dt;
        r.harmonic_periods = plan.harmonics.periods;
    } else {
        r.harmonics.why_null = "no harmonics asked for: [harmonics] signal names the signal";
        r.harmonics.thd_pct = {std::nullopt, r.harmonics.why_null};
    }
    return r;
}
