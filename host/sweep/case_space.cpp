/*
 * Turns a case number into the values and --set arguments of that case, and checks before a sweep
 * runs that the scenario accepts them. The case number divided by per_point_ gives a grid point,
 * which is split into one index per axis; Monte Carlo draws are then hashed from the seed, the
 * whole case number and a stream number, so cases can be worked out in any order. Override lists
 * hold [set], then the command line, then the case's values, and refusal() needs that order to
 * trace a rejected override to its source. The const methods share a cache of one grid point's
 * nominal values, so threads must not call them on one object at once.
 */
#include "sweep/case_space.h"

#include "os/interrupt.h"
#include "scenario/scenario.h"
#include "text/numbers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>

namespace {

// A range's values the scenario is loaded with before the first case, its ends among them.
constexpr std::size_t CHECKED_RANGE_VALUES = 256;
// Up to this many, a range's values are written out in the fingerprint one by one.
constexpr std::size_t FINGERPRINT_VALUES = 1000;

// One splitmix64 step: an addition, then xor-shifts and multiplications by odd constants. Each of
// these can be undone modulo 2^64, so two different inputs never give the same output. A change to
// any constant changes every drawn value of a sweep, while fingerprint() records only the seed and
// would not show it.
std::uint64_t splitmix64(std::uint64_t z)
{
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// FNV-1a takes the xor before the multiplication. The loop variable is unsigned so that a byte
// above 127 is not sign-extended into the upper bits of h. The hex text is padded to 16 digits,
// leading zeros included.
std::string fnv1a64(const std::string& bytes)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h = (h ^ c) * 0x100000001b3ull;
    }
    return fmt::format("{:016x}", h);
}

// Binary mode keeps line ends as they are on disk, so the hash is of the real bytes. A file that
// cannot be opened gives an empty string, not an error.
std::string file_bytes(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string set_argument(const std::string& key, const ScenarioValue& value)
{
    return key + "=" + toml_text(value);
}

// The values of an axis that check() loads the scenario with: every value of a list, and of
// a range its ends and values spread evenly between them, CHECKED_RANGE_VALUES in all.
std::vector<std::size_t> checked_values(const AxisValues& values)
{
    std::vector<std::size_t> indices;
    const std::size_t n = values.size();
    if (!values.range() || n <= CHECKED_RANGE_VALUES) {
        for (std::size_t i = 0; i < n; ++i) {
            indices.push_back(i);
        }
        return indices;
    }
    for (std::size_t k = 0; k < CHECKED_RANGE_VALUES; ++k) {
        // Multiplying before dividing spreads the rounding and hits both ends exactly. With n =
        // 1001, k = 0, 1, 2 and 255 give 0, 3, 7 and 1000. This branch has n - 1 above 255, so
        // successive indices differ by at least one and no value is loaded twice.
        indices.push_back(static_cast<std::size_t>(static_cast<std::uint64_t>(k) * (n - 1) / (CHECKED_RANGE_VALUES - 1)));
    }
    return indices;
}

}  // namespace

double draw_uniform(std::uint64_t seed, std::int64_t case_number, std::uint64_t stream)
{
    // Each input is mixed in only after the one before it has been hashed. A plain xor of seed and
    // case number would give seed 1, case 2 the same numbers as seed 2, case 1.
    const std::uint64_t h = splitmix64(splitmix64(splitmix64(seed) ^ static_cast<std::uint64_t>(case_number)) ^ stream);
    // The added half keeps the result above zero: when the upper 53 bits are all zero it is 2^-54.
    // The normal draw takes the logarithm of this number and needs that.
    return (static_cast<double>(h >> 11) + 0.5) * 0x1p-53;  // 53 bits, never 0 or 1
}

CaseSpace::CaseSpace(SweepFile sweep, std::vector<std::string> cli_set)
    : sweep_(std::move(sweep)), cli_set_(std::move(cli_set))
{
    // Reads sweep_, since the parameter has been moved from. Without axes the product stays 1, a
    // single grid point.
    for (const Axis& a : sweep_.axes) {
        grid_size_ *= static_cast<std::int64_t>(a.values.size());
    }
    // At least 1, so a sweep without Monte Carlo has one case per grid point and the divisions by
    // per_point_ are defined. Axes of 3 and 4 values with a count of 10 make 12 grid points and
    // 120 cases.
    per_point_ = std::max<std::int64_t>(1, sweep_.montecarlo.count);
}

