/*
 * Keeps a one-line progress display on stderr by rewriting the same terminal line. An update that
 * passes the time throttle has progress_line turn counts and elapsed time into text, written after
 * a carriage return and without a newline. finish erases that line, and the destructor calls it,
 * so leaving the scope early clears the bar too.
 */
#include "os/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace {

// "12.3 Msteps/s", "4.5 cases/s".
std::string rate_text(double rate, std::string_view unit)
{
    if (rate >= 1e6) {
        return fmt::format("{:.3g} M{}/s", rate / 1e6, unit);
    }
    if (rate >= 1e4) {
        return fmt::format("{:.3g} k{}/s", rate / 1e3, unit);
    }
    return fmt::format("{:.3g} {}/s", rate, unit);
}

}  // namespace

std::string progress_line(std::int64_t done, std::int64_t total, std::int64_t already_done, double elapsed_s,
                          std::string_view unit, std::string_view note)
{
    done = std::clamp<std::int64_t>(done, 0, total);
    const double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
    // Work done earlier must not inflate the rate: done 500, already_done 400 and 10 s give 10 per
    // second, so the 500 left of 1000 take 50 s.
    const auto here = static_cast<double>(std::max<std::int64_t>(done - already_done, 0));
    const double rate = elapsed_s > 0.0 ? here / elapsed_s : 0.0;
    std::string left;
    // Without a rate the estimate is left out, which also avoids dividing by zero.
    if (rate > 0.0) {
        left = fmt::format("  {:.0f} s left", static_cast<double>(total - done) / rate);
    }
    constexpr int WIDTH = 30;
    // The cast truncates: 42% of 30 is 12.6, drawn as 12 marks.
    const int filled = std::clamp(static_cast<int>(fraction * WIDTH), 0, WIDTH);
    return fmt::format("[{}{}] {:5.1f}%  {}/{} {}{}  {}{}", std::string(static_cast<std::size_t>(filled), '#'),
                       std::string(static_cast<std::size_t>(WIDTH - filled), '.'), fraction * 100.0, done, total, unit,
                       note, rate_text(rate, unit), left);
}

ProgressBar::ProgressBar(std::int64_t total, bool enabled, std::string unit, std::int64_t already_done)
    : total_(total), enabled_(enabled), unit_(std::move(unit)), before_(already_done), start_(Clock::now()),
      last_draw_(start_)
{
}

ProgressBar::~ProgressBar()
{
    finish();
}

void ProgressBar::update(std::int64_t done, std::string_view note)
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
    std::string line = "\r";
    line += progress_line(done, total_, before_, elapsed, unit_, note);
    line += ' ';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressBar::finish()
{
    // Escape codes go out only after a drawing, so a repeated call writes nothing.
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}
