// Where the steps of a run go: the summary always; trace.csv (every Nth step), inputs.csv
// (every step), trace.vcd and the plot when the scenario asks for them; progress now and
// then. Each sink is optional, so a run without traces pays only for the summary.
#pragma once

#include "closed_loop.h"
#include "csv_writer.h"
#include "plot.h"
#include "progress.h"
#include "summary.h"
#include "vcd_writer.h"

#include <cstdint>

struct RunRecorder {
    SummaryAccumulator summary;
    double dt = 0.0;
    CsvWriter* trace = nullptr;
    std::int64_t every = 1;
    bool trace_vc = false;  // rlc: trace.csv has a vC column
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
                const double row[15] = {s.t,      s.in[0],  s.in[1],  s.in[2],  s.out[0], s.out[1], s.out[2], s.out[3],
                                        s.out[4], s.out[5], s.out[6], s.out[7], s.vab,    s.il,     s.vc};
                trace->add_row(row);  // 14 columns, or 15 with vC
                until_next_row = every;
            }
            --until_next_row;
        }
        if (inputs != nullptr) {
            const double row[5] = {s.t, dt, s.in[0], s.in[1], s.in[2]};
            inputs->add_row(row);
        }
        if (vcd != nullptr) {
            vcd->add(s.k, s.out[0], s.out[1], s.out[6]);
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
