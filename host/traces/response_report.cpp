/*
 * Gives a run's figures two forms: members of the summary's JSON object and lines of a text
 * report. add_response and response_text read the same ResponseMetrics and MeasurementReport. A
 * metric carries an optional value and the reason for its absence; without a value it becomes null
 * in JSON, with the reason under why_null, and n/a in the text. An empty period_mean.why_null
 * makes both forms lead with the step's figures on the per-period mean and add the waveform's
 * after them. The scenario's keys take the same two routes, through add_effective_scenario and
 * effective_scenario_text.
 */
#include "traces/response_report.h"

#include "text/numbers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace {

using Json = nlohmann::ordered_json;

using NamedMetric = std::pair<const char*, const Metric*>;

// The members of one section: its plain numbers, its metrics, and why_null for those
// without a value.
Json section_json(const std::vector<std::pair<const char*, double>>& numbers, const std::vector<NamedMetric>& metrics)
{
    Json section = Json::object();
    for (const auto& [key, v] : numbers) {
        section[key] = v;
    }
    // Written even when no metric lacks a value, then as an empty object, so a section has the
    // same members from run to run.
    Json why = Json::object();
    for (const auto& [key, m] : metrics) {
        section[key] = m->value ? Json(*m->value) : Json();
        if (!m->value) {
            why[key] = m->why_null;
        }
    }
    section["why_null"] = why;
    return section;
}

std::string readable_metric(const Metric& m, bool time)
{
    if (!m.value) {
        return "n/a";
    }
    return time ? with_time_unit(*m.value) : readable(*m.value);
}

// "rise time and settling time: why; overshoot: why" for the metrics without a value, a
// reason shared by several said once, in the order of the metrics; empty when all have one.
std::string reasons(const std::vector<std::pair<const char*, const Metric*>>& metrics)
{
    // A list searched in order, not a map, so groups stay in the order their first metric came.
    // With overshoot and settling time lacking a value for reason A and rise time for B, the text
    // is "overshoot and settling time: A; rise time: B".
    std::vector<std::pair<std::vector<std::string>, std::string>> groups;  // names, their reason
    for (const auto& [name, m] : metrics) {
        if (m->value) {
            continue;
        }
        auto same = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.second == m->why_null; });
        if (same == groups.end()) {
            groups.push_back({{name}, m->why_null});
        } else {
            same->first.emplace_back(name);
        }
    }
    std::string text;
    for (const auto& [names, why] : groups) {
        std::string named = names.front();
        // Commas between names, but "and" before the last: three names read "a, b and c", two read
        // "a and b".
        for (std::size_t i = 1; i < names.size(); ++i) {
            named += (i + 1 < names.size() ? ", " : " and ") + names[i];
        }
        text += fmt::format("{}{}: {}", text.empty() ? "" : "; ", named, why);
    }
    return text;
}

}  // namespace

void add_effective_scenario(nlohmann::ordered_json& summary, const std::vector<ScenarioEntry>& entries)
{
    Json keys = Json::object();
    for (const ScenarioEntry& entry : entries) {
        // The visitor converts whichever alternative the entry holds, so a value keeps its own
        // JSON type instead of becoming text.
        keys[entry.key] = std::visit([](const auto& v) { return Json(v); }, entry.value);
    }
    summary["effective_scenario"] = keys;
}

namespace {

Json step_json(const StepMetrics& st)
{
    return section_json({{"at_s", st.at_s}, {"size", st.size}}, {{"overshoot_pct", &st.overshoot_pct},
                                                                 {"rise_time_s", &st.rise_time_s},
                                                                 {"settling_time_s", &st.settling_time_s},
                                                                 {"steady_state_error", &st.steady_state_error}});
}

// The step's figures on the per-period mean where there is one, else on the waveform.
bool on_period_mean(const MeasurementReport& m)
{
    // An empty reason is the sign that the mean was taken; the JSON and the text both decide by
    // this test, so they agree on which figures lead.
    return m.period_mean.why_null.empty();
}

Json disturbance_json(const DisturbanceMetrics& d)
{
    return section_json({{"at_s", d.at_s}}, {{"deviation", &d.deviation},
                                             {"deviation_pct", &d.deviation_pct},
                                             {"recovery_time_s", &d.recovery_time_s}});
}

// JSON has no NaN or infinity, so a number that is not finite becomes an explicit null.
Json nullable(double v)
{
    return std::isfinite(v) ? Json(v) : Json();
}

}  // namespace

