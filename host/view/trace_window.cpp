/*
 * Builds the JSON the page draws from, out of a trace index. A time window is turned into a row
 * range, which is sent row by row when it is short and as minimum, maximum and mean per bucket
 * when it is long. In both forms the time array and each series have the same length, so that a
 * position in one matches the other.
 */
#include "view/trace_window.h"

#include "traces/plot_buckets.h"

#include <algorithm>
#include <cmath>

namespace {

nlohmann::json number(double v)
{
    // Infinities become null as well as NaN.
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json();
}

// The rows of [t0, t1] and one either side.
std::pair<std::int64_t, std::int64_t> window_rows(const TraceIndex& index, double t0, double t1)
{
    // With times 0 to 5 in steps of 1 and a window of [1.5, 3], first is 2 - 1 = 1. The end starts
    // at 3, moves to 4 because row 3 lies exactly on t1, and then to 5 for the neighbour: rows 1
    // to 4.
    const std::int64_t first = std::max<std::int64_t>(index.first_row_from(t0) - 1, 0);
    std::int64_t end = index.first_row_from(t1);
    if (end < index.rows() && index.value(end, 0) <= t1) {
        ++end;
    }
    end = std::min(end + 1, index.rows());
    // A window with t1 before t0 can put end before first; it is then an empty range.
    return {first, std::max(first, end)};
}

}  // namespace

nlohmann::json trace_window(const TraceIndex& index, const WindowRequest& request)
{
    const auto [first, end] = window_rows(index, request.t0, request.t1);
    const std::int64_t width = std::clamp(request.width, MIN_WIDTH, MAX_WIDTH);
    nlohmann::json out = {{"first", first}, {"end", end}};
    nlohmann::json t = nlohmann::json::array();
    nlohmann::json series = nlohmann::json::array();
    // At a width of 1000, 2000 rows are sent one by one and 2001 rows are put in buckets.
    if (end - first <= std::max(EVERY_ROW_UP_TO, width)) {
        out["bucket_rows"] = 1;
        for (std::int64_t r = first; r < end; ++r) {
            t.push_back(number(index.value(r, 0)));
        }
        for (const std::size_t c : request.columns) {
            nlohmann::json values = nlohmann::json::array();
            for (std::int64_t r = first; r < end; ++r) {
                values.push_back(number(index.value(r, c)));
            }
            series.push_back(std::move(values));
        }
    } else {
        // A period under 2 rows, including the 0 that stands for unknown, leaves the plan with the
        // default period.
        const PlotPeriod period = request.period_rows >= 2.0 ? PlotPeriod{request.period_rows, PeriodSource::scenario}
                                                             : PlotPeriod{};
        const BucketPlan plan = plan_buckets(first, end, period, width);
        out["bucket_rows"] = plan.length;
        std::vector<std::pair<std::int64_t, std::int64_t>> buckets;
        for (std::int64_t j = plan.first_bucket; j < plan.first_bucket + plan.count; ++j) {
            // The plan's outer buckets can reach past the window, so they are cut to it. One with
            // no rows left is dropped here, before the columns are read, which keeps t and each
            // series aligned.
            const std::int64_t a = std::max(plan.boundary(j), first);
            const std::int64_t b = std::min(plan.boundary(j + 1), end);
            if (a < b) {
                buckets.emplace_back(a, b);
                t.push_back(number(index.value(a, 0)));
            }
        }
        for (const std::size_t c : request.columns) {
            nlohmann::json min = nlohmann::json::array(), max = nlohmann::json::array(), mean = nlohmann::json::array();
            for (const auto& [a, b] : buckets) {
                const ColumnSpan s = index.span(a, b, c);
                min.push_back(number(s.min));
                max.push_back(number(s.max));
                // A bucket without a number has count 0; its mean is null, as are its minimum and
                // maximum.
                mean.push_back(s.count > 0 ? number(s.sum / s.count) : nlohmann::json());
            }
            series.push_back({{"min", std::move(min)}, {"max", std::move(max)}, {"mean", std::move(mean)}});
        }
    }
    out["t"] = std::move(t);
    out["series"] = std::move(series);
    return out;
}

nlohmann::json row_near(const TraceIndex& index, double t)
{
    if (index.rows() == 0) {
        return {{"row", nullptr}, {"values", nlohmann::json::array()}};
    }
    // first_row_from gives rows() for a time past the end, so the last row is used there.
    std::int64_t r = std::min(index.first_row_from(t), index.rows() - 1);
    // Only the row before can be nearer. A tie goes to it: with rows at 0 and 1 and t = 0.5, the
    // answer is row 0.
    if (r > 0 && std::fabs(index.value(r - 1, 0) - t) <= std::fabs(index.value(r, 0) - t)) {
        --r;
    }
    nlohmann::json values = nlohmann::json::array();
    for (std::size_t c = 0; c < index.columns().size(); ++c) {
        values.push_back(number(index.value(r, c)));
    }
    return {{"row", r}, {"values", std::move(values)}};
}
