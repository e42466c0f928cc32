/*
 * Reduces a sweep's stored results to a yield, worst cases and loop margins, then presents them as
 * JSON, as text and as a note per case. analyse_sweep makes one pass over the store and fills a
 * SweepAnalysis; add_analysis, analysis_text and worst_of read that structure without changing it,
 * so they agree on what is worst. case_verdict judges a single result, and the yield counts its
 * passes. A value that is absent or not a number travels as an empty optional.
 */
#include "sweep/sweep_analysis.h"

#include "text/numbers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace {

using Json = nlohmann::ordered_json;

// columns and r.metrics run in parallel: the name's position is the value's index. A name not in
// columns, a row shorter than columns and an entry that is not a number give none.
std::optional<double> value_in(const std::vector<std::string>& columns, const CaseResult& r, const std::string& metric)
{
    const auto it = std::find(columns.begin(), columns.end(), metric);
    const auto i = static_cast<std::size_t>(it - columns.begin());
    if (it == columns.end() || i >= r.metrics.size() || !r.metrics[i].is_number()) {
        return std::nullopt;
    }
    return r.metrics[i].get<double>();
}

Json metric_json(const Metric& m)
{
    return m.value ? Json(*m.value) : Json();
}

Json number_or_null(double v)
{
    return std::isfinite(v) ? Json(v) : Json();
}

std::string metric_text(const Metric& m, const char* unit)
{
    return m.value ? readable(*m.value) + unit : "n/a (" + m.why_null + ")";
}

}  // namespace

LimitVerdict case_verdict(const std::vector<MetricLimit>& limits, const std::vector<std::string>& columns,
                          const CaseResult& r)
{
    if (limits.empty()) {
        return {};
    }
    // Checked before the metrics, so a case that ended badly fails even where its stored values
    // lie within the limits.
    if (r.status != "ok") {
        return {false, "the case did not end ok"};
    }
    return check_limits(limits, [&](const std::string& metric) { return value_in(columns, r, metric); });
}

SweepAnalysis analyse_sweep(const CaseSpace& space, const std::vector<std::string>& columns, const ResultStore& store)
{
    SweepAnalysis a;
    const SweepFile& sweep = space.sweep();
    a.limits = sweep.limits;
    a.interval = sweep.montecarlo.count > 0;
    for (const MetricLimit& limit : a.limits) {
        // A side without a bound keeps an empty optional, which later tells an unlimited side from
        // a limited one where no value was found.
        WorstOfMetric w{limit, std::nullopt, std::nullopt};
        if (limit.max) {
            w.highest = WorstCase(true);
        }
        if (limit.min) {
            w.lowest = WorstCase(false);
        }
        a.worst.push_back(w);
    }
    // Margins come from one curve of gain and phase over frequency. A second axis or Monte Carlo
    // draws would mix several curves in points, so either rules them out.
    a.has_margins = sweep.axes.size() == 1 && sweep.axes.front().key == "injection.frequency" && !a.interval;
    std::vector<LoopGainPoint> points;
    std::int64_t passed = 0, cases = 0;
    for (std::int64_t c = 0; c < space.size(); ++c) {
        const auto r = store.get(c);
        // Left out of the yield's total as well: 90 results in a sweep of 100, with 81 passing,
        // count as 81 of 90.
        if (!r) {
            continue;
        }
        ++cases;
        passed += case_verdict(a.limits, columns, *r).pass ? 1 : 0;
        for (WorstOfMetric& w : a.worst) {
            // A case that did not end ok is added without a value, so its stored metrics stay out
            // of the worst.
            const std::optional<double> v = r->status == "ok" ? value_in(columns, *r, w.limit.metric) : std::nullopt;
            if (w.highest) {
                w.highest->add(c, v);
            }
            if (w.lowest) {
                w.lowest->add(c, v);
            }
        }
        if (a.has_margins) {
            const auto f = value_in(columns, *r, "loop_gain.frequency_hz");
            const auto g = value_in(columns, *r, "loop_gain.gain_db");
            const auto p = value_in(columns, *r, "loop_gain.phase_deg");
            // A point needs its three values; points keep the order of the cases and are not
            // sorted here.
            if (f && g && p) {
                points.push_back({*f, *g, *p});
            }
        }
    }
    a.yield = estimate_yield(passed, cases);
    if (a.has_margins) {
        a.margins = loop_margins(points);
    }
    return a;
}

