// simhost compare: reads two numeric CSV traces side by side, one row of each at a time, and
// compares the chosen columns value by value. Memory stays flat for any length: per column
// only a count, the largest difference and where it was.
//
// Equality: without a tolerance two values agree when they are the same double, bit for bit
// (0 and -0 differ: a regression check sees a sign of zero), or both are NaN (a CSV file
// writes every NaN alike). With a tolerance, two finite values agree when |a - b| <= abs_tol
// + rel_tol * |b| (0 and -0 then agree). An infinity agrees only with the same infinity and
// a NaN only with a NaN, whatever the tolerance: a tolerance never hides a value that has
// run away or gone undefined. The values are the doubles the files hold: a number beyond
// the range of a double (1e400, 1e-400) makes a file not comparable, as it would otherwise
// pass for an infinity or a zero.
#include "commands/compare_command.h"

#include "commands/exit_status.h"
#include "commands/subcommand.h"
#include "text/csv_reader.h"
#include "text/numbers.h"
#include "text/words.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Column {
    std::string name;
    std::size_t in_a = 0;
    std::size_t in_b = 0;
    std::size_t differing_rows = 0;
    std::size_t nan_on_one_side = 0;  // rows where exactly one value is NaN
    double largest = 0.0;             // largest |a - b| of the other differing rows
    std::size_t largest_row = 0;
};

struct FirstDifference {
    std::size_t row = 0;
    std::size_t line_a = 0;
    std::size_t line_b = 0;
    std::string column;
    double a = 0.0;
    double b = 0.0;
};

bool agree(double a, double b, double abs_tol, double rel_tol)
{
    if (a == b) {
        return std::signbit(a) == std::signbit(b) || abs_tol > 0.0 || rel_tol > 0.0;
    }
    if (std::isnan(a) || std::isnan(b)) {
        return std::isnan(a) && std::isnan(b);
    }
    if (std::isinf(a) || std::isinf(b)) {
        return false;
    }
    return std::fabs(a - b) <= abs_tol + rel_tol * std::fabs(b);
}

