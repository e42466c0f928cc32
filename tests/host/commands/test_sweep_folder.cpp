// A sweep's output folder, end to end through the built program: one simhost at a time in it
// (a second sweep is refused while the first runs, --restart or not, and the results stay the
// first one's), a lock file the system will not open is said as such, the collect job waits
// for a folder held a moment, a local sweep is refused while the folder's Slurm jobs are
// queued, a rebuilt library or an edited input file that a kept result read is a changed
// sweep, and the cases of a killed sweep end with it, so that the same command finishes it.
#include "commands/sweep_test.h"

#include "os/folder_lock.h"
#include "sweep/input_files.h"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Waits until the sweep has kept at least one result in dir.
bool wait_for_a_result(const fs::path& dir, std::chrono::seconds limit = 60s)
{
    const fs::path log = dir / "sweep-state/local.log";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(log, ec) && fs::file_size(log, ec) > 0) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The processes whose command line names text (the cases of a sweep into a folder of that name).
std::vector<std::string> processes_naming(const std::string& text)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string cmdline = read_file(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(text) != std::string::npos) {
            found.push_back(pid + ": " + cmdline);
        }
    }
    return found;
}

// The case folders (DIR/cases/<case>/) that running processes name: each case is a run and
// its library side, both naming the case's folder.
std::set<std::string> cases_running(const std::string& cases_dir)
{
    std::set<std::string> found;
    for (const auto& line : processes_naming(cases_dir)) {
        const auto at = line.find(cases_dir) + cases_dir.size();
        found.insert(line.substr(at, line.find_first_of("/ ", at) - at));
    }
    return found;
}

const std::string LONG_CASES = "scenario = \"base.toml\"\n[set]\n\"run.stop\" = 0.05\n[[axis]]\nkey = \"plant.r\"\n"
                               "range = { from = 0.5, to = 2.0, count = 24 }\n";

// A second sweep into a folder a sweep is working in is refused, with --restart too (which
// would discard the first one's results under it): the folder ends with the first sweep's
// results alone, byte for byte those of the same sweep run on its own.
TEST_F(SweepCommandTest, SecondSweepIntoAFolderInUseIsRefused)
{
    write("sweep.toml", LONG_CASES);
    write("other.toml", LONG_CASES + "[montecarlo]\ncount = 1\nseed = 4\nvary = { \"plant.l\" = { tolerance = 0.1 } }\n");
    ASSERT_EQ(sweep("alone", {"-j", "3"}).end.code, 0);
    ChildProcess first({SIMHOST_PROGRAM, "sweep", (dir / "sweep.toml").string(), "-o", (dir / "out").string(), "-q", "-j", "3"});
    ASSERT_TRUE(wait_for_a_result(dir / "out"));
    for (const auto& more : {std::vector<std::string>{}, std::vector<std::string>{"--restart"}}) {
        SCOPED_TRACE(more.empty() ? "plain" : "--restart");
        std::vector<std::string> args = {"sweep", (dir / "other.toml").string(), "-o", (dir / "out").string(), "-q", "-j", "3"};
        args.insert(args.end(), more.begin(), more.end());
        const auto second = simhost(args);
        EXPECT_EQ(second.end.code, 2) << second.err;
        EXPECT_NE(second.err.find("another simhost sweep is writing into this folder (process " +
                                  std::to_string(first.pid()) + ")"),
                  std::string::npos)
            << second.err;
    }
    while (first.reading()) {
        poll_children({&first}, 1000);
    }
    EXPECT_EQ(first.wait().code, 0) << first.err();
    EXPECT_EQ(read_file(dir / "out/results.csv"), read_file(dir / "alone/results.csv"));
    EXPECT_FALSE(fs::exists(dir / "out" / FolderLock::FILE_NAME));
}

// A folder whose lock file the system will not open is no busy folder: the message says what
// the system said (here the lock file's name is taken by a folder).
TEST_F(SweepCommandTest, LockFileThatCannotBeOpenedIsSaidAsSuch)
{
    write("sweep.toml", GRID);
    fs::create_directories(dir / "out" / FolderLock::FILE_NAME);
    fs::create_directories(dir / "out/sweep-state/lock");  // where the lock file used to be
    const auto r = sweep("out");
    EXPECT_EQ(r.end.code, 2);
    EXPECT_EQ(r.err.find("another simhost"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::strerror(EISDIR)), std::string::npos) << r.err;
}

