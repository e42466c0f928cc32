/*
 * Turns a TOML sweep file into a checked SweepFile, or throws SweepError naming the file and,
 * where a node is at fault, its line. read_sweep_file parses the text, sends the top-level
 * sections to their readers (read_set, read_axes, read_montecarlo, read_limits) and ends with
 * check_keys_once, which needs them complete. The readers share a SweepReader for typed access,
 * path resolving and error messages. Ranges are not expanded: they are stored as ends and a count,
 * and AxisRange::value works out a value by its index, relying on the checks read_range made.
 */
#include "sweep/sweep_file.h"

#include "sweep/case_runner.h"

#include "os/platform.h"
#include "scenario/scenario.h"
#include "scenario/scenario_reader.h"
#include "text/numbers.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace {

// Bounds a range's count, the Monte Carlo count and the product for the whole sweep, so that case
// counts stay far from the 64-bit limit.
constexpr std::int64_t MAX_CASES = 100'000'000;

// Reads typed values for one sweep file and words the errors. It holds the path alone, so the
// section readers can share one const instance. fail does not return, which lets callers use a
// node right after the check that guards it.
class SweepReader {
public:
    explicit SweepReader(const fs::path& file) : file_(file) {}

    std::string where(const toml::node& node) const
    {
        return fmt::format("{}:{}", file_.string(), node.source().begin.line);
    }
    [[noreturn]] void fail(const toml::node& node, const std::string& what) const
    {
        throw SweepError(where(node) + ": " + what);
    }
    [[noreturn]] void fail(const std::string& what) const { throw SweepError(file_.string() + ": " + what); }

    // A scenario value as the file gives it: a string, a boolean, an integer or a float.
    ScenarioValue scalar(const toml::node& node, const std::string& what) const
    {
        if (const auto* f = node.as_floating_point()) {
            return f->get();
        }
        if (const auto* i = node.as_integer()) {
            return i->get();
        }
        if (const auto* b = node.as_boolean()) {
            return b->get();
        }
        if (const auto* s = node.as_string()) {
            return s->get();
        }
        if (const auto* list = node.as_array()) {  // a list of numbers, such as sensor.range
            // An empty list has no element type to go by and becomes an empty list of numbers. A
            // mixed list such as [1, "a"] also takes the number path and is refused at the line of
            // "a".
            if (!list->empty() && list->is_homogeneous(toml::node_type::string)) {  // of outputs: module.plot
                std::vector<std::string> names;
                for (const toml::node& n : *list) {
                    names.push_back(n.as_string()->get());
                }
                return names;
            }
            std::vector<double> numbers;
            for (const toml::node& n : *list) {
                numbers.push_back(number(n, what));
            }
            return numbers;
        }
        fail(node, what + ": expected a number, a string, a boolean or a list of numbers or of strings");
    }

    // Accepts 5 as well as 5.0. An integer beyond 2^53 may be rounded on its way to double;
    // read_range goes back to the nodes for exact whole numbers.
    double number(const toml::node& node, const std::string& what) const
    {
        if (const auto* f = node.as_floating_point()) {
            return f->get();
        }
        if (const auto* i = node.as_integer()) {
            return static_cast<double>(i->get());
        }
        fail(node, what + ": expected a number");
    }

    // A scenario key, told as run tells it when it is unknown: the closest known one and its section's keys.
    std::string scenario_key(const toml::node& node, const std::string& key, const std::string& what) const
    {
        if (const std::string problem = unknown_scenario_key(key); !problem.empty()) {
            fail(node, what + ": " + problem);
        }
        return key;
    }

    // Path values resolve against the sweep file's folder, as the scenario's own do.
    ScenarioValue resolve(const std::string& key, ScenarioValue value) const
    {
        // Other values pass unchanged, absolute paths too. For /a/sweeps/s.toml, "../lib/m.so"
        // becomes /a/lib/m.so. The path is normalised as text, so the target need not exist.
        if (const auto* s = std::get_if<std::string>(&value); s != nullptr && is_path_key(key) && !s->empty()) {
            fs::path p(*s);
            if (p.is_relative()) {
                value = fs::absolute(file_.parent_path() / p).lexically_normal().string();
            }
        }
        return value;
    }

    const fs::path& file() const { return file_; }

private:
    fs::path file_;
};