// "1 row", "3 rows".
std::string count_of(std::size_t n, const char* noun)
{
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// "a, b, c", or "(none)".
std::string list_of(const std::vector<std::string>& names)
{
    return names.empty() ? "(none)" : join(names);
}

// The DC motor's speed column was named w before it took its signal's name, speed: a file
// that has w and no speed holds it there when the other file has speed and no w, so that a
// trace kept from then compares with one of now.
std::optional<std::size_t> column_in(const CsvReader& file, const CsvReader& other, const std::string& name)
{
    if (const auto c = file.column(name)) {
        return c;
    }
    const bool old_speed = name == "speed" && file.column("w") && other.column("speed") && !other.column("w");
    return old_speed ? file.column("w") : std::nullopt;
}

// A column's name as the other file may hold it too: w as speed (column_in).
std::string shared_name(const CsvReader& file, const CsvReader& other, const std::string& name)
{
    const bool old_speed = name == "w" && !file.column("speed") && other.column("speed") && !other.column("w");
    return old_speed ? "speed" : name;
}

// Columns of one file that the other lacks, named in the report: "x (only in A.csv)".
std::vector<std::string> unmatched_columns(const CsvReader& file, const CsvReader& other)
{
    std::vector<std::string> names;
    for (const auto& name : file.columns()) {
        if (!column_in(other, file, shared_name(file, other, name))) {
            names.push_back(name + " (only in " + file.path().string() + ")");
        }
    }
    return names;
}

// The columns asked for, or else every column the two files share.
std::vector<Column> chosen_columns(const CompareOptions& options, const CsvReader& a, const CsvReader& b)
{
    std::vector<Column> chosen;
    auto add = [&](const std::string& name) {
        for (const auto& c : chosen) {
            if (c.name == name) {
                return;  // asked for twice
            }
        }
        Column c;
        c.name = name;
        c.in_a = *column_in(a, b, name);
        c.in_b = *column_in(b, a, name);
        chosen.push_back(c);
    };
    if (options.columns.empty()) {
        for (const auto& column : a.columns()) {
            const std::string name = shared_name(a, b, column);
            if (column_in(b, a, name)) {
                add(name);
            }
        }
        if (chosen.empty()) {
            throw CsvError("no common column: " + options.a + " has " + list_of(a.columns()) + "; " + options.b + " has " +
                           list_of(b.columns()));
        }
        return chosen;
    }
    for (const auto& requested : options.columns) {
        const std::string name(trim(requested));
        if (name.empty()) {
            throw CsvError("--columns: empty column name");
        }
        for (const CsvReader* file : {&a, &b}) {
            if (!column_in(*file, file == &a ? b : a, name)) {
                throw CsvError("column \"" + name + "\" is not in " + file->path().string() + ", which has " +
                               list_of(file->columns()));
            }
        }
        add(name);
    }
    return chosen;
}

// The columns to compare, or the reason there are none (thrown as CsvError). Time alone is
// nothing to compare: at least one column besides t.
std::vector<Column> choose_columns(const CompareOptions& options, const CsvReader& a, const CsvReader& b)
{
    std::vector<Column> chosen = chosen_columns(options, a, b);
    for (const auto& c : chosen) {
        if (c.name != "t") {
            return chosen;
        }
    }
    throw CsvError("no column to compare besides t: " + options.a + " has " + list_of(a.columns()) + "; " + options.b +
                   " has " + list_of(b.columns()));
}

// What the comparison of two files found.
struct Comparison {
    std::vector<Column> columns;
    std::optional<FirstDifference> first;
    bool time_differs_first = false;  // column t differs on the first row that differs
    std::size_t rows_a = 0;
    std::size_t rows_b = 0;
    std::size_t first_extra_line = 0;  // file line of the first row that only one file has
    std::vector<std::string> unmatched;  // columns of one file only, when all common ones are compared
};

// One row of each file, value by value, into the columns' counts (row counts from 1).
void compare_row(Comparison& c, const CompareOptions& options, std::size_t row, const std::vector<double>& row_a,
                 const std::vector<double>& row_b, const CsvReader& a, const CsvReader& b)
{
    for (auto& column : c.columns) {
        const double va = row_a[column.in_a];
        const double vb = row_b[column.in_b];
        if (agree(va, vb, options.abs_tol, options.rel_tol)) {
            continue;
        }
        ++column.differing_rows;
        if (std::isnan(va) || std::isnan(vb)) {
            ++column.nan_on_one_side;
        } else {
            const double d = std::fabs(va - vb);  // inf when one side is infinite
            if (column.largest_row == 0 || d > column.largest) {
                column.largest = d;
                column.largest_row = row;
            }
        }
        if (column.name == "t" && (!c.first || c.first->row == row)) {
            c.time_differs_first = true;
        }
        if (!c.first) {
            c.first = FirstDifference{row, a.line(), b.line(), column.name, va, vb};
        }
    }
}

// Both files row by row; throws CsvError for a file that cannot be compared.
Comparison compare_files(const CompareOptions& options)
{
    Comparison c;
    CsvReader a(options.a);
    CsvReader b(options.b);
    a.refuse_beyond_double_range();
    b.refuse_beyond_double_range();
    c.columns = choose_columns(options, a, b);
    if (options.columns.empty()) {
        c.unmatched = unmatched_columns(a, b);
        const std::vector<std::string> only_b = unmatched_columns(b, a);
        c.unmatched.insert(c.unmatched.end(), only_b.begin(), only_b.end());
    }
    std::vector<double> row_a;
    std::vector<double> row_b;
    for (;;) {
        const bool has_a = a.next_row(row_a);
        const bool has_b = b.next_row(row_b);
        c.rows_a += has_a ? 1 : 0;
        c.rows_b += has_b ? 1 : 0;
        if (!has_a || !has_b) {
            // Count what is left of the longer file; its rows must still be numbers.
            CsvReader& longer = has_a ? a : b;
            std::vector<double>& row = has_a ? row_a : row_b;
            std::size_t& count = has_a ? c.rows_a : c.rows_b;
            if (has_a || has_b) {
                c.first_extra_line = longer.line();
                while (longer.next_row(row)) {
                    ++count;
                }
            }
            return c;
        }
        compare_row(c, options, c.rows_a, row_a, row_b, a, b);
    }
}

// The lines after "differ": the first difference, each differing column, the row counts.
void report_differences(std::ostream& out, const CompareOptions& options, const Comparison& c)
{
    if (c.first) {
        out << "first difference: row " << c.first->row << " (" << options.a << " line " << c.first->line_a << ", "
            << options.b << " line " << c.first->line_b << "), column " << c.first->column << ": "
            << shortest(c.first->a) << " vs " << shortest(c.first->b) << '\n';
        if (c.time_differs_first) {
            out << "hint: column t differs there too; rows are matched by position: were the files made with the "
                   "same dt and output.every?\n";
        }
    }
    const std::size_t compared_rows = c.rows_a < c.rows_b ? c.rows_a : c.rows_b;
    std::size_t agreeing = 0;
    for (const auto& column : c.columns) {
        if (column.differing_rows == 0) {
            ++agreeing;
            continue;
        }
        out << "  column " << column.name << ": " << column.differing_rows << " of " << compared_rows << " rows differ";
        if (column.largest_row != 0) {
            out << ", largest difference " << shortest(column.largest) << " (row " << column.largest_row << ')';
        }
        if (column.nan_on_one_side != 0) {
            out << ", " << column.nan_on_one_side << " with nan on one side only";
        }
        out << '\n';
    }
    if (agreeing != 0 && compared_rows != 0) {
        out << "  " << agreeing << " other column" << (agreeing == 1 ? "" : "s") << " agree" << (agreeing == 1 ? "s" : "")
            << " in all " << compared_rows << " rows\n";
    }
    if (c.rows_a != c.rows_b) {
        out << "row count differs: " << options.a << " has " << c.rows_a << " rows, " << options.b << " has "
            << c.rows_b << "; the first extra row is " << (c.rows_a > c.rows_b ? options.a : options.b) << " line "
            << c.first_extra_line << '\n';
    }
}

}  // namespace