// The order must match the slots row_values() fills: the axes, then the draws on keys no axis
// gives. overrides() pairs the two lists by position, and refusal() turns an override's position
// back into a key through this one.
std::vector<std::string> CaseSpace::keys() const
{
    std::vector<std::string> k;
    for (const Axis& a : sweep_.axes) {
        k.push_back(a.key);
    }
    for (const Draw& d : sweep_.montecarlo.draws) {
        if (std::find(k.begin(), k.end(), d.key) == k.end()) {
            k.push_back(d.key);  // a key an axis gives has its column already
        }
    }
    return k;
}

std::vector<std::size_t> CaseSpace::grid_indices(std::int64_t grid_point) const
{
    std::vector<std::size_t> indices(sweep_.axes.size());
    // Peels off the last axis first, as it varies fastest. With axes of 2 and 3 values, grid point
    // 4 gives 4 % 3 = 1 for the second axis, then 4 / 3 = 1 for the first. Every axis needs at
    // least one value, because its size is the divisor.
    for (std::size_t i = sweep_.axes.size(); i-- > 0;) {
        const auto n = static_cast<std::int64_t>(sweep_.axes[i].values.size());
        indices[i] = static_cast<std::size_t>(grid_point % n);
        grid_point /= n;
    }
    return indices;
}

std::vector<std::string> CaseSpace::fixed_overrides() const
{
    std::vector<std::string> set;
    for (const Override& o : sweep_.set) {
        set.push_back(set_argument(o.key, o.value));
    }
    // The command line's arguments follow [set]'s; refusal() counts on sweep_.set.size() entries
    // coming first and cli_set_.size() after them.
    set.insert(set.end(), cli_set_.begin(), cli_set_.end());
    return set;
}

// Leaves the draws out on purpose: nominal() loads the scenario with this list to find the value a
// tolerance varies, which must be the one before any draw.
std::vector<std::string> CaseSpace::grid_overrides(std::int64_t grid_point) const
{
    std::vector<std::string> set = fixed_overrides();
    const auto indices = grid_indices(grid_point);
    for (std::size_t i = 0; i < sweep_.axes.size(); ++i) {
        set.push_back(set_argument(sweep_.axes[i].key, sweep_.axes[i].values[indices[i]]));
    }
    return set;
}

std::vector<std::string> CaseSpace::first_values_overrides(std::optional<std::size_t> axis, std::size_t value) const
{
    std::vector<std::string> set = fixed_overrides();
    for (std::size_t i = 0; i < sweep_.axes.size(); ++i) {
        // An empty optional compares unequal to every index, so without an axis all of them take
        // value 0.
        set.push_back(set_argument(sweep_.axes[i].key, sweep_.axes[i].values[i == axis ? value : 0]));
    }
    return set;
}

std::optional<double> CaseSpace::nominal(std::int64_t grid_point, std::size_t draw) const
{
    // Loading the scenario is the costly part, and the cases of one grid point are numbered
    // consecutively, so going through them in order loads it once per grid point. The initial -1
    // matches no grid point.
    if (nominal_point_ != grid_point) {
        nominals_.clear();
        const auto effective = effective_scenario(load_scenario(sweep_.scenario, grid_overrides(grid_point)));
        for (const Draw& d : sweep_.montecarlo.draws) {
            std::optional<double> v;
            for (const auto& e : effective) {
                if (e.key == d.key) {
                    if (const auto* x = std::get_if<double>(&e.value)) {
                        v = *x;
                    } else if (const auto* i = std::get_if<std::int64_t>(&e.value)) {
                        // An integer nominal is varied as a double, so the drawn value is a double
                        // whichever type the scenario holds.
                        v = static_cast<double>(*i);
                    }
                }
            }
            // Pushed even when empty, so that the list stays parallel to the draws and can be
            // indexed by draw number.
            nominals_.push_back(v);
        }
        nominal_point_ = grid_point;
    }
    return nominals_[draw];
}

