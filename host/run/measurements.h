// What a run measures besides the summary's counts and statistics, planned from the scenario
// before the run and accumulated with the summary (run/summary_accumulator.h): the response
// metrics on the waveform (run/response_metrics.h) and on the per-PWM-period mean with the
// disturbances (run/period_mean_response.h), the loop gain by injection (run/loop_gain.h) and
// the harmonics of one signal (run/harmonics.h).
#pragma once

#include "run/harmonics.h"
#include "run/loop_gain.h"
#include "run/period_mean_response.h"
#include "run/response_metrics.h"
#include "run/step_record.h"
#include "run/step_signal.h"

#include <cstdint>
#include <string>

struct Scenario;

struct MeasurementPlan {
    ResponsePlan response;
    PeriodMeanPlan period_mean;
    LoopGainPlan loop_gain;
    HarmonicPlan harmonics;
    StepSignal harmonic_signal;
};

// The PWM period in steps as known before the run: module.pwm_period / dt, or our counter's
// 2 (Ncont / 2) calls for a library of our timing rule; 0 when it must be measured.
double pwm_period_steps(const Scenario& sc);

// The plans for a checked scenario.
MeasurementPlan plan_measurements(const Scenario& sc);

// What a run reports of them besides the response metrics on the waveform.
struct MeasurementReport {
    PeriodMeanMetrics period_mean;  // why_null says why not, e.g. without a PWM period
    std::string injection_input;    // "in1", empty without an injection
    double injection_amplitude = 0.0;
    double injection_frequency = 0.0;
    LoopGain loop_gain;
    double loop_gain_from_s = 0.0;  // the span of both measurements: whole periods up to the end
    double harmonics_from_s = 0.0;
    std::int64_t loop_gain_periods = 0;
    std::int64_t harmonic_periods = 0;
    std::string harmonic_signal;  // empty when none is asked for
    Harmonics harmonics;
};

class SummaryAccumulator;
MeasurementReport measurement_report(const Scenario& sc, const SummaryAccumulator& summary, bool complete);