int compare_traces(const CompareOptions& options, std::ostream& out, std::ostream& err)
{
    if (!(options.abs_tol >= 0.0) || !(options.rel_tol >= 0.0)) {
        err << "simhost compare: the tolerances must be numbers >= 0\n";
        return code(CompareStatus::not_comparable);
    }
    const bool tolerant = options.abs_tol > 0.0 || options.rel_tol > 0.0;
    Comparison c;
    try {
        c = compare_files(options);
    } catch (const CsvError& e) {
        err << "simhost compare: cannot compare: " << printable(e.what()) << '\n';
        return code(CompareStatus::not_comparable);
    }

    std::vector<std::string> names;
    for (const auto& column : c.columns) {
        names.push_back(column.name);
    }
    const std::string tolerance = tolerant ? " within abs-tol " + shortest(options.abs_tol) + " and rel-tol " +
                                                 shortest(options.rel_tol)
                                           : std::string(" exactly");
    const std::string not_compared =
        c.unmatched.empty() ? "" : "not compared, in one file only: " + join(c.unmatched) + "\n";
    if (!c.first && c.rows_a == c.rows_b) {
        out << options.a << " and " << options.b << " agree" << tolerance << ": " << count_of(c.rows_a, "row") << ", "
            << count_of(c.columns.size(), "column") << " (" << list_of(names) << ")\n"
            << not_compared;
        return code(CompareStatus::equal);
    }
    out << options.a << " and " << options.b << " differ (compared" << tolerance << ": " << list_of(names) << ")\n"
        << not_compared;
    report_differences(out, options, c);
    return code(CompareStatus::different);
}

Subcommand add_compare_command(CLI::App& simhost)
{
    auto options = std::make_shared<CompareOptions>();
    auto* app = simhost.add_subcommand("compare", "Compare two numeric CSV traces column by column (exit 0 equal, 1 different, 2 not comparable)");
    app->add_option("a", options->a, "First CSV file")->required();
    app->add_option("b", options->b, "Second CSV file (the reference for --rel-tol)")->required();
    // The values are checked by compare_traces, which says what they must be.
    app->add_option("--abs-tol", options->abs_tol, "Absolute tolerance per value (two finite values agree when |a - b| <= abs-tol + rel-tol |b|)");
    app->add_option("--rel-tol", options->rel_tol, "Tolerance relative to |b| per value");
    app->add_option("--columns", options->columns, "Only these columns, comma separated (default: all common columns)")
        ->delimiter(',');
    app->footer(COMPARE_EXIT_STATUS_HELP);
    return {app, [options](std::ostream& out, std::ostream& err) { return compare_traces(*options, out, err); }};
}
