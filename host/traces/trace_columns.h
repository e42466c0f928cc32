// The columns of trace.csv, each a name and the value it takes from a step record, in one
// table, so that the header and the rows cannot drift apart. Every plant writes the first
// columns; a plant with more state adds its own after them.
#pragma once

#include "run/scenario.h"
#include "run/step_record.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct TraceColumn {
    const char* name;
    double (*value)(const StepRecord&);
};

inline constexpr TraceColumn TRACE_COLUMNS[] = {
    {"t", [](const StepRecord& s) { return s.t; }},
    {"in0", [](const StepRecord& s) { return s.in[0]; }},
    {"in1", [](const StepRecord& s) { return s.in[1]; }},
    {"in2", [](const StepRecord& s) { return s.in[2]; }},
    {"out0", [](const StepRecord& s) { return s.out[0]; }},
    {"out1", [](const StepRecord& s) { return s.out[1]; }},
    {"out2", [](const StepRecord& s) { return s.out[2]; }},
    {"out3", [](const StepRecord& s) { return s.out[3]; }},
    {"out4", [](const StepRecord& s) { return s.out[4]; }},
    {"out5", [](const StepRecord& s) { return s.out[5]; }},
    {"out6", [](const StepRecord& s) { return s.out[6]; }},
    {"out7", [](const StepRecord& s) { return s.out[7]; }},
    {"vab", [](const StepRecord& s) { return s.vab; }},
    {"iL", [](const StepRecord& s) { return s.il; }},
    {"vC", [](const StepRecord& s) { return s.vc; }},  // rlc only
};
inline constexpr std::size_t TRACE_COLUMN_COUNT = std::size(TRACE_COLUMNS);

// How many of the columns a plant's trace has.
inline std::size_t trace_width(PlantKind kind)
{
    return kind == PlantKind::rlc ? TRACE_COLUMN_COUNT : TRACE_COLUMN_COUNT - 1;
}

// The header of a plant's trace.
inline std::vector<std::string> trace_header(PlantKind kind)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < trace_width(kind); ++i) {
        names.emplace_back(TRACE_COLUMNS[i].name);
    }
    return names;
}

// Every column's value of step s into row, in the table's order; each value is read
// through a constant of the table, so the whole row is filled inline.
[[gnu::always_inline]] inline void fill_trace_row(const StepRecord& s, double (&row)[TRACE_COLUMN_COUNT])
{
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((row[I] = TRACE_COLUMNS[I].value(s)), ...);
    }(std::make_index_sequence<TRACE_COLUMN_COUNT>());
}
