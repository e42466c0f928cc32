// The reference fed to input 0: constant, a step, a sine, or a time series from a CSV file
// (linear interpolation between rows, the first value before the first row, the last value
// held after the last row).
#pragma once

#include "scenario/scenario.h"

#include <cstddef>
#include <vector>

class Reference {
public:
    // Reads the CSV file for reference.kind = "csv"; throws ScenarioError naming the file
    // and line, or the scenario key.
    explicit Reference(const ReferenceSettings& settings);

    // The numbers of a reference of the same kind, from now on (an event); a csv table stays.
    void retune(const ReferenceSettings& settings);

    // The reference at time t. Fastest when t never decreases from one call to the next.
    double at(double t)
    {
        switch (settings_.kind) {
        case ReferenceKind::constant: return settings_.value;
        case ReferenceKind::step: return t < settings_.at ? settings_.before : settings_.after;
        case ReferenceKind::sine: return sine(t);
        case ReferenceKind::csv: return from_table(t);
        }
        return 0.0;
    }

    // The constant and step kinds as with_kind_fixed gives them: what at(t) gives, by type,
    // so that a loop can tell the steps over which the value is held.
    struct ConstantAt {
        double value;
        double operator()(double) const { return value; }
    };
    struct StepAt {
        double at, before, after;
        double operator()(double t) const { return t < at ? before : after; }
    };

    // Calls f(reference_at) with a function object that gives what at(t) gives, its kind
    // fixed at compile time where that saves a loop the look-up on every step (constant,
    // step); returns what f returns.
    template <class F>
    decltype(auto) with_kind_fixed(F&& f)
    {
        switch (settings_.kind) {
        case ReferenceKind::constant: return f(ConstantAt{settings_.value});
        case ReferenceKind::step: return f(StepAt{settings_.at, settings_.before, settings_.after});
        default: return f([this](double t) { return at(t); });
        }
    }

private:
    double sine(double t) const;
    double from_table(double t);

    ReferenceSettings settings_;
    std::vector<double> times_;   // csv: strictly ordered by time, ties allowed
    std::vector<double> values_;
    std::size_t cursor_ = 0;      // csv: row of the last interval used
};
