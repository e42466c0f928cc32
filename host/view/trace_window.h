// What the page draws of a run: the rows of a time window for the columns asked for, every
// row when there are few enough, else min..max and the mean per pixel column, as plot.png
// draws a long run (traces/plot_buckets.h cuts the buckets: counted from row 0, so that a
// pan keeps them where they were, and whole periods of the library's PWM when the run knew
// its period, so that a gate's mean is its duty).
#pragma once

#include "view/trace_index.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

// Up to this many rows in a window (or one a pixel column, on a wider panel) every row is sent.
inline constexpr std::int64_t EVERY_ROW_UP_TO = 2000;
inline constexpr std::int64_t MIN_WIDTH = 50;
inline constexpr std::int64_t MAX_WIDTH = 4000;

struct WindowRequest {
    double t0 = 0.0;
    double t1 = 0.0;
    std::int64_t width = 1000;         // the panel's pixel columns, within MIN_WIDTH .. MAX_WIDTH
    std::vector<std::size_t> columns;  // of the index
    double period_rows = 0.0;          // the library's PWM period in rows, when known: buckets of whole periods
};

// The rows of [t0, t1], and the one either side so that the lines reach the edges:
//   {"first": row, "end": row, "bucket_rows": 1 or n, "t": [...],
//    "series": [[v...] ...]}                        every row, one array per column asked for
//    "series": [{"min": [...], "max": [...], "mean": [...]} ...]   per bucket, t its first row's
// NaN is null, as in JSON it must be.
nlohmann::json trace_window(const TraceIndex& index, const WindowRequest& request);

// Every column's value at the row nearest to time t: {"row": r, "values": [...]}.
nlohmann::json row_near(const TraceIndex& index, double t);
