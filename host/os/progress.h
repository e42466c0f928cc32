// A progress bar on stderr for long runs: steps done, rate and time left, redrawn a few
// times a second once a run has taken about a second. Only on a terminal and not with
// --quiet; otherwise it does nothing.
#pragma once

#include <chrono>
#include <cstdint>

class ProgressBar {
public:
    ProgressBar(std::int64_t total_steps, bool enabled);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(std::int64_t step);
    void finish();  // clears the bar

private:
    using Clock = std::chrono::steady_clock;
    std::int64_t total_;
    bool enabled_;
    bool drawn_ = false;
    Clock::time_point start_;
    Clock::time_point last_draw_;
};
