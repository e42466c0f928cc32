// The progress bar over a sweep's cases on stderr: cases done of all, how many did not end
// ok, the rate and the time left. Only on a terminal and not with --quiet.
#pragma once

#include <chrono>
#include <cstdint>

class CaseProgress {
public:
    CaseProgress(std::int64_t total, std::int64_t already_done, bool enabled);
    ~CaseProgress();
    CaseProgress(const CaseProgress&) = delete;
    CaseProgress& operator=(const CaseProgress&) = delete;

    void add(bool ok);  // a case ended
    void draw();        // now and then, and after add
    void finish();      // clears the bar

private:
    using Clock = std::chrono::steady_clock;
    std::int64_t total_;
    std::int64_t before_;  // done before this run (resumed)
    std::int64_t done_ = 0;
    std::int64_t not_ok_ = 0;
    bool enabled_;
    bool drawn_ = false;
    Clock::time_point start_;
    Clock::time_point last_draw_;
};
