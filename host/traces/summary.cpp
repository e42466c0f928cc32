/*
 * Turns a finished SummaryReport into two renderings of the same run: a JSON document for programs
 * and aligned text lines for a person. Both only read the report, so the caller must have filled
 * it completely before either is called. The JSON side builds one ordered object from top to
 * bottom and marks what does not apply to the run mostly with null, while the text side mostly
 * leaves such lines out. The effective scenario and the response metrics are delegated to the
 * response report functions in both forms. Small helpers in the first unnamed namespace feed the
 * JSON, and the speed helper serves both.
 */
#include "traces/summary.h"

#include "text/numbers.h"
#include "traces/json_layout.h"
#include "traces/response_report.h"

#include <fmt/format.h>

namespace {

using Json = nlohmann::ordered_json;

// Starts from an explicit array, so a run without events gives [] and not null. Keys in "set" keep
// the order of the event's pairs; if a key came twice, the later value would replace the earlier
// one in its first position.
Json json_events(const std::vector<SummaryEvent>& events)
{
    Json list = Json::array();
    for (const SummaryEvent& e : events) {
        Json set = Json::object();
        for (const auto& [key, value] : e.set) {
            set[key] = value;
        }
        list.push_back({{"at_s", e.at_s}, {"step", e.step}, {"t_s", e.t_s}, {"applied", e.applied}, {"set", set}});
    }
    return list;
}

// A wall time of zero gives 0 instead of a division by zero: 3000000 steps in 1.5 s give 2000000,
// and in 0 s give 0.
double steps_per_second(const SummaryReport& r)
{
    return r.wall_s > 0.0 ? static_cast<double>(r.steps) / r.wall_s : 0.0;
}

// The names of the gates that drive something, gate A first (both on a bridge).
Json driving_gates(const SummaryReport& r)
{
    // The same index g selects the flag and the name, so drives and gate_names must stay in step:
    // drives {true, false} with the default names gives ["PWM1"], and {false, false} gives an
    // empty array.
    Json names = Json::array();
    for (std::size_t g = 0; g < 2; ++g) {
        if (r.drives[g]) {
            names.push_back(r.gate_names[g]);
        }
    }
    return names;
}

// A string, or null when it is empty.
Json text_or_null(const std::string& text)
{
    return text.empty() ? Json() : Json(text);
}

}  // namespace

std::string summary_json(const SummaryReport& r)
{
    // Members are written in the order they are first assigned, so moving a line here, or one of
    // the add_ calls, moves the member in the document.
    Json s;
    s["scenario"] = r.scenario;
    s["library"] = r.library;
    s["plant"] = r.plant;
    add_effective_scenario(s, r.effective);
    s["fcpu_hz"] = r.fcpu;
    s["dt_s"] = r.dt;
    // Zero means dt was given directly, so null tells a reader that no step count was asked for.
    s["steps_per_period"] = r.steps_per_period > 0 ? Json(r.steps_per_period) : Json();
    s["ncont_timing"] = r.ncont_timing;
    // Without the timing rule the count has no meaning, and null keeps it from being read as a
    // real 0; "samples" is treated the same way.
    s["ncont"] = r.ncont_timing ? Json(r.ncont) : Json();
    s["dt_nudged_ulps"] = r.dt_nudges;
    // Derived from the stop reason alone; "outcome" is copied separately, so whoever sets one must
    // set the other to match.
    s["complete"] = r.stopped.empty();
    s["stopped"] = text_or_null(r.stopped);
    s["outcome"] = r.outcome;
    s["steps"] = r.steps;
    s["steps_planned"] = r.steps_planned;
    s["nonfinite_output_steps"] = r.nonfinite_output_steps;
    // The first output NaN with the bits of the memory past in[]: the library read past its inputs.
    s["read_past_inputs"] = r.input_canary_step < 0
                                ? Json()
                                : Json{{"step", r.input_canary_step}, {"output", "out" + std::to_string(r.input_canary_output)}};
    s["bridge_off_steps"] = r.bridge_off_steps;
    s["plant_overflow_steps"] = r.overflow_steps;
    s["simulated_time_s"] = r.simulated_s;
    s["wall_time_s"] = r.wall_s;
    s["steps_per_second"] = steps_per_second(r);
    s["samples"] = r.ncont_timing ? Json(r.samples) : Json();
    s["events"] = json_events(r.events);
    // A duty is null when its gate drives nothing, which differs from a gate that drives and
    // stayed at 0; "gates" lists the names of those that count.
    s["last_tenth"] = {{"from_s", r.tail_from_s},
                       {"to_s", r.tail_to_s},
                       {"measured", r.measured_name},
                       {"measured_mean", r.measured_mean},
                       {"measured_ripple", r.measured_ripple},
                       {"error_mean", r.error_mean},
                       {"pwm1_duty", r.drives[0] ? Json(r.pwm1_duty) : Json()},
                       {"pwm2_duty", r.drives[1] ? Json(r.pwm2_duty) : Json()},
                       {"gates", driving_gates(r)}};
    add_response(s, r.response, r.measured);
    // Here the member is absent, not null, when no buckets were used, so readers must test for
    // "plot" before looking inside.
    if (r.plot_bucket_steps > 0.0) {
        s["plot"] = {{"bucket_steps", r.plot_bucket_steps},
                     {"pwm_period_steps", r.plot_period_steps > 0.0 ? Json(r.plot_period_steps) : Json()},
                     {"pwm_period_from", text_or_null(r.plot_period_from)}};
    }
    s["output_dir"] = r.output_dir;
    s["files"] = r.files;
    return json_document(s);
}

