// simhost compare on small pairs of traces: the exit status (0 agree, 1 differ, 2 cannot
// compare) and the words of the report that tell the user where and by how much.
#include "commands/compare_command.h"

#include "host_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct Case {
    // Only labels failure messages; it plays no part in the comparison.
    const char* name;
    const char* a;          // content of A.csv, or nullptr for a file that does not exist
    const char* b;          // content of B.csv, or nullptr
    double abs_tol;
    // Scaled by the size of b and added to abs_tol: 10 against 11 with 0.5 and 0.05 allows 0.5 +
    // 0.05 * 11 = 1.05, so the difference of 1 passes, though neither tolerance would do alone.
    double rel_tol;
    const char* columns;    // comma separated, "" for all common columns
    int status;
    // Searched for one by one, in no particular order. A report of differing files can also
    // contain "agree" (for the other columns), so the status is what settles the verdict.
    std::vector<const char*> words;  // each must appear in the report (out and err together)
};

// Turns one table row into two files and a call of compare_traces, with the report caught in
// string streams instead of printed.
class CompareTest : public TempDirTest {
protected:
    // Writes the pair, runs the comparison, checks status and words.
    void check(const Case& c)
    {
        CompareOptions options;
        options.a = (dir / "A.csv").string();
        options.b = (dir / "B.csv").string();
        // All rows of the table run in one test and share its folder, so the pair of the previous
        // row must go first. Otherwise a row with nullptr would find the old file and never reach
        // the "cannot open" report.
        std::filesystem::remove(options.a);
        std::filesystem::remove(options.b);
        if (c.a) {
            // Binary mode keeps the \r\n of a row as written. The temporary stream closes at the
            // end of the statement, so the content is on disk before the comparison opens the
            // file.
            std::ofstream(options.a, std::ios::binary) << c.a;
        }
        if (c.b) {
            std::ofstream(options.b, std::ios::binary) << c.b;
        }
        options.abs_tol = c.abs_tol;
        options.rel_tol = c.rel_tol;
        // An empty string yields no names and leaves options.columns empty, which asks for all
        // common columns. Spaces are not stripped here: "out0, t" passes " t" on, and the row
        // expects it to match column t.
        std::stringstream list(c.columns);
        for (std::string name; std::getline(list, name, ',');) {
            options.columns.push_back(name);
        }
        std::ostringstream out;
        std::ostringstream err;
        const int status = compare_traces(options, out, err);
        // Joined so that a row need not say which stream holds its words; the last check of this
        // function tells the streams apart.
        const std::string report = out.str() + err.str();
        EXPECT_EQ(status, c.status) << c.name << ":\n" << report;
        for (const char* word : c.words) {
            EXPECT_NE(report.find(word), std::string::npos) << c.name << ": no \"" << word << "\" in:\n" << report;
        }
        // Exit 2 speaks on err only; 0 and 1 report on out only.
        EXPECT_EQ(err.str().empty(), status != 2) << c.name;
    }

};

// The last value is nan on purpose: comparing this text with itself agrees only if nan on both
// sides counts as equal, which a plain == would deny.
const char* const base = "t,out0,out1\n0,1,0.5\n1,2,-3\n2,3,nan\n";

