/*
 * Draws a progress line on stderr that overwrites itself. update() can be called often, since it
 * returns early until enough time has passed since the start and the last drawing. finish() wipes
 * the line, and the destructor calls it too, so that leaving early clears the bar as well.
 */
#include "os/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

ProgressBar::ProgressBar(std::int64_t total_steps, bool enabled)
    : total_(total_steps), enabled_(enabled), start_(Clock::now()), last_draw_(start_)
{
}

ProgressBar::~ProgressBar()
{
    finish();
}

void ProgressBar::update(std::int64_t step)
{
    if (!enabled_ || total_ <= 0) {
        return;
    }
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    if (elapsed < 1.0 || now - last_draw_ < std::chrono::milliseconds(200)) {
        return;
    }
    last_draw_ = now;
    step = std::clamp<std::int64_t>(step, 0, total_);  // a total that was counted ahead (replay's rows) may be short
    // Step 300 of 1200 after 2 s: done is 0.25, rate 150 steps/s, left 900 / 150 = 6 s, and 7 of
    // the 30 places are filled (7.5 cut off).
    const double done = static_cast<double>(step) / static_cast<double>(total_);
    const double rate = static_cast<double>(step) / elapsed;
    const double left = rate > 0.0 ? static_cast<double>(total_ - step) / rate : 0.0;
    constexpr int WIDTH = 30;
    const int filled = static_cast<int>(done * WIDTH);
    const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(WIDTH - filled), '.');
    const auto line = fmt::format("\r[{}] {:5.1f}%  {}/{} steps  {:.3g} Msteps/s  {:.0f} s left ", bar, done * 100.0,
                                  step, total_, rate / 1e6, left);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressBar::finish()
{
    // Without a drawn bar no escape sequence is written, and a second call does nothing.
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}
