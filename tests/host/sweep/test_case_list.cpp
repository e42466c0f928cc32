// The case numbers a sweep names on stderr: runs of consecutive ones shortened, at most the
// limit kept (a run that starts within it whole) and the rest counted, however many there are.
#include "sweep/results_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Listed {
    std::vector<std::int64_t> cases;
    std::size_t limit;
    std::string text;
};

TEST(CaseListTest, RunsAreShortenedAndWhatIsPastTheLimitCounted)
{
    for (const Listed& c : {Listed{{}, 50, ""}, Listed{{3}, 50, "3"}, Listed{{0, 1, 2, 3, 4, 5}, 50, "0-5"},
                            Listed{{1, 2, 3, 7, 9, 10}, 50, "1-3, 7, 9-10"},
                            Listed{{0, 2, 4, 6, 8, 10, 12}, 5, "0, 2, 4, 6, 8 and 2 more"},
                            Listed{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 20, 21}, 5, "0-9 and 2 more"},
                            Listed{{17, 301, 302}, 50, "17, 301-302"}}) {
        CaseList list(c.limit);
        for (const std::int64_t n : c.cases) {
            list.add(n);
        }
        EXPECT_EQ(list.text(), c.text);
        EXPECT_EQ(list.size(), static_cast<std::int64_t>(c.cases.size()));
        EXPECT_EQ(list.empty(), c.cases.empty());
    }
}

TEST(CaseListTest, AMillionCasesAreCountedNotKept)
{
    CaseList list;
    for (std::int64_t n = 0; n < 2'000'000; n += 2) {
        list.add(n);
    }
    EXPECT_EQ(list.size(), 1'000'000);
    const std::string text = list.text();
    EXPECT_EQ(text.substr(0, 12), "0, 2, 4, 6, ");
    EXPECT_EQ(text.substr(text.size() - 22), "96, 98 and 999950 more");
}

}  // namespace
