/*
 * Renders one SummaryReport in two forms: a JSON object and aligned text lines for a person. Both
 * are built by appending to a string in a fixed order, and both take their speed figure from
 * steps_per_second. Several values that do not apply are null in the JSON, while the text leaves
 * out their lines. The text is put together from run_lines, tail_lines and a closing line with the
 * files written.
 */
#include "traces/summary.h"

#include "text/numbers.h"
#include "traces/json_text.h"
#include "traces/response_report.h"

#include <fmt/format.h>

namespace {

// An empty list gives [] on one line; otherwise each object starts on its own line, and so does
// the closing bracket. The comma is written before every object but the first, so none trails the
// last, which JSON forbids.
std::string json_events(const std::vector<SummaryEvent>& events)
{
    std::string s = "[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        const SummaryEvent& e = events[i];
        std::string set;
        for (const auto& [key, value] : e.set) {
            set += (set.empty() ? "" : ", ") + json_string(key) + ": " + json_number(value);
        }
        // fmt reads a doubled brace as one literal brace. Of the five closing braces in a row, the
        // first ends the field for set, the next two close the set object and the last two the
        // event object.
        s += fmt::format("{}\n    {{\"at_s\": {}, \"step\": {}, \"t_s\": {}, \"applied\": {}, \"set\": {{{}}}}}",
                         i == 0 ? "" : ",", json_number(e.at_s), e.step, json_number(e.t_s), e.applied ? "true" : "false",
                         set);
    }
    return s + (events.empty() ? "]" : "\n  ]");
}

// A run with no measured wall time reports 0 instead of dividing by zero, which would give an
// infinity or NaN. For example, 500000 steps in 0.25 s give 2000000.
double steps_per_second(const SummaryReport& r)
{
    return r.wall_s > 0.0 ? static_cast<double>(r.steps) / r.wall_s : 0.0;
}

}  // namespace

std::string summary_json(const SummaryReport& r)
{
    std::string files;
    for (std::size_t i = 0; i < r.files.size(); ++i) {
        files += (i == 0 ? "" : ", ") + json_string(r.files[i]);
    }
    std::string s = "{\n";
    s += "  \"scenario\": " + json_string(r.scenario) + ",\n";
    s += "  \"library\": " + json_string(r.library) + ",\n";
    s += "  \"plant\": " + json_string(r.plant) + ",\n";
    // This text goes in unchanged, so it has to bring its own indentation and end with a comma and
    // a newline for the next key to follow; the same holds for response_json below.
    s += effective_scenario_json(r.effective);
    s += "  \"fcpu_hz\": " + json_number(r.fcpu) + ",\n";
    s += "  \"dt_s\": " + json_number(r.dt) + ",\n";
    // Zero means that no number of steps per period was asked for, and null keeps that apart from
    // a real count.
    s += "  \"steps_per_period\": " + (r.steps_per_period > 0 ? std::to_string(r.steps_per_period) : "null") + ",\n";
    s += "  \"ncont_timing\": " + std::string(r.ncont_timing ? "true" : "false") + ",\n";
    s += "  \"ncont\": " + (r.ncont_timing ? std::to_string(r.ncont) : "null") + ",\n";
    s += "  \"dt_nudged_ulps\": " + std::to_string(r.dt_nudges) + ",\n";
    // complete and stopped come from one field, so they cannot disagree: an empty reason gives
    // true and null, any other gives false and the reason.
    s += "  \"complete\": " + std::string(r.stopped.empty() ? "true" : "false") + ",\n";
    s += "  \"stopped\": " + (r.stopped.empty() ? std::string("null") : json_string(r.stopped)) + ",\n";
    s += "  \"steps\": " + std::to_string(r.steps) + ",\n";
    s += "  \"steps_planned\": " + std::to_string(r.steps_planned) + ",\n";
    s += "  \"nonfinite_output_steps\": " + std::to_string(r.nonfinite_output_steps) + ",\n";
    s += "  \"bridge_off_steps\": " + std::to_string(r.bridge_off_steps) + ",\n";
    s += "  \"plant_overflow_steps\": " + std::to_string(r.overflow_steps) + ",\n";
    s += "  \"simulated_time_s\": " + json_number(r.simulated_s) + ",\n";
    s += "  \"wall_time_s\": " + json_number(r.wall_s) + ",\n";
    s += "  \"steps_per_second\": " + json_number(steps_per_second(r)) + ",\n";
    s += "  \"samples\": " + (r.ncont_timing ? std::to_string(r.samples) : "null") + ",\n";
    s += "  \"events\": " + json_events(r.events) + ",\n";
    s += "  \"last_tenth\": {\n";
    s += "    \"from_s\": " + json_number(r.tail_from_s) + ",\n";
    s += "    \"to_s\": " + json_number(r.tail_to_s) + ",\n";
    s += "    \"measured\": " + json_string(r.measured_name) + ",\n";
    s += "    \"measured_mean\": " + json_number(r.measured_mean) + ",\n";
    s += "    \"measured_ripple\": " + json_number(r.measured_ripple) + ",\n";
    s += "    \"error_mean\": " + json_number(r.error_mean) + ",\n";
    s += "    \"pwm1_duty\": " + json_number(r.pwm1_duty) + ",\n";
    s += "    \"pwm2_duty\": " + json_number(r.pwm2_duty) + ",\n";
    s += "    \"gates\": [" + json_string(r.gate_names[0]) + ", " + json_string(r.gate_names[1]) + "]\n";
    s += "  },\n";
    s += response_json(r.response);
    // Without buckets the plot key is left out entirely. Inside it, the period and its source turn
    // to null separately, each by its own test.
    if (r.plot_bucket_steps > 0.0) {
        s += "  \"plot\": {\"bucket_steps\": " + json_number(r.plot_bucket_steps) + ", \"pwm_period_steps\": " +
             (r.plot_period_steps > 0.0 ? json_number(r.plot_period_steps) : "null") + ", \"pwm_period_from\": " +
             (r.plot_period_from.empty() ? "null" : json_string(r.plot_period_from)) + "},\n";
    }
    s += "  \"output_dir\": " + json_string(r.output_dir) + ",\n";
    s += "  \"files\": [" + files + "]\n";
    s += "}\n";
    return s;
}