std::vector<std::optional<ScenarioValue>> CaseSpace::row_values(std::int64_t case_number, std::string* why) const
{
    // With 10 draws per point, case 27 belongs to grid point 2. The draws below still hash 27
    // itself, not the remainder 7, so grid points do not repeat each other's random numbers.
    const std::int64_t grid_point = case_number / per_point_;
    std::vector<std::optional<ScenarioValue>> v;
    const auto indices = grid_indices(grid_point);
    for (std::size_t i = 0; i < sweep_.axes.size(); ++i) {
        v.emplace_back(sweep_.axes[i].values[indices[i]]);
    }
    const auto& draws = sweep_.montecarlo.draws;
    for (std::size_t j = 0; j < draws.size(); ++j) {
        const Draw& d = draws[j];
        // Each draw owns streams 2j and 2j + 1, though only a normal draw uses the second.
        // Changing one draw's kind thus leaves the others' numbers alone, while moving a draw to
        // another position changes its own.
        const double u = draw_uniform(sweep_.montecarlo.seed, case_number, 2 * j);
        std::optional<double> drawn;
        switch (d.kind) {
        case DrawKind::tolerance:
            if (const auto n = nominal(grid_point, j)) {
                // Maps u from 0..1 to a factor from 1 - a to 1 + a. A nominal of 100 with a = 0.1
                // and u = 0.75 gives 100 * (1 + 0.1 * 0.5) = 105.
                drawn = *n * (1.0 + d.a * (2.0 * u - 1.0));
            } else if (why != nullptr && why->empty()) {
                *why = d.where + ": montecarlo.vary." + d.key +
                       ": a tolerance varies the key's value, and this case's scenario has no number for it (the key "
                       "does not apply to it)";
            }
            break;
        case DrawKind::uniform:
            // A width beyond the largest double (-1e308 to 1e308): the same point, as a
            // weighted mean of the ends, each term finite.
            drawn = std::isfinite(d.b - d.a) ? d.a + (d.b - d.a) * u : d.a * (1.0 - u) + d.b * u;
            break;
        case DrawKind::normal: {
            // Box-Muller from the draw's two streams.
            const double u2 = draw_uniform(sweep_.montecarlo.seed, case_number, 2 * j + 1);
            // d.a is the mean and d.b the standard deviation. With a mean of 10, a deviation of 2
            // and both uniforms at 0.5, the root is about 1.177 and the cosine -1, giving about
            // 7.65.
            drawn = d.a + d.b * std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * u2);
            break;
        }
        }
        // A key an axis gives takes the drawn value in the axis's place.
        const auto axis = std::find_if(sweep_.axes.begin(), sweep_.axes.end(), [&](const Axis& a) { return a.key == d.key; });
        std::optional<ScenarioValue>& slot =
            axis != sweep_.axes.end() ? v[static_cast<std::size_t>(axis - sweep_.axes.begin())] : v.emplace_back();
        // Clears the axis's value even when nothing was drawn: a tolerance without a nominal value
        // leaves an empty slot, not the undrawn axis value.
        slot.reset();
        if (drawn) {
            slot.emplace(*drawn);
        }
    }
    return v;
}

std::vector<ScenarioValue> CaseSpace::values(std::int64_t case_number) const
{
    std::string why;
    const auto row = row_values(case_number, &why);
    // A tolerance without a nominal value is what leaves a slot empty, and it also fills why, so
    // after this test each slot can be dereferenced.
    if (!why.empty()) {
        throw ScenarioError(why);
    }
    std::vector<ScenarioValue> v;
    for (const auto& value : row) {
        v.push_back(*value);
    }
    return v;
}

std::vector<std::string> CaseSpace::overrides(std::int64_t case_number) const
{
    std::vector<std::string> set = fixed_overrides();
    const auto k = keys();
    const auto v = values(case_number);
    for (std::size_t i = 0; i < k.size(); ++i) {
        set.push_back(set_argument(k[i], v[i]));
    }
    return set;
}

void CaseSpace::check_command_line() const
{
    for (const std::string& text : cli_set_) {
        // Without an equals sign find() gives npos and the whole text is taken as the key.
        const std::string key = text.substr(0, text.find('='));
        for (const Axis& a : sweep_.axes) {
            if (a.key == key) {
                throw SweepError(fmt::format("--set {}: {} is given by an axis of the sweep file ({}); the command line "
                                             "and the axes may each give a key once",
                                             text, key, a.where));
            }
        }
        for (const Draw& d : sweep_.montecarlo.draws) {
            if (d.key == key && d.kind != DrawKind::tolerance) {
                throw SweepError(fmt::format("--set {}: {} is drawn by montecarlo.vary ({}), which gives every case a "
                                             "value of its own",
                                             text, key, d.where));
            }
        }
    }
}