void add_response(nlohmann::ordered_json& summary, const ResponseMetrics& r, const MeasurementReport& m)
{
    const SineMetrics& si = r.sine;
    const bool mean = on_period_mean(m);
    // The same section shape from either source; "on" tells a reader which one it was, and
    // why_not_per_period is null exactly when the mean was used.
    Json step = step_json(mean ? m.period_mean.step : r.step);
    step["on"] = mean ? "per-period mean" : "waveform";
    step["pwm_period_steps"] = mean ? Json(m.period_mean.period_steps) : Json();
    step["why_not_per_period"] = mean ? Json() : Json(m.period_mean.why_null);
    summary["step_response"] = step;
    // The waveform's figures are written in both cases, so without a per-period mean they repeat
    // those of step_response.
    summary["step_response_raw"] = step_json(r.step);
    // The first disturbance as columns of a sweep's results; every one in the list.
    DisturbanceMetrics first;
    // With no per-period mean there are no disturbance figures for that reason; only when the mean
    // exists does an empty list mean that no event qualified.
    const std::string why_none = m.period_mean.why_null.empty() ? "no event changes the plant or the sensor"
                                                                : m.period_mean.why_null;
    first.at_s = std::numeric_limits<double>::quiet_NaN();
    first.deviation = first.deviation_pct = first.recovery_time_s = {std::nullopt, why_none};
    Json all = Json::array();
    for (const DisturbanceMetrics& d : m.period_mean.disturbances) {
        all.push_back(disturbance_json(d));
    }
    Json lead = disturbance_json(m.period_mean.disturbances.empty() ? first : m.period_mean.disturbances.front());
    lead["at_s"] = nullable(lead["at_s"].is_number() ? lead["at_s"].get<double>() : NAN);
    summary["disturbance"] = lead;
    summary["disturbances"] = all;
    Json gain = section_json({}, {{"gain_db", &m.loop_gain.gain_db}, {"phase_deg", &m.loop_gain.phase_deg}});
    // An empty injection_input means that nothing was injected, and the injection's settings would
    // then be meaningless numbers, so they are null.
    gain["input"] = m.injection_input.empty() ? Json() : Json(m.injection_input);
    gain["amplitude"] = m.injection_input.empty() ? Json() : Json(m.injection_amplitude);
    gain["frequency_hz"] = m.injection_input.empty() ? Json() : Json(m.injection_frequency);
    // An injection can be set and still have no measured periods. Input, amplitude and frequency
    // are then given, while periods and from_s are null.
    const bool gain_span = !m.injection_input.empty() && m.loop_gain_periods > 0;
    gain["periods"] = gain_span ? Json(m.loop_gain_periods) : Json();
    gain["from_s"] = gain_span ? Json(m.loop_gain_from_s) : Json();
    summary["loop_gain"] = gain;
    const Harmonics& h = m.harmonics;
    Json harmonics = section_json({}, {{"thd_pct", &h.thd_pct}});
    harmonics["signal"] = m.harmonic_signal.empty() ? Json() : Json(m.harmonic_signal);
    harmonics["fundamental_hz"] = m.harmonic_signal.empty() ? Json() : Json(h.fundamental_hz);
    // The first element is the fundamental (order 1); front() needs the check for an empty list.
    harmonics["fundamental_amplitude"] = h.amplitude.empty() ? Json() : Json(h.amplitude.front());
    const bool harmonic_span = !m.harmonic_signal.empty() && m.harmonic_periods > 0;
    harmonics["periods"] = harmonic_span ? Json(m.harmonic_periods) : Json();
    harmonics["from_s"] = harmonic_span ? Json(m.harmonics_from_s) : Json();
    harmonics["amplitude"] = h.amplitude;
    harmonics["phase_deg"] = h.phase_deg;
    // The amplitudes are a list, not a metric, so section_json does not see their reason; it is
    // added to the why_null object that section_json made.
    if (!h.why_null.empty()) {
        harmonics["why_null"]["amplitude"] = h.why_null;
    }
    summary["harmonics"] = harmonics;
    summary["sine_response"] = section_json(
        {{"frequency_hz", si.frequency_hz}, {"periods", si.periods}, {"from_s", si.from_s}, {"to_s", si.to_s}},
        {{"gain_db", &si.gain_db}, {"phase_deg", &si.phase_deg}, {"rms_error", &si.rms_error}});
}

