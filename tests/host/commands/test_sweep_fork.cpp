// Sweep cases forked from their worker's template process (sweep/case_template.h): the same
// results, bit for bit, as each case in a fresh process, on every scenario of the repository
// and on the hostile libraries; a crash or a timeout of one forked case leaves the other
// cases and the template; and where a case cannot be forked, fresh processes, said once.
#include "sweep_test.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace {

// What the fork probe library (tests/host/side/hostile/fork_probe.c) wrote, a line a case:
// the case's run, its parent, its parent's parent, the other libraries of the probe's
// folder loaded in its process, and the descriptors open there ("0,1,2").
struct CaseStart {
    long run = 0;
    long parent = 0;
    long grandparent = 0;
    long others = 0;
    std::string descriptors;
};

std::vector<CaseStart> case_starts(const fs::path& file)
{
    std::vector<CaseStart> starts;
    std::istringstream lines(read_file(file));
    for (CaseStart s; lines >> s.run >> s.parent >> s.grandparent >> s.others >> s.descriptors;) {
        starts.push_back(s);
    }
    return starts;
}

const std::string FRESH_NOTICE = "simhost sweep: each case runs in a fresh process: ";

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

std::string hostile(const std::string& name)
{
    return (fs::path(HOSTILE_DIR) / (name + ".so")).string();
}

// A scenario of the repository or a hostile library on the tests' base scenario, swept over
// two cases; fresh: why its cases cannot be forked (empty: they are).
struct ForkRow {
    std::string name;
    std::string scenario;  // empty: the tests' base scenario; SMALL: the 160 steps the forging libraries expect
    std::string library;   // empty: the scenario's own
    std::string cases;     // the sweep file after [set]'s module.library: more of [set], the axes or draws
    std::string fresh;
    std::vector<std::string> more = {};
};

const std::string SCENARIOS = std::string(SOURCE_DIR) + "/scenarios/";
const std::string EXAMPLES = std::string(SOURCE_DIR) + "/examples/";
const std::string SMALL = "SMALL";
const std::string OVER_R = "[[axis]]\nkey = \"plant.r\"\nvalues = [0.8, 1.2]\n";

