/*
 * Formats a run's effective scenario and its step and sine metrics twice, as JSON members for a
 * summary and as aligned lines for reading. The JSON functions return fragments that end in a
 * comma, so the caller supplies the enclosing braces and must put another member after them. A
 * metric without a value carries its reason along: the JSON gathers the reasons under why_null,
 * the text prints n/a and adds a line that groups metrics by reason. Nothing is kept between
 * calls.
 */
#include "traces/response_report.h"

#include "text/numbers.h"
#include "traces/json_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Tries the variant's alternatives in turn; lists become JSON arrays, and an empty list gives [].
std::string json_value(const ScenarioValue& value)
{
    if (const auto* d = std::get_if<double>(&value)) {
        return json_number(*d);
    }
    if (const auto* s = std::get_if<std::string>(&value)) {
        return json_string(*s);
    }
    if (const auto* list = std::get_if<std::vector<double>>(&value)) {
        std::string text;
        for (double d : *list) {
            // The separator is chosen before the append, while text still shows whether this is
            // the first item: 1 and 2 give "1, 2".
            text += (text.empty() ? "" : ", ") + json_number(d);
        }
        return "[" + text + "]";
    }
    if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
        std::string text;
        for (const std::string& item : *list) {
            text += (text.empty() ? "" : ", ") + json_string(item);
        }
        return "[" + text + "]";
    }
    // Whatever alternative is left goes out unquoted, so its plain text has to be valid JSON as it
    // stands.
    return plain_text(value);
}

using NamedMetric = std::pair<const char*, const Metric*>;

// The members of one section: its plain numbers, its metrics, and why_null for those
// without a value.
std::string section_json(const char* name, const std::vector<std::pair<const char*, double>>& numbers,
                         const std::vector<NamedMetric>& metrics)
{
    std::string s = fmt::format("  \"{}\": {{\n", name);
    for (const auto& [key, v] : numbers) {
        s += fmt::format("    \"{}\": {},\n", key, json_number(v));
    }
    // Reasons are collected on the side while the metrics are written, because why_null has to
    // follow them as a single object.
    std::string why;
    for (const auto& [key, m] : metrics) {
        // The comma is unconditional: why_null always comes after the metrics, so no member
        // written here is the last.
        s += fmt::format("    \"{}\": {},\n", key, m->value ? json_number(*m->value) : "null");
        if (!m->value) {
            why += fmt::format("{}      \"{}\": {}", why.empty() ? "" : ",\n", key, json_string(m->why_null));
        }
    }
    // why_null is written even when every metric has a value, as {}, so a reader finds the same
    // keys in each run.
    s += why.empty() ? "    \"why_null\": {}\n" : "    \"why_null\": {\n" + why + "\n    }\n";
    return s + "  },\n";
}

// time picks the formatter that adds a time unit; other values come out bare and the caller's
// format string supplies any unit.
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
    // A vector searched linearly, not a map, so that groups stay in the order in which their
    // reasons first appear.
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
        for (std::size_t i = 1; i < names.size(); ++i) {
            // Joins with commas and a final "and": three names a, b, c give "a, b and c", two give
            // "a and b".
            named += (i + 1 < names.size() ? ", " : " and ") + names[i];
        }
        text += fmt::format("{}{}: {}", text.empty() ? "" : "; ", named, why);
    }
    return text;
}

}  // namespace

std::string effective_scenario_json(const std::vector<ScenarioEntry>& entries)
{
    std::string s = "  \"effective_scenario\": {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The last entry gets no comma, since the object closes right after it.
        s += fmt::format("    {}: {}{}\n", json_string(entries[i].key), json_value(entries[i].value),
                         i + 1 < entries.size() ? "," : "");
    }
    return s + "  },\n";
}

std::string response_json(const ResponseMetrics& r)
{
    const StepMetrics& st = r.step;
    const SineMetrics& si = r.sine;
    // The metrics are passed by address and read before section_json returns, so the pointers into
    // r stay valid throughout.
    return section_json("step_response", {{"at_s", st.at_s}, {"size", st.size}},
                        {{"overshoot_pct", &st.overshoot_pct},
                         {"rise_time_s", &st.rise_time_s},
                         {"settling_time_s", &st.settling_time_s},
                         {"steady_state_error", &st.steady_state_error}}) +
           section_json("sine_response",
                        {{"frequency_hz", si.frequency_hz}, {"periods", si.periods}, {"from_s", si.from_s}, {"to_s", si.to_s}},
                        {{"gain_db", &si.gain_db}, {"phase_deg", &si.phase_deg}, {"rms_error", &si.rms_error}});
}

std::string effective_scenario_text(const std::vector<ScenarioEntry>& entries)
{
    // Widest line in characters, counting the 14 of the label or indent. An item is never split,
    // so one longer than 86 overruns on a line of its own.
    constexpr std::size_t WIDTH = 100;
    const std::string indent(14, ' ');
    std::string s = "keys          ";
    std::size_t column = indent.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string item = entries[i].key + " = " + plain_text(entries[i].value) + (i + 1 < entries.size() ? "," : "");
        // The 1 is the space before the item: at column 60 an item of 39 characters still fits
        // (100), one of 40 wraps. The first test keeps an item at the start of a line from
        // wrapping again and leaving that line blank.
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

std::string response_text(const ResponseMetrics& r)
{
    std::string s;
    // Step and sine are tested separately, and a reference that is neither yields an empty string.
    if (r.step.is_step) {
        const StepMetrics& m = r.step;
        s += fmt::format("step          {}, size {}: overshoot {} %, rise time {}, settling time {}, steady-state "
                         "error {}\n",
                         std::isfinite(m.at_s) ? "at " + with_time_unit(m.at_s) : std::string("after the run"), readable(m.size), readable_metric(m.overshoot_pct, false),
                         readable_metric(m.rise_time_s, true), readable_metric(m.settling_time_s, true),
                         readable_metric(m.steady_state_error, false));
        const std::string why = reasons({{"overshoot", &m.overshoot_pct},
                                         {"rise time", &m.rise_time_s},
                                         {"settling time", &m.settling_time_s},
                                         {"steady-state error", &m.steady_state_error}});
        if (!why.empty()) {
            s += "  n/a         " + why + "\n";
        }
    }
    // A finite frequency is what marks the reference as a sine here.
    if (std::isfinite(r.sine.frequency_hz)) {
        const SineMetrics& m = r.sine;
        // Without a finite start there is no evaluated span to report, so the periods and times
        // are left out and the line goes straight from the frequency to the metrics.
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
    return s;
}