void read_set(const SweepReader& r, const toml::node& node, SweepFile& sweep)
{
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        r.fail(node, "set: expected a table of scenario keys, e.g. [set] \"run.stop\" = 0.005");
    }
    for (const auto& [name, value] : *table) {
        const std::string key(name.str());
        // An unquoted run.stop = 1 is a dotted key in TOML and arrives as a table run holding
        // stop, hence the hint to quote it.
        if (value.is_table()) {
            r.fail(value, fmt::format("set.{}: write the key whole and quoted, e.g. \"{}.name\" = 1", key, key));
        }
        r.scenario_key(value, key, "set");
        sweep.set.push_back({key, r.resolve(key, r.scalar(value, "set." + key)), r.where(value)});
    }
}

// The smallest difference from a number of that size to the next.
double resolution(double magnitude)
{
    return std::nextafter(magnitude, std::numeric_limits<double>::infinity()) - magnitude;
}

// Whether a range's values are distinct: its step clear of the rounding of the numbers it
// is worked out from (a few units in the last place of the largest), so that each value lies
// clear of its neighbours.
bool distinct_values(const AxisRange& range)
{
    // One value has no neighbour; returning here also keeps d below from being 0.
    if (range.count == 1) {
        return true;
    }
    if (range.whole) {
        return range.whole_step != 0;
    }
    const double d = static_cast<double>(range.count - 1);
    if (range.log) {
        const double lf = std::log(range.from), lt = std::log(range.to);
        // Compares steps of the logarithm, since those are what AxisRange::value interpolates. The
        // 1.0 keeps the threshold from collapsing when both ends lie near 1, where the logarithms
        // are near 0.
        return std::fabs(lt - lf) / d > 16.0 * resolution(std::max({1.0, std::fabs(lf), std::fabs(lt)}));
    }
    // From 1 to 2 with 5 values the step is 0.25 against a threshold of about 7e-15. Equal ends
    // with more than one value give a step of 0 and are refused.
    return std::fabs(range.to - range.from) / d > 16.0 * resolution(std::max(std::fabs(range.from), std::fabs(range.to)));
}

// log goes in as the axis's own setting and comes back true when the range asks for it, so the
// caller's axis carries the combined result.
AxisValues read_range(const SweepReader& r, const toml::table& range, const std::string& key, bool& log)
{
    // Unknown keys are looked for first, so a misspelt "cuont" is reported as such and not as a
    // missing count.
    for (const auto& [name, node] : range) {
        if (name.str() != "from" && name.str() != "to" && name.str() != "count" && name.str() != "log") {
            r.fail(node, fmt::format("axis {}: range: unknown key '{}' (range keys: from, to, count, log)", key, name.str()));
        }
    }
    for (const char* needed : {"from", "to", "count"}) {
        if (!range.contains(needed)) {
            r.fail(range, fmt::format("axis {}: range: missing '{}' (range = {{ from = A, to = B, count = N }})", key, needed));
        }
    }
    AxisRange a;
    a.from = r.number(*range.get("from"), "axis " + key + ": range.from");
    a.to = r.number(*range.get("to"), "axis " + key + ": range.to");
    const toml::node& count_node = *range.get("count");
    const auto* count = count_node.as_integer();
    if (count == nullptr || count->get() < 1 || count->get() > MAX_CASES) {
        r.fail(count_node, fmt::format("axis {}: range.count: expected a whole number of values, 1 or more", key));
    }
    a.count = count->get();
    if (const toml::node* l = range.get("log")) {
        if (!l->is_boolean()) {
            r.fail(*l, fmt::format("axis {}: range.log: expected true or false", key));
        }
        // Either place can switch the log scale on; log = false in the range does not undo log =
        // true on the axis.
        log = log || l->as_boolean()->get();
    }
    a.log = log;
    // Has to run after log is settled, since a logarithm needs both ends above 0. NaN and
    // infinity, which TOML can write, are refused here.
    if (!std::isfinite(a.from) || !std::isfinite(a.to) || (log && !(a.from > 0.0 && a.to > 0.0))) {
        r.fail(range, fmt::format("axis {}: range: from and to must be finite{} (got {} and {})", key,
                                  log ? " and > 0 for log = true" : "", shortest(a.from), shortest(a.to)));
    }
    // Integer ends and a whole step: integers, each from + i step.
    if (!log && range.get("from")->is_integer() && range.get("to")->is_integer()) {
        const std::int64_t from = range.get("from")->as_integer()->get(), to = range.get("to")->as_integer()->get();
        std::int64_t span = 0;
        // From 0 to 10 with 6 values, 10 % 5 is 0 and the step is 2; with 5 values, 10 % 4 is 2,
        // so the range stays floating point, 2.5 apart. Ends too far apart for a 64-bit difference
        // stay floating point too. count == 1 is tested before the modulo, which would otherwise
        // divide by 0.
        if (!__builtin_sub_overflow(to, from, &span) && (a.count == 1 || span % (a.count - 1) == 0)) {
            a.whole = true;
            a.whole_from = from;
            a.whole_step = a.count == 1 ? 0 : span / (a.count - 1);
        }
    }
    // Has to follow the whole-number step, which distinct_values reads.
    if (!distinct_values(a)) {
        r.fail(range, fmt::format("axis {}: range: its {} values from {} to {} are not distinct (the step is below the "
                                  "numbers' resolution); fewer values or a wider range",
                                  key, a.count, shortest(a.from), shortest(a.to)));
    }
    return AxisValues(a);
}