void add_analysis(nlohmann::ordered_json& results, const SweepAnalysis& a)
{
    if (!a.limits.empty()) {
        Json limits = Json::array();
        for (const MetricLimit& l : a.limits) {
            limits.push_back({{"metric", l.metric}, {"min", l.min ? Json(*l.min) : Json()},
                              {"max", l.max ? Json(*l.max) : Json()}});
        }
        results["limits"] = limits;
        // A grid's cases are chosen, not drawn, so interval_95 is null there; with Monte Carlo it
        // is a pair, low then high.
        results["yield"] = {{"passed", a.yield.passed},
                            {"cases", a.yield.cases},
                            {"yield", number_or_null(a.yield.yield)},
                            {"interval_95", a.interval ? Json::array({number_or_null(a.yield.low), number_or_null(a.yield.high)})
                                                       : Json()}};
        Json worst = Json::object();
        for (const WorstOfMetric& w : a.worst) {
            Json entry = Json::object();
            for (const auto& [side, worst_case] : {std::pair{"highest", &w.highest}, std::pair{"lowest", &w.lowest}}) {
                // Three outcomes for a side: a bound with a value gives case and value, a bound
                // without a value gives null, and no bound leaves the side out. With max = 5
                // alone, the worst in case 12 at 6.1, the entry has "highest" with case 12 and
                // value 6.1, and no "lowest".
                if (*worst_case && (*worst_case)->found()) {
                    entry[side] = {{"case", (*worst_case)->case_number()}, {"value", (*worst_case)->value()}};
                } else if (*worst_case) {
                    entry[side] = nullptr;
                }
            }
            worst[w.limit.metric] = entry;
        }
        results["worst"] = worst;
    }
    if (a.has_margins) {
        const LoopMargins& m = a.margins;
        Json why = Json::object();
        for (const auto& [key, metric] : {std::pair{"crossover_hz", &m.crossover_hz},
                                          std::pair{"phase_margin_deg", &m.phase_margin_deg},
                                          std::pair{"phase_crossover_hz", &m.phase_crossover_hz},
                                          std::pair{"gain_margin_db", &m.gain_margin_db}}) {
            // why_null names the margins that are null, so it is an empty object when the four are
            // known.
            if (!metric->value) {
                why[key] = metric->why_null;
            }
        }
        results["loop_margins"] = {{"crossover_hz", metric_json(m.crossover_hz)},
                                   {"phase_margin_deg", metric_json(m.phase_margin_deg)},
                                   {"phase_crossover_hz", metric_json(m.phase_crossover_hz)},
                                   {"gain_margin_db", metric_json(m.gain_margin_db)},
                                   {"why_null", why}};
    }
}

std::string worst_of(const SweepAnalysis& a, std::int64_t case_number)
{
    std::string text;
    for (const WorstOfMetric& w : a.worst) {
        for (const auto& [side, worst_case] : {std::pair{"highest", &w.highest}, std::pair{"lowest", &w.lowest}}) {
            // One case can be the worst of several metrics or sides; they are joined as in "A
            // (highest); B (lowest)".
            if (*worst_case && (*worst_case)->found() && (*worst_case)->case_number() == case_number) {
                text += fmt::format("{}{} ({})", text.empty() ? "" : "; ", w.limit.metric, side);
            }
        }
    }
    return text;
}

std::string analysis_text(const SweepAnalysis& a)
{
    std::string s;
    if (!a.limits.empty()) {
        // The yield and its bounds are fractions printed as percent: 0.97 gives 97.0 %. A grid, or
        // a bound that is not finite, prints no interval.
        const std::string interval =
            a.interval && std::isfinite(a.yield.low)
                ? fmt::format(", 95 % interval {:.1f} to {:.1f} %", 100.0 * a.yield.low, 100.0 * a.yield.high)
                : "";
        s += fmt::format("limits        {} of {} cases pass: yield {:.1f} %{}\n", a.yield.passed, a.yield.cases,
                         std::isfinite(a.yield.yield) ? 100.0 * a.yield.yield : 0.0, interval);
        for (const WorstOfMetric& w : a.worst) {
            for (const auto& [side, worst_case] : {std::pair{"highest", &w.highest}, std::pair{"lowest", &w.lowest}}) {
                // A bounded side without a value gets no line here, though the JSON shows it as
                // null.
                if (*worst_case && (*worst_case)->found()) {
                    s += fmt::format("  worst       {} {} in case {}: {}\n", w.limit.metric, side,
                                     (*worst_case)->case_number(), readable((*worst_case)->value()));
                }
            }
        }
    }
    if (a.has_margins) {
        const LoopMargins& m = a.margins;
        // The frequency in brackets is the phase crossover, where the gain margin is read.
        s += fmt::format("margins       crossover {}, phase margin {}, gain margin {} (at {})\n",
                         metric_text(m.crossover_hz, " Hz"), metric_text(m.phase_margin_deg, " deg"),
                         metric_text(m.gain_margin_db, " dB"), metric_text(m.phase_crossover_hz, " Hz"));
    }
    return s;
}
