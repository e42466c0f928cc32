// The result store: results kept across processes, a line cut short by a kill ignored and
// cut off before the next is appended, the tasks' logs read beside the local one, another
// sweep's folder refused (naming what differs) unless restarted, one sweep at a time.
#include "host_test.h"
#include "sweep/result_store.h"
#include "sweep/sweep_folder.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

CaseResult result(std::int64_t c, const std::string& status = "ok")
{
    CaseResult r;
    r.case_number = c;
    r.status = status;
    r.message = status == "ok" ? "" : "why, with \"quotes\", commas\nand a line break";
    r.metrics = nlohmann::json::array({0.1 * static_cast<double>(c), nullptr, true, std::int64_t{7}, 5e-324});
    r.wall_s = 0.25;
    r.worker = "local/0";
    return r;
}

TEST_F(TempDirTest, ResultsLastAcrossStoresBitForBit)
{
    const SweepFolder folder(dir);
    {
        ResultStore store(folder, "sweep A\n", 10, false);
        EXPECT_EQ(store.count(), 0);
        store.append(result(3));
        store.append(result(7, "crashed"));
        EXPECT_TRUE(store.has(3));
        EXPECT_EQ(store.get(7)->message, result(7, "crashed").message);  // read back while still appending
        store.append(result(1));
    }
    ResultStore store(folder, "sweep A\n", 10, false);
    EXPECT_EQ(store.count(), 3);
    EXPECT_FALSE(store.has(0));
    const auto r = store.get(3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->metrics, result(3).metrics);
    EXPECT_EQ(r->metrics[4].get<double>(), 5e-324);
    EXPECT_EQ(r->metrics[0].get<double>(), 0.1 * 3);
    EXPECT_EQ(store.get(7)->status, "crashed");
    EXPECT_EQ(store.get(7)->message, result(7, "crashed").message);
}

TEST_F(TempDirTest, LineCutShortIsIgnoredAndCutOff)
{
    const SweepFolder folder(dir);
    {
        ResultStore store(folder, "s\n", 5, false);
        store.append(result(0));
        store.append(result(1));
    }
    const fs::path log = ResultStore::state_dir(dir) / "local.log";
    std::string text = read_file(log);
    text.resize(text.size() - 10);  // the second line, cut short
    std::ofstream(log, std::ios::binary) << text;
    {
        ResultStore store(folder, "s\n", 5, false);
        EXPECT_TRUE(store.has(0));
        EXPECT_FALSE(store.has(1));
        store.append(result(2));
    }
    ResultStore store(folder, "s\n", 5, false);
    EXPECT_TRUE(store.has(0));
    EXPECT_FALSE(store.has(1));
    EXPECT_TRUE(store.has(2));
    EXPECT_EQ(store.get(2)->metrics, result(2).metrics);
}

TEST_F(TempDirTest, TaskLogsAreReadAndTheFirstResultOfACaseWins)
{
    const SweepFolder folder(dir);
    ResultStore store(folder, "s\n", 6, false);
    TaskLog task(dir, "task-12_0");
    task.add(result(4));
    task.add(result(5, "timeout"));
    // A half-written temporary of another task is not a result.
    std::ofstream(ResultStore::state_dir(dir) / "task-12_1.log.tmp-99") << result_line(result(0));
    store.append(result(4, "failed"));
    store.rescan();
    EXPECT_EQ(store.count(), 2);
    EXPECT_EQ(store.get(4)->status, "failed");  // local.log first
    EXPECT_EQ(store.get(5)->status, "timeout");
    EXPECT_FALSE(store.has(0));
}