std::string effective_scenario_text(const std::vector<ScenarioEntry>& entries)
{
    constexpr std::size_t WIDTH = 100;
    // As wide as the "keys" heading below, so continued lines start under the first item.
    const std::string indent(14, ' ');
    std::vector<std::string> items;
    for (const ScenarioEntry& e : entries) {
        if (!e.at_default) {
            // An empty text as "" (spice.gate_b = ""), not as nothing after the sign.
            const auto* text = std::get_if<std::string>(&e.value);
            items.push_back(e.key + " = " + (text != nullptr && text->empty() ? std::string("\"\"") : plain_text(e.value)));
        }
    }
    if (items.empty()) {
        return {};
    }
    // Taken before the closing phrase is appended, since it compares the number of changed keys
    // with the number of all keys.
    const bool others = items.size() < entries.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The last changed key gets a semicolon only when the closing phrase follows: "a = 1, b =
        // 2; the others at their defaults". Adding the phrase after this loop keeps it free of
        // punctuation.
        items[i] += i + 1 < items.size() ? "," : others ? ";" : "";
    }
    if (others) {
        items.push_back("the others at their defaults");
    }
    std::string s = "keys          ";
    std::size_t column = indent.size();
    for (const std::string& item : items) {
        // The 1 is the separating space: at column 60 an item of 39 characters still fits (60 + 1
        // + 39 = 100), one of 40 goes to the next line. The first item of a line is never moved,
        // so an item longer than a line stays whole and runs over.
        if (column > indent.size() && column + 1 + item.size() > WIDTH) {
            s += "\n" + indent;
            column = indent.size();
        } else if (column > indent.size()) {
            s += ' ';
            ++column;
        }
        s += item;
        column += item.size();
    }
    return s + "\n";
}

