// simhost sweep end to end, through the built program: each row equals a single run with the
// case's values (same bits), results are the same bytes whatever -j, a crashing, a hanging
// and an unloadable case are rows of their own, a resumed sweep runs only what is missing
// (after a kill -9 too), a changed sweep file is refused, a bad one is exit 2 with nothing
// written, and a summary-only sweep leaves no file per case.
#include "commands/sweep_test.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

// Drives the built simhost program and judges it by its exit code, its messages and the files it
// leaves. Each test writes a sweep.toml into dir, runs it into a folder below dir, then reads the
// tables or the sweep-state log there. The resume and kill -9 tests first run the same sweep
// undisturbed into a folder named fresh, the byte-for-byte reference for the run that was cut
// short. Tests that signal a sweep midway start it as a ChildProcess and poll its log, because a
// signal sent before the first result would leave nothing to keep.
TEST_F(SweepCommandTest, EachRowIsExactlyASingleRunWithTheCasesValues)
{
    write("sweep.toml", GRID);
    const auto r = sweep("out");
    ASSERT_EQ(r.end.code, 0) << r.err;
    const auto rows = results("out")["rows"];
    ASSERT_EQ(rows.size(), 6u);
    std::istringstream csv(read_file(dir / "out/results.csv"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(csv, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 7u);
    // rfind with position 0 can match only at the start, so this is a prefix test: the metric
    // columns that follow are left open.
    EXPECT_EQ(lines[0].rfind("case,plant.r,plant.sensor_gain,status,message,", 0), 0u) << lines[0];
    for (std::size_t c = 0; c < rows.size(); ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(rows[c]["case"], c);
        EXPECT_EQ(rows[c]["status"], "ok");
        EXPECT_EQ(rows[c]["message"], "");
        // The first axis changes slowest: case 4 has plant.r 1.0 (4 >= 3) and sensor_gain 0.1 (4 %
        // 3 = 1).
        EXPECT_EQ(rows[c]["plant.r"].get<double>(), c < 3 ? 0.5 : 1.0);
        EXPECT_EQ(rows[c]["plant.sensor_gain"].get<double>(), (std::vector<double>{0.05, 0.1, 0.15})[c % 3]);
        // The CSV writes 1.0 as "1", and an empty message leaves two commas together: the line of
        // case 4 starts "4,1,0.1,ok,,".
        EXPECT_EQ(lines[c + 1].rfind(fmt::format("{},{},{},ok,,", c, c < 3 ? "0.5" : "1", rows[c]["plant.sensor_gain"].dump()), 0), 0u)
            << lines[c + 1];
    }
    // Cases 1 and 5 by hand: simhost run with the same --set, its summary.json.
    for (std::size_t c : {1u, 5u}) {
        const std::string out = "single" + std::to_string(c);
        // These overrides have to equal what the sweep gives the case, or the bits differ. Case 1
        // gets r 0.5 and gain 0.1, case 5 gets r 1.0 and gain 0.15. Any remainder other than 1
        // falls to 0.15, so adding case 0 or 3 to the loop needs another branch.
        const auto single = simhost({"run", (dir / "base.toml").string(), "-o", (dir / out).string(), "-q", "--set",
                                     "plant.vdc=40.0", "--set", c < 3 ? "plant.r=0.5" : "plant.r=1.0", "--set",
                                     c % 3 == 1 ? "plant.sensor_gain=0.1" : "plant.sensor_gain=0.15", "--set",
                                     "output.plot=false"});
        ASSERT_EQ(single.end.code, 0) << single.err;
        const auto summary = nlohmann::json::parse(read_file(dir / out / "summary.json"));
        for (const char* name : {"step_response", "last_tenth"}) {
            for (const auto& [key, value] : summary[name].items()) {
                if (value.is_number()) {
                    // The row flattens the summary's nested objects into "object.key" columns. The
                    // comparison is exact, with no tolerance.
                    EXPECT_EQ(rows[c][std::string(name) + "." + key], value) << name << "." << key;
                }
            }
        }
        EXPECT_EQ(rows[c]["samples"], summary["samples"]);
        // Wall time differs from run to run, so in the results it would break their byte equality;
        // timing.csv holds it.
        EXPECT_FALSE(rows[c].contains("wall_time_s"));
    }
    EXPECT_TRUE(fs::exists(dir / "out/sweep.png"));
    const std::string timing = read_file(dir / "out/timing.csv");
    EXPECT_EQ(timing.substr(0, timing.find('\n')), "case,status,wall_s,steps_per_second,worker");
    EXPECT_NE(timing.find(",ok,"), std::string::npos);
}

TEST_F(SweepCommandTest, ResultsAreTheSameBytesWhateverTheJobs)
{
    // 6 grid points with 3 draws each make the 18 rows expected below.
    write("sweep.toml", GRID + "[montecarlo]\ncount = 3\nseed = 5\nvary = { \"plant.l\" = { tolerance = 0.1 } }\n");
    ASSERT_EQ(sweep("one", {"-j", "1"}).end.code, 0);
    ASSERT_EQ(sweep("many", {"-j", "7"}).end.code, 0);
    EXPECT_EQ(read_file(dir / "one/results.csv"), read_file(dir / "many/results.csv"));
    EXPECT_EQ(read_file(dir / "one/results.json"), read_file(dir / "many/results.json"));
    const auto rows = results("one")["rows"];
    ASSERT_EQ(rows.size(), 18u);
    for (const auto& row : rows) {
        // A tolerance of 0.1 around 1e-3 gives 0.9e-3 to 1.1e-3.
        EXPECT_GE(row["plant.l"].get<double>(), 0.9e-3);
        EXPECT_LE(row["plant.l"].get<double>(), 1.1e-3);
    }
}

TEST_F(SweepCommandTest, CrashHangAndBadLibraryAreRowsAndEveryOtherCaseRuns)
{
    write("not_a_library.so", "text\n");
    write("sweep.toml", fmt::format("scenario = \"base.toml\"\n[[axis]]\nkey = \"module.library\"\n"
                                    "values = [\"{}\", \"{}/segv.so\", \"{}/hang.so\", \"not_a_library.so\", \"{}\", "
                                    "\"{}/slow_load.so\"]\n",
                                    library_path(), HOSTILE_DIR, HOSTILE_DIR, library_path(), HOSTILE_DIR));
    const auto r = sweep("out", {"--timeout", "1"});
    EXPECT_EQ(r.end.code, 3);
    EXPECT_NE(r.err.find("4 of 6 cases did not end ok: 1-3, 5"), std::string::npos) << r.err;
    const auto rows = results("out")["rows"];
    ASSERT_EQ(rows.size(), 6u);
    const std::vector<std::string> status = {"ok", "crashed", "timeout", "failed", "ok", "timeout"};  // 5: while loading
    for (std::size_t c = 0; c < 6; ++c) {
        EXPECT_EQ(rows[c]["status"], status[c]) << rows[c]["message"];
    }
    EXPECT_NE(rows[1]["message"].get<std::string>().find("crashed at step 100"), std::string::npos) << rows[1]["message"];
    EXPECT_NE(rows[1]["message"].get<std::string>().find("SIGSEGV"), std::string::npos);
    EXPECT_EQ(rows[2]["message"], "no result within the --timeout of 1 s");
    EXPECT_EQ(rows[5]["message"], "no result within the --timeout of 1 s");
    EXPECT_NE(rows[3]["message"].get<std::string>().find("not_a_library.so"), std::string::npos) << rows[3]["message"];
    EXPECT_TRUE(rows[1]["samples"].is_null());
    EXPECT_FALSE(rows[4]["samples"].is_null());
}

TEST_F(SweepCommandTest, ResumeRunsOnlyWhatIsMissingAndRefusesAnotherSweep)
{
    write("sweep.toml", GRID);
    ASSERT_EQ(sweep("fresh").end.code, 0);
    ASSERT_EQ(sweep("out").end.code, 0);
    // Two results lost, one of them cut short as by a kill in the middle of a write.
    const fs::path log = dir / "out/sweep-state/local.log";
    std::string text = read_file(log);
    std::size_t cut = text.size();
    for (int i = 0; i < 2; ++i) {
        // cut - 2 steps over the newline that ends the line before cut, so each turn moves cut to
        // the start of one line earlier. With "aa\nbb\ncc\n" cut goes 9, 6, 3.
        cut = text.rfind('\n', cut - 2) + 1;
    }
    // Keeps 12 bytes of the second last line, without its newline. The temporary stream closes at
    // the end of this statement, so the text is on disk before the sweep reads it.
    std::ofstream(log, std::ios::binary) << text.substr(0, cut + 12);
    // Run without -q, since the count of cases run now is read from stdout.
    const auto again = simhost({"sweep", (dir / "sweep.toml").string(), "-o", (dir / "out").string()});
    ASSERT_EQ(again.end.code, 0) << again.err;
    EXPECT_NE(again.out.find("6 cases (6 grid points x 1), 2 run now"), std::string::npos) << again.out;
    EXPECT_EQ(read_file(dir / "out/results.csv"), read_file(dir / "fresh/results.csv"));
    EXPECT_EQ(read_file(dir / "out/results.json"), read_file(dir / "fresh/results.json"));

    // The added axis doubles the grid to 12 cases, so the kept results no longer belong to this
    // sweep file.
    write("sweep.toml", GRID + "[[axis]]\nkey = \"plant.l\"\nvalues = [1e-3, 2e-3]\n");
    const auto changed = sweep("out");
    EXPECT_EQ(changed.end.code, 2);
    EXPECT_NE(changed.err.find("holds the results of another sweep"), std::string::npos) << changed.err;
    EXPECT_NE(changed.err.find("--restart"), std::string::npos);
    const auto restarted = sweep("out", {"--restart"});
    EXPECT_EQ(restarted.end.code, 0) << restarted.err;
    EXPECT_EQ(results("out")["rows"].size(), 12u);
}

TEST_F(SweepCommandTest, KilledSweepKeepsWhatEndedAndTheSameCommandFinishes)
{
    write("sweep.toml", "scenario = \"base.toml\"\n[set]\n\"run.stop\" = 0.02\n[[axis]]\nkey = \"plant.r\"\n"
                        "range = { from = 0.5, to = 2.0, count = 24 }\n");
    ASSERT_EQ(sweep("fresh").end.code, 0);
    ChildProcess running({SIMHOST_PROGRAM, "sweep", (dir / "sweep.toml").string(), "-o", (dir / "out").string(), "-q", "-j", "2"});
    const fs::path log = dir / "out/sweep-state/local.log";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    // exists is asked first because file_size returns the largest value, not 0, on an error, which
    // would end the wait too early.
    while (std::chrono::steady_clock::now() < deadline && (!fs::exists(log, ec) || fs::file_size(log, ec) == 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // SIGKILL cannot be caught, so simhost gets no chance to tidy up: the resumed run has just
    // what was already in the log.
    running.kill(SIGKILL);
    (void)running.wait();
    const auto again = sweep("out");
    ASSERT_EQ(again.end.code, 0) << again.err;
    EXPECT_EQ(read_file(dir / "out/results.csv"), read_file(dir / "fresh/results.csv"));
}

TEST_F(SweepCommandTest, InterruptedSweepKeepsItsResultsAndExits130)
{
    write("sweep.toml", "scenario = \"base.toml\"\n[set]\n\"run.stop\" = 0.05\n[[axis]]\nkey = \"plant.r\"\n"
                        "range = { from = 0.5, to = 2.0, count = 40 }\n");
    ChildProcess running({SIMHOST_PROGRAM, "sweep", (dir / "sweep.toml").string(), "-o", (dir / "out").string(), "-j", "2"});
    const fs::path log = dir / "out/sweep-state/local.log";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline && (!fs::exists(log, ec) || fs::file_size(log, ec) == 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    running.kill(SIGINT);  // to simhost alone, as a kill -INT would: it stops the cases it runs
    // Reads the child's output until it closes before waiting for its end, so that a full pipe
    // cannot block it.
    while (running.reading()) {
        poll_children({&running}, 1000);
    }
    const ChildEnd end = running.wait();
    // 130 is the shell's convention for an end by SIGINT, 128 + 2.
    EXPECT_EQ(end.code, 130) << running.err();
    EXPECT_NE(running.err().find("interrupted;"), std::string::npos) << running.err();
    EXPECT_NE(running.err().find("the same command runs the rest"), std::string::npos);
    const auto rows = results("out")["rows"];
    // The log was not empty before the signal, so at least one row is due; all 40 would mean that
    // the signal came too late to interrupt anything.
    EXPECT_GE(rows.size(), 1u);
    EXPECT_LT(rows.size(), 40u);
    for (const auto& row : rows) {
        EXPECT_EQ(row["status"], "ok");  // a case stopped by the interruption has no result
    }
}

TEST_F(SweepCommandTest, BadSweepFileIsExitTwoWithNothingWritten)
{
    write("sweep.toml", "scenario = \"base.toml\"\n[[axis]]\nkey = \"plant.l\"\nvalues = [1e-3, 0.0]\n");
    const auto r = sweep("out");
    EXPECT_EQ(r.end.code, 2);
    EXPECT_EQ(r.err, "simhost sweep: " + (dir / "sweep.toml").string() +
                         ":2: axis plant.l = 0: plant.l: must be > 0 H, got 0\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(SweepCommandTest, SummaryOnlyCasesLeaveNoFilePerCase)
{
    write("sweep.toml", "scenario = \"base.toml\"\n[set]\n\"run.stop\" = 1e-5\n[montecarlo]\ncount = 300\nseed = 1\n"
                        "vary = { \"plant.r\" = { uniform = [0.5, 2.0] } }\n");
    ASSERT_EQ(sweep("out").end.code, 0);
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir / "out")) {
        names.push_back(fs::relative(e.path(), dir / "out").string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"results.csv", "results.json", "scatter.png", "sweep-state",
                                               "sweep-state/inputs.txt", "sweep-state/local.log", "sweep-state/sweep.txt",
                                               "sweep.png", "timing.csv"}));
}

TEST_F(SweepCommandTest, TracesWhenTheSweepFileAsksForThem)
{
    // traces must stand above [set]; below it, TOML would read it as a key of that table.
    write("sweep.toml", "scenario = \"base.toml\"\ntraces = true\n[set]\n\"output.plot\" = false\n[[axis]]\n"
                        "key = \"plant.r\"\nvalues = [1.0, 2.0]\n");
    ASSERT_EQ(sweep("out").end.code, 0);
    for (const char* c : {"0", "1"}) {
        EXPECT_TRUE(fs::exists(dir / "out/cases" / c / "trace.csv"));
        EXPECT_TRUE(fs::exists(dir / "out/cases" / c / "summary.json"));
    }
    EXPECT_EQ(results("out")["rows"][1]["status"], "ok");
}

// A case whose library hangs, in a sweep without --timeout, is said on stderr as its run says
// it (after 3 s in one call), while the sweep waits for it; Ctrl-C then ends the sweep.
TEST_F(SweepCommandTest, HungCaseWithoutTimeoutIsSaidWhileItHangs)
{
    write("sweep.toml", "scenario = \"base.toml\"\n[set]\n\"module.library\" = \"" + std::string(HOSTILE_DIR) +
                            "/hang.so\"\n");
    ChildProcess sweeping({SIMHOST_PROGRAM, "sweep", (dir / "sweep.toml").string(), "-o", (dir / "out").string(), "-q"});
    const std::string notice = "simhost sweep: case 0: after 3 s, the library has not returned from step 100";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sweeping.err().find(notice) == std::string::npos && sweeping.reading() &&
           std::chrono::steady_clock::now() < give_up) {
        poll_children({&sweeping}, 200);
    }
    EXPECT_NE(sweeping.err().find(notice), std::string::npos) << sweeping.err();
    sweeping.kill(SIGINT);
    while (sweeping.reading()) {
        poll_children({&sweeping}, 1000);
    }
    EXPECT_EQ(sweeping.wait().code, 130) << sweeping.err();
}

// What simhost hands gnuplot draws without a word on stderr: a sweep file in a folder whose
// name is not UTF-8 (its path is in the plot's title), and a log axis up to 1e308, past what
// gnuplot can draw. Before, gnuplot warned of the charset and of the axis's range.
TEST_F(SweepCommandTest, PlotsOfOddNamesAndHugeAxesDrawWithoutGnuplotWarnings)
{
    const std::string folder = "sweep\xff\xc3(";
    fs::create_directories(dir / folder);
    write(folder + "/sweep.toml", "scenario = \"../base.toml\"\n[[axis]]\nkey = \"plant.r\"\nvalues = [0.5, 1.0]\n");
    write("sweep.toml", "scenario = \"base.toml\"\n[[axis]]\nkey = \"plant.r\"\n"
                        "range = { from = 1e-3, to = 1e308, count = 4, log = true }\n");
    for (const auto& [file, out] : {std::pair<std::string, std::string>{folder + "/sweep.toml", "odd\xfe"},
                                    {"sweep.toml", "huge"}}) {
        SCOPED_TRACE(out);
        const auto r = simhost({"sweep", (dir / file).string(), "-o", (dir / out).string(), "-q"});
        EXPECT_EQ(r.end.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_GT(fs::file_size(dir / out / "sweep.png"), 0u);
    }
}

// The processes whose command line names path: a sweep's templates, its cases and their
// library sides all name the sweep's scenario. leaders: those that lead a session of their
// own, else the others.
std::vector<int> processes_naming(const std::string& path, bool leaders = false)
{
    std::vector<int> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string words = read_file(it->path() / "cmdline");
        std::replace(words.begin(), words.end(), '\0', ' ');
        std::string state = read_file(it->path() / "stat");
        const auto close = state.rfind(')');
        const bool zombie = close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z';
        long session = -1;
        if (close != std::string::npos) {
            std::sscanf(state.c_str() + close + 1, " %*c %*d %*d %ld", &session);
        }
        if (!zombie && words.find(path) != std::string::npos && (session == std::stol(name)) == leaders) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// A case that heeds no SIGTERM (its process, forked from a template with this library, ignores
// it, and its library hangs in a call) is ended with SIGKILL a moment after the interrupt: the
// sweep ends as an interrupted one does, the cases without a result, and no template, case or
// library side is left. Before, the sweep waited for the case for ever. The process each
// library started in a session of its own holds its case's stderr open: the sweep stops
// reading it rather than wait for it, and the test ends it.
TEST_F(SweepCommandTest, InterruptedSweepEndsACaseDeafToSigterm)
{
    write("sweep.toml", "scenario = \"base.toml\"\n[set]\n\"module.library\" = \"" + std::string(HOSTILE_DIR) +
                            "/deaf_case.so\"\n[[axis]]\nkey = \"plant.r\"\nvalues = [0.5, 1.0]\n");
    ChildProcess sweeping(
        {SIMHOST_PROGRAM, "sweep", (dir / "sweep.toml").string(), "-o", (dir / "out").string(), "-q", "-j", "2"});
    const std::string hung = "after 3 s, the library has not returned from step 100";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto count = [&] {
        std::size_t n = 0;
        for (std::size_t at = sweeping.err().find(hung); at != std::string::npos; at = sweeping.err().find(hung, at + 1)) {
            ++n;
        }
        return n;
    };
    while (count() < 2 && sweeping.reading() && std::chrono::steady_clock::now() < give_up) {
        poll_children({&sweeping}, 200);
    }
    ASSERT_EQ(count(), 2u) << sweeping.err();
    EXPECT_EQ(sweeping.err().find("fresh process"), std::string::npos) << sweeping.err();  // forked from templates
    sweeping.kill(SIGINT);
    const auto stop_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sweeping.reading() && std::chrono::steady_clock::now() < stop_by) {
        poll_children({&sweeping}, 200);
    }
    const bool ended = !sweeping.reading();
    const std::string scenario = (dir / "base.toml").string();
    if (!ended) {
        sweeping.kill(SIGKILL);
        for (const int pid : processes_naming(scenario, true)) {
            ::kill(pid, SIGKILL);  // what the cases left in sessions of their own
        }
    }
    const ChildEnd end = sweeping.wait();
    ASSERT_TRUE(ended) << "the sweep was still running a minute after the interrupt: " << sweeping.err();
    EXPECT_FALSE(end.signaled);
    EXPECT_EQ(end.code, 130) << sweeping.err();
    EXPECT_NE(sweeping.err().find("interrupted; 0 of 2 cases have a result"), std::string::npos) << sweeping.err();
    EXPECT_NE(sweeping.err().find("the same command runs the rest"), std::string::npos);
    // What the sweep started ends with it (its children die with it): none is left.
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!processes_naming(scenario).empty() && std::chrono::steady_clock::now() < gone_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(processes_naming(scenario), std::vector<int>{});
    const std::vector<int> escaped = processes_naming(scenario, true);
    EXPECT_EQ(escaped.size(), 2u);
    for (const int pid : escaped) {
        ::kill(pid, SIGKILL);
    }
}

}  // namespace

// A controller parameter of [wiring] is an axis like any key: the clock fed to in2 as
// wiring.param.fcpu. At the clock's own value a case is the run without any wiring, metric
// for metric; at another it is the single run with that value, and another result.
TEST_F(SweepCommandTest, AParameterOfTheWiringIsAnAxis)
{
    std::string base = read_file(dir / "base.toml");
    write("wired.toml", base + "[wiring]\nin2 = \"param.fcpu\"\nparam.fcpu = 1.0\n");
    write("sweep.toml", "scenario = \"wired.toml\"\n[[axis]]\nkey = \"wiring.param.fcpu\"\nvalues = [150e6, 100e6]\n");
    const auto r = sweep("out");
    ASSERT_EQ(r.end.code, 0) << r.err;
    const auto rows = results("out")["rows"];
    ASSERT_EQ(rows.size(), 2u);
    const auto single = [&](const std::string& out, const std::vector<std::string>& more) {
        std::vector<std::string> args = {"run"};
        args.insert(args.end(), more.begin(), more.end());
        args.insert(args.end(), {"-o", (dir / out).string(), "-q", "--set", "output.plot=false"});
        const auto run = simhost(args);
        EXPECT_EQ(run.end.code, 0) << run.err;
        return nlohmann::json::parse(read_file(dir / out / "summary.json"));
    };
    const auto unwired = single("unwired", {(dir / "base.toml").string()});
    const auto at_100 = single("at_100", {(dir / "wired.toml").string(), "--set", "wiring.param.fcpu=100e6"});
    for (const auto& [c, summary] : {std::pair{0, unwired}, std::pair{1, at_100}}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(rows[c]["status"], "ok");
        for (const auto& [key, value] : summary["step_response"].items()) {
            if (value.is_number()) {
                EXPECT_EQ(rows[c]["step_response." + key], value) << key;
            }
        }
    }
    EXPECT_NE(rows[0]["last_tenth.error_mean"], rows[1]["last_tenth.error_mean"]);  // the parameter reaches the loop
}