void CaseSpace::check_file_outputs() const
{
    if (sweep_.traces) {
        return;
    }
    constexpr const char* FILE_OUTPUTS[] = {"output.csv", "output.vcd", "output.plot", "output.inputs"};
    auto a_file_output = [&](const std::string& key) {
        return std::any_of(std::begin(FILE_OUTPUTS), std::end(FILE_OUTPUTS), [&](const char* o) { return key == o; });
    };
    const std::string why = ": a sweep without traces writes no file per case (each case's summary comes back on its "
                            "stdout); traces = true writes each case's files into DIR/cases/<case>/";
    // Axis and [set] values are compared as typed values, so only a boolean true matches; the
    // command line is still text and is compared with the word true.
    const ScenarioValue yes = true;
    for (const Override& o : sweep_.set) {
        if (a_file_output(o.key) && o.value == yes) {
            throw SweepError(o.where + ": set " + o.key + " = true" + why);
        }
    }
    for (const Axis& a : sweep_.axes) {
        for (std::size_t i = 0; a_file_output(a.key) && i < a.values.size(); ++i) {
            if (a.values[i] == yes) {
                throw SweepError(a.where + ": axis " + a.key + " = true" + why);
            }
        }
    }
    for (const std::string& text : cli_set_) {
        const auto equals = text.find('=');
        if (equals != std::string::npos && a_file_output(text.substr(0, equals)) && text.substr(equals + 1) == "true") {
            throw SweepError("--set " + text + why);
        }
    }
}

std::string CaseSpace::whole_step_problem(std::size_t axis, std::size_t index) const
{
    const Axis& a = sweep_.axes[axis];
    const auto& range = a.values.range();
    const ScenarioValue value = a.values[index];
    const double* x = std::get_if<double>(&value);
    // Goes on only where an integer might have been accepted: a linear range with whole ends that
    // yields doubles, at a value that is itself whole. The 2^53 bound keeps to doubles that hold
    // each integer exactly. A range from 0 to 10 in 4 values has a step of 3.33, so its first
    // value is the double 0 and is tried again as the integer 0.
    if (!range || range->whole || range->log || x == nullptr || *x != std::trunc(*x) || std::fabs(*x) > 0x1p53 ||
        range->from != std::trunc(range->from) || range->to != std::trunc(range->to)) {
        return {};
    }
    std::vector<std::string> set = fixed_overrides();
    for (std::size_t i = 0; i < sweep_.axes.size(); ++i) {
        set.push_back(i == axis ? set_argument(a.key, static_cast<std::int64_t>(*x))
                                : set_argument(sweep_.axes[i].key, sweep_.axes[i].values[0]));
    }
    try {
        (void)load_scenario(sweep_.scenario, set);
    } catch (const ScenarioError&) {
        return {};  // refused as an integer too: the scenario's own message says why
    }
    return fmt::format("{}: axis {}: {} takes whole numbers, and a range from {} to {} in {} values has a step of {}; "
                       "give a count whose step is whole (count - 1 dividing {})",
                       a.where, a.key, a.key, shortest(range->from), shortest(range->to), range->count,
                       shortest((range->to - range->from) / static_cast<double>(range->count - 1)),
                       shortest(range->to - range->from));
}

std::string CaseSpace::refusal(const ScenarioError& e, std::optional<std::size_t> axis, std::size_t value,
                               std::optional<std::int64_t> case_number) const
{
    // The overrides are [set]'s, the command line's, then one value per key of the case: each
    // axis's (at value for axis, else its first), or with case_number every key of keys().
    const std::size_t given = e.override_index().value_or(SIZE_MAX);
    // With two [set] entries and one --set, first_value is 3: override 1 is the second [set]
    // entry, 2 is the command line's, and 4 is the second key of the case. An error tied to no
    // override has SIZE_MAX, which fits none of these ranges and falls through to the general
    // messages.
    const std::size_t first_value = sweep_.set.size() + cli_set_.size();
    if (given < sweep_.set.size()) {
        const Override& o = sweep_.set[given];
        return o.where + ": set " + o.key + " = " + plain_text(o.value) + ": " + e.detail();
    }
    if (given >= first_value && case_number) {
        const auto k = keys();
        const std::size_t j = given - first_value;
        // Draws are searched before axes because a draw on an axis's key replaces the axis's
        // value, so the refused number came from the draw.
        const auto d = std::find_if(sweep_.montecarlo.draws.begin(), sweep_.montecarlo.draws.end(),
                                    [&](const Draw& draw) { return j < k.size() && draw.key == k[j]; });
        if (d != sweep_.montecarlo.draws.end()) {
            return fmt::format("{}: montecarlo.vary.{}: case {} draws {} = {}: {}", d->where, d->key, *case_number, d->key,
                               plain_text(values(*case_number)[j]), e.detail());
        }
        if (j < sweep_.axes.size()) {
            const Axis& a = sweep_.axes[j];
            return fmt::format("{}: axis {} = {}: {}", a.where, a.key, plain_text(a.values[grid_indices(*case_number / per_point_)[j]]),
                               e.detail());
        }
    } else if (given >= first_value && given - first_value < sweep_.axes.size()) {
        const std::size_t j = given - first_value;
        // Only the axis under test stands at value; the others were loaded with their first.
        const std::size_t index = axis == j ? value : 0;
        if (const std::string problem = whole_step_problem(j, index); !problem.empty()) {
            return problem;
        }
        const Axis& a = sweep_.axes[j];
        return fmt::format("{}: axis {} = {}: {}", a.where, a.key, plain_text(a.values[index]), e.detail());
    }
    // Not one value alone (the scenario's own lines, the command line, or values together).
    if (case_number) {
        return sweep_.file.string() + ": case " + std::to_string(*case_number) + ": " + e.what();
    }
    if (axis) {
        if (const std::string problem = whole_step_problem(*axis, value); !problem.empty()) {
            return problem;
        }
        const Axis& a = sweep_.axes[*axis];
        return fmt::format("{}: axis {} = {}: {}", a.where, a.key, plain_text(a.values[value]), e.what());
    }
    const std::string what = e.what();
    if (what.starts_with(sweep_.scenario.string() + ":")) {  // names the scenario's path already
        return sweep_.scenario_where + ": scenario: " + what;
    }
    return sweep_.scenario_where + ": scenario " + sweep_.scenario.string() + ": " + what;
}