void read_axes(const SweepReader& r, const toml::node& node, SweepFile& sweep)
{
    const toml::array* array = node.as_array();
    if (array == nullptr || !array->is_array_of_tables()) {
        r.fail(node, "axis: expected [[axis]] tables, each with a key and values or a range");
    }
    for (const toml::node& element : *array) {
        const toml::table& t = *element.as_table();
        Axis axis;
        axis.where = r.where(element);
        for (const auto& [name, value] : t) {
            if (name.str() != "key" && name.str() != "values" && name.str() != "range" && name.str() != "log") {
                r.fail(value, fmt::format("axis: unknown key '{}' (axis keys: key, values, range, log)", name.str()));
            }
        }
        const toml::node* key = t.get("key");
        if (key == nullptr) {
            r.fail(element, "axis: missing key = \"section.name\", the scenario key the axis sets");
        }
        if (!key->is_string()) {
            r.fail(*key, "axis: key: expected a string, \"section.name\", the scenario key the axis sets");
        }
        axis.key = r.scenario_key(*key, key->as_string()->get(), "axis");
        if (const toml::node* l = t.get("log")) {
            if (!l->is_boolean()) {
                r.fail(*l, fmt::format("axis {}: log: expected true or false", axis.key));
            }
            axis.log = l->as_boolean()->get();
        }
        const toml::node* values = t.get("values");
        const toml::node* range = t.get("range");
        // True when both are given and when neither is.
        if ((values == nullptr) == (range == nullptr)) {
            r.fail(element, fmt::format("axis {}: give values = [...] or range = {{ from, to, count }}, one of them", axis.key));
        }
        if (values != nullptr) {
            const toml::array* list = values->as_array();
            if (list == nullptr || list->empty()) {
                r.fail(*values, fmt::format("axis {}: values: expected a list of one or more values", axis.key));
            }
            std::vector<ScenarioValue> listed;
            for (const toml::node& v : *list) {
                // Resolved like the values of [set], so an axis can run over relative file names
                // of a path key.
                listed.push_back(r.resolve(axis.key, r.scalar(v, "axis " + axis.key + ": values")));
            }
            if (axis.log) {  // as a log range's ends must be: sweep.png draws the axis on a log scale
                for (std::size_t i = 0; i < listed.size(); ++i) {
                    const double* x = std::get_if<double>(&listed[i]);
                    const std::int64_t* k = std::get_if<std::int64_t>(&listed[i]);
                    // Strings, booleans and lists leave both pointers null and are refused, and
                    // NaN fails the comparison.
                    if (!(x != nullptr ? *x > 0.0 : k != nullptr && *k > 0)) {
                        r.fail((*list)[i], fmt::format("axis {}: log = true draws the values on a log axis, which has no "
                                                       "place for {}: each must be a number above 0",
                                                       axis.key, plain_text(listed[i])));
                    }
                }
            }
            axis.values = AxisValues(std::move(listed));
        } else {
            if (!range->is_table()) {
                r.fail(*range, fmt::format("axis {}: range: expected {{ from = A, to = B, count = N }}", axis.key));
            }
            axis.values = read_range(r, *range->as_table(), axis.key, axis.log);
        }
        sweep.axes.push_back(std::move(axis));
    }
}

