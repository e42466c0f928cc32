// A sweep's cases for the progress bar (os/progress.h): cases done of all, how many did not
// end ok. Only on a terminal and not with --quiet.
#pragma once

#include "os/progress.h"

#include <cstdint>

class CaseProgress {
public:
    CaseProgress(std::int64_t total, std::int64_t already_done, bool enabled);

    void add(bool ok);  // a case ended
    void draw();        // now and then, and after add
    void finish() { bar_.finish(); }

private:
    std::int64_t done_;  // before this run (resumed) and in it
    std::int64_t not_ok_ = 0;
    ProgressBar bar_;
};
