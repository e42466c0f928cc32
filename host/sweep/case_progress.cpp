/*
 * Keeps a progress bar on one line of stderr by rewriting that line in place. add() counts a
 * finished case and calls draw(), which skips redraws that come too soon; finish(), also run by
 * the destructor, wipes the line if a bar is on it. The drawn_ flag ties the two together.
 */
#include "sweep/case_progress.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>

CaseProgress::CaseProgress(std::int64_t total, std::int64_t already_done, bool enabled)
    : total_(total), before_(already_done), enabled_(enabled), start_(Clock::now()), last_draw_(start_)
{
}

CaseProgress::~CaseProgress()
{
    finish();
}

void CaseProgress::add(bool ok)
{
    ++done_;
    not_ok_ += ok ? 0 : 1;
    draw();
}

void CaseProgress::draw()
{
    if (!enabled_ || total_ <= 0) {
        return;
    }
    const auto now = Clock::now();
    if (drawn_ && now - last_draw_ < std::chrono::milliseconds(200)) {
        return;
    }
    last_draw_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const std::int64_t done = before_ + done_;
    // Resumed cases count towards the bar but not the rate: of 100 cases, 40 resumed and 10 done
    // in 20 s give 0.5 cases/s and 50 / 0.5 = 100 s left.
    const double rate = elapsed > 0.0 ? static_cast<double>(done_) / elapsed : 0.0;
    const std::string left = rate > 0.0 ? fmt::format("{:.0f} s left", static_cast<double>(total_ - done) / rate) : "";
    constexpr int WIDTH = 30;
    const int filled = static_cast<int>(static_cast<double>(done) / static_cast<double>(total_) * WIDTH);
    const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(WIDTH - filled), '.');
    const auto line = fmt::format("\r[{}] {}/{} cases, {} not ok, {:.3g} cases/s, {} ", bar, done, total_, not_ok_,
                                  rate, left);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void CaseProgress::finish()
{
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}