// a and b hold what the kind needs: the fraction in a for a tolerance, which leaves b untouched;
// mean and standard deviation for normal; low and high for uniform.
Draw read_draw(const SweepReader& r, const std::string& key, const toml::node& node)
{
    Draw d;
    d.key = key;
    d.where = r.where(node);
    const toml::table* t = node.as_table();
    if (t == nullptr || t->size() != 1) {
        r.fail(node, fmt::format("montecarlo.vary.{}: expected one of {{ tolerance = T }}, {{ normal = [MEAN, SD] }}, "
                                 "{{ uniform = [LOW, HIGH] }}", key));
    }
    const auto first = t->begin();
    const std::string kind(first->first.str());
    const toml::node& value = first->second;
    if (kind == "tolerance") {
        d.kind = DrawKind::tolerance;
        d.a = r.number(value, "montecarlo.vary." + key + ".tolerance");
        // Written as a negated range so that NaN is refused too; 0 is accepted and 1 is not.
        if (!(d.a >= 0.0 && d.a < 1.0)) {
            r.fail(value, fmt::format("montecarlo.vary.{}.tolerance: expected a fraction from 0 to below 1, e.g. 0.1 for "
                                      "+-10 %, got {}", key, shortest(d.a)));
        }
        return d;
    }
    if (kind != "normal" && kind != "uniform") {
        r.fail(value, fmt::format("montecarlo.vary.{}: unknown draw '{}' (draws: tolerance, normal, uniform)", key, kind));
    }
    d.kind = kind == "normal" ? DrawKind::normal : DrawKind::uniform;
    const toml::array* pair = value.as_array();
    if (pair == nullptr || pair->size() != 2) {
        r.fail(value, fmt::format("montecarlo.vary.{}.{}: expected two numbers, [{}]", key, kind,
                                  kind == "normal" ? "MEAN, SD" : "LOW, HIGH"));
    }
    d.a = r.number(*pair->get(0), "montecarlo.vary." + key + "." + kind);
    d.b = r.number(*pair->get(1), "montecarlo.vary." + key + "." + kind);
    // SD = 0 and LOW = HIGH pass. The pair [2, 1] is refused as uniform but accepted as normal,
    // with mean 2 and deviation 1.
    const bool ok = std::isfinite(d.a) && std::isfinite(d.b) && (kind == "normal" ? d.b >= 0.0 : d.a <= d.b);
    if (!ok) {
        r.fail(value, fmt::format("montecarlo.vary.{}.{}: expected finite numbers with {} (got {}, {})", key, kind,
                                  kind == "normal" ? "SD >= 0" : "LOW <= HIGH", shortest(d.a), shortest(d.b)));
    }
    return d;
}

// [limits]: "metric" = { min = A, max = B }, the metric a numeric column of results.csv.
void read_limits(const SweepReader& r, const toml::node& node, SweepFile& sweep)
{
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        r.fail(node, "limits: expected a table of metrics, e.g. \"step_response.overshoot_pct\" = { max = 5.0 }");
    }
    const std::vector<std::string> columns = metric_columns();
    for (const auto& [name, value] : *table) {
        const std::string metric(name.str());
        if (std::find(columns.begin(), columns.end(), metric) == columns.end()) {
            r.fail(value, fmt::format("limits.{}: not a metric of results.csv (e.g. step_response.overshoot_pct, "
                                      "step_response.settling_time_s, loop_gain.gain_db, harmonics.thd_pct)",
                                      metric));
        }
        const toml::table* bounds = value.as_table();
        if (bounds == nullptr || bounds->empty()) {
            r.fail(value, fmt::format("limits.{}: expected {{ min = A }}, {{ max = B }} or both", metric));
        }
        MetricLimit limit{metric, std::nullopt, std::nullopt};
        for (const auto& [bound, v] : *bounds) {
            const std::string b(bound.str());
            if (b != "min" && b != "max") {
                r.fail(v, fmt::format("limits.{}: unknown key '{}' (limit keys: min, max)", metric, b));
            }
            const double x = r.number(v, "limits." + metric + "." + b);
            // An infinite bound is refused; a side without a limit is left out of the table, and
            // its optional stays empty.
            if (!std::isfinite(x)) {
                r.fail(v, fmt::format("limits.{}.{}: expected a finite number", metric, b));
            }
            (b == "min" ? limit.min : limit.max) = x;
        }
        // Compared once both are read, since either may come first. min = max is allowed and
        // admits a single value.
        if (limit.min && limit.max && *limit.min > *limit.max) {
            r.fail(value, fmt::format("limits.{}: min {} is above max {}", metric, shortest(*limit.min),
                                      shortest(*limit.max)));
        }
        sweep.limits.push_back(std::move(limit));
    }
}

