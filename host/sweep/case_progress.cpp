/*
 * Counts ended cases, resumed ones included, and redraws the bar; the not-ok count starts at zero
 * each run.
 */
#include "sweep/case_progress.h"

#include <fmt/format.h>

CaseProgress::CaseProgress(std::int64_t total, std::int64_t already_done, bool enabled)
    : done_(already_done), bar_(total, enabled, "cases", already_done)
{
}

void CaseProgress::add(bool ok)
{
    ++done_;
    not_ok_ += ok ? 0 : 1;
    draw();
}

void CaseProgress::draw()
{
    bar_.update(done_, fmt::format(", {} not ok", not_ok_));
}
