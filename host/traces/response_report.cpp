#include "traces/response_report.h"

#include "text/numbers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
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
        keys[entry.key] = std::visit([](const auto& v) { return Json(v); }, entry.value);
    }
    summary["effective_scenario"] = keys;
}

void add_response(nlohmann::ordered_json& summary, const ResponseMetrics& r)
{
    const StepMetrics& st = r.step;
    const SineMetrics& si = r.sine;
    summary["step_response"] = section_json({{"at_s", st.at_s}, {"size", st.size}},
                                            {{"overshoot_pct", &st.overshoot_pct},
                                             {"rise_time_s", &st.rise_time_s},
                                             {"settling_time_s", &st.settling_time_s},
                                             {"steady_state_error", &st.steady_state_error}});
    summary["sine_response"] = section_json(
        {{"frequency_hz", si.frequency_hz}, {"periods", si.periods}, {"from_s", si.from_s}, {"to_s", si.to_s}},
        {{"gain_db", &si.gain_db}, {"phase_deg", &si.phase_deg}, {"rms_error", &si.rms_error}});
}

std::string effective_scenario_text(const std::vector<ScenarioEntry>& entries)
{
    constexpr std::size_t WIDTH = 100;
    const std::string indent(14, ' ');
    std::vector<std::string> items;
    for (const ScenarioEntry& e : entries) {
        if (!e.at_default) {
            items.push_back(e.key + " = " + plain_text(e.value));
        }
    }
    if (items.empty()) {
        return {};
    }
    const bool others = items.size() < entries.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i] += i + 1 < items.size() ? "," : others ? ";" : "";
    }
    if (others) {
        items.push_back("the others at their defaults");
    }
    std::string s = "keys          ";
    std::size_t column = indent.size();
    for (const std::string& item : items) {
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
    if (std::isfinite(r.sine.frequency_hz)) {
        const SineMetrics& m = r.sine;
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