namespace {

// The run: scenario, library, clock, steps, samples, what went wrong, the events, a stop.
std::string run_lines(const SummaryReport& r)
{
    // With 500 steps asked and an Ncont of 500 this reads "500 steps per sampling period asked,
    // Ncont = 500"; with dt given, only Ncont is stated.
    std::string period = r.steps_per_period > 0
                             ? fmt::format("{} steps per sampling period asked, Ncont = {}", r.steps_per_period, r.ncont)
                             : fmt::format("Ncont = {} steps per sampling period", r.ncont);
    if (r.dt_nudges > 0) {
        period += fmt::format(", dt moved {} ulp", r.dt_nudges);
    }
    // The period text is dropped here, dt adjustment included, when the library does not follow
    // the timing rule.
    const std::string timing = r.ncont_timing ? " (" + period + ")" : std::string();
    std::string s;
    s += fmt::format("scenario      {}\n", r.scenario);
    s += fmt::format("library       {}\n", r.library);
    s += fmt::format("clock         {}, dt = {}{}\n", with_si_prefix(r.fcpu, "Hz"), with_time_unit(r.dt), timing);
    s += fmt::format("steps         {} = {} simulated in {} wall, {} steps/s\n", r.steps, with_time_unit(r.simulated_s),
                     with_time_unit(r.wall_s), readable(steps_per_second(r)));
    if (r.ncont_timing) {
        s += fmt::format("samples       {} taken by the controller\n", r.samples);
    }
    if (r.nonfinite_output_steps > 0) {
        s += fmt::format("non-finite    {} steps with a NaN or infinite output, {} of them with the bridge off (0 V)\n",
                         r.nonfinite_output_steps, r.bridge_off_steps);
    }
    // Step 0 is a valid first step, so absence is marked by a negative number. With 3 inputs the
    // line speaks of the memory after in[2] and of in0..in2.
    if (r.input_canary_step >= 0) {
        s += fmt::format("read past in  out{} is NaN from step {} on, with the bits of the memory after in[{}]: the "
                         "library read an input past the {} it is given (in0..in{}); does it expect more inputs than "
                         "module.inputs = {}{}?\n",
                         r.input_canary_output, r.input_canary_step, r.inputs - 1, r.inputs, r.inputs - 1, r.inputs,
                         r.inputs == SIMUSER_INPUTS ? " (the default)" : "");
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
        // Events are numbered from 1, and the label is padded to 14 characters to line up with the
        // fixed labels of the other lines.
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
    // The duty of each gate that drives the bridge or the circuit; no line when none does.
    std::string duty;
    for (std::size_t g = 0; g < 2; ++g) {
        if (r.drives[g]) {
            duty += fmt::format("{}{} {}", duty.empty() ? "" : ", ", r.gate_names[g], readable(g == 0 ? r.pwm1_duty : r.pwm2_duty));
        }
    }
    if (!duty.empty()) {
        s += "  duty        " + duty + "\n";
    }
    // Both texts are appended as they come, so each must bring its own line ends.
    s += response_text(r.response, r.measured);
    s += effective_scenario_text(r.effective);
    // This tests the wording while the JSON tests the bucket size, so the two fields must be
    // filled together for both summaries to agree.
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