namespace {

// The exact text " (waveform)" in on also acts as a switch: it leaves out the instant, the size
// and the suffix, because that line stands below the mean's, which already gives them. A changed
// wording must be changed in step_text too.
std::string step_line(const char* head, const StepMetrics& m, const std::string& on)
{
    const std::string instant = std::isfinite(m.at_s) ? "at " + with_time_unit(m.at_s) : std::string("after the run");
    return fmt::format("{}{}overshoot {} %, rise time {}, settling time {}, steady-state error {}{}\n", head,
                       on == " (waveform)" ? "" : fmt::format("{}, size {}: ", instant, readable(m.size)),
                       readable_metric(m.overshoot_pct, false), readable_metric(m.rise_time_s, true),
                       readable_metric(m.settling_time_s, true), readable_metric(m.steady_state_error, false),
                       on == " (waveform)" ? "" : on);
}

std::string step_reasons(const StepMetrics& m)
{
    return reasons({{"overshoot", &m.overshoot_pct},
                    {"rise time", &m.rise_time_s},
                    {"settling time", &m.settling_time_s},
                    {"steady-state error", &m.steady_state_error}});
}

// Empty in, empty out, so callers can append the result without a test.
std::string na_text(const std::string& why)
{
    return why.empty() ? std::string() : "  n/a         " + why + "\n";
}

// The per-period mean's reasons as they read for the waveform: the same words of the
// measured value.
std::string as_for_waveform(std::string why)
{
    const std::string mean = "per-period mean";
    const std::string measured = "measured value";
    // The search goes on after the inserted words, so replaced text is not scanned again.
    for (auto at = why.find(mean); at != std::string::npos; at = why.find(mean, at + measured.size())) {
        why.replace(at, mean.size(), measured);
    }
    return why;
}

// The step's lines: on the per-period mean and then the waveform when the mean is taken,
// the waveform's reasons said as "the same" when they are the mean's in its own words.
std::string step_text(const ResponseMetrics& r, const MeasurementReport& measured)
{
    if (!on_period_mean(measured)) {
        return step_line("step          ", r.step, "") + na_text(step_reasons(r.step));
    }
    const std::string mean_why = step_reasons(measured.period_mean.step);
    const std::string wave_why = step_reasons(r.step);
    // The waveform's reasons are compared after the mean's are reworded, as the two differ in the
    // name of the signal even when the cause is the same. An empty wave_why must not count as
    // equal, or a reason line would appear with nothing missing.
    const bool same = !wave_why.empty() && wave_why == as_for_waveform(mean_why);
    return step_line("step          ", measured.period_mean.step, " (per-period mean)") + na_text(mean_why) +
           step_line("  waveform    ", r.step, " (waveform)") +
           na_text(same ? "as for the per-period mean, of the measured value" : wave_why);
}

std::string measurement_text(const MeasurementReport& m)
{
    std::string s;
    for (const DisturbanceMetrics& d : m.period_mean.disturbances) {
        s += fmt::format("disturbance   at {}: deviation {} ({} %), recovery time {}\n", with_time_unit(d.at_s),
                         readable_metric(d.deviation, false), readable_metric(d.deviation_pct, false),
                         readable_metric(d.recovery_time_s, true));
        const std::string why = reasons({{"deviation", &d.deviation}, {"recovery time", &d.recovery_time_s}});
        if (!why.empty()) {
            s += "  n/a         " + why + "\n";
        }
    }
    if (!m.injection_input.empty()) {
        s += fmt::format("loop gain     T = -Y/X at {} Hz on {}: gain {} dB, phase {} deg\n",
                         readable(m.injection_frequency), m.injection_input, readable_metric(m.loop_gain.gain_db, false),
                         readable_metric(m.loop_gain.phase_deg, false));
        if (!m.loop_gain.gain_db.value) {
            s += "  n/a         " + m.loop_gain.gain_db.why_null + "\n";
        }
    }
    if (!m.harmonic_signal.empty()) {
        const Harmonics& h = m.harmonics;
        std::string orders;
        // The line stops at h7 to stay short, while the JSON lists every amplitude; index n holds
        // order n + 1.
        for (std::size_t n = 0; n < h.amplitude.size() && n < 7; ++n) {
            orders += fmt::format("{}h{} {}", orders.empty() ? "" : ", ", n + 1, readable(h.amplitude[n]));
        }
        s += fmt::format("harmonics     {} at {} Hz: THD {} %{}{}\n", m.harmonic_signal, readable(h.fundamental_hz),
                         readable_metric(h.thd_pct, false), orders.empty() ? "" : "; ", orders);
        if (!h.why_null.empty()) {
            s += "  n/a         " + h.why_null + "\n";
        }
    }
    return s;
}

}  // namespace

std::string response_text(const ResponseMetrics& r, const MeasurementReport& measured)
{
    std::string s;
    if (r.step.is_step) {
        s += step_text(r, measured);
    }
    // A finite frequency marks a run with sine figures; otherwise the line is left out.
    if (std::isfinite(r.sine.frequency_hz)) {
        const SineMetrics& m = r.sine;
        // Without a finite start there is no measured span to name, so the line goes straight from
        // the frequency to the gain.
        const std::string span = std::isfinite(m.from_s)
                                     ? fmt::format(" over {} periods, {} to {}", readable(m.periods),
                                                   with_time_unit(m.from_s), with_time_unit(m.to_s))
                                     : "";
        s += fmt::format("sine          {} Hz{}: gain {} dB, phase {} deg, RMS error {}\n", readable(m.frequency_hz), span,
                         readable_metric(m.gain_db, false), readable_metric(m.phase_deg, false),
                         readable_metric(m.rms_error, false));
        const std::string why = reasons({{"gain", &m.gain_db}, {"phase", &m.phase_deg}, {"RMS error", &m.rms_error}});
        if (!why.empty()) {
            s += "  n/a         " + why + "\n";
        }
    }
    // Outside both conditions: disturbances, loop gain and harmonics are reported whether or not
    // the run has step or sine figures.
    return s + measurement_text(measured);
}