// Left out: unsteady and late_writer (outputs that differ from run to run by design),
// slow_load (20 s a load) and forge_counters (a summary-only run of it waits at its last step
// without end, in a fresh process as in a fork).
const std::vector<ForkRow> FORK_ROWS = {
    {"demo", SCENARIOS + "demo.toml", "", OVER_R, ""},
    {"adc_delay", SCENARIOS + "adc_delay.toml", "", OVER_R, ""},
    {"dc_motor", SCENARIOS + "dc_motor.toml", "", OVER_R, ""},
    {"dead_time", SCENARIOS + "dead_time.toml", "", OVER_R, ""},
    {"load_step", SCENARIOS + "load_step.toml", "", OVER_R, ""},
    // The repository's sweeps, each cut to two cases: draws, an injected loop gain, a sine.
    {"board-yield", SCENARIOS + "demo.toml", "",
     "[montecarlo]\ncount = 2\nseed = 7\nvary = { \"plant.l\" = { tolerance = 0.2 }, \"plant.r\" = { tolerance = 0.1 } }\n",
     ""},
    {"current-loop-margins", SCENARIOS + "demo.toml", "",
     "\"run.stop\" = 0.01\n\"reference.kind\" = \"constant\"\n\"reference.value\" = 0.5\n\"injection.input\" = \"in1\"\n"
     "\"injection.amplitude\" = 0.02\n[[axis]]\nkey = \"injection.frequency\"\nvalues = [1000.0, 4000.0]\n",
     ""},
    {"current-loop-bode", SCENARIOS + "demo.toml", "",
     "\"run.stop\" = 0.01\n\"reference.kind\" = \"sine\"\n\"reference.amplitude\" = 0.1\n\"reference.offset\" = 0.5\n"
     "[[axis]]\nkey = \"reference.frequency\"\nvalues = [500.0, 2000.0]\n",
     ""},
    {"pi-controller", EXAMPLES + "pi-controller/scenario.toml", PI_EXAMPLE_LIBRARY, OVER_R, ""},
    {"spice-hbridge", EXAMPLES + "spice-hbridge/scenario.toml", "",
     "[[axis]]\nkey = \"run.stop\"\nvalues = [0.0002, 0.0003]\n", "its netlist plant"},
    {"ordinary", "", hostile("ordinary"), OVER_R, ""},
    {"fork_probe", "", hostile("fork_probe"), OVER_R, ""},
    {"origin", "", (fs::path(HOSTILE_DIR) / "origin" / "origin.so").string(), OVER_R, ""},
    {"round_on_load", "", hostile("round_on_load"), OVER_R, ""},
    {"round_in_call", "", hostile("round_in_call"), OVER_R, ""},
    {"x87_in_call", "", hostile("x87_in_call"), OVER_R, ""},
    {"chatty", "", hostile("chatty"), OVER_R, ""},
    {"stdin_reader", "", hostile("stdin_reader"), OVER_R, ""},
    {"segv", "", hostile("segv"), OVER_R, ""},
    {"segv_late", "", hostile("segv_late"), OVER_R, ""},
    {"abort", "", hostile("abort"), OVER_R, ""},
    {"fpe", "", hostile("fpe"), OVER_R, ""},
    {"exit", "", hostile("exit"), OVER_R, ""},
    {"nonfinite", "", hostile("nonfinite"), OVER_R, ""},
    {"nonfinite_late", "", hostile("nonfinite_late"), OVER_R, ""},
    {"huge", "", hostile("huge"), OVER_R, ""},
    {"silent", "", hostile("silent"), OVER_R, ""},
    {"reads_past", "", hostile("reads_past"), OVER_R, ""},
    {"overrun_out", "", hostile("overrun_out"), OVER_R, ""},
    {"overrun_in", "", hostile("overrun_in"), OVER_R, ""},
    {"stray_write", "", hostile("stray_write"), OVER_R, ""},
    {"forge_finished", SMALL, hostile("forge_finished"), OVER_R, ""},
    {"forge_finished_early", SMALL, hostile("forge_finished_early"), OVER_R, ""},
    {"forge_remap", SMALL, hostile("forge_remap"), OVER_R, ""},
    {"forge_state", SMALL, hostile("forge_state"), OVER_R, ""},
    {"after_last_segv", "", hostile("after_last_segv"), OVER_R, ""},
    {"after_last_exit", "", hostile("after_last_exit"), OVER_R, ""},
    {"after_last_hang", "", hostile("after_last_hang"), OVER_R, ""},
    {"fork_exit", "", hostile("fork_exit"), OVER_R, ""},
    {"daemon", "", hostile("daemon"), OVER_R, ""},
    {"hang", "", hostile("hang"), OVER_R, "", {"--timeout", "0.5"}},
    {"stubborn", "", hostile("stubborn"), OVER_R, "", {"--timeout", "0.5"}},
    {"alarm_load", "", hostile("alarm_load"), OVER_R, "its template process ended while it loaded"},
    {"data_symbol", "", hostile("data_symbol"), OVER_R, ""},
    {"absent", "", hostile("needs_absent"), OVER_R, "did not load in a template process"},
};

// Every row's results.csv (case, values, status, message and every summary figure, numbers
// as their shortest exact text) is the same, byte for byte, from forked cases as from fresh
// processes; the forked sweep says nothing of fresh processes unless the row cannot fork,
// and then once, with why; the fresh one says --fresh-process once.
TEST_F(SweepCommandTest, ForkedCasesGiveTheResultsOfFreshProcesses)
{
    for (const ForkRow& row : FORK_ROWS) {
        SCOPED_TRACE(row.name);
        const fs::path folder = dir / row.name;
        fs::create_directories(folder);
        if (row.scenario == SMALL) {
            write("small.toml", small_scenario(library_path()));
        }
        const std::string scenario = row.scenario.empty() ? (dir / "base.toml").string()
                                     : row.scenario == SMALL ? (dir / "small.toml").string()
                                                             : row.scenario;
        std::string file = "scenario = \"" + scenario + "\"\n[set]\n";
        if (!row.library.empty()) {
            file += "\"module.library\" = \"" + row.library + "\"\n";
        }
        file += row.cases;
        write(row.name + "/sweep.toml", file);
        auto run = [&](const std::string& out, std::vector<std::string> more) {
            std::vector<std::string> args = {"sweep", (folder / "sweep.toml").string(), "-o", (folder / out).string(),
                                             "-q", "-j", "1"};
            args.insert(args.end(), row.more.begin(), row.more.end());
            args.insert(args.end(), more.begin(), more.end());
            return simhost(args);
        };
        const ProgramResult forked = run("forked", {});
        const ProgramResult fresh = run("fresh", {"--fresh-process"});
        EXPECT_EQ(forked.end.code, fresh.end.code) << forked.err << "\n---\n" << fresh.err;
        ASSERT_TRUE(fs::exists(folder / "forked/results.csv")) << forked.err;
        EXPECT_EQ(read_file(folder / "forked/results.csv"), read_file(folder / "fresh/results.csv"));
        if (row.fresh.empty()) {
            EXPECT_EQ(count_of(forked.err, FRESH_NOTICE), 0u) << forked.err;
        } else {
            EXPECT_EQ(count_of(forked.err, FRESH_NOTICE), 1u) << forked.err;
            EXPECT_NE(forked.err.find(row.fresh), std::string::npos) << forked.err;
        }
        EXPECT_EQ(count_of(fresh.err, FRESH_NOTICE + "--fresh-process\n"), 1u) << fresh.err;
    }
}

