// Where the steps of a run go on the host side: the summary always; trace.csv (every Nth
// step) and, on Linux, trace.bin beside it for simhost view; inputs.csv (every step),
// trace.vcd and the plot when the scenario asks for them; progress now and then. Each sink is optional, so a run without traces pays only for the
// summary.
#pragma once

#include "os/progress.h"
#include "run/closed_loop.h"
#include "run/summary_accumulator.h"
#include "traces/csv_writer.h"
#include "traces/plot.h"
#include "traces/trace_columns.h"
#ifndef _WIN32
#include "traces/trace_index_writer.h"
#endif
#include "traces/vcd_writer.h"

#include <cstdint>

struct TraceSinks {
    SummaryAccumulator summary;
    double dt = 0.0;
    CsvWriter* trace = nullptr;
#ifndef _WIN32
    TraceIndexWriter* trace_index = nullptr;  // trace.bin: the same rows as trace.csv
#endif
    std::int64_t every = 1;
    TraceLayout layout = {};  // the columns: the widths, the event column in the second state's place
    CsvWriter* inputs = nullptr;
    VcdWriter* vcd = nullptr;
    PlotCollector* plot = nullptr;
    ProgressBar* progress = nullptr;
    std::int64_t until_next_row = 0;

    // Inlined into the loop: a call per step is a good part of the loop's own cost.
    [[gnu::always_inline]] void record(const StepRecord& s)
    {
        summary.add(s);
        if (trace != nullptr) {
            if (until_next_row == 0) {
                double row[MAX_TRACE_COLUMNS];
                fill_trace_row(s, layout, row);
                if (layout.event_moves_up) {
                    row[layout.second_state_column()] = row[layout.event_column()];
                }
                trace->add_row(row);  // as many of them as the trace has columns
#ifndef _WIN32
                if (trace_index != nullptr) {
                    trace_index->add_row(row);
                }
#endif
                until_next_row = every;
            }
            --until_next_row;
        }
        if (inputs != nullptr) {
            double row[2 + MAX_INPUTS] = {s.t, dt};
            copy_slots<SIMUSER_INPUTS>(row + 2, s.in, layout.widths.inputs);
            inputs->add_row(row);  // t, dt and the library's inputs
        }
        if (vcd != nullptr) {
            vcd->add(s.k, s.out);
        }
        if (plot != nullptr) {
            plot->add(s);
        }
    }

    void tick(std::int64_t k)
    {
        if (progress != nullptr) {
            progress->update(k);
        }
    }
};