TEST_F(TempDirTest, AnotherSweepsFolderIsRefusedUnlessRestarted)
{
    const SweepFolder folder(dir);
    {
        ResultStore store(folder, "axis plant.r: 1 2\ntraces false\n", 4, false);
        store.append(result(0));
    }
    try {
        ResultStore store(folder, "axis plant.r: 1 3\ntraces false\n", 4, false);
        FAIL() << "accepted";
    } catch (const StoreMismatch& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("was 'axis plant.r: 1 2', is now 'axis plant.r: 1 3'"), std::string::npos) << what;
        EXPECT_NE(what.find("--restart"), std::string::npos);
    }
    ResultStore restarted(folder, "axis plant.r: 1 3\ntraces false\n", 4, true);
    EXPECT_EQ(restarted.count(), 0);
}

TEST_F(TempDirTest, OneSweepAtATimeInAFolder)
{
    const SweepFolder folder(dir);
    ResultStore first(folder, "s\n", 2, false);
    try {
        SweepFolder second(dir);
        FAIL() << "taken twice";
    } catch (const FolderUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("another simhost sweep is writing into this folder (process " +
                                             std::to_string(current_process_id()) + ")"),
                  std::string::npos)
            << e.what();
    }
    // --restart discards what the sweep kept, never the lock it holds.
    folder.discard_earlier();
    EXPECT_TRUE(fs::exists(dir / FolderLock::FILE_NAME));
    EXPECT_THROW(SweepFolder third(dir), FolderUnavailable);
}

// A lock file the system will not open is no held lock: the message says what the system said.
TEST_F(TempDirTest, LockFileThatCannotBeOpenedIsNotCalledBusy)
{
    fs::create_directories(dir / FolderLock::FILE_NAME);  // a folder where the lock file goes
    try {
        SweepFolder folder(dir);
        FAIL() << "taken";
    } catch (const FolderUnavailable& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.find("another simhost"), std::string::npos) << what;
        EXPECT_NE(what.find(std::strerror(EISDIR)), std::string::npos) << what;
    }
}

// A task's log grows by its line at each case: what is there stays byte for byte (nothing is
// written again), and a line cut short by a kill is cut off before the next one goes on.
TEST_F(TempDirTest, TaskLogAppendsEachLine)
{
    const SweepFolder folder(dir);
    ResultStore store(folder, "s\n", 6, false);
    const fs::path log = ResultStore::state_dir(dir) / "task-7_0.log";
    {
        TaskLog task(dir, "task-7_0");
        task.add(result(0));
        const std::string first = read_file(log);
        EXPECT_EQ(first, result_line(result(0)));
        struct stat before{};
        ASSERT_EQ(::stat(log.c_str(), &before), 0);
        task.add(result(1));
        EXPECT_EQ(read_file(log), first + result_line(result(1)));
        struct stat after{};
        ASSERT_EQ(::stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the log was written anew, not appended to";
    }
    std::ofstream(log, std::ios::binary | std::ios::app) << result_line(result(2)).substr(0, 20);
    TaskLog again(dir, "task-7_0");  // the task run again by Slurm
    again.add(result(3));
    EXPECT_EQ(read_file(log), result_line(result(0)) + result_line(result(1)) + result_line(result(3)));
    store.rescan();
    EXPECT_EQ(store.count(), 3);
    EXPECT_FALSE(store.has(2));
}

// Hundreds of task logs under a low open-file limit: the store opens one at a time, and every
// result is read back.
TEST_F(TempDirTest, ManyTaskLogsStayWithinTheOpenFileLimit)
{
    constexpr int LOGS = 300;
    const SweepFolder folder(dir);
    ResultStore store(folder, "s\n", 2 * LOGS, false);
    for (int t = 0; t < LOGS; ++t) {
        TaskLog task(dir, fmt::format("task-9_{}", t));
        task.add(result(2 * t));
        task.add(result(2 * t + 1));
    }
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::int64_t read_back = 0;
    std::string failure;
    try {
        store.rescan();
        for (std::int64_t c = 0; c < 2 * LOGS; ++c) {
            read_back += store.get(c) && store.get(c)->metrics == result(c).metrics ? 1 : 0;
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(store.count(), 2 * LOGS);
    EXPECT_EQ(read_back, 2 * LOGS);
}

}  // namespace