// One worker, four forked cases: the second crashes (SIGSEGV in its library) or hangs past
// --timeout. It alone has that status; the others end ok, each in a run of its own, all
// forked from the one template, which the crash and the timeout left standing.
TEST_F(SweepCommandTest, CrashOrTimeoutOfAForkedCaseLeavesTheOthersAndTheTemplate)
{
    struct Row {
        const char* name;
        const char* variable;
        const char* status;
        const char* message;
    };
    for (const Row& row : {Row{"crash", "PROBE_CRASH_AT", "crashed", "SIGSEGV"},
                           Row{"timeout", "PROBE_HANG_AT", "timeout", "--timeout of 1 s"}}) {
        SCOPED_TRACE(row.name);
        write("sweep.toml", "scenario = \"base.toml\"\n[set]\n\"module.library\" = \"" + hostile("fork_probe") +
                                "\"\n[[axis]]\nkey = \"plant.r\"\nvalues = [0.5, 1.0, 1.5, 2.0]\n");
        const fs::path probe = dir / (std::string(row.name) + ".txt");
        const ProgramResult r = run_simhost(
            {"sweep", (dir / "sweep.toml").string(), "-o", (dir / row.name).string(), "-q", "-j", "1", "--timeout", "1"},
            {.env = {{"PROBE_FILE", probe.string()}, {row.variable, "2"}}});
        EXPECT_EQ(r.end.code, 3) << r.err;
        EXPECT_EQ(count_of(r.err, FRESH_NOTICE), 0u) << r.err;
        const auto rows = results(row.name)["rows"];
        ASSERT_EQ(rows.size(), 4u);
        for (std::size_t c = 0; c < 4; ++c) {
            const std::string status = rows[c]["status"];
            EXPECT_EQ(status, c == 1 ? row.status : "ok") << c << ": " << rows[c]["message"];
            if (c == 1) {
                EXPECT_NE(rows[c]["message"].get<std::string>().find(row.message), std::string::npos) << rows[c]["message"];
            }
        }
        const std::vector<CaseStart> starts = case_starts(probe);
        ASSERT_EQ(starts.size(), 4u) << read_file(probe);
        std::set<long> runs;
        for (const CaseStart& s : starts) {
            runs.insert(s.run);
            EXPECT_EQ(s.parent, starts[0].parent) << "every case forked from the one template";
            EXPECT_NE(s.grandparent, static_cast<long>(getpid())) << "a case's run is the template's child, not the sweep's";
        }
        EXPECT_EQ(runs.size(), 4u) << "each case in a process of its own";
    }
}

