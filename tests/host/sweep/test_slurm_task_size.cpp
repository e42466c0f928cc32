// The cases a Slurm task runs by default, chosen from what a case costs: the decision as a
// table, each K worked out by hand from the rule (a task of K cases, j at once, takes
// ceil(K/j)·c; one task for each slot, but none shorter than 1 s or longer than 10 s; the
// array's limit first, the number of cases last), and the sbatch words and sinfo lines the
// slots come from. The timing itself, on the cluster, is in sweep/slurm_sweep.sh.
#include "sweep/slurm_task_size.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

CaseTiming timed(double mean_s, bool limited = false)
{
    return CaseTiming{8, mean_s, limited};
}

TEST(SlurmTaskSize, ChosenFromTheCostOfACase)
{
    struct Case {
        const char* what;
        std::int64_t cases;
        std::optional<CaseTiming> timing;
        int at_once;
        std::optional<std::int64_t> slots;
        std::int64_t most_tasks;
        std::int64_t per_task;  // worked out by hand
        const char* said;
    };
    const Case cases[] = {
        // 8 ms cases: 1 s is 125 of them, 10 s 1250.
        {"1000 cases of 8 ms on 6 CPUs: one task each", 1000, timed(0.008), 1, 6, 1000, 167,
         "one task for each of the 6 that can run at once"},
        {"on 8 CPUs (four nodes of two): 125, a second each", 1000, timed(0.008), 1, 8, 1000, 125, "one task for each"},
        {"on 100 CPUs: not below a second", 1000, timed(0.008), 1, 100, 1000, 125, "at least 1 s"},
        {"100000 of them on 6 CPUs: not above 10 s", 100000, timed(0.008), 1, 6, 1000, 1250, "at most 10 s"},
        {"no sinfo: tasks of 10 s", 100000, timed(0.008), 1, std::nullopt, 1000, 1250, "at most 10 s"},
        {"no sinfo, a small sweep: one task", 1000, timed(0.008), 1, std::nullopt, 1000, 1000, "every case in one task"},
        {"a million on a cluster of MaxArraySize 50: the limit wins", 1000000, timed(0.008), 1, 6, 50, 20000,
         "within 50 tasks"},
        // 2 s cases: 1 s is one of them, 10 s five.
        {"12 cases of 2 s on 6 CPUs", 12, timed(2.0), 1, 6, 1000, 2, "one task for each"},
        {"100 of them, 4 at once in a task, on 6 slots", 100, timed(2.0), 4, 6, 1000, 17, "4 at once in a task"},
        {"1000 of them, 4 at once, on 6 slots: 5 rounds of 4", 1000, timed(2.0), 4, 6, 1000, 20, "at most 10 s"},
        // A case stopped at the timing's limit (5 s): two a task.
        {"a case of at least 5 s", 1000, timed(5.0, true), 1, 6, 1000, 2, "at least 5 s here"},
        {"a case of 30 s: one a task", 1000, timed(30.0), 1, 6, 1000, 1, "a task about 30 s"},
        {"no case could be timed: the array's limit alone", 1000, std::nullopt, 1, 6, 50, 20, "no case could be timed"},
        {"no case timed, an array of 1000", 1000, std::nullopt, 1, 6, 1000, 1, "within 1000 tasks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TaskSize size = choose_cases_per_task({c.cases, c.timing, c.at_once, c.slots, "the CPUs", c.most_tasks});
        EXPECT_EQ(size.per_task, c.per_task) << size.why;
        EXPECT_NE(size.why.find(c.said), std::string::npos) << size.why;
        EXPECT_EQ(size.why.rfind(std::to_string(c.per_task) + " cases per task", 0), 0u) << size.why;
        const std::int64_t tasks = (c.cases + size.per_task - 1) / size.per_task;
        EXPECT_LE(tasks, c.most_tasks);
    }
}

TEST(SlurmTaskSize, CasesAtOnceAndPartitionsFromTheSbatchWords)
{
    using Words = std::vector<std::string>;
    EXPECT_EQ(sbatch_cpus_per_task({}), 1);
    EXPECT_EQ(sbatch_cpus_per_task({"-c", "4"}), 4);
    EXPECT_EQ(sbatch_cpus_per_task({"-c4"}), 4);
    EXPECT_EQ(sbatch_cpus_per_task({"--cpus-per-task=3"}), 3);
    EXPECT_EQ(sbatch_cpus_per_task({"--cpus-per-task", "5", "--time=10"}), 5);
    EXPECT_EQ(sbatch_cpus_per_task({"--cpus-per-task=2", "-c8"}), 8);  // the last wins, as in sbatch
    EXPECT_EQ(sbatch_cpus_per_task({"-c", "two"}), 1);
    EXPECT_EQ(sbatch_cpus_per_task({"-c", "0"}), 1);
    EXPECT_EQ(sbatch_cpus_per_task({"--chdir=/x", "--comment=c9"}), 1);
    EXPECT_EQ(sbatch_partitions({}), Words{});
    EXPECT_EQ(sbatch_partitions({"-p", "short,long"}), (Words{"short", "long"}));
    EXPECT_EQ(sbatch_partitions({"-pshort"}), Words{"short"});
    EXPECT_EQ(sbatch_partitions({"--partition=gpu", "--parsable"}), Words{"gpu"});
    EXPECT_EQ(sbatch_partitions({"--partition", "a", "--partition=b"}), Words{"b"});
}

TEST(SlurmTaskSize, CpusOfThePartitionsFromSinfo)
{
    const std::string lines = "test* 0/6/0/6\nbig 10/20/2/32\ndown 0/0/8/8\n";
    EXPECT_EQ(partition_cpus({}, lines), 6);                  // the default one
    EXPECT_EQ(partition_cpus({"big"}, lines), 30);            // without the 2 down or drained
    EXPECT_EQ(partition_cpus({"test", "big"}, lines), 36);
    EXPECT_EQ(partition_cpus({"nope"}, lines), std::nullopt);
    EXPECT_EQ(partition_cpus({"down"}, lines), std::nullopt);  // none that runs anything
    EXPECT_EQ(partition_cpus({}, "test* 0/6/0\n"), std::nullopt);
    EXPECT_EQ(partition_cpus({}, "big 1/2/0/3\n"), std::nullopt);  // no default partition
    EXPECT_EQ(partition_cpus({}, ""), std::nullopt);
}

}  // namespace