// The collect job waits for a folder that another simhost holds a moment (here for two
// seconds), then collects: the cases without a result are named, not a busy folder.
TEST_F(SweepCommandTest, CollectWaitsForAFolderHeldAMoment)
{
    write("sweep.toml", GRID);
    fs::create_directories(dir / "out");
    ChildProcess holder({"flock", (dir / "out" / FolderLock::FILE_NAME).string(), "sleep", "2"});
    std::this_thread::sleep_for(300ms);  // the lock taken
    const auto start = std::chrono::steady_clock::now();
    const auto r = simhost({"sweep", (dir / "sweep.toml").string(), "-o", (dir / "out").string(), "--slurm-collect"});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(r.end.code, 3) << r.err;
    EXPECT_NE(r.err.find("6 of 6 cases have no result: 0-5"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "out/slurm/collect.status"), "3\n");
    (void)holder.wait();
}

// While the folder's last Slurm submission still has jobs in the queue (squeue says so: here
// a stand-in on PATH), a local sweep of it is refused, as a second submission is.
TEST_F(SweepCommandTest, LocalSweepIsRefusedWhileTheFoldersJobsAreQueued)
{
    write("sweep.toml", GRID);
    fs::create_directories(dir / "out/slurm");
    write("out/slurm/jobs.txt", "4101\n4102\n");
    fs::create_directories(dir / "bin");
    const fs::path squeue = write("bin/squeue", "#!/bin/sh\necho 4101\necho 4101\necho 4102\n");
    fs::permissions(squeue, fs::perms::owner_all);
    const std::string path = std::getenv("PATH");
    setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
    const auto r = sweep("out");
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(r.end.code, 2) << r.err;
    EXPECT_NE(r.err.find("the sweep's jobs 4101 4102 are still in the queue"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out/sweep-state/local.log"));
    // Once they have left the queue, it runs.
    write("bin/squeue", "#!/bin/sh\necho 'slurm_load_jobs error: Invalid job id specified' >&2\nexit 1\n");
    setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
    const auto after = sweep("out");
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(after.end.code, 0) << after.err;
}

const std::string TWO_LIBRARIES = "scenario = \"base.toml\"\n[[axis]]\nkey = \"module.library\"\n"
                                  "values = [\"a.so\", \"b.so\"]\n[[axis]]\nkey = \"plant.r\"\nvalues = [1.0, 2.0]\n";

// The log of a sweep without the results of the cases named.
void forget_results(const fs::path& dir, const std::set<std::int64_t>& cases)
{
    const fs::path log = dir / "sweep-state/local.log";
    std::istringstream in(read_file(log));
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (cases.count(nlohmann::json::parse(line)["case"].get<std::int64_t>()) == 0) {
            kept += line + "\n";
        }
    }
    std::ofstream(log, std::ios::binary | std::ios::trunc) << kept;
}

// What a case reads besides the scenario is part of its result: a rebuilt library or an
// edited reference file that a kept result read makes the folder another sweep's, named by
// the file, its key and how it changed.
TEST_F(SweepCommandTest, ChangedLibraryOrInputFileThatAKeptResultReadIsAnotherSweep)
{
    fs::copy_file(library_path(), dir / "a.so");
    fs::copy_file(library_path(), dir / "b.so");
    write("libraries.toml", TWO_LIBRARIES);
    write("ref.csv", "t,v\n0,0\n0.001,1\n");
    write("csv.toml", "scenario = \"base.toml\"\n[set]\n\"reference.kind\" = \"csv\"\n\"reference.file\" = \"ref.csv\"\n"
                      "\"reference.column\" = \"v\"\n[[axis]]\nkey = \"plant.r\"\nvalues = [1.0, 2.0]\n");
    // A library that loads its neighbour through RUNPATH $ORIGIN: the neighbour is read too.
    fs::create_directory(dir / "origin");
    for (const char* name : {"origin.so", "libsimhost_neighbour.so"}) {
        fs::copy_file(fs::path(HOSTILE_DIR) / "origin" / name, dir / "origin" / name);
    }
    write("origin.toml", "scenario = \"base.toml\"\n[set]\n\"module.library\" = \"origin/origin.so\"\n[[axis]]\n"
                         "key = \"plant.r\"\nvalues = [1.0, 2.0]\n");
    struct Change {
        std::string sweep_file, changed, expected;
    };
    for (const Change& c : {Change{"libraries.toml", "a.so", "a.so (module.library, axis value 1) changed since case 0 ran"},
                            Change{"csv.toml", "ref.csv", "ref.csv (reference.file) changed since case 0 ran"},
                            Change{"origin.toml", "origin/libsimhost_neighbour.so",
                                   "origin/libsimhost_neighbour.so (loaded by module.library) changed since case 0 ran"}}) {
        SCOPED_TRACE(c.changed);
        const fs::path out = dir / ("out-" + c.changed);
        const auto args = std::vector<std::string>{"sweep", (dir / c.sweep_file).string(), "-o", out.string(), "-q"};
        ASSERT_EQ(simhost(args).end.code, 0);
        const std::string before = file_state(dir / c.changed);
        ASSERT_EQ(simhost(args).end.code, 0) << "the same sweep again";
        std::ofstream(dir / c.changed, std::ios::binary | std::ios::app) << (c.changed == "ref.csv" ? "0.0015,2\n" : "rebuilt");
        ASSERT_NE(file_state(dir / c.changed), before);
        const auto again = simhost(args);
        EXPECT_EQ(again.end.code, 2) << again.err;
        EXPECT_NE(again.err.find(out.string() + " holds the results of another sweep: " + (dir / c.expected).string() +
                                 " (was " + before + ", is now " + file_state(dir / c.changed) + ")"),
                  std::string::npos)
            << again.err;
        EXPECT_EQ(simhost({"sweep", (dir / c.sweep_file).string(), "-o", out.string(), "-q", "--restart"}).end.code, 0);
    }
}

// A library that only cases without a result read may change (mended after its cases were
// cancelled): the same command runs those cases with it, and keeps the others.
TEST_F(SweepCommandTest, LibraryThatOnlyCasesWithoutAResultReadMayChange)
{
    fs::copy_file(library_path(), dir / "a.so");
    fs::copy_file(library_path(), dir / "b.so");
    write("sweep.toml", TWO_LIBRARIES);
    ASSERT_EQ(sweep("out").end.code, 0);
    const std::string fresh = read_file(dir / "out/results.csv");
    forget_results(dir / "out", {2, 3});  // the cases of b.so
    std::ofstream(dir / "b.so", std::ios::binary | std::ios::app) << "mended";
    const auto again = simhost({"sweep", (dir / "sweep.toml").string(), "-o", (dir / "out").string()});
    EXPECT_EQ(again.end.code, 0) << again.err;
    EXPECT_NE(again.out.find("4 cases (4 grid points x 1), 2 run now"), std::string::npos) << again.out;
    EXPECT_EQ(read_file(dir / "out/results.csv"), fresh);
    // Now case 2 has a result read from the mended b.so: another change of it is refused.
    std::ofstream(dir / "b.so", std::ios::binary | std::ios::app) << "again";
    EXPECT_EQ(sweep("out").end.code, 2);
}

// A Slurm task whose cases would read a library changed since the submission runs none of
// them; a task whose cases read only what did not change runs them.
TEST_F(SweepCommandTest, SlurmTaskRefusesALibraryChangedSinceTheSubmission)
{
    fs::copy_file(library_path(), dir / "a.so");
    fs::copy_file(library_path(), dir / "b.so");
    write("sweep.toml", TWO_LIBRARIES);
    ASSERT_EQ(sweep("out", {"--engine", "slurm", "--dry-run", "--cases-per-task", "2"}).end.code, 0);
    const std::string before = file_state(dir / "a.so");
    std::ofstream(dir / "a.so", std::ios::binary | std::ios::app) << "rebuilt";
    setenv("SLURM_ARRAY_JOB_ID", "77", 1);
    auto task = [&](const char* index) {
        setenv("SLURM_ARRAY_TASK_ID", index, 1);
        return simhost({"sweep", (dir / "sweep.toml").string(), "-o", (dir / "out").string(), "--slurm-task", "2"});
    };
    const auto first = task("0");  // cases 0 and 1: a.so
    const auto second = task("1");  // cases 2 and 3: b.so
    unsetenv("SLURM_ARRAY_TASK_ID");
    unsetenv("SLURM_ARRAY_JOB_ID");
    EXPECT_EQ(first.end.code, 2) << first.err;
    EXPECT_NE(first.err.find((dir / "a.so").string() + " (module.library, axis value 1) changed since the sweep was "
                             "submitted (was " + before + ", is now " + file_state(dir / "a.so") + ")"),
              std::string::npos)
        << first.err;
    std::string logs_0, logs_1;  // what the tasks' runs wrote, each in a log of its own: task-77_INDEX-HOST-PID.log
    for (const auto& entry : fs::directory_iterator(dir / "out/sweep-state")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("task-77_0-")) {
            logs_0 += read_file(entry.path());
        } else if (name.starts_with("task-77_1-")) {
            logs_1 += read_file(entry.path());
        }
    }
    EXPECT_EQ(logs_0, "");
    EXPECT_EQ(second.end.code, 0) << second.err;
    EXPECT_EQ(std::count(logs_1.begin(), logs_1.end(), '\n'), 2);
}

