// The run summary: how long, how fast, how many samples the controller took (for a library
// that follows our controller's timing rule), and how the loop behaves over the last tenth
// of the run. Written as summary.json and, for a person,
// on stdout.
#pragma once

#include "scenario/effective_scenario.h"
#include "run/measurements.h"
#include "run/response_metrics.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

// An event of the run, as the summary lists it.
struct SummaryEvent {
    double at_s = 0.0;
    std::int64_t step = 0;   // the first step with t_k >= at
    double t_s = 0.0;        // t of that step
    bool applied = false;    // the run got as far as that step
    std::vector<std::pair<std::string, double>> set;
};

struct SummaryReport {
    std::string scenario;
    std::string library;
    std::string plant;             // "rl" or "rlc"
    std::string measured_name;     // what in1 is, e.g. "sensor_gain * iL"
    double fcpu = 0.0;
    double dt = 0.0;
    std::int64_t steps_per_period = 0;  // as asked; 0 when dt was given
    bool ncont_timing = true;           // the library follows our controller's timing rule:
    std::int32_t ncont = 0;             // then its Ncont and samples are reported
    std::int64_t dt_nudges = 0;
    std::int64_t steps = 0;              // steps run (all of them, unless the run stopped early)
    std::int64_t steps_planned = 0;      // steps the scenario asks for
    std::string stopped;                 // empty for a complete run; else why it stopped
    // How the run ended, for a program: "complete", "interrupted" (simhost was asked to stop),
    // "timeout" (--timeout passed), "terminated" (the library's process was sent a termination
    // request from outside), "crashed" (the library crashed, ended its process or wrote where
    // it must not).
    std::string outcome = "complete";
    std::int64_t nonfinite_output_steps = 0;  // steps where the library wrote NaN or an infinity
    std::int64_t input_canary_step = -1;      // first step with an output NaN read past in[]; -1 none
    int input_canary_output = -1;             // that output
    int inputs = SIMUSER_INPUTS;              // the library's inputs, as declared (module.inputs)
    std::int64_t bridge_off_steps = 0;        // steps with the bridge off (0 V): voltage not finite, or overflow
    std::int64_t overflow_steps = 0;          // steps whose voltage would have carried the plant past the largest double
    double simulated_s = 0.0;
    double wall_s = 0.0;
    std::int64_t samples = 0;
    std::vector<SummaryEvent> events;
    double tail_from_s = 0.0;
    double tail_to_s = 0.0;
    double measured_mean = 0.0;
    double measured_ripple = 0.0;
    double error_mean = 0.0;
    double pwm1_duty = 0.0;
    double pwm2_duty = 0.0;
    std::vector<ScenarioEntry> effective;  // every key the run used, with its value
    ResponseMetrics response;              // step and sine metrics on the waveform
    MeasurementReport measured;            // on the per-period mean, disturbances, loop gain, harmonics
    std::string gate_names[2] = {"PWM1", "PWM2"};  // the outputs whose duties pwm1 and pwm2 are
    std::array<bool, 2> drives = {true, true};  // a gate that drives nothing (a netlist's gate given ""): its duty is not reported
    // The plot's buckets, when it was drawn in buckets: steps per bucket, and the PWM period
    // they follow (0 when none) and where it came from ("module.pwm_period", "ncont",
    // "measured").
    double plot_bucket_steps = 0.0;
    double plot_period_steps = 0.0;
    std::string plot_period_from;
    std::string plot_buckets;  // the same in words
    std::string output_dir;
    std::vector<std::string> files;  // written, by name
};

std::string summary_json(const SummaryReport& report);
std::string summary_text(const SummaryReport& report);
