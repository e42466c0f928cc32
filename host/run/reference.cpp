/*
 * Supplies the reference value at a given time, from a formula or from a table read once from a
 * CSV file. The constructor loads and checks the table, and from_table relies on what it
 * established: at least one row, finite times and no time going backwards. Look-ups share a cursor
 * that remembers the last interval, so a run with rising time walks the table once. retune
 * replaces the numbers of the formulas and leaves the table and cursor as they are.
 */
#include "run/reference.h"

#include "os/platform.h"
#include "text/csv_reader.h"

#include <algorithm>
#include <cmath>
#include <numbers>

Reference::Reference(const ReferenceSettings& settings) : settings_(settings)
{
    if (settings_.kind != ReferenceKind::csv) {
        return;
    }
    const std::string origin = settings_.file_origin.empty() ? std::string("reference.file") : settings_.file_origin;
    if (const std::string problem = regular_file_problem(settings_.file); !problem.empty()) {
        throw ScenarioError(origin + ": " + settings_.file.string() + ": " + problem +
                            (problem == "no such file" ? "" : ", not a CSV file"));
    }
    try {
        CsvReader reader(settings_.file);
        const auto time_index = reader.column(settings_.time_column);
        if (!time_index) {
            throw ScenarioError(settings_.file.string() + ":1: no column '" + settings_.time_column +
                                "' (reference.time_column)");
        }
        const auto value_index = reader.column(settings_.column);
        if (!value_index) {
            throw ScenarioError(settings_.file.string() + ":1: no column '" + settings_.column + "' (reference.column)");
        }
        std::vector<double> row;
        while (reader.next_row(row)) {
            const double t = row[*time_index];
            // A NaN time would slip past the ordering test below, since comparisons with it are
            // false, and would upset the search in from_table.
            if (!std::isfinite(t)) {
                throw ScenarioError(settings_.file.string() + ":" + std::to_string(reader.line()) +
                                    ": the time must be a finite number");
            }
            // Equal times are accepted, which lets two rows describe a jump.
            if (!times_.empty() && t < times_.back()) {
                throw ScenarioError(settings_.file.string() + ":" + std::to_string(reader.line()) +
                                    ": the time goes backwards");
            }
            times_.push_back(t);
            values_.push_back(row[*value_index]);
        }
        if (times_.empty()) {
            throw ScenarioError(settings_.file.string() + ": no rows after the header");
        }
    } catch (const CsvError& e) {
        throw ScenarioError(e.what());
    }
}

void Reference::retune(const ReferenceSettings& settings)
{
    // The kind, file and column names are deliberately not copied: the table loaded at
    // construction belongs to them.
    settings_.value = settings.value;
    settings_.before = settings.before;
    settings_.after = settings.after;
    settings_.at = settings.at;
    settings_.amplitude = settings.amplitude;
    settings_.frequency = settings.frequency;
    settings_.offset = settings.offset;
    settings_.phase = settings.phase;
}

double Reference::sine(double t) const
{
    return settings_.offset +
           settings_.amplitude * std::sin(2.0 * std::numbers::pi * settings_.frequency * t + settings_.phase);
}

double Reference::from_table(double t)
{
    // Written as a negation so that a NaN time also ends here and never reaches the cursor.
    if (!(t > times_.front())) {
        return values_.front();
    }
    if (t >= times_.back()) {
        return values_.back();
    }
    // Find the row i with times_[i] <= t < times_[i+1]: walk forward from the last one, or
    // search when time went back.
    if (t < times_[cursor_]) {
        // upper_bound finds the first row later than t, and the row before it is the one wanted.
        // As t is past the first time, the subtraction cannot go below 0. For times 0, 1, 1, 2 and
        // t = 1 it finds index 3 and gives 2, the later of the tied rows.
        cursor_ = static_cast<std::size_t>(std::upper_bound(times_.begin(), times_.end(), t) - times_.begin()) - 1;
    }
    // The walk needs no bounds check: t is before the last time, so the loop stops at the last row
    // at the latest.
    while (times_[cursor_ + 1] <= t) {
        ++cursor_;
    }
    const double t0 = times_[cursor_];
    const double t1 = times_[cursor_ + 1];
    const double v0 = values_[cursor_];
    const double v1 = values_[cursor_ + 1];
    // t0 <= t < t1 holds here, so the divisor is positive even in a table with tied times. Between
    // rows (1, 10) and (3, 20), t = 1.5 gives 10 + 10 * 0.25 = 12.5.
    return v0 + (v1 - v0) * ((t - t0) / (t1 - t0));
}
