// The columns of trace.csv, each a name and the value it takes from a step record, in one
// table (at our controller's widths; the inputs and outputs at others follow the same
// order), so that the header and the rows cannot drift apart. Every plant writes the first
// columns; a plant with more state adds its own after them, and a run with events the
// count of events applied.
#pragma once

#include "scenario/library_description.h"
#include "scenario/scenario.h"
#include "run/step_record.h"

#include <array>
#include <cstddef>
#include <cstring>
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
    {"vC", [](const StepRecord& s) { return s.second_state; }},  // rlc: vC; dcmotor: speed
    {"event", [](const StepRecord& s) { return static_cast<double>(s.events); }},  // with events only
};
inline constexpr std::size_t TRACE_COLUMN_COUNT = std::size(TRACE_COLUMNS);
inline constexpr std::size_t SECOND_STATE_COLUMN = 14;
inline constexpr std::size_t EVENT_COLUMN = 15;

// The columns of a trace at any widths: t, in0..in(n-1), out0..out(m-1), then vab, iL and
// the plant's other columns as in the table (our controller's widths give the table itself).
inline constexpr std::size_t MAX_TRACE_COLUMNS = 1 + MAX_INPUTS + MAX_OUTPUTS + 4 + (MAX_SPICE_PROBES - 2);
inline constexpr std::size_t PLANT_COLUMNS = 4;  // vab, iL, the second state, the event count

// Which of the columns a plant's trace has: every plant the first ones up to iL, a plant
// with a second state its column, a run with events the count of events applied so far.
struct TraceLayout {
    std::size_t width = 0;
    bool event_moves_up = false;  // no second state: the event column takes its place
    VectorWidths widths;
    std::size_t more_probes = 0;  // a netlist's probes past the second, after its column
    std::size_t vab_columns = 1;  // 0 for a netlist: no bridge of simhost's, no vab column
    // Where the second state and the event count are in a full row (fill_trace_row).
    std::size_t second_state_column() const
    {
        return static_cast<std::size_t>(1 + widths.inputs + widths.outputs) + vab_columns + 1;
    }
    std::size_t event_column() const { return second_state_column() + 1 + more_probes; }
};

inline TraceLayout trace_layout(PlantKind kind, bool events, const VectorWidths& widths = {})
{
    const bool second = kind != PlantKind::rl;
    TraceLayout layout{0, events && !second, widths};
    layout.width = layout.second_state_column() + (second ? 1 : 0) + (events ? 1 : 0);
    return layout;
}

// The header of a plant's trace.
inline std::vector<std::string> trace_header(PlantKind kind, bool events, const VectorWidths& widths = {})
{
    std::vector<std::string> names{"t"};
    for (int i = 0; i < widths.inputs; ++i) {
        names.push_back(input_slot_name(i));
    }
    for (int i = 0; i < widths.outputs; ++i) {
        names.push_back(output_slot_name(i));
    }
    names.emplace_back("vab");
    names.emplace_back("iL");
    if (kind != PlantKind::rl) {
        names.emplace_back(kind == PlantKind::rlc ? "vC" : "speed");
    }
    if (events) {
        names.emplace_back(TRACE_COLUMNS[EVENT_COLUMN].name);
    }
    return names;
}

// A run's layout and header: a netlist's plant columns are its probes, named as the
// scenario writes them ("l1#branch", "v(out)") or as [spice.probes] names them, in the order
// of spice.probes, right after the outputs (a netlist has no vab: its trace has no such
// column), then the count of events.
inline TraceLayout trace_layout(const Scenario& sc)
{
    const VectorWidths& widths = sc.library_info.widths;
    if (sc.plant.kind != PlantKind::spice) {
        return trace_layout(sc.plant.kind, !sc.events.empty(), widths);
    }
    const bool second = sc.spice.probes.size() > 1;
    const bool events = !sc.events.empty();
    TraceLayout layout{0, events && !second, widths};
    layout.more_probes = second ? sc.spice.probes.size() - 2 : 0;
    layout.vab_columns = 0;
    layout.width = layout.second_state_column() + (second ? 1 : 0) + layout.more_probes + (events ? 1 : 0);
    return layout;
}

inline std::vector<std::string> trace_header(const Scenario& sc)
{
    const VectorWidths& widths = sc.library_info.widths;
    if (sc.plant.kind != PlantKind::spice) {
        return trace_header(sc.plant.kind, !sc.events.empty(), widths);
    }
    std::vector<std::string> names = trace_header(PlantKind::rl, false, widths);
    names.resize(names.size() - 2);  // no vab, and the probes in iL's place
    for (const SpiceProbe& probe : sc.spice.probes) {
        names.push_back(probe.signal());
    }
    if (!sc.events.empty()) {
        names.emplace_back(TRACE_COLUMNS[EVENT_COLUMN].name);
    }
    return names;
}

// Every column's value of step s into row at our controller's widths, in the table's order;
// each value is read through a constant of the table, so the whole row is filled inline.
[[gnu::always_inline]] inline void fill_trace_row(const StepRecord& s, double* row)
{
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((row[I] = TRACE_COLUMNS[I].value(s)), ...);
    }(std::make_index_sequence<TRACE_COLUMN_COUNT>());
}

// The same at the layout's widths: t, the inputs, the outputs, vab (not a netlist's), iL or
// a netlist's first probe, the second state or its second, its probes past the second and the
// event count.
[[gnu::always_inline]] inline void fill_trace_row(const StepRecord& s, const TraceLayout& layout, double* row)
{
    if (layout.widths.usual() && layout.more_probes == 0 && layout.vab_columns == 1) [[likely]] {
        fill_trace_row(s, row);
        return;
    }
    const auto n = static_cast<std::size_t>(layout.widths.inputs);
    const auto m = static_cast<std::size_t>(layout.widths.outputs);
    row[0] = s.t;
    std::memcpy(row + 1, s.in, sizeof(double) * n);
    std::memcpy(row + 1 + n, s.out, sizeof(double) * m);
    double* plant = row + 1 + n + m;
    if (layout.vab_columns != 0) {
        *plant++ = s.vab;
    }
    plant[0] = s.il;
    plant[1] = s.second_state;
    std::memcpy(plant + 2, s.more_probes, sizeof(double) * layout.more_probes);
    plant[2 + layout.more_probes] = static_cast<double>(s.events);
}

// What each column of a trace holds, for simhost view: a name and a unit. The library's
// signals as its [module] names them (our controller's own names when it is ours), the
// plant's signals and the time by their column names.
inline std::vector<std::pair<std::string, std::string>> trace_labels(const Scenario& sc,
                                                                     const std::vector<std::string>& columns)
{
    std::vector<std::pair<std::string, std::string>> labels;
    for (const std::string& column : columns) {
        const SignalInfo* signal = nullptr;
        if (const auto in = input_slot(column)) {
            signal = &sc.library_info.in[static_cast<std::size_t>(*in)];
        } else if (const auto out = output_slot(column)) {
            signal = &sc.library_info.out[static_cast<std::size_t>(*out)];
        }
        if (signal != nullptr) {
            labels.emplace_back(signal->name, signal->unit);
        } else {
            const char* unit = column == "t" ? "s" : column == "vab" || column == "vC" ? "V" : column == "iL" ? "A"
                               : column == "speed" ? "rad/s" : "";
            labels.emplace_back(column, unit);
        }
    }
    return labels;
}