namespace {

// The run: scenario, library, clock, steps, samples, what went wrong, the events, a stop.
std::string run_lines(const SummaryReport& r)
{
    // Built in every case but shown only with ncont_timing. Asking for 200 steps with an Ncont of
    // 200 and one nudge gives "200 steps per sampling period asked, Ncont = 200, dt moved 1 ulp".
    std::string period = r.steps_per_period > 0
                             ? fmt::format("{} steps per sampling period asked, Ncont = {}", r.steps_per_period, r.ncont)
                             : fmt::format("Ncont = {} steps per sampling period", r.ncont);
    if (r.dt_nudges > 0) {
        period += fmt::format(", dt moved {} ulp", r.dt_nudges);
    }
    const std::string timing = r.ncont_timing ? " (" + period + ")" : std::string();
    std::string s;
    s += fmt::format("scenario      {}\n", r.scenario);
    s += fmt::format("library       {}\n", r.library);
    s += fmt::format("clock         {} Hz, dt = {}{}\n", readable(r.fcpu), with_time_unit(r.dt), timing);
    s += fmt::format("steps         {} = {} simulated in {} wall, {} steps/s\n", r.steps, with_time_unit(r.simulated_s),
                     with_time_unit(r.wall_s), readable(steps_per_second(r)));
    if (r.ncont_timing) {
        s += fmt::format("samples       {} taken by the controller\n", r.samples);
    }
    if (r.nonfinite_output_steps > 0) {
        s += fmt::format("non-finite    {} steps with a NaN or infinite output, {} of them with the bridge off (0 V)\n",
                         r.nonfinite_output_steps, r.bridge_off_steps);
    }
    if (r.overflow_steps > 0) {
        s += fmt::format("overflow      {} steps whose voltage would have carried the plant's state past the largest "
                         "double: bridge off (0 V)\n",
                         r.overflow_steps);
    }
    for (std::size_t i = 0; i < r.events.size(); ++i) {
        const SummaryEvent& e = r.events[i];
        std::string set;
        for (const auto& [key, value] : e.set) {
            set += (set.empty() ? "" : ", ") + key + " = " + shortest(value);
        }
        // The inner format makes the label and the outer one pads it to 14 columns, the width of
        // the fixed labels with their spaces. Events are numbered from 1 here, while the JSON
        // lists them without a number.
        s += fmt::format("{:<14}at {}, step {}{}: {}\n", fmt::format("event {}", i + 1), with_time_unit(e.at_s), e.step,
                         e.applied ? "" : " (not reached)", set);
    }
    if (!r.stopped.empty()) {
        s += fmt::format("STOPPED       after {} of {} steps: {}\n", r.steps, r.steps_planned, r.stopped);
    }
    return s;
}

// The last tenth of the run, the response, the keys used, the plot's points.
std::string tail_lines(const SummaryReport& r)
{
    std::string s;
    s += fmt::format("last tenth    {} to {}, {} plant\n", with_time_unit(r.tail_from_s), with_time_unit(r.tail_to_s), r.plant);
    s += fmt::format("  measured    mean {}, ripple {} peak to peak ({})\n", readable(r.measured_mean),
                     readable(r.measured_ripple), r.measured_name);
    s += fmt::format("  error       mean {} (reference - measured)\n", readable(r.error_mean));
    s += fmt::format("  duty        {} {}, {} {}\n", r.gate_names[0], readable(r.pwm1_duty), r.gate_names[1],
                     readable(r.pwm2_duty));
    s += response_text(r.response);
    s += effective_scenario_text(r.effective);
    // The JSON tests plot_bucket_steps and the text tests this wording, so whoever fills the
    // report has to set both for the plot to appear in both.
    if (!r.plot_buckets.empty()) {
        s += fmt::format("plot          each point {}\n", r.plot_buckets);
    }
    return s;
}

}  // namespace

std::string summary_text(const SummaryReport& r)
{
    std::string files;
    for (std::size_t i = 0; i < r.files.size(); ++i) {
        files += (i == 0 ? "" : ", ") + r.files[i];
    }
    return run_lines(r) + tail_lines(r) + fmt::format("wrote         {}/ {}\n", r.output_dir, files);
}
