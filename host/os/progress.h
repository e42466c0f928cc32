// The progress bar on stderr of long runs, replays and sweeps: a bar, the count done of the
// total with its unit (steps, rows, cases), the rate and the time left, and a note of the
// caller's (a sweep's cases not ok). Drawn once the work has taken about a second, then at
// most five times a second. Only on a terminal and not with --quiet (enabled false);
// otherwise it does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

class ProgressBar {
public:
    // already_done: counted in the total but done before (a resumed sweep's cases); the rate
    // is of what this process does.
    ProgressBar(std::int64_t total, bool enabled, std::string unit = "steps", std::int64_t already_done = 0);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(std::int64_t done, std::string_view note = {});
    void finish();  // clears the bar

private:
    using Clock = std::chrono::steady_clock;
    std::int64_t total_;
    bool enabled_;
    std::string unit_;
    std::int64_t before_;
    bool drawn_ = false;
    Clock::time_point start_;
    Clock::time_point last_draw_;
};

// The bar's line without its leading carriage return: "[####......] 42.0%  420/1000 cases,
// 3 not ok  2.1 cases/s  276 s left". done is clamped to [0, total] (a total counted ahead,
// as replay's rows, may be short); the rate with a k or M prefix when it is large.
std::string progress_line(std::int64_t done, std::int64_t total, std::int64_t already_done, double elapsed_s,
                          std::string_view unit, std::string_view note);