void read_montecarlo(const SweepReader& r, const toml::node& node, SweepFile& sweep)
{
    const toml::table* t = node.as_table();
    if (t == nullptr) {
        r.fail(node, "montecarlo: expected a table with count, seed and vary");
    }
    for (const auto& [name, value] : *t) {
        if (name.str() != "count" && name.str() != "seed" && name.str() != "vary") {
            r.fail(value, fmt::format("montecarlo: unknown key '{}' (montecarlo keys: count, seed, vary)", name.str()));
        }
    }
    // A key left out is named as missing, with what it takes; one of the wrong kind by its line.
    for (const auto& [needed, what] :
         {std::pair<const char*, const char*>{"count", "count = N, the number of random cases per grid point"},
          {"seed", "seed = S, a whole number >= 0 (the same seed gives the same draws)"},
          {"vary", "vary = { KEY = DRAW, ... }, the keys to draw, e.g. vary = { \"plant.l\" = { tolerance = 0.1 } }"}}) {
        // After this loop the three get() calls below cannot return null.
        if (!t->contains(needed)) {
            r.fail(node, fmt::format("montecarlo: missing {}", what));
        }
    }
    const toml::node* count = t->get("count");
    if (!count->is_integer() || count->as_integer()->get() < 1 || count->as_integer()->get() > MAX_CASES) {
        r.fail(*count, "montecarlo.count: expected the number of random cases per grid point, 1 or more");
    }
    sweep.montecarlo.count = count->as_integer()->get();
    const toml::node* seed = t->get("seed");
    if (!seed->is_integer() || seed->as_integer()->get() < 0) {
        r.fail(*seed, "montecarlo.seed: expected a whole number >= 0 (the same seed gives the same draws)");
    }
    sweep.montecarlo.seed = static_cast<std::uint64_t>(seed->as_integer()->get());
    const toml::node* vary = t->get("vary");
    if (!vary->is_table() || vary->as_table()->empty()) {
        r.fail(*vary, "montecarlo.vary: expected a table of the keys to draw, e.g. vary = { \"plant.l\" = { tolerance = 0.1 } }");
    }
    // toml++ walks a table in key order, so the draws come sorted by key, whatever order the file
    // lists them in.
    for (const auto& [name, value] : *vary->as_table()) {
        const std::string key(name.str());
        r.scenario_key(value, key, "montecarlo.vary");
        sweep.montecarlo.draws.push_back(read_draw(r, key, value));
    }
}

// A key is given by [set] or by one axis, not both; a draw may vary a key that [set] or an
// axis gives (a tolerance then varies that value).
void check_keys_once(const SweepReader& r, const SweepFile& sweep)
{
    std::map<std::string, std::string> owner;
    auto claim = [&](const std::string& key, const std::string& what, const std::string& where) {
        // emplace leaves an existing entry alone, so it->second still names the first owner. [set]
        // is claimed first: for a key in [set] and in an axis, the error carries the axis's line
        // and names [set].
        const auto [it, fresh] = owner.emplace(key, what);
        if (!fresh) {
            throw SweepError(where + ": " + key + ": set by " + it->second + " already; [set] and the axes may each give a key once");
        }
    };
    for (const auto& o : sweep.set) {
        claim(o.key, "[set]", o.where);
    }
    for (const auto& a : sweep.axes) {
        claim(a.key, "an axis", a.where);
    }

    // Without Monte Carlo the count is 0 and the grid still runs once, hence the 1.
    std::int64_t cases = std::max<std::int64_t>(1, sweep.montecarlo.count);
    for (const auto& a : sweep.axes) {
        // Compared by division, so the product is not formed before it is known to fit: with 1000
        // draws and 200000 values, 1000 > 500 refuses 200 million cases. The size is at least 1,
        // as the axis readers refuse empty lists and counts below 1.
        if (cases > MAX_CASES / static_cast<std::int64_t>(a.values.size())) {
            r.fail(fmt::format("more than {} cases: fewer axis values or Monte Carlo draws", MAX_CASES));
        }
        cases *= static_cast<std::int64_t>(a.values.size());
    }
}

}  // namespace

