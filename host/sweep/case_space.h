// The cases of a sweep, numbered 0 .. M-1: the grid in axis order (the first axis slowest),
// and inside each grid point its Monte Carlo draws. A case's values follow from the sweep
// file, the seed and the case number alone, so any process can work out any case: the
// local engine, a Slurm task, the collect job.
#pragma once

#include "sweep/sweep_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ScenarioError;

// The draw's uniform number in (0, 1) for a case: stream s of draw j, from a counter-based
// hash (splitmix64) of the seed, the case number and the stream.
double draw_uniform(std::uint64_t seed, std::int64_t case_number, std::uint64_t stream);

class CaseSpace {
public:
    // cli_set: the sweep command's --set KEY=VALUE arguments, given to every case after [set].
    CaseSpace(SweepFile sweep, std::vector<std::string> cli_set);

    std::int64_t size() const { return grid_size_ * per_point_; }
    std::int64_t grid_size() const { return grid_size_; }
    std::int64_t per_point() const { return per_point_; }  // Monte Carlo draws per grid point, or 1
    const SweepFile& sweep() const { return sweep_; }
    const std::vector<std::string>& cli_set() const { return cli_set_; }

    // The column keys of results.csv: each axis's key, then each varied key.
    std::vector<std::string> keys() const;
    // The axis value indices of a grid point.
    std::vector<std::size_t> grid_indices(std::int64_t grid_point) const;

    // A case's values, in the order of keys(). Throws ScenarioError when a tolerance draw
    // has no nominal value to vary (the key does not apply to the case's scenario).
    std::vector<ScenarioValue> values(std::int64_t case_number) const;
    // The same for a row of results.csv: a tolerance without a nominal value is none (why,
    // when given, says why), the other values are there.
    std::vector<std::optional<ScenarioValue>> row_values(std::int64_t case_number, std::string* why = nullptr) const;

    // The --set arguments of a case: [set], then the command line's, then its values.
    std::vector<std::string> overrides(std::int64_t case_number) const;
    // [set], the command line's, then each axis's first value, but for axis, which has its
    // value of that index (no axis: every axis at its first value).
    std::vector<std::string> first_values_overrides(std::optional<std::size_t> axis = {}, std::size_t value = 0) const;

    // Loads the scenario with every axis value and, with Monte Carlo, the first case's
    // draws: a value the scenario refuses is a bad sweep file (SweepError naming the
    // sweep file's line, the key and the scenario's message).
    void check() const;

    // A text that changes whenever the cases or their results could: the base scenario
    // (its path and its bytes), [set], the command line's --set, the axes, the draws, traces.
    std::string fingerprint() const;

private:
    // A --set on a key an axis gives, or a draw other than a tolerance, would be replaced in
    // every case: refused (SweepError), as [set] and an axis on one key are. A tolerance
    // varies the value a case would have: a --set of its key is that nominal value.
    void check_command_line() const;
    // Without traces a case writes no file: a file output asked for in [set], an axis or
    // --set would fail every case. Throws SweepError.
    void check_file_outputs() const;
    // A range of integer ends whose step is not whole gives numbers: when the scenario takes
    // the axis's value as an integer and not as the number, says so (else empty).
    std::string whole_step_problem(std::size_t axis, std::size_t index) const;
    // A value the scenario refused, in the sweep file's terms: the line of [set], of the axis
    // (at value for axis, its first value for the others) or of the draw (with case_number,
    // loaded with that case's overrides) that gave it, the key, the value and the scenario's
    // reason, not the --set the case is loaded with.
    std::string refusal(const ScenarioError& e, std::optional<std::size_t> axis = {}, std::size_t value = 0,
                        std::optional<std::int64_t> case_number = {}) const;
    std::vector<std::string> fixed_overrides() const;
    std::vector<std::string> grid_overrides(std::int64_t grid_point) const;
    // The value draw j varies at a grid point: none when the key does not apply there.
    std::optional<double> nominal(std::int64_t grid_point, std::size_t draw) const;

    SweepFile sweep_;
    std::vector<std::string> cli_set_;
    std::int64_t grid_size_ = 1;
    std::int64_t per_point_ = 1;
    // The last grid point's nominal values, for its many draws.
    mutable std::int64_t nominal_point_ = -1;
    mutable std::vector<std::optional<double>> nominals_;
};