// kill -9 of a sweep with traces (each case in a folder of its own), its cases hanging in
// their library: they end with it (none is left running to hold its folder), and once the
// library is mended the same command finishes the sweep with every case ok.
TEST_F(SweepCommandTest, KilledSweepsCasesEndWithItAndTheSameCommandFinishes)
{
    fs::create_symlink(fs::path(HOSTILE_DIR) / "hang.so", dir / "lib.so");
    write("sweep.toml", "traces = true\nscenario = \"base.toml\"\n[set]\n\"module.library\" = \"lib.so\"\n"
                        "\"output.plot\" = false\n[[axis]]\nkey = \"plant.r\"\nvalues = [1.0, 2.0, 3.0, 4.0]\n");
    const std::string out = (dir / "killed-sweep").string();
    const std::vector<std::string> command = {SIMHOST_PROGRAM, "sweep", (dir / "sweep.toml").string(), "-o", out, "-q", "-j", "4"};
    ChildProcess running(command);
    auto cases = cases_running(out + "/cases/");
    for (int i = 0; i < 600 && cases.size() < 4; ++i) {
        std::this_thread::sleep_for(50ms);
        cases = cases_running(out + "/cases/");
    }
    ASSERT_EQ(cases.size(), 4u) << "the cases did not start";
    std::this_thread::sleep_for(300ms);  // each has its folder
    running.kill(SIGKILL);
    (void)running.wait();
    auto left = processes_naming(out + "/cases/");
    for (int i = 0; i < 40 && !left.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        left = processes_naming(out + "/cases/");
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the cases still running, e.g. " << left.front();
    for (const auto& process : left) {
        ::kill(std::stoi(process), SIGKILL);  // what the test started, so that a failure leaves nothing behind
    }
    fs::remove(dir / "lib.so");
    fs::create_symlink(library_path(), dir / "lib.so");
    auto again = command;
    again.erase(again.begin());
    const auto finished = simhost(again);
    EXPECT_EQ(finished.end.code, 0) << finished.err;
    const auto rows = nlohmann::json::parse(read_file(fs::path(out) / "results.json"))["rows"];
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& row : rows) {
        EXPECT_EQ(row["status"], "ok") << row["message"];
    }
}