// Expects i from 0 to count - 1. A value depends on the ends and i alone, so nothing is stored and
// a case gets the same number whenever it is asked for.
ScenarioValue AxisRange::value(std::int64_t i) const
{
    if (whole) {
        // Exact, and within 64 bits: the result lies between the two ends, whose difference was
        // checked for overflow.
        return whole_from + i * whole_step;
    }
    // The ends come back as written, free of the rounding of the formulas below.
    if (count == 1 || i == 0) {
        return from;
    }
    if (i == count - 1) {
        return to;
    }
    // a and b are the weights of the two ends and add up to d. Values are worked out
    // independently, so rounding does not build up as it would by adding steps.
    const double a = static_cast<double>(count - 1 - i), b = static_cast<double>(i), d = static_cast<double>(count - 1);
    double v = 0.0, lane = 0.0;  // lane: how far the 15 digits may move it
    if (log) {
        v = std::exp((a * std::log(from) + b * std::log(to)) / d);
        // The gap to a neighbour is roughly v times the step of the logarithm; the result may move
        // by an eighth of that.
        lane = std::fabs(v) * std::fabs(std::log(to) - std::log(from)) / d / 8.0;
    } else {
        v = (a * from + b * to) / d;
        // A quarter of the step: two neighbours moved towards each other still keep half a step
        // between them, so shortening cannot merge them.
        lane = std::fabs(to - from) / d / 4.0;
    }
    const double lo = std::min(from, to), hi = std::max(from, to);
    v = std::clamp(v, lo, hi);
    // From 0.1 to 0.3 with 5 values, i = 1 gives (3 * 0.1 + 1 * 0.3) / 4, which lands just above
    // 0.15; 15 digits drop the excess.
    const double digits = *parse_number(fmt::format("{:.15g}", v));  // 0.15, not 0.15000000000000002
    // When the step is finer than 15 digits can tell, the shortened number may lie outside lane,
    // and v is kept. The second clamp holds a shortened number within the ends.
    return std::clamp(std::fabs(digits - v) <= lane ? digits : v, lo, hi);
}

bool is_path_key(const std::string& key)
{
    // SweepReader::resolve asks this for [set] and axis values. A path key not listed here keeps
    // its relative value as written in the sweep file.
    return key == "module.library" || key == "reference.file" || key == "spice.netlist";
}

SweepFile read_sweep_file(const fs::path& file)
{
    const SweepReader r(file);
    // Before opening it: a fifo would block the open, a device would be read without end.
    if (const std::string problem = regular_file_problem(file); !problem.empty()) {
        r.fail(problem + (problem == "no such file" ? "" : ", not a sweep file"));
    }
    // Opened once before parsing, so that a file without read permission gets this message and not
    // a TOML error.
    if (!std::ifstream(file)) {
        r.fail("cannot be read");
    }
    toml::table root;
    try {
        root = toml::parse_file(file.string());
    } catch (const toml::parse_error& e) {
        throw SweepError(fmt::format("{}:{}:{}: not valid TOML: {}", file.string(), e.source().begin.line,
                                     e.source().begin.column, e.description()));
    }
    SweepFile sweep;
    sweep.file = file;
    for (const auto& [name, node] : root) {
        const std::string key(name.str());
        if (key == "scenario") {
            if (!node.is_string() || node.as_string()->get().empty()) {
                r.fail(node, "scenario: expected the base scenario's file name");
            }
            // An absolute scenario path replaces the folder when joined with /, so both forms
            // work.
            sweep.scenario = fs::absolute(file.parent_path() / fs::path(node.as_string()->get())).lexically_normal();
            sweep.scenario_where = r.where(node);
        } else if (key == "traces") {
            if (!node.is_boolean()) {
                r.fail(node, "traces: expected true or false");
            }
            sweep.traces = node.as_boolean()->get();
        } else if (key == "set") {
            read_set(r, node, sweep);
        } else if (key == "axis") {
            read_axes(r, node, sweep);
        } else if (key == "montecarlo") {
            read_montecarlo(r, node, sweep);
        } else if (key == "limits") {
            read_limits(r, node, sweep);
        } else {
            r.fail(node, fmt::format("unknown key '{}' (sweep file keys: scenario, traces, set, axis, montecarlo, limits)",
                                     key));
        }
    }
    if (sweep.scenario.empty()) {
        r.fail("missing scenario = \"FILE.toml\", the base scenario");
    }
    // Comes last, since it compares [set] with the axes and multiplies their sizes by the Monte
    // Carlo count, and the file may give these sections in any order.
    check_keys_once(r, sweep);
    return sweep;
}
