// The progress bar's line, the same for run's steps, replay's rows and a sweep's cases: the
// share done, the count, the rate of what this process did and the time left at that rate.
#include "os/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::int64_t done, total, already_done;
    double elapsed_s;
    const char* unit;
    const char* note;
    int filled;  // '#' of the 30 in the bar
    std::vector<std::string> words;
};

TEST(Progress, LineSaysShareCountRateAndTimeLeft)
{
    const Case cases[] = {
        // 420 of 1000 in 200 s: 2.1 cases/s, 580 left take 276 s.
        {"sweep", 420, 1000, 0, 200.0, "cases", ", 3 not ok", 12, {" 42.0%", "420/1000 cases, 3 not ok", "2.1 cases/s", "276 s left"}},
        // Resumed at 500: the 100 done here in 10 s give the rate, the 400 left take 40 s.
        {"resumed sweep", 600, 1000, 500, 10.0, "cases", "", 18, {" 60.0%", "600/1000 cases", "10 cases/s", "40 s left"}},
        // 5e6 steps in 1 s: 5 Msteps/s, and 5e6 more take 1 s.
        {"run", 5000000, 10000000, 0, 1.0, "steps", "", 15, {" 50.0%", "5000000/10000000 steps", "5 Msteps/s", "1 s left"}},
        {"thousands a second", 30000, 60000, 0, 2.0, "rows", "", 15, {"15 krows/s", "2 s left"}},
        // A total counted ahead that falls short: never past the end.
        {"past the total", 120, 100, 0, 4.0, "rows", "", 30, {"100.0%", "100/100 rows", "0 s left"}},
        {"nothing done yet", 0, 50, 0, 2.0, "cases", "", 0, {"  0.0%", "0/50 cases", "0 cases/s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = progress_line(c.done, c.total, c.already_done, c.elapsed_s, c.unit, c.note);
        std::string bar(32, '.');
        bar.front() = '[';
        bar.back() = ']';
        std::fill_n(bar.begin() + 1, c.filled, '#');
        EXPECT_EQ(line.substr(0, 32), bar) << line;
        for (const std::string& word : c.words) {
            EXPECT_NE(line.find(word), std::string::npos) << "no \"" << word << "\" in " << line;
        }
        EXPECT_EQ(line.find("s left") != std::string::npos, c.done > c.already_done) << line;
    }
}

}  // namespace