// A case whose library is sent SIGTERM from outside (as Slurm sends it to every process of a
// task it cancels, the library's first) has no result: it is named on stderr, and the same
// command runs it once the library is mended; a crash of its own would have been its row.
TEST_F(SweepCommandTest, CaseWhoseLibraryIsStoppedFromOutsideHasNoResult)
{
    fs::create_symlink(fs::path(HOSTILE_DIR) / "hang.so", dir / "hang.so");
    write("sweep.toml", "scenario = \"base.toml\"\n[[axis]]\nkey = \"module.library\"\nvalues = [\"hang.so\", \"" +
                            library_path() + "\"]\n");
    const std::vector<std::string> command = {SIMHOST_PROGRAM, "sweep", (dir / "sweep.toml").string(), "-o",
                                              (dir / "out").string(), "-q", "-j", "1"};
    ChildProcess running(command);
    // The library side of case 0: the process naming hang.so that has mapped it (or its
    // private copy, hang.*.so). Neither the case's process nor a template loads it itself, and
    // their genealogy alone cannot tell them apart from the side before the side is forked.
    std::string side;
    for (int i = 0; i < 600 && side.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        for (const auto& p : processes_naming((dir / "hang.so").string())) {
            const std::string pid = p.substr(0, p.find(':'));
            if (read_file(fs::path("/proc") / pid / "maps").find("/hang.") != std::string::npos) {
                side = pid;
            }
        }
    }
    ASSERT_FALSE(side.empty()) << "case 0 did not start";
    std::this_thread::sleep_for(200ms);  // well into its steps
    ::kill(std::stoi(side), SIGTERM);
    while (running.reading()) {
        poll_children({&running}, 1000);
    }
    EXPECT_EQ(running.wait().code, 3) << running.err();
    EXPECT_NE(running.err().find("case 0 did not run: its library was stopped from outside"), std::string::npos)
        << running.err();
    EXPECT_NE(running.err().find("1 of 2 cases have no result: 0"), std::string::npos) << running.err();
    fs::remove(dir / "hang.so");
    fs::create_symlink(library_path(), dir / "hang.so");
    auto again = command;
    again.erase(again.begin());
    const auto finished = simhost(again);
    EXPECT_EQ(finished.end.code, 0) << finished.err;
    EXPECT_EQ(results("out")["rows"].size(), 2u);
}