void CaseSpace::check() const
{
    // The two checks on the sweep's own text come first, as they load no scenario.
    check_command_line();
    check_file_outputs();
    try {
        (void)load_scenario(sweep_.scenario, grid_overrides(0));  // [set] with every axis's first value
    } catch (const ScenarioError& e) {
        throw SweepError(refusal(e));
    }
    // Varies one axis at a time with the others at their first values, so the loads add up instead
    // of multiplying: two axes of 50 values take 100 loads, not 2500. A combination refused only
    // as a whole is not found here.
    for (std::size_t i = 0; i < sweep_.axes.size(); ++i) {
        const Axis& axis = sweep_.axes[i];
        for (const std::size_t index : checked_values(axis.values)) {
            // Asked before each load, so an interrupt waits for one load at most.
            if (interrupt_requested()) {
                throw SweepInterrupted();
            }
            try {
                (void)load_scenario(sweep_.scenario, first_values_overrides(i, index));
            } catch (const ScenarioError& e) {
                throw SweepError(refusal(e, i, index));
            }
        }
    }
    // Stands for case 0 only. overrides() itself throws a ScenarioError when a tolerance has no
    // nominal value, so it must be called inside the try to be reported as a SweepError.
    if (!sweep_.montecarlo.draws.empty()) {
        try {
            (void)load_scenario(sweep_.scenario, overrides(0));
        } catch (const ScenarioError& e) {
            throw SweepError(refusal(e, {}, 0, 0));
        }
    }
}

std::string CaseSpace::fingerprint() const
{
    std::ostringstream s;
    s << "scenario " << sweep_.scenario.string() << " (fnv1a64 " << fnv1a64(file_bytes(sweep_.scenario)) << ")\n";
    for (const Override& o : sweep_.set) {
        s << "set " << set_argument(o.key, o.value) << "\n";
    }
    for (const auto& c : cli_set_) {
        s << "--set " << c << "\n";
    }
    for (const Axis& a : sweep_.axes) {
        s << "axis " << a.key << (a.log ? " (log)" : "") << ":";
        // A list is written out whatever its length, as nothing shorter determines its values.
        if (const auto& range = a.values.range(); range && a.values.size() > FINGERPRINT_VALUES) {
            // Too many to list: the range's values follow from its ends and count.
            s << " range from " << toml_text(range->from) << " to " << toml_text(range->to) << " count " << range->count
              << (range->whole ? " whole" : "");
        } else {
            for (std::size_t i = 0; i < a.values.size(); ++i) {
                s << " " << toml_text(a.values[i]);
            }
        }
        s << "\n";
    }
    if (sweep_.montecarlo.count > 0) {
        s << "montecarlo count " << sweep_.montecarlo.count << " seed " << sweep_.montecarlo.seed << "\n";
        // The draws keep the file's order because a draw's position picks its random streams:
        // swapping two of them changes the cases and so must change this text.
        for (const Draw& d : sweep_.montecarlo.draws) {
            const char* kind = d.kind == DrawKind::tolerance ? "tolerance" : d.kind == DrawKind::normal ? "normal" : "uniform";
            s << "vary " << d.key << " " << kind << " " << shortest(d.a) << " " << shortest(d.b) << "\n";
        }
    }
    s << "traces " << (sweep_.traces ? "true" : "false") << "\n";
    return s.str();
}
