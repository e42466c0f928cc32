// simhost compare: two numeric CSV traces, column by column and row by row.
#pragma once

#include <ostream>
#include <string>
#include <vector>

struct CompareOptions {
    std::string a;                     // first file
    std::string b;                     // second file, the reference for --rel-tol
    double abs_tol = 0.0;
    double rel_tol = 0.0;
    std::vector<std::string> columns;  // empty: every column the two files share
};

// 0 when the files agree, 1 when they differ (report on out), 2 when they cannot be
// compared (one line on err).
int compare_traces(const CompareOptions& options, std::ostream& out, std::ostream& err);