// A case whose folder another simhost holds (a run of the user's into DIR/cases/1) did not
// run: it has no result, said so, and the same command runs it once the folder is free.
TEST_F(SweepCommandTest, CaseWhoseFolderIsBusyHasNoResultAndRunsNextTime)
{
    write("sweep.toml", "traces = true\nscenario = \"base.toml\"\n[set]\n\"output.plot\" = false\n[[axis]]\n"
                        "key = \"plant.r\"\nvalues = [1.0, 2.0, 3.0]\n");
    std::optional<FolderLock> held(std::in_place, dir / "out/cases/1");
    const auto r = sweep("out");
    EXPECT_EQ(r.end.code, 3) << r.err;
    EXPECT_NE(r.err.find("case 1 did not run: " + (dir / "out/cases/1").string() + ": another simhost run is writing"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1 of 3 cases have no result: 1"), std::string::npos) << r.err;
    held.reset();
    const auto again = sweep("out");
    EXPECT_EQ(again.end.code, 0) << again.err;
    EXPECT_EQ(results("out")["rows"].size(), 3u);
}

// A case that cannot write its files (here a file-size limit, as a full disk would) did not
// run for a reason of this machine's, not of its own: it has no result, the sweep stops
// with the status of a file not written, and the same command runs it once there is room.
TEST_F(SweepCommandTest, CaseThatCannotWriteItsFilesHasNoResultAndRunsNextTime)
{
    write("sweep.toml", "traces = true\nscenario = \"base.toml\"\n[set]\n\"output.plot\" = false\n[[axis]]\n"
                        "key = \"plant.r\"\nvalues = [1.0, 2.0, 3.0]\n");
    const std::string sweep_command = fmt::format("ulimit -f 256; trap '' XFSZ; exec '{}' sweep '{}' -o '{}' -q -j 1",
                                                  SIMHOST_PROGRAM, (dir / "sweep.toml").string(), (dir / "out").string());
    const auto full = run_and_capture({"bash", "-c", sweep_command}, 120);
    EXPECT_EQ(full.end.code, 1) << full.err;
    EXPECT_NE(full.err.find("case 0 did not run: "), std::string::npos) << full.err;
    EXPECT_NE(full.err.find("File too large"), std::string::npos) << full.err;
    EXPECT_NE(full.err.find("0 of 3 cases have a result"), std::string::npos) << full.err;
    const auto again = sweep("out");
    EXPECT_EQ(again.end.code, 0) << again.err;
    const auto rows = results("out")["rows"];
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
        EXPECT_EQ(row["status"], "ok") << row["message"];
    }
}

// A library replaced while the sweep runs (here by another after the first results) mixes
// nothing: every result kept is of the library the sweep's record names, the sweep stops
// and says which file changed, and --restart runs every case with the new one. A library
// written again with the same bytes (a rebuild that changed nothing) is no change: the
// cases that ran while it was written run again, and the results are those of one library.
TEST_F(SweepCommandTest, LibraryReplacedDuringTheSweepMixesNoResults)
{
    std::string values;
    for (int i = 1; i <= 48; ++i) {
        values += fmt::format("{}{}.0", i == 1 ? "" : ", ", i);
    }
    write("sweep.toml", "scenario = \"base.toml\"\n[set]\n\"module.library\" = \"lib.so\"\n\"run.stop\" = 0.01\n[[axis]]\n"
                        "key = \"plant.r\"\nvalues = [" + values + "]\n");
    fs::copy_file(library_path(), dir / "lib.so");
    ASSERT_EQ(sweep("reference", {"-j", "2"}).end.code, 0);
    const auto reference = results("reference")["rows"];
    struct Replacement {
        std::string name, with;  // with: a library of other bytes, or the same bytes again
        int status;
    };
    for (const Replacement& c : {Replacement{"other", std::string(HOSTILE_DIR) + "/ordinary.so", 2},
                                 Replacement{"same", library_path(), 3}}) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "lib.so");
        fs::copy_file(library_path(), dir / "lib.so");
        const fs::path out = dir / ("out-" + c.name);
        ChildProcess sweeping({SIMHOST_PROGRAM, "sweep", (dir / "sweep.toml").string(), "-o", out.string(), "-q", "-j", "2"});
        auto kept_bytes = [&] {
            std::error_code ec;
            const auto n = fs::file_size(out / "sweep-state/local.log", ec);
            return ec ? 0 : n;
        };
        for (int i = 0; i < 2000 && kept_bytes() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        fs::copy_file(c.with, dir / "lib.so.new");
        fs::rename(dir / "lib.so.new", dir / "lib.so");  // as a linker or an install puts a library in place
        const std::string log = read_file(out / "sweep-state/local.log");
        if (std::count(log.begin(), log.end(), '\n') == static_cast<std::ptrdiff_t>(reference.size())) {
            GTEST_SKIP() << "every case had ended before the library was replaced";
        }
        while (sweeping.reading()) {
            poll_children({&sweeping}, 1000);
        }
        const ChildEnd end = sweeping.wait();
        EXPECT_EQ(end.code, c.status) << sweeping.err();
        if (c.name == "other") {
            EXPECT_NE(sweeping.err().find((dir / "lib.so").string() + " (module.library) changed during the sweep"),
                      std::string::npos)
                << sweeping.err();
        } else {
            EXPECT_NE(sweeping.err().find("a file it read was replaced while it ran"), std::string::npos) << sweeping.err();
            const auto again = sweep("out-same", {"-j", "2"});
            EXPECT_EQ(again.end.code, 0) << again.err;
        }
        const auto rows = results("out-" + c.name)["rows"];  // the cases with a result
        EXPECT_GT(rows.size(), 0u);
        for (const auto& row : rows) {
            EXPECT_EQ(row, reference.at(row["case"].get<std::size_t>())) << "case " << row["case"] << " ran another library";
        }
    }
}

// A case's status depends on --timeout (a case that took 3 s is ok within 5 s, a timeout
// within 1 s): a resume with another is another sweep, said so, not a mix of both.
TEST_F(SweepCommandTest, ResumeWithAnotherTimeoutIsAnotherSweep)
{
    write("sweep.toml", GRID);
    ASSERT_EQ(sweep("out", {"--timeout", "5"}).end.code, 0);
    const auto other = sweep("out", {"--timeout", "1"});
    EXPECT_EQ(other.end.code, 2) << other.err;
    EXPECT_NE(other.err.find("holds the results of another sweep (was 'timeout 5 s', is now 'timeout 1 s')"),
              std::string::npos)
        << other.err;
    EXPECT_EQ(sweep("out", {"--timeout", "5"}).end.code, 0);
    EXPECT_EQ(sweep("out", {"--timeout", "1", "--restart"}).end.code, 0);
}

}  // namespace