// A forked case's library finds the descriptors a fresh run's finds: its standard ones and
// one the sweep was started with (fd 20 here), none of the template's (its socket to the
// worker, the socket of the case's process forked ahead of the next case) nor another case's
// pipes, with two workers. The temporary folder is left as it was: the folders a template
// made ahead for its cases' library sides are gone with the sweep.
TEST_F(SweepCommandTest, AForkedCasesLibraryFindsTheDescriptorsOfAFreshRun)
{
    // Only fd 20 goes to the sweep besides 0, 1 and 2, whatever this test was started with.
    for (int fd = 3; fd < 1024; ++fd) {
        if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0) {
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    const int given = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(::dup2(given, 20), 20);
    ::close(given);
    write("sweep.toml", "scenario = \"base.toml\"\n[set]\n\"module.library\" = \"" + hostile("fork_probe") +
                            "\"\n[[axis]]\nkey = \"plant.r\"\nvalues = [0.5, 1.0, 1.5, 2.0, 2.5, 3.0]\n");
    std::map<std::string, std::vector<CaseStart>> starts;
    for (const std::string how : {"forked", "fresh"}) {
        const fs::path probe = dir / (how + ".txt");
        std::vector<std::string> args = {"sweep", (dir / "sweep.toml").string(), "-o", (dir / how).string(), "-q", "-j", "2"};
        if (how == "fresh") {
            args.emplace_back("--fresh-process");
        }
        const fs::path tmp = dir / ("tmp-" + how);
        fs::create_directories(tmp);
        const ProgramResult r = run_simhost(args, {.env = {{"PROBE_FILE", probe.string()}, {"TMPDIR", tmp.string()}}});
        EXPECT_EQ(r.end.code, 0) << r.err;
        starts[how] = case_starts(probe);
        ASSERT_EQ(starts[how].size(), 6u) << read_file(probe);
        EXPECT_TRUE(fs::is_empty(tmp)) << how << ": " << fs::directory_iterator(tmp)->path();
    }
    ::close(20);
    const std::string fresh = starts["fresh"][0].descriptors;
    EXPECT_EQ(fresh, "0,1,2,20");
    for (const auto& [how, cases] : starts) {
        for (const CaseStart& s : cases) {
            EXPECT_EQ(s.descriptors, fresh) << how << " case of run " << s.run;
        }
    }
    EXPECT_NE(starts["forked"][0].grandparent, static_cast<long>(getpid())) << "forked from a template";
}

// Where a case cannot be forked as it would start fresh, each runs in a fresh process (its run
// the sweep's child), and the sweep says so once, with why: a library that starts a thread,
// keeps a file open, moves the working folder, sets a variable of the environment or starts a
// process (before, it was the template's, none of the cases had it and it outlived them)
// while it loads, and --fresh-process.
TEST_F(SweepCommandTest, CasesThatCannotBeForkedRunFreshAndTheSweepSaysSoOnce)
{
    struct Row {
        std::string library;
        std::vector<std::string> more;
        std::string why;
    };
    const std::vector<Row> rows = {
        {"thread_at_load", {}, hostile("thread_at_load") + ": it started a thread while loading\n"},
        {"file_at_load", {}, hostile("file_at_load") + ": it opened a file while loading and kept it open (/proc/"},
        {"chdir_at_load", {}, hostile("chdir_at_load") + ": it changed the working folder while loading\n"},
        {"setenv_at_load", {}, hostile("setenv_at_load") + ": it changed the environment while loading\n"},
        {"process_at_load", {}, hostile("process_at_load") + ": it started a process while loading (pid "},
        {"fork_probe", {"--fresh-process"}, "--fresh-process\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.library);
        write("sweep.toml", "scenario = \"base.toml\"\n[set]\n\"module.library\" = \"" + hostile(row.library) +
                                "\"\n[[axis]]\nkey = \"plant.r\"\nvalues = [0.5, 1.0, 1.5, 2.0]\n");
        const fs::path probe = dir / (row.library + ".txt");
        std::vector<std::string> args = {"sweep", (dir / "sweep.toml").string(), "-o", (dir / row.library).string(),
                                         "-q", "-j", "2"};
        args.insert(args.end(), row.more.begin(), row.more.end());
        const ProgramResult r = run_simhost(args, {.env = {{"PROBE_FILE", probe.string()}}});
        EXPECT_EQ(r.end.code, 0) << r.err;
        EXPECT_EQ(count_of(r.err, FRESH_NOTICE), 1u) << r.err;
        EXPECT_NE(r.err.find(FRESH_NOTICE + row.why), std::string::npos) << r.err;
        const std::vector<CaseStart> starts = case_starts(probe);
        ASSERT_EQ(starts.size(), 4u) << read_file(probe);
        for (const CaseStart& s : starts) {
            EXPECT_EQ(s.parent, starts[0].parent) << "every case's run a child of the sweep";
            EXPECT_EQ(s.grandparent, static_cast<long>(getpid())) << "the sweep is this test's child";
        }
    }
}

// The sweeps whose cases are never forked, whatever their library: a Windows DLL (which runs
// in simhost.exe, under Wine here, and is refused by each case's run) and a sweep that varies
// plant.kind (a netlist plant's case loads ngspice for itself). The sweep says so once.
TEST_F(SweepCommandTest, DllsAndVariedPlantKindsRunFreshAndTheSweepSaysSoOnce)
{
    struct Row {
        std::string name;
        std::string sweep;
        std::string why;
    };
    std::vector<Row> rows = {
        {"plant_kind", "scenario = \"base.toml\"\n[[axis]]\nkey = \"plant.kind\"\nvalues = [\"rl\", \"dcmotor\"]\n",
         "the sweep varies plant.kind (a netlist plant's cases run in fresh processes)\n"},
    };
    if (INSPECT_HAVE_DLLS) {
        const std::string dll = (fs::path(INSPECT_FIXTURE_DIR) / "good.dll").string();
        rows.push_back({"dll",
                        "scenario = \"base.toml\"\n[set]\n\"module.library\" = \"" + dll +
                            "\"\n[[axis]]\nkey = \"plant.r\"\nvalues = [0.5, 1.0]\n",
                        dll + ": a Windows DLL, which runs in simhost.exe under Wine\n"});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write("sweep.toml", row.sweep);
        const ProgramResult r = sweep(row.name, {"-j", "2"});
        EXPECT_EQ(count_of(r.err, FRESH_NOTICE), 1u) << r.err;
        EXPECT_NE(r.err.find(FRESH_NOTICE + row.why), std::string::npos) << r.err;
        EXPECT_EQ(results(row.name)["rows"].size(), 2u);
    }
}

// A task of a Slurm sweep's array runs its cases as the local engine does: forked from a
// template of its own, or each in a fresh process with --fresh-process (which the submission
// passes on to every task), said once.
TEST_F(SweepCommandTest, ASlurmTasksCasesAreForkedFromItsTemplate)
{
    write("sweep.toml", "scenario = \"base.toml\"\n[set]\n\"module.library\" = \"" + hostile("fork_probe") +
                            "\"\n[[axis]]\nkey = \"plant.r\"\nvalues = [0.5, 1.0, 1.5, 2.0]\n");
    for (const bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "fresh" : "forked");
        const std::string out = fresh ? "fresh" : "forked";
        std::vector<std::string> submit = {"--engine", "slurm", "--dry-run", "--cases-per-task", "4"};
        if (fresh) {
            submit.emplace_back("--fresh-process");
        }
        ASSERT_EQ(sweep(out, submit).end.code, 0);
        if (fresh) {
            EXPECT_NE(read_file(dir / out / "slurm/task.sh").find("--fresh-process"), std::string::npos)
                << read_file(dir / out / "slurm/task.sh");
        }
        const fs::path probe = dir / (out + ".txt");
        std::vector<std::string> args = {"sweep", (dir / "sweep.toml").string(), "-o", (dir / out).string(),
                                         "--quiet", "--slurm-task", "4"};
        if (fresh) {
            args.emplace_back("--fresh-process");
        }
        const ProgramResult r =
            run_simhost(args, {.env = {{"PROBE_FILE", probe.string()}, {"SLURM_ARRAY_JOB_ID", "77"}, {"SLURM_ARRAY_TASK_ID", "0"}}});
        EXPECT_EQ(r.end.code, 0) << r.err;
        EXPECT_EQ(count_of(r.err, FRESH_NOTICE), fresh ? 1u : 0u) << r.err;
        const std::vector<CaseStart> starts = case_starts(probe);
        ASSERT_EQ(starts.size(), 4u) << read_file(probe);
        for (const CaseStart& s : starts) {
            EXPECT_EQ(s.parent, starts[0].parent);
            EXPECT_EQ(s.grandparent == static_cast<long>(getpid()), fresh) << "the task is this test's child";
        }
    }
}

// A sweep over module.library: the template loads no library, as it cannot know the case's,
// and each forked case's run loads its own, with no other library of the sweep in its
// process (before, the first case's library was loaded in the template and so in every case
// of another library). The results are those of fresh processes.
TEST_F(SweepCommandTest, ASweepOverLibrariesForksCasesWithoutTheFirstCasesLibrary)
{
    write("sweep.toml", "scenario = \"base.toml\"\n[[axis]]\nkey = \"module.library\"\nvalues = [\"" +
                            hostile("round_on_load") + "\", \"" + hostile("fork_probe") + "\", \"" + hostile("ordinary") +
                            "\"]\n");
    const fs::path probe = dir / "probe.txt";
    auto run = [&](const std::string& out, std::vector<std::string> more) {
        std::vector<std::string> args = {"sweep", (dir / "sweep.toml").string(), "-o", (dir / out).string(), "-q", "-j", "1"};
        args.insert(args.end(), more.begin(), more.end());
        return run_simhost(args, {.env = {{"PROBE_FILE", probe.string()}}});
    };
    const ProgramResult forked = run("forked", {});
    EXPECT_EQ(forked.end.code, 0) << forked.err;
    EXPECT_EQ(count_of(forked.err, FRESH_NOTICE), 0u) << forked.err;
    const std::vector<CaseStart> starts = case_starts(probe);
    ASSERT_EQ(starts.size(), 1u) << read_file(probe);
    EXPECT_NE(starts[0].grandparent, static_cast<long>(getpid())) << "forked from a template";
    EXPECT_EQ(starts[0].others, 0) << "a library of another case in the process";
    EXPECT_EQ(run("fresh", {"--fresh-process"}).end.code, 0);
    EXPECT_EQ(read_file(dir / "forked/results.csv"), read_file(dir / "fresh/results.csv"));
}

}  // namespace
