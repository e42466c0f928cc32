// The sweep file: the base scenario, fixed overrides, the axes of a grid and an optional
// Monte Carlo draw per grid point, read from TOML and checked whole before anything runs.
//
//   scenario = "demo.toml"          # relative to the sweep file
//   traces = false                  # true: each case writes its traces into DIR/cases/<case>/
//   [set]                           # fixed overrides for every case
//   "run.stop" = 0.005
//   [[axis]]                        # the grid is the product of all axes
//   key = "plant.r"
//   values = [0.5, 1.0, 2.0]        # or range = { from = 0.05, to = 0.2, count = 4, log = true }:
//                                   # both ends exact, the values between to 15 significant digits
//                                   # (AxisRange), distinct or refused
//   [montecarlo]                    # count random cases per grid point
//   count = 100
//   seed = 1
//   vary = { "plant.l" = { tolerance = 0.1 }, "plant.r" = { normal = [1.0, 0.05] },
//            "clock.fcpu" = { uniform = [140e6, 160e6] } }
//   [limits]                        # each case passes or fails on them (sweep/limits.h)
//   "step_response.overshoot_pct" = { max = 5.0 }
//   "step_response.settling_time_s" = { min = 0.0, max = 1e-3 }
#pragma once

#include "scenario/effective_scenario.h"
#include "sweep/limits.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A sweep file that cannot run: one line naming the file and line, the key and what is wrong.
class SweepError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// range = { from, to, count, log }: both ends exact; value i between them is
// (from (n-1-i) + to i) / (n-1), or exp of the same of the logarithms, to 15 significant
// digits where that keeps it within a quarter of a step of its place (0.15, not
// 0.15000000000000002), else as it is; whole numbers when from and to are integers and the
// step is whole.
// Ctrl-C or a termination request while the sweep is set up, before its first case.
class SweepInterrupted : public std::runtime_error {
public:
    SweepInterrupted() : std::runtime_error("interrupted before the first case; nothing was run") {}
};

struct AxisRange {
    double from = 0.0;
    double to = 0.0;
    std::int64_t count = 1;
    bool log = false;
    bool whole = false;  // from + i step, all integers
    std::int64_t whole_from = 0;
    std::int64_t whole_step = 0;
    ScenarioValue value(std::int64_t i) const;
};

// An axis's values: a list as the file gives it, or a range worked out value by value when
// asked, so that a range of a hundred million values takes no more memory than one of four.
class AxisValues {
public:
    AxisValues() = default;
    explicit AxisValues(std::vector<ScenarioValue> list) : list_(std::move(list)) {}
    explicit AxisValues(const AxisRange& range) : range_(range) {}

    std::size_t size() const { return range_ ? static_cast<std::size_t>(range_->count) : list_.size(); }
    bool empty() const { return size() == 0; }
    ScenarioValue operator[](std::size_t i) const
    {
        return range_ ? range_->value(static_cast<std::int64_t>(i)) : list_[i];
    }
    ScenarioValue front() const { return (*this)[0]; }
    const std::optional<AxisRange>& range() const { return range_; }

private:
    std::vector<ScenarioValue> list_;
    std::optional<AxisRange> range_;
};

struct Axis {
    std::string key;
    AxisValues values;
    bool log = false;   // a log-spaced range: plotted on a log axis
    std::string where;  // "FILE:LINE", for messages
};

enum class DrawKind { tolerance, normal, uniform };

// A varied key: nominal (1 + tolerance (2u - 1)) with nominal the key's value in the case's
// grid point; mean + sd z; low + (high - low) u.
struct Draw {
    std::string key;
    DrawKind kind = DrawKind::uniform;
    double a = 0.0;  // tolerance, mean or low
    double b = 0.0;  // sd or high
    std::string where;
};

struct MonteCarlo {
    std::int64_t count = 0;  // 0: no Monte Carlo
    std::uint64_t seed = 0;
    std::vector<Draw> draws;  // in the order of their keys
};

struct Override {
    std::string key;
    ScenarioValue value;
    std::string where;
};

struct SweepFile {
    std::filesystem::path file;      // as given
    std::filesystem::path scenario;  // resolved against the sweep file's folder
    std::string scenario_where;      // FILE:LINE of scenario = "..."
    bool traces = false;
    std::vector<Override> set;
    std::vector<Axis> axes;
    MonteCarlo montecarlo;
    std::vector<MetricLimit> limits;  // [limits], in the order given
};

// Reads and checks the form of the file (keys, types, ranges, known scenario keys); throws
// SweepError. Path values (module.library, reference.file, spice.netlist) resolve against the
// file's folder.
SweepFile read_sweep_file(const std::filesystem::path& file);

// The scenario keys whose string values are paths.
bool is_path_key(const std::string& key);