TEST_F(CompareTest, Table)
{
    const Case cases[] = {
        {"equal", base, base, 0, 0, "", 0, {"agree exactly", "3 rows", "t, out0, out1"}},
        {"equal, other spelling", base, "t , out0,out1\r\n0.0,1e0,.5\r\n1,2.000,-3\r\n2,3,NaN\r\n\r\n", 0, 0, "", 0, {"agree"}},
        // Exact is bit for bit: a sign of zero is seen; a tolerance accepts it.
        {"zero and minus zero", "x\n0\n", "x\n-0\n", 0, 0, "", 1, {"differ", "column x: 0 vs -0"}},
        {"minus zero and zero, row 2", "x\n1\n-0.0\n", "x\n1\n0\n", 0, 0, "", 1, {"row 2", "-0 vs 0"}},
        {"zero and minus zero within a tolerance", "x\n0\n", "x\n-0\n", 1e-300, 0, "", 0, {"agree within"}},
        // A number beyond the range of a double is not taken for an infinity or a zero.
        {"beyond the largest double", "x\ninf\n", "x\n1e400\n", 0, 0, "", 2,
         {"B.csv:2", "column \"x\": \"1e400\" is beyond the range of a double"}},
        {"below the least double", "x\n-1e-400\n", "x\n-0\n", 0, 0, "", 2, {"A.csv:2", "\"-1e-400\" is beyond"}},
        {"least subnormal and zeros written out", "x\n5e-324\n0e999\n", "x\n4.9406564584124654e-324\n0.000\n", 0, 0,
         "", 0, {"agree exactly"}},
        {"one value off", base, "t,out0,out1\n0,1,0.5\n1,2,-2.5\n2,3,nan\n", 0, 0, "", 1,
         {"differ", "first difference: row 2", "A.csv line 3", "B.csv line 3", "column out1: -3 vs -2.5",
          "column out1: 1 of 3 rows differ", "largest difference 0.5", "(row 2)", "2 other columns agree"}},
        {"largest of several", "x\n1\n2\n3\n", "x\n1.5\n2\n5\n", 0, 0, "", 1,
         {"first difference: row 1", "2 of 3 rows differ", "largest difference 2 (row 3)"}},
        {"within abs", "x\n1\n", "x\n1.0009\n", 1e-3, 0, "", 0, {"agree within abs-tol 0.001"}},
        {"outside abs", "x\n1\n", "x\n1.0011\n", 1e-3, 0, "", 1, {"differ", "1 vs 1.0011"}},
        {"within rel of b", "x\n100\n", "x\n100.9\n", 0, 1e-2, "", 0, {"agree within", "rel-tol 0.01"}},
        {"rel is of b, not a", "x\n2\n", "x\n1.2\n", 0, 0.5, "", 1, {"differ"}},
        {"rel of a larger b", "x\n1.2\n", "x\n2\n", 0, 0.5, "", 0, {"agree"}},
        {"abs plus rel", "x\n10\n", "x\n11\n", 0.5, 0.05, "", 0, {"agree"}},
        {"nan on both sides", "x\nnan\n", "x\n-NaN\n", 0, 0, "", 0, {"agree"}},
        {"nan on one side", "x\n1\nnan\n", "x\n1\n2\n", 0, 0, "", 1,
         {"row 2", "nan vs 2", "1 with nan on one side only"}},
        {"nan on one side, any tolerance", "x\n1\n", "x\nnan\n", 1e300, 1, "", 1, {"1 vs nan"}},
        {"same infinity", "x\ninf\n-inf\n", "x\nInf\n-INF\n", 0, 0, "", 0, {"agree"}},
        {"infinity against a number", "x\ninf\n", "x\n1e308\n", 1e300, 1, "", 1, {"inf vs 1e+308", "largest difference inf"}},
        {"opposite infinities", "x\ninf\n", "x\n-inf\n", 0, 0, "", 1, {"inf vs -inf"}},
        {"extra row in B", base, "t,out0,out1\n0,1,0.5\n1,2,-3\n2,3,nan\n3,4,5\n", 0, 0, "", 1,
         {"row count differs", "A.csv has 3 rows", "B.csv has 4", "first extra row is", "B.csv line 5"}},
        {"extra rows in A", "x\n1\n2\n3\n", "x\n1\n", 0, 0, "", 1, {"A.csv has 3 rows", "B.csv has 1", "A.csv line 3"}},
        {"only common columns", "t,out0,a_only\n0,1,5\n", "b_only,out0,t\n9,1,0\n", 0, 0, "", 0, {"agree", "t, out0"}},
        {"chosen columns", base, "t,out0,out1\n0,1,7\n1,2,7\n2,3,7\n", 0, 0, "out0, t", 0, {"out0, t"}},
        {"chosen column differs", base, "t,out0,out1\n0,1,7\n1,2,7\n2,3,7\n", 0, 0, "out1", 1, {"column out1: 3 of 3"}},
        {"missing column", base, "t,out0\n0,1\n1,2\n2,3\n", 0, 0, "out0,out1", 2,
         {"column \"out1\" is not in", "B.csv", "t, out0"}},
        {"no common column", "a,b\n1,2\n", "c,d\n1,2\n", 0, 0, "", 2, {"no common column", "a, b", "c, d"}},
        {"bad number", base, "t,out0,out1\n0,1,0.5\n1,2,-3x\n", 0, 0, "", 2, {"B.csv:3", "\"-3x\" is not a number"}},
        {"bad number after the end of A", "x\n1\n", "x\n1\n2\noops\n", 0, 0, "", 2, {"B.csv:4", "\"oops\""}},
        {"wrong field count", "a,b\n1,2\n1\n", "a,b\n1,2\n1,2\n", 0, 0, "", 2, {"A.csv:3", "1 field"}},
        {"missing file", nullptr, base, 0, 0, "", 2, {"A.csv", "cannot open"}},
        {"empty file", base, "", 0, 0, "", 2, {"B.csv", "empty file"}},
        {"both empty of rows", "x\n", "x\n", 0, 0, "", 0, {"0 rows"}},
        {"one row, one column", "x\n1\n", "x\n1\n", 0, 0, "", 0, {"1 row, 1 column (x)"}},
        {"times differ first", "t,x\n0,1\n1,2\n", "t,x\n0,1\n2,5\n", 0, 0, "", 1,
         {"row 2", "column t differs there too; rows are matched by position: were the files made with the same dt "
                   "and output.every?"}},
        {"negative tolerance", base, base, -1, 0, "", 2, {"tolerances"}},
        // Time alone is nothing to compare; a column in one file only is named, not skipped.
        {"only t in common", base, "t\n0\n1\n2\n", 0, 0, "", 2, {"no column to compare besides t", "t, out0, out1"}},
        {"only t chosen", base, base, 0, 0, "t", 2, {"no column to compare besides t"}},
        {"columns in one file only", "t,x,a_only\n0,1,5\n", "b_only,x,t,c_only\n9,1,0,3\n", 0, 0, "", 0,
         {"agree", "(t, x)", "not compared, in one file only: a_only (", "A.csv), b_only (", "B.csv), c_only ("}},
        {"differ, and a column in one file only", "t,x\n0,1\n", "t,x,extra\n0,2,3\n", 0, 0, "", 1,
         {"differ", "not compared, in one file only: extra ("}},
        // The DC motor's speed column was w before it took its signal's name: a trace kept from
        // then compares its w with the speed of one of now, either way round.
        {"old speed column", "t,iL,w\n0,1,2\n1,3,4\n", "t,iL,speed\n0,1,2\n1,3,4\n", 0, 0, "", 0,
         {"agree exactly", "(t, iL, speed)"}},
        {"old speed column differs", "t,iL,speed\n0,1,2\n1,3,4\n", "t,iL,w\n0,1,2\n1,3,5\n", 0, 0, "", 1,
         {"column speed: 4 vs 5", "column speed: 1 of 2 rows differ"}},
        {"old speed column chosen", "t,w\n0,2\n", "t,speed\n0,2\n", 0, 0, "speed", 0, {"(speed)"}},
        {"w beside speed is not the speed", "t,w\n0,2\n", "t,w,speed\n0,2,7\n", 0, 0, "", 0,
         {"(t, w)", "in one file only: speed ("}},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

}  // namespace
