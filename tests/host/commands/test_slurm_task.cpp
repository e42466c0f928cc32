// One task of a Slurm sweep's array, run as Slurm runs it (SLURM_ARRAY_JOB_ID and
// SLURM_ARRAY_TASK_ID set, the submission written by --dry-run), more than once: two copies
// of a task at once (Slurm requeued it while the first still ran on a node that had lost
// touch with the controller) lose no result, and a task run again after it finished, as a
// requeue runs it, runs none of the cases it already finished. The collect job then gives
// the local engine's results, byte for byte.
#include "commands/sweep_test.h"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

namespace {

constexpr int CASES = 40;

std::string forty_cases()
{
    std::string values;
    for (int i = 0; i < CASES; ++i) {
        values += fmt::format("{}{}", i == 0 ? "" : ", ", 0.5 + 0.025 * i);
    }
    return "scenario = \"base.toml\"\n[[axis]]\nkey = \"plant.r\"\nvalues = [" + values + "]\n";
}

class SlurmTaskTest : public SweepCommandTest {
protected:
    void SetUp() override
    {
        SweepCommandTest::SetUp();
        write("sweep.toml", forty_cases());
        ASSERT_EQ(sweep("local").end.code, 0);
        // The whole sweep in one task of the array.
        ASSERT_EQ(sweep("out", {"--engine", "slurm", "--dry-run", "--cases-per-task", std::to_string(CASES)}).end.code, 0);
        setenv("SLURM_ARRAY_JOB_ID", "77", 1);
        setenv("SLURM_ARRAY_TASK_ID", "0", 1);
    }
    void TearDown() override
    {
        unsetenv("SLURM_ARRAY_TASK_ID");
        unsetenv("SLURM_ARRAY_JOB_ID");
        SweepCommandTest::TearDown();
    }
    ProgramResult task()
    {
        return simhost({"sweep", (dir / "sweep.toml").string(), "-o", (dir / "out").string(), "--quiet", "--slurm-task",
                        std::to_string(CASES)});
    }
    ProgramResult collect()
    {
        return simhost({"sweep", (dir / "sweep.toml").string(), "-o", (dir / "out").string(), "--slurm-collect"});
    }
    // The lines of every log that a run of task 77_0 wrote.
    long result_lines() const
    {
        long lines = 0;
        for (const auto& entry : fs::directory_iterator(dir / "out/sweep-state")) {
            if (entry.path().filename().string().starts_with("task-77_0")) {
                const std::string log = read_file(entry.path());
                lines += std::count(log.begin(), log.end(), '\n');
            }
        }
        return lines;
    }
};

TEST_F(SlurmTaskTest, TwoCopiesAtOnceLoseNoResult)
{
    ProgramResult first, second;
    std::thread other([&] { first = task(); });
    second = task();
    other.join();
    EXPECT_EQ(first.end.code, 0) << first.err;
    EXPECT_EQ(second.end.code, 0) << second.err;
    const auto collected = collect();
    EXPECT_EQ(collected.end.code, 0) << collected.err;
    EXPECT_EQ(read_file(dir / "out/results.csv"), read_file(dir / "local/results.csv"));
}

TEST_F(SlurmTaskTest, TaskRunAgainSkipsTheCasesItFinished)
{
    const auto first = task();
    ASSERT_EQ(first.end.code, 0) << first.err;
    ASSERT_EQ(result_lines(), CASES);
    const auto again = task();
    EXPECT_EQ(again.end.code, 0) << again.err;
    EXPECT_EQ(result_lines(), CASES) << "the task ran again cases it had finished";
    const auto collected = collect();
    EXPECT_EQ(collected.end.code, 0) << collected.err;
    EXPECT_EQ(read_file(dir / "out/results.csv"), read_file(dir / "local/results.csv"));
}

}  // namespace
