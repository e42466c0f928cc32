// simhost against libraries that misbehave, through the built program: a crash, a hang or
// an exit at call 100 gives one line on stderr, exit status 3 and the 100 steps before it as
// *.partial.*; non-finite outputs run to the end with the bridge off for those steps; files
// that cannot be loaded give one line and exit status 2; many runs in one process leave
// nothing behind.
#include "host_test.h"

#include <nlohmann/json.hpp>
#include "commands/exit_status.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <optional>
#include <regex>

namespace {

const std::string HOSTILE = HOSTILE_DIR;
constexpr std::size_t CRASH_STEP = 100;  // HOSTILE_STEP of the fixtures
constexpr double DT = 6.24e-4;           // fcpu 1e6, 8 steps per sampling period
const std::size_t STEPS = static_cast<std::size_t>(std::floor(0.1 / DT));

struct Ran {
    int status = -1;  // exit status; 128 + signal if simhost itself was killed
    std::string out;
    std::string err;
    double seconds = 0.0;
};

// A signal sent to simhost once its staged files have appeared in folder (at once when
// folder is empty), delay_ms later: to simhost alone, or to its whole process group, as
// Ctrl-C at a terminal does; count times, 50 ms apart.
struct Interrupt {
    int signal = SIGINT;
    bool whole_group = false;
    fs::path folder;
    int delay_ms = 300;
    int count = 1;
};

class HostileTest : public TempDirTest {
protected:
    // Runs the built simhost with args; stdout and stderr are captured.
    Ran simhost(const std::vector<std::string>& args, const std::optional<Interrupt>& interrupt = std::nullopt)
    {
        const fs::path out = dir / "stdout.txt";
        const fs::path err = dir / "stderr.txt";
        const fs::path tmp = dir / "tmp";  // simhost's temporary folder, checked empty afterwards
        fs::create_directories(tmp);
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            setenv("TMPDIR", tmp.c_str(), 1);
            // Under AddressSanitizer, freed memory waits in a quarantine before reuse, which
            // would look like growth from run to run; without it, memory is reused as usual.
            setenv("ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0", 1);
            for (const auto& [name, value] : env) {
                setenv(name.c_str(), value.c_str(), 1);
            }
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char*> argv{const_cast<char*>(SIMHOST_PROGRAM)};
            for (const auto& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(SIMHOST_PROGRAM, argv.data());
            _exit(127);
        }
        if (interrupt) {
            // Once a staged file shows, the run is stepping; a moment later, the signal.
            auto staged = [&] {
                std::error_code ec;
                for (fs::directory_iterator it(interrupt->folder, ec), end; !ec && it != end; it.increment(ec)) {
                    if (it->path().filename().string()[0] == '.') {
                        return true;
                    }
                }
                return false;
            };
            for (int i = 0; i < 2000 && !interrupt->folder.empty() && !staged(); ++i) {
                usleep(10000);
            }
            usleep(static_cast<useconds_t>(interrupt->delay_ms) * 1000);
            for (int i = 0; i < interrupt->count; ++i) {
                kill(interrupt->whole_group ? -pid : pid, interrupt->signal);
                usleep(50000);
            }
        }
        int status = 0;
        waitpid(pid, &status, 0);
        Ran r;
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = read_file(out);
        r.err = read_file(err);
        fs::remove(out);
        fs::remove(err);
        // Whatever happened to the library, its private copy is gone.
        EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
        return r;
    }
    Ran run(const std::string& library, std::vector<std::string> extra = {}, const std::string& out = "out")
    {
        const fs::path file = write("s.toml", small_scenario(library));
        std::vector<std::string> args{"run", file.string(), "-o", (dir / out).string(), "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        return simhost(args);
    }
    std::vector<std::pair<std::string, std::string>> env;  // for simhost's environment

    std::vector<std::string> files_in(const std::string& folder) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::size_t lines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// An integer field of summary.json.
long long json_int(const std::string& json, const std::string& name)
{
    const auto at = json.find("\"" + name + "\": ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << name << " in " << json;
        return -1;
    }
    return std::stoll(json.substr(at + name.size() + 4));
}

template <class T>
void print_case(const T& c, std::ostream* os)
{
    *os << c.name;
}

struct Crash {
    std::string name;
    std::string library;  // in HOSTILE_DIR
    std::vector<std::string> extra;
    std::string report;   // in the one line on stderr
};
void PrintTo(const Crash& c, std::ostream* os)
{
    print_case(c, os);
}
class RunCrashes : public HostileTest, public ::testing::WithParamInterface<Crash> {};

TEST_P(RunCrashes, OneLineExitThreeAndThePartialTrace)
{
    const Crash& c = GetParam();
    // A complete run first: its files must not stay next to the partial ones.
    ASSERT_EQ(run(library_path(), {"--set", "output.inputs=true"}).status, 0);
    std::vector<std::string> extra{"--set", "output.inputs=true"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const Ran r = run(HOSTILE + "/" + c.library, extra);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("at step 100 (t = "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("trace.partial.csv"), std::string::npos) << r.err;

    const std::vector<std::string> expected{"inputs.partial.csv", "summary.partial.json", "trace.partial.bin", "trace.partial.csv",
                                            "trace.partial.vcd"};
    EXPECT_EQ(files_in("out"), expected);  // nothing complete, nothing temporary
    const Table trace = read_table(dir / "out/trace.partial.csv");
    ASSERT_EQ(trace.rows.size(), CRASH_STEP);
    for (std::size_t k = 0; k < trace.rows.size(); ++k) {
        ASSERT_EQ(trace.at(k, "t"), static_cast<double>(k) * DT) << k;
        ASSERT_EQ(trace.at(k, "out6"), static_cast<double>(k)) << k;  // the fixture's call count
    }
    EXPECT_EQ(read_table(dir / "out/inputs.partial.csv").rows.size(), CRASH_STEP);
    const std::string json = read_file(dir / "out/summary.partial.json");
    EXPECT_NE(json.find("\"complete\": false"), std::string::npos);
    EXPECT_EQ(json_int(json, "steps"), static_cast<long long>(CRASH_STEP));
    EXPECT_EQ(json_int(json, "steps_planned"), static_cast<long long>(STEPS));
    EXPECT_NE(json.find(c.report), std::string::npos) << json;
    const std::string vcd = read_file(dir / "out/trace.partial.vcd");
    EXPECT_NE(vcd.find("$enddefinitions"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, RunCrashes,
    ::testing::Values(Crash{"segfault", "segv.so", {}, "crashed at step 100"},
                      Crash{"segfault_signal", "segv.so", {}, "SIGSEGV"},
                      Crash{"abort", "abort.so", {}, "SIGABRT"},
                      Crash{"floating_point_trap", "fpe.so", {}, "SIGFPE"},
                      Crash{"exit", "exit.so", {}, "ended its process at step 100 (t = 0.0624 s) (exit status 7)"},
                      Crash{"hang", "hang.so", {"--timeout", "1"}, "timed out at step 100"},
                      Crash{"writes_past_in", "overrun_in.so", {},
                            "wrote where it must not at step 100 (t = 0.0624 s): in[3]/out["}),
    [](const auto& info) { return info.param.name; });

struct Forgery {
    std::string name;
    std::string library;  // in HOSTILE_DIR
    std::string report;   // in the one line on stderr
    std::size_t rows;     // kept in trace.partial.csv
};
void PrintTo(const Forgery& c, std::ostream* os)
{
    print_case(c, os);
}
class RunForgeries : public HostileTest, public ::testing::WithParamInterface<Forgery> {};

// A library that overwrites the ring's counters or state in shared memory: simhost believes
// no count beyond the planned steps or the records in place, and no "finished" without every
// planned step; the run stops at once with exit 3 and the steps before it kept.
TEST_P(RunForgeries, NothingTheLibrarySideWritesIsBelieved)
{
    const Forgery& c = GetParam();
    const Ran r = run(HOSTILE + "/" + c.library, {"--timeout", "30"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
    EXPECT_LT(r.seconds, 10.0);
    EXPECT_EQ(files_in("out"), (std::vector<std::string>{"summary.partial.json", "trace.partial.bin", "trace.partial.csv", "trace.partial.vcd"}));
    EXPECT_EQ(read_table(dir / "out/trace.partial.csv").rows.size(), c.rows);
    const std::string json = read_file(dir / "out/summary.partial.json");
    EXPECT_NE(json.find("\"complete\": false"), std::string::npos) << json;
    EXPECT_EQ(json_int(json, "steps"), static_cast<long long>(c.rows));
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, RunForgeries,
    ::testing::Values(
        // The record of step 100 was begun before the call; the slot of step 101 was never written.
        Forgery{"counters_at_two_to_the_61", "forge_counters.so", "the library wrote where it must not at step 101", 101},
        Forgery{"finished_with_every_step_counted", "forge_finished.so", "the library wrote where it must not at step 101", 101},
        Forgery{"finished_early", "forge_finished_early.so",
                "the library ended its process at step 100 (t = 0.0624 s) (exit status 0)", 100},
        // Memory of its own in the ring's place: what the side did after it never came over.
        Forgery{"ring_replaced", "forge_remap.so",
                "the library wrote where it must not at step 100 (t = 0.0624 s): over the memory it shares with simhost: "
                "its process no longer shares the ring",
                100},
        Forgery{"state_that_means_nothing", "forge_state.so",
                "the library wrote where it must not at step 100 (t = 0.0624 s): over the memory it shares with simhost: "
                "the ring's state reads 77",
                100}),
    [](const auto& info) { return info.param.name; });

// The same forgeries in a summary-only run, which takes no record while the side runs: the
// forged count is not believed while the library is stuck in its call (before, the run waited
// for --timeout, or for ever, and then named the wrong step), and the summary keeps the steps
// whose marks lie in place.
TEST_F(HostileTest, SummaryOnlyRunBelievesNoForgedCount)
{
    const std::vector<std::string> summary_only = {"--set", "output.csv=false", "--set", "output.vcd=false",
                                                   "--set", "output.plot=false", "--timeout", "30"};
    for (const auto& [library, report] : std::vector<std::pair<std::string, std::string>>{
             {"forge_counters.so", "the library wrote where it must not at step 100"},
             {"forge_finished.so", "the library wrote where it must not at step 100"},
             {"forge_finished_early.so", "the library ended its process at step 100"},
             {"forge_state.so", "the ring's state reads 77"}}) {
        SCOPED_TRACE(library);
        fs::remove_all(dir / "out");
        const Ran r = run(HOSTILE + "/" + library, summary_only);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find(report), std::string::npos) << r.err;
        EXPECT_LT(r.seconds, 10.0);
        EXPECT_EQ(files_in("out"), (std::vector<std::string>{"summary.partial.json"}));
        EXPECT_EQ(json_int(read_file(dir / "out/summary.partial.json"), "steps"), 100);
    }
}

// A library that zeroes the whole block it shares with simhost at call 100, and steps on: the
// run says it overwrote that memory and names no step (what would tell it was overwritten
// too), traced or summary only; before, a summary-only run said the library "ended its
// process while loading (exit status 0)", and a traced one named step 1. The steps kept are
// those taken before the block was overwritten (none of a summary-only run's can be believed).
TEST_F(HostileTest, ABlockZeroedIsNamedWithoutAStep)
{
    const std::string said = "simhost run: the library wrote where it must not: over the memory it shares with simhost "
                             "(the ring), which no longer holds what simhost wrote at its start";
    for (const bool traced : {true, false}) {
        SCOPED_TRACE(traced);
        fs::remove_all(dir / "out");
        std::vector<std::string> extra = {"--timeout", "30"};
        if (!traced) {
            extra.insert(extra.end(), {"--set", "output.csv=false", "--set", "output.vcd=false"});
        }
        const Ran r = run(HOSTILE + "/forge_zero.so", extra);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("at step"), std::string::npos) << r.err;
        EXPECT_LT(r.seconds, 10.0);
        const long long steps = json_int(read_file(dir / "out/summary.partial.json"), "steps");
        if (traced) {
            EXPECT_LE(steps, 100);
            EXPECT_EQ(static_cast<long long>(read_table(dir / "out/trace.partial.csv").rows.size()), steps);
        } else {
            EXPECT_EQ(steps, 0);
            EXPECT_EQ(files_in("out"), (std::vector<std::string>{"summary.partial.json"}));
        }
    }
}

// A replay stops a library that forges the ring's counters or writes outside its vectors.
TEST_F(HostileTest, ReplayStopsALibraryThatWritesWhereItMustNot)
{
    ASSERT_EQ(run(library_path(), {"--set", "output.inputs=true"}, "rec").status, 0);
    for (const auto& [library, report] :
         {std::pair<std::string, std::string>{"forge_counters.so", "over simhost's record of step 100"},
          {"overrun_in.so", "in[4]/out[-"}}) {
        SCOPED_TRACE(library);
        const Ran r = simhost({"replay", HOSTILE + "/" + library, (dir / "rec/inputs.csv").string(), "-o",
                               (dir / "replayed.csv").string(), "--timeout", "30"});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("the library wrote where it must not at step 100 (input row 101"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(report), std::string::npos) << r.err;
        EXPECT_LT(r.seconds, 10.0);
        EXPECT_EQ(read_table(dir / "replayed.partial.csv").rows.size(), CRASH_STEP);
    }
}

// A library that puts memory of its own in the ring's place in a run longer than the ring
// holds: its side waits for room that the host side's consumption can no longer show it.
// The host side sees it no longer shares the ring, ends it and says so, without --timeout,
// traced or summary only. Before, the run hung, with "has not returned from step ..."
// after the step had returned.
TEST_F(HostileTest, ARingReplacedInALongRunIsNamedAndEnded)
{
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--set", "run.stop=10"},
          std::vector<std::string>{"--set", "run.stop=10", "--set", "output.csv=false", "--set", "output.vcd=false"}}) {
        SCOPED_TRACE(extra.size());
        fs::remove_all(dir / "out");
        const Ran r = run(HOSTILE + "/forge_remap.so", extra);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("the library wrote where it must not at step 100 (t = 0.0624 s): over the memory it shares "
                             "with simhost: its process no longer shares the ring"),
                  std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("has not returned"), std::string::npos) << r.err;
        EXPECT_LT(r.seconds, 10.0);
    }
}

// A write one slot outside the vectors stops the run at the call that made it, the steps
// before it kept: past either end by up to 64 KiB (the write traps, so its address is known
// and its value is not: it was never made), in the summary-only loop too and with a SIGSEGV
// handler of the library's own set while loading or in its first call; and over the word
// next to either vector inside their page (found after the call, with its value). Before
// the vectors had a page of their own, such writes changed the run's reference, its time,
// the plant or the summary's figures, exit 0, or crashed it after its last step.
TEST_F(HostileTest, AStrayWriteStopsTheRunAtItsStep)
{
    const long page = sysconf(_SC_PAGESIZE) / static_cast<long>(sizeof(double));
    struct Stray {
        std::string slot;     // HOSTILE_STRAY
        std::string report;   // after "at step 100 (t = 0.0624 s): "
        std::string handler;  // HOSTILE_OWN_HANDLER
        bool summary_only = false;
    };
    std::vector<Stray> cases;
    for (long n : {8L, 9L, 12L, 15L, 26L, 53L, 217L, 251L, 293L, 304L, 356L, 380L, 7 + page}) {
        cases.push_back({"out:" + std::to_string(n), "out[" + std::to_string(n) + "] at address 0x", "", false});
    }
    for (long n : {-1L, -2L, -5L, -16L, -100L, -page}) {
        cases.push_back({"in:" + std::to_string(n), "in[" + std::to_string(n) + "] at address 0x", "", false});
    }
    // Far past either end, up to 64 KiB away (before, past the page next to the vectors' a
    // write landed unseen, and the run was complete).
    const long span = std::max(page, 65536L / static_cast<long>(sizeof(double)));
    for (long n : {8 + span / 2, 8 + span - 1}) {
        cases.push_back({"out:" + std::to_string(n), "out[" + std::to_string(n) + "] at address 0x", "", false});
    }
    for (long n : {-span / 2 - 1, -span}) {
        cases.push_back({"in:" + std::to_string(n), "in[" + std::to_string(n) + "] at address 0x", "", false});
    }
    cases.push_back({"out:53", "out[53] at address 0x", "", true});
    cases.push_back({"in:-1", "in[-1] at address 0x", "", true});
    cases.push_back({"out:8", "out[8] at address 0x", "load", false});
    cases.push_back({"out:8", "out[8] at address 0x", "call", false});
    cases.push_back({"in:-3", "in[-3] at address 0x", "call", true});
    cases.push_back({"in:3", "in[3]/out[", "", false});
    cases.push_back({"out:-1", "in[" + std::to_string(page - 9) + "]/out[-1] = 1 (outside in[0..2] and out[0..7])", "", true});
    for (const Stray& c : cases) {
        SCOPED_TRACE(c.slot + " " + c.handler + (c.summary_only ? " summary only" : ""));
        env = {{"HOSTILE_STRAY", c.slot}, {"HOSTILE_OWN_HANDLER", c.handler}};
        std::vector<std::string> extra{"--timeout", "30"};
        if (c.summary_only) {
            extra.insert(extra.end(), {"--set", "output.csv=false", "--set", "output.vcd=false"});
        }
        fs::remove_all(dir / "out");
        const Ran r = run(HOSTILE + "/stray_write.so", extra);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("the library wrote where it must not at step 100 (t = 0.0624 s): " + c.report),
                  std::string::npos) << r.err;
        if (c.report.find("address") != std::string::npos) {
            EXPECT_NE(r.err.find("its value is not known"), std::string::npos) << r.err;
        }
        EXPECT_EQ(json_int(read_file(dir / "out/summary.partial.json"), "steps"), static_cast<long long>(CRASH_STEP));
        if (!c.summary_only) {
            EXPECT_EQ(read_table(dir / "out/trace.partial.csv").rows.size(), CRASH_STEP);
        }
    }
}

// A write through a system call into the page past out[] does not trap: the call fails with
// EFAULT in the library (which the fixture leaves in out2 of that step), nothing else
// changes, and the run is complete.
TEST_F(HostileTest, ASystemCallThatWritesPastTheVectorsFailsWithEfault)
{
    env = {{"HOSTILE_STRAY", "read:8"}};
    const Ran r = run(HOSTILE + "/stray_write.so");
    ASSERT_EQ(r.status, 0) << r.err;
    const Table trace = read_table(dir / "out/trace.csv");
    ASSERT_EQ(trace.rows.size(), STEPS);
    EXPECT_EQ(trace.at(CRASH_STEP, "out2"), static_cast<double>(EFAULT));
    env = {{"HOSTILE_STRAY", "read:7"}};  // inside out[]: the same call succeeds
    ASSERT_EQ(run(HOSTILE + "/stray_write.so", {}, "inside").status, 0);
    EXPECT_EQ(read_table(dir / "inside/trace.csv").at(CRASH_STEP, "out2"), 0.0);
}

// Deeper inside the vectors' page (out[-16..-9], which the words checked after each call do
// not cover): found by the check of the whole page after the last call, named with the values
// written, and the run is not complete.
TEST_F(HostileTest, AWriteInsideTheVectorsPageIsFoundByTheCheckOfThePage)
{
    const Ran r = run(HOSTILE + "/overrun_out.so");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("the library wrote where it must not at step " + std::to_string(STEPS - 1)), std::string::npos)
        << r.err;
    for (int i = 9; i <= 16; ++i) {
        EXPECT_NE(r.err.find("/out[-" + std::to_string(i) + "] = 1"), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find("checked every 4096 calls"), std::string::npos) << r.err;
    EXPECT_EQ(read_table(dir / "out/trace.partial.csv").rows.size(), STEPS - 1);
}

// A thread of the library that writes out[0] and out[1] while simhost reads them after the
// call: every row's bridge voltage is the one its own outputs ask for, vdc (out0 - out1), as
// the bridge, the trace and the summary read one copy of the outputs. Before, the bridge read
// the vector again after the trace's copy: rows with out0 = out1 = 0 and vab = vdc.
TEST_F(HostileTest, OutputsWrittenAfterTheCallMakeNoRowThatContradictsItself)
{
    // Long enough for the thread to meet the reads many times (1,608 rows of 80,128 before).
    const Ran r = run(HOSTILE + "/late_writer.so", {"--set", "run.stop=50", "--set", "output.vcd=false"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Table trace = read_table(dir / "out/trace.csv");
    ASSERT_GT(trace.rows.size(), 80000u);
    for (std::size_t k = 0; k < trace.rows.size(); ++k) {
        ASSERT_EQ(trace.at(k, "vab"), 10.0 * (trace.at(k, "out0") - trace.at(k, "out1"))) << k;
    }
}

struct AfterLast {
    std::string name;
    std::string library;  // in HOSTILE_DIR
    std::string warning;
};
void PrintTo(const AfterLast& c, std::ostream* os)
{
    print_case(c, os);
}
class AfterTheLastStep : public HostileTest, public ::testing::WithParamInterface<AfterLast> {};

// A library that crashes or exits once every step is done (in its destructor): the run and
// the replay are complete, with a warning that names what happened after the last step.
TEST_P(AfterTheLastStep, CompleteWithAWarning)
{
    const AfterLast& c = GetParam();
    const Ran r = run(HOSTILE + "/" + c.library, {"--set", "output.inputs=true"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("simhost run: warning: " + c.warning + "; every step was done"), std::string::npos) << r.err;
    EXPECT_EQ(files_in("out"), (std::vector<std::string>{"inputs.csv", "summary.json", "trace.bin", "trace.csv", "trace.vcd"}));
    EXPECT_EQ(read_table(dir / "out/trace.csv").rows.size(), STEPS);
    EXPECT_NE(read_file(dir / "out/summary.json").find("\"complete\": true"), std::string::npos);

    const Ran replayed = simhost({"replay", HOSTILE + "/" + c.library, (dir / "out/inputs.csv").string(), "-o",
                                  (dir / "replayed.csv").string()});
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_NE(replayed.err.find("simhost replay: warning: " + c.warning), std::string::npos) << replayed.err;
    EXPECT_EQ(read_table(dir / "replayed.csv").rows.size(), STEPS);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, AfterTheLastStep,
    ::testing::Values(AfterLast{"crash_in_destructor", "after_last_segv.so",
                                "the library crashed after the last step: signal SIGSEGV (segmentation fault)"},
                      AfterLast{"exit_in_destructor", "after_last_exit.so",
                                "the library ended its process after the last step (exit status 5)"},
                      AfterLast{"hang_in_destructor", "after_last_hang.so",
                                "the library was still running 2 s after the last step and was ended"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostileTest, TimeoutMustBeAPositiveNumberOfSeconds)
{
    const fs::path file = write("s.toml", small_scenario(library_path()));
    const fs::path input = write("in.csv", "t,dt,in0,in1,in2\n0,1e-6,1,0,1e6\n");
    for (const char* value : {"nan", "NaN", "inf", "-inf", "0", "-1", "x"}) {
        SCOPED_TRACE(value);
        for (const bool replay : {false, true}) {
            const Ran r = replay ? simhost({"replay", library_path(), input.string(), "-o", (dir / "o.csv").string(),
                                            "--timeout", value})
                                 : simhost({"run", file.string(), "-o", (dir / "out").string(), "-q", "--timeout", value});
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find("--timeout"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(dir / "out"));
            EXPECT_FALSE(fs::exists(dir / "o.csv"));
        }
    }
}

// A library that rounds upward (from its first call, or from when it is loaded), or sets the
// x87 unit alone to round upward to 24 bits: simhost's own numbers (time, plant, bridge
// voltage) are those of a library that leaves the rounding alone, and the library keeps
// seeing its own rounding in every call (out7 = 1).
TEST_F(HostileTest, TheLibrarysRoundingIsNotSimhosts)
{
    const std::vector<std::string> rlc{"--set", "plant.kind=\"rlc\"", "--set", "plant.c=1e-4", "--set", "output.inputs=true"};
    ASSERT_EQ(run(HOSTILE + "/ordinary.so", rlc, "ordinary").status, 0);
    const Table ordinary = read_table(dir / "ordinary/trace.csv");
    for (const char* library : {"round_in_call.so", "round_on_load.so", "x87_in_call.so"}) {
        SCOPED_TRACE(library);
        const Ran r = run(HOSTILE + "/" + library, rlc, "rounding");
        ASSERT_EQ(r.status, 0) << r.err;
        const Table t = read_table(dir / "rounding/trace.csv");
        ASSERT_EQ(t.rows.size(), ordinary.rows.size());
        for (std::size_t k = 0; k < t.rows.size(); ++k) {
            for (const char* c : {"t", "in0", "in1", "iL", "vC", "vab"}) {
                ASSERT_EQ(t.at(k, c), ordinary.at(k, c)) << "step " << k << ", " << c;
            }
            ASSERT_EQ(t.at(k, "out7"), 1.0) << "step " << k;
        }
        // Replayed, the library computes as it did in the run.
        const Ran replayed = simhost({"replay", HOSTILE + "/" + library, (dir / "rounding/inputs.csv").string(), "-o",
                                      (dir / "replayed.csv").string()});
        ASSERT_EQ(replayed.status, 0) << replayed.err;
        const Table p = read_table(dir / "replayed.csv");
        ASSERT_EQ(p.rows.size(), t.rows.size());
        for (std::size_t k = 0; k < p.rows.size(); ++k) {
            for (const char* c : {"t", "out0", "out1", "out2", "out5", "out7"}) {
                ASSERT_EQ(p.at(k, c), t.at(k, c)) << "row " << k << ", " << c;
            }
        }
    }
}

// A library whose RUNPATH is $ORIGIN, shipped with its dependency in one folder: it loads
// from where it is, in a run and a replay, and inspect agrees.
TEST_F(HostileTest, RunpathOriginFindsTheLibrarysNeighbours)
{
    fs::create_directories(dir / "ship");
    for (const char* name : {"origin.so", "libsimhost_neighbour.so"}) {
        fs::copy_file(fs::path(HOSTILE) / "origin" / name, dir / "ship" / name);
    }
    const std::string library = (dir / "ship/origin.so").string();
    const Ran r = run(library, {"--set", "output.inputs=true"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Table t = read_table(dir / "out/trace.csv");
    EXPECT_EQ(t.at(20, "out2"), 2.5 * (t.at(20, "in0") - t.at(20, "in1")));  // the neighbour's gain
    const Ran replayed = simhost({"replay", library, (dir / "out/inputs.csv").string(), "-o", (dir / "r.csv").string()});
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_EQ(simhost({"inspect", library}).status, 0);
}

// A temporary folder on a file system mounted noexec (in a mount namespace of the test's
// own): nothing is loaded from there, so runs and replays work as ever.
TEST_F(HostileTest, NoexecTemporaryFolderBreaksNothing)
{
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no mount namespaces here (needs root and unshare)";
    }
    const fs::path noexec = dir / "noexec";
    fs::create_directories(noexec);
    const fs::path file = write("s.toml", small_scenario(library_path()));
    const fs::path out = dir / "out";
    const pid_t pid = fork();
    if (pid == 0) {
        // The mount is the namespace's alone and goes with it.
        execlp("unshare", "unshare", "-m", "sh", "-c",
               "mount -t tmpfs -o noexec tmpfs \"$1\" && TMPDIR=\"$1\" exec \"$2\" run \"$3\" -o \"$4\" -q", "sh",
               noexec.c_str(), SIMHOST_PROGRAM, file.c_str(), out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_table(out / "trace.csv").rows.size(), STEPS);
}

TEST_F(HostileTest, TimeoutIsWallClockForTheRun)
{
    const Ran r = run(HOSTILE + "/hang.so", {"--timeout", "0.5"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("still running after the --timeout of 0.5 s"), std::string::npos) << r.err;
    EXPECT_GE(r.seconds, 0.5);
    EXPECT_LT(r.seconds, 5.0);
    // Without a hang, the limit changes nothing.
    EXPECT_EQ(run(library_path(), {"--timeout", "30"}, "good").status, 0);
    EXPECT_TRUE(fs::exists(dir / "good/trace.csv"));
}

TEST_F(HostileTest, ReplayKeepsTheRowsBeforeACrash)
{
    ASSERT_EQ(run(library_path(), {"--set", "output.inputs=true"}, "rec").status, 0);
    const std::string input = (dir / "rec/inputs.csv").string();
    const std::string output = (dir / "replayed.csv").string();
    ASSERT_EQ(simhost({"replay", library_path(), input, "-o", output}).status, 0);  // to be replaced
    for (const char* library : {"segv.so", "abort.so", "fpe.so"}) {
        SCOPED_TRACE(library);
        const Ran r = simhost({"replay", HOSTILE + "/" + library, input, "-o", output});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("crashed at step 100 (input row 101, t = 0.0624 s)"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("replayed.partial.csv"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(output));
        const Table t = read_table(dir / "replayed.partial.csv");
        ASSERT_EQ(t.rows.size(), CRASH_STEP);
        EXPECT_EQ(t.at(99, "out6"), 99.0);
    }
    const Ran hung = simhost({"replay", HOSTILE + "/hang.so", input, "-o", output, "--timeout", "0.5"});
    EXPECT_EQ(hung.status, 3) << hung.err;
    EXPECT_NE(hung.err.find("timed out at step 100"), std::string::npos) << hung.err;
    EXPECT_EQ(read_table(dir / "replayed.partial.csv").rows.size(), CRASH_STEP);
    // A complete replay replaces the partial output.
    ASSERT_EQ(simhost({"replay", library_path(), input, "-o", output}).status, 0);
    EXPECT_TRUE(fs::exists(output));
    EXPECT_FALSE(fs::exists(dir / "replayed.partial.csv"));
}

struct Interruption {
    std::string name;
    std::string library;  // empty: the controller
    int signal;
    bool whole_group;
    std::string report;
    int count = 1;
};
void PrintTo(const Interruption& c, std::ostream* os)
{
    print_case(c, os);
}
class RunInterrupts : public HostileTest, public ::testing::WithParamInterface<Interruption> {};

// Ctrl-C or SIGTERM: the run stops, keeps the steps before as *.partial.*, leaves no
// temporary file in the folder or in TMPDIR (checked by simhost()), exit 130; a hung
// library is no obstacle when the signal reaches the whole group.
TEST_P(RunInterrupts, StopKeepThePartialFilesExit130)
{
    const Interruption& c = GetParam();
    const fs::path file = write("s.toml", small_scenario(c.library.empty() ? library_path() : HOSTILE + "/" + c.library));
    fs::create_directories(dir / "out");
    const Ran r = simhost({"run", file.string(), "-o", (dir / "out").string(), "-q", "--set", "run.stop=1e5", "--set",
                           "output.every=100000", "--set", "output.vcd=false", "--timeout", "30"},
                          Interrupt{c.signal, c.whole_group, dir / "out", 300, c.count});
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_LT(r.seconds, 10.0);  // the grace after a Ctrl-C, not the --timeout
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
    EXPECT_EQ(files_in("out"), (std::vector<std::string>{"summary.partial.json", "trace.partial.bin", "trace.partial.csv"}));
    const std::string json = read_file(dir / "out/summary.partial.json");
    EXPECT_NE(json.find("\"complete\": false"), std::string::npos);
    EXPECT_NE(json.find("interrupted at step"), std::string::npos) << json;
    const long long steps = json_int(json, "steps");
    EXPECT_GT(steps, 0);
    EXPECT_EQ(static_cast<long long>(read_table(dir / "out/trace.partial.csv").rows.size()), (steps + 99999) / 100000);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, RunInterrupts,
    ::testing::Values(Interruption{"sigint_to_simhost", "", SIGINT, false, "simhost run: interrupted at step "},
                      Interruption{"sigterm_to_simhost", "", SIGTERM, false, "simhost run: interrupted at step "},
                      Interruption{"ctrl_c_to_the_group_while_hung", "hang.so", SIGINT, true,
                                   "simhost run: interrupted at step 100 (t = "},
                      Interruption{"sigterm_to_the_group_while_hung", "hang.so", SIGTERM, true,
                                   "simhost run: interrupted at step 100 (t = "},
                      // The other signals that end a process by default are a request to stop too.
                      Interruption{"sighup_to_simhost", "", SIGHUP, false, "simhost run: interrupted at step "},
                      Interruption{"sigusr1_to_simhost", "", SIGUSR1, false, "simhost run: interrupted at step "},
                      Interruption{"sigalrm_to_simhost", "", SIGALRM, false, "simhost run: interrupted at step "},
                      // A library deaf to SIGINT and SIGTERM, in a session of its own, stuck in a
                      // call: ended after a grace period, or at once on a second Ctrl-C.
                      Interruption{"ctrl_c_to_the_group_stubborn", "stubborn.so", SIGINT, true,
                                   "simhost run: interrupted at step 100 (t = "},
                      Interruption{"two_ctrl_c_stubborn", "stubborn.so", SIGINT, true,
                                   "simhost run: interrupted at step 100 (t = ", 2},
                      Interruption{"sigterm_to_simhost_stubborn", "stubborn.so", SIGTERM, false,
                                   "simhost run: interrupted at step 100 (t = "}),
    [](const auto& info) { return info.param.name; });

// A Ctrl-C (or SIGTERM) while the library loads: exit 130 at once, nothing written, whether
// it reaches the whole group or simhost alone.
TEST_F(HostileTest, InterruptWhileLoadingStopsAtOnce)
{
    // The signal comes once the library's constructor has begun (its mark shows), however
    // slowly simhost starts; the run must end long before the 20 s the load takes.
    const fs::path marks = dir / "marks";
    fs::create_directories(marks);
    env = {{"HOSTILE_LOADING_MARK", (marks / ".loading").string()}};
    auto interrupt = [&](int signal, bool whole_group) {
        fs::remove(marks / ".loading");
        return Interrupt{signal, whole_group, marks, 100};
    };
    const fs::path file = write("s.toml", small_scenario(HOSTILE + "/slow_load.so"));
    for (const auto& [signal, whole_group] : {std::pair{SIGINT, true}, {SIGINT, false}, {SIGTERM, false}}) {
        SCOPED_TRACE(std::to_string(signal) + (whole_group ? " to the group" : " to simhost"));
        const Ran r = simhost({"run", file.string(), "-o", (dir / "out").string(), "-q"}, interrupt(signal, whole_group));
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("interrupted while loading the library; nothing written"), std::string::npos) << r.err;
        EXPECT_LT(r.seconds, 10.0);
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
    const fs::path input = write("in.csv", "t,dt,in0,in1,in2\n0,1e-6,1,0,1e6\n");
    const Ran replay = simhost({"replay", HOSTILE + "/slow_load.so", input.string(), "-o", (dir / "o.csv").string()},
                               interrupt(SIGINT, false));
    EXPECT_EQ(replay.status, 130) << replay.err;
    EXPECT_NE(replay.err.find("simhost replay: "), std::string::npos) << replay.err;
    EXPECT_NE(replay.err.find("interrupted while loading the library"), std::string::npos) << replay.err;
    EXPECT_LT(replay.seconds, 10.0);
}

// A library that dies of SIGALRM while loading is a crash, named once as a signal.
TEST_F(HostileTest, SignalWhileLoadingIsNamedOnce)
{
    const Ran r = run(HOSTILE + "/alarm_load.so");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("the library crashed while loading: signal SIGALRM (alarm clock); nothing written"),
              std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("signal signal"), std::string::npos) << r.err;
}

// Ctrl-C while gnuplot draws (gnuplot here a stand-in that takes its time): the run is
// interrupted after its last step, exit 130, its files kept as partial.
TEST_F(HostileTest, InterruptWhileThePlotIsDrawn)
{
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    write("bin/gnuplot", "#!/bin/sh\nsleep 10\n");
    fs::permissions(bin / "gnuplot", fs::perms::owner_all);
    env = {{"PATH", bin.string() + ":" + std::getenv("PATH")}};
    const fs::path file = write("s.toml", small_scenario(library_path()));
    fs::create_directories(dir / "out");
    const Ran r = simhost({"run", file.string(), "-o", (dir / "out").string(), "-q", "--set", "output.plot=true"},
                          Interrupt{SIGINT, true, dir / "out", 1000});
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("simhost run: interrupted after the last step; the 160 steps before it are kept"),
              std::string::npos) << r.err;
    EXPECT_LT(r.seconds, 5.0);
    EXPECT_EQ(files_in("out"), (std::vector<std::string>{"summary.partial.json", "trace.partial.bin", "trace.partial.csv", "trace.partial.vcd"}));
    EXPECT_EQ(read_table(dir / "out/trace.partial.csv").rows.size(), STEPS);
}

// The process a library started: gone when simhost is.
bool gone(pid_t pid)
{
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            return true;
        }
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
            return true;  // ended, waiting for a parent to collect it
        }
        usleep(10000);
    }
    return false;
}

struct Starter {
    std::string name;
    std::string library;  // in HOSTILE_DIR
    std::vector<std::string> extra;
    int status;
    std::string report;   // in stderr
    std::size_t rows;     // in the trace, complete or partial
};
void PrintTo(const Starter& c, std::ostream* os)
{
    print_case(c, os);
}
class RunStarters : public HostileTest, public ::testing::WithParamInterface<Starter> {};

// A library that starts processes: whatever it started ends with the run, and the report
// names the step at which its own process ended.
TEST_P(RunStarters, WhatTheLibraryStartsEndsWithTheRun)
{
    const Starter& c = GetParam();
    const fs::path pid_file = dir / "started.pid";
    env = {{"HOSTILE_PID_FILE", pid_file.string()}};
    std::vector<std::string> extra{"--timeout", "30"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const Ran r = run(HOSTILE + "/" + c.library, extra);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
    EXPECT_LT(r.seconds, 10.0);
    const std::string trace = c.status == 0 ? "out/trace.csv" : "out/trace.partial.csv";
    EXPECT_EQ(read_table(dir / trace).rows.size(), c.rows);
    const std::string text = read_file(pid_file);
    ASSERT_FALSE(text.empty());
    const pid_t started = static_cast<pid_t>(std::stol(text));
    EXPECT_TRUE(gone(started)) << "process " << started << " outlived simhost";
    kill(started, SIGKILL);  // in case it did
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, RunStarters,
    ::testing::Values(Starter{"daemon", "daemon.so", {}, 0, "", STEPS},
                      // A long run, which the copy would go on stepping long after.
                      Starter{"copy_that_goes_on", "fork_exit.so", {"--set", "run.stop=1e5", "--set", "output.every=100000"}, 3,
                              "the library ended its process at step 100 (t = 0.0624 s) (exit status 0)", 1}),
    [](const auto& info) { return info.param.name; });

// A simhost killed outright (SIGKILL) leaves its staged outputs and private folders: a later
// run removes those of its own names whose process is gone, and nothing else.
TEST_F(HostileTest, StaleTemporaryFilesOfDeadRunsAreRemoved)
{
    const pid_t dead = fork();
    if (dead == 0) {
        _exit(0);
    }
    waitpid(dead, nullptr, 0);
    const std::string d = std::to_string(dead);
    const std::string alive = std::to_string(getpid());
    const std::vector<std::string> stale{".trace.csv.tmp-" + d, ".summary.json.tmp-" + d, ".plot.gp.tmp-" + d,
                                         ".trace.partial.vcd.tmp-" + d, ".plot.png.tmp-" + d};
    const std::vector<std::string> kept{".trace.csv.tmp-" + alive, ".notes.txt.tmp-" + d, ".trace.csv.tmp-" + d + "x",
                                        "trace.csv.tmp-" + d};
    fs::create_directories(dir / "out");
    for (const auto& name : stale) {
        write("out/" + name, "left by a killed run\n");
    }
    for (const auto& name : kept) {
        write("out/" + name, "not ours to remove\n");
    }
    for (const char* prefix : {"simhost-side-", "simhost-lib-"}) {
        const std::string folder = "tmp/" + std::string(prefix) + d + "-0-123";
        fs::create_directories(dir / folder);
        write(folder + "/controller.so", "a copy\n");
    }
    ASSERT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()),
              static_cast<long>(stale.size() + kept.size()));
    ASSERT_EQ(run(library_path()).status, 0);  // checks that tmp/ is empty afterwards
    std::vector<std::string> expected{"summary.json", "trace.bin", "trace.csv", "trace.vcd"};
    expected.insert(expected.end(), kept.begin(), kept.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in("out"), expected);
}

TEST_F(HostileTest, InterruptedReplayKeepsTheRowsBefore)
{
    ASSERT_EQ(run(library_path(), {"--set", "output.inputs=true"}, "rec").status, 0);
    // Many copies of the recorded calls: a replay that lasts.
    const std::string recorded = read_file(dir / "rec/inputs.csv");
    const std::string body = recorded.substr(recorded.find('\n') + 1);
    {
        std::ofstream many(dir / "many.csv", std::ios::binary);
        many << recorded.substr(0, recorded.find('\n') + 1);
        for (int i = 0; i < 8000; ++i) {
            many << body;
        }
    }
    fs::create_directories(dir / "replay");
    const Ran r = simhost({"replay", library_path(), (dir / "many.csv").string(), "-o", (dir / "replay/out.csv").string()},
                          Interrupt{SIGINT, false, dir / "replay", 50});
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("simhost replay: interrupted at step "), std::string::npos) << r.err;
    EXPECT_EQ(files_in("replay"), std::vector<std::string>{"out.partial.csv"});
    EXPECT_GT(read_table(dir / "replay/out.partial.csv").rows.size(), 0u);
    // A library stuck in a call: Ctrl-C reaches the whole group and ends it there.
    const Ran hung = simhost({"replay", HOSTILE + "/hang.so", (dir / "many.csv").string(), "-o",
                              (dir / "replay/out.csv").string()},
                             Interrupt{SIGINT, true, dir / "replay"});
    EXPECT_EQ(hung.status, 130) << hung.err;
    EXPECT_NE(hung.err.find("interrupted at step 100 (input row 101"), std::string::npos) << hung.err;
    EXPECT_EQ(read_table(dir / "replay/out.partial.csv").rows.size(), CRASH_STEP);
}

// The command line's own words: an unknown subcommand named, the exit statuses in --help.
TEST_F(HostileTest, CommandLineNamesUnknownSubcommandsAndExitStatuses)
{
    const Ran frob = simhost({"frob"});
    EXPECT_EQ(frob.status, 2);
    EXPECT_NE(frob.err.find("unknown subcommand 'frob'"), std::string::npos) << frob.err;
    EXPECT_NE(frob.err.find("--help"), std::string::npos) << frob.err;
    for (const std::vector<std::string>& help : {std::vector<std::string>{"--help"}, {"run", "--help"}, {"replay", "--help"}}) {
        const Ran r = simhost(help);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("3 the library crashed"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("130 interrupted"), std::string::npos) << r.out;
    }
    const Ran inspect = simhost({"inspect", "--help"});
    EXPECT_NE(inspect.out.find("0 loadable"), std::string::npos) << inspect.out;
    EXPECT_NE(inspect.out.find("2 not a library"), std::string::npos) << inspect.out;
}

// simhost --help gives every subcommand's exit statuses as the subcommand's own --help does.
TEST_F(HostileTest, TopLevelHelpGivesEachSubcommandsExitStatuses)
{
    const Ran top = simhost({"--help"});
    EXPECT_EQ(top.status, 0);
    const std::pair<const char*, const char*> subcommands[] = {
        {"run", RUN_EXIT_STATUS_HELP},         {"replay", RUN_EXIT_STATUS_HELP}, {"compare", COMPARE_EXIT_STATUS_HELP},
        {"inspect", INSPECT_EXIT_STATUS_HELP}, {"new", NEW_EXIT_STATUS_HELP},    {"sweep", SWEEP_EXIT_STATUS_HELP},
        {"view", VIEW_EXIT_STATUS_HELP},       {"keys", KEYS_EXIT_STATUS_HELP}};
    for (const auto& [name, statuses] : subcommands) {
        SCOPED_TRACE(name);
        EXPECT_NE(simhost({name, "--help"}).out.find(statuses), std::string::npos);
        EXPECT_NE(top.out.find(statuses), std::string::npos) << top.out;
    }
}

// reads_past.c reads in[3] into out2 from call 40 on: the NaN it gets is the memory past
// in[], and the summary says so, naming the output and the step, where before it said only
// that outputs were not finite.
TEST_F(HostileTest, ANaNReadPastTheInputsIsNamedAsSuch)
{
    const Ran r = run(HOSTILE + "/reads_past.so", {"--set", "output.plot=false"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Table t = read_table(dir / "out/trace.csv");
    ASSERT_TRUE(std::isfinite(t.at(39, "out2")));
    ASSERT_TRUE(std::isnan(t.at(40, "out2")));
    const auto json = nlohmann::json::parse(read_file(dir / "out/summary.json"));
    EXPECT_EQ(json["read_past_inputs"], (nlohmann::json{{"step", 40}, {"output", "out2"}})) << json.dump();
    const Ran said = simhost({"run", (dir / "s.toml").string(), "-o", (dir / "said").string(), "--set", "output.plot=false"});
    EXPECT_NE(said.out.find("out2 is NaN from step 40 on, with the bits of the memory after in[2]"), std::string::npos)
        << said.out;
    // A NaN the library makes itself is not taken for one read past in[].
    ASSERT_EQ(run(HOSTILE + "/nonfinite.so", {"--set", "output.plot=false"}, "own").status, 0);
    const auto own = nlohmann::json::parse(read_file(dir / "own/summary.json"));
    EXPECT_GT(own["nonfinite_output_steps"].get<int>(), 0);
    EXPECT_TRUE(own["read_past_inputs"].is_null()) << own.dump();
}

TEST_F(HostileTest, NonFiniteOutputsSwitchTheBridgeOff)
{
    const bool plot = program_on_path("gnuplot");
    // out6 declared a whole number, as our controller's counter is: the VCD's integer.
    const Ran r = run(HOSTILE + "/nonfinite.so", {"--set", std::string("output.plot=") + (plot ? "true" : "false"),
                                                  "--set", "module.out6.integer=true"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Table t = read_table(dir / "out/trace.csv");
    ASSERT_EQ(t.rows.size(), STEPS);
    long long nonfinite = 0;
    long long off = 0;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        bool any = false;
        for (const char* c : {"out0", "out1", "out2", "out3", "out4", "out5", "out6", "out7"}) {
            any = any || !std::isfinite(t.at(k, c));
        }
        nonfinite += any ? 1 : 0;
        const double asked = 10.0 * (t.at(k, "out0") - t.at(k, "out1"));
        if (!std::isfinite(asked)) {
            ++off;
            EXPECT_EQ(t.at(k, "vab"), 0.0) << k;
        } else {
            EXPECT_EQ(t.at(k, "vab"), asked) << k;
        }
        ASSERT_TRUE(std::isfinite(t.at(k, "iL"))) << k;
        ASSERT_TRUE(std::isfinite(t.at(k, "in1"))) << k;
    }
    EXPECT_GT(off, 20);
    const std::string json = read_file(dir / "out/summary.json");
    EXPECT_EQ(json_int(json, "nonfinite_output_steps"), nonfinite);
    EXPECT_EQ(json_int(json, "bridge_off_steps"), off);
    // Valid JSON numbers only: no bare NaN or infinity anywhere.
    EXPECT_FALSE(std::regex_search(json, std::regex(R"(:\s*-?(nan|NaN|inf|Infinity))"))) << json;
    const std::string vcd = read_file(dir / "out/trace.vcd");
    EXPECT_NE(vcd.find("x!"), std::string::npos);  // PWM1 unknown while NaN
    EXPECT_NE(vcd.find("bx #"), std::string::npos);  // the counter, an integer, unknown while NaN
    // The other outputs are reals: out2 (declared fourth, after out6) infinite, out7 NaN.
    EXPECT_NE(vcd.find("$var real 64 $ out2 $end"), std::string::npos) << vcd.substr(0, 400);
    EXPECT_NE(vcd.find("rinf $"), std::string::npos);
    EXPECT_NE(vcd.find("rnan ("), std::string::npos);
    if (plot) {
        EXPECT_EQ(read_file(dir / "out/plot.png").substr(1, 3), "PNG");
    }
}

// A finite output so large that the current it drives would overflow: the bridge is off
// for those steps, the plant stays finite, and the summary counts them.
TEST_F(HostileTest, OutputsTooLargeForThePlantSwitchTheBridgeOff)
{
    const Ran r = run(HOSTILE + "/huge.so");
    ASSERT_EQ(r.status, 0) << r.err;
    const Table t = read_table(dir / "out/trace.csv");
    ASSERT_EQ(t.rows.size(), STEPS);
    long long off = 0;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        ASSERT_TRUE(std::isfinite(t.at(k, "iL"))) << k;
        ASSERT_TRUE(std::isfinite(t.at(k, "in1"))) << k;
        const double asked = 10.0 * (t.at(k, "out0") - t.at(k, "out1"));
        if (t.at(k, "vab") != asked) {
            EXPECT_EQ(t.at(k, "vab"), 0.0) << k;
            ++off;
        }
    }
    EXPECT_GT(off, 0);
    const std::string json = read_file(dir / "out/summary.json");
    EXPECT_EQ(json_int(json, "nonfinite_output_steps"), 0);
    EXPECT_EQ(json_int(json, "plant_overflow_steps"), off);
    EXPECT_EQ(json_int(json, "bridge_off_steps"), off);
}

TEST_F(HostileTest, CrashKeepsThePartialTraceWhenTheOutputIsALinkToAnotherFileSystem)
{
    // trace.csv is a link into memory (/dev/shm), another file system than the test folder:
    // the partial trace cannot simply be renamed into the output folder.
    struct stat here {}, shm {};
    if (stat(dir.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
        GTEST_SKIP() << "needs /dev/shm on another file system than " << dir;
    }
    const fs::path target = fs::path("/dev/shm") / ("simhost-test-" + std::to_string(getpid()) + ".csv");
    fs::create_directories(dir / "out");
    fs::create_symlink(target, dir / "out/trace.csv");
    const Ran r = run(HOSTILE + "/segv.so");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(read_table(dir / "out/trace.partial.csv").rows.size(), CRASH_STEP);
    EXPECT_FALSE(fs::exists(target)) << "no complete trace behind the link";
    std::error_code ignored;
    fs::remove(target, ignored);
}

// A crash after a complete run whose output names are links: each link stays, the complete
// file it points to goes (nothing claims to be complete), and the partial file is kept. The
// same for replay's output.
TEST_F(HostileTest, CrashKeepsOutputNamesThatAreLinks)
{
    ASSERT_EQ(run(library_path(), {"--set", "output.inputs=true"}, "rec").status, 0);
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "kept");
    fs::create_symlink("../kept/trace.csv", dir / "out/trace.csv");
    fs::create_symlink(dir / "kept/summary.json", dir / "out/summary.json");
    ASSERT_EQ(run(library_path()).status, 0);
    ASSERT_TRUE(fs::exists(dir / "kept/trace.csv"));
    fs::create_symlink("kept/replayed.csv", dir / "replayed.csv");
    const std::string input = (dir / "rec/inputs.csv").string();
    ASSERT_EQ(simhost({"replay", library_path(), input, "-o", (dir / "replayed.csv").string()}).status, 0);
    ASSERT_TRUE(fs::exists(dir / "kept/replayed.csv"));

    EXPECT_EQ(run(HOSTILE + "/segv.so").status, 3);
    EXPECT_EQ(simhost({"replay", HOSTILE + "/segv.so", input, "-o", (dir / "replayed.csv").string()}).status, 3);
    for (const char* link : {"out/trace.csv", "out/summary.json", "replayed.csv"}) {
        SCOPED_TRACE(link);
        EXPECT_TRUE(fs::is_symlink(dir / link));
        EXPECT_FALSE(fs::exists(dir / link)) << "the complete file it points to is gone";
    }
    EXPECT_EQ(read_table(dir / "out/trace.partial.csv").rows.size(), CRASH_STEP);
    EXPECT_EQ(read_table(dir / "replayed.partial.csv").rows.size(), CRASH_STEP);
    // The next complete run writes through the links again.
    ASSERT_EQ(run(library_path()).status, 0);
    EXPECT_EQ(read_table(dir / "kept/trace.csv").rows.size(), STEPS);
    EXPECT_FALSE(fs::exists(dir / "out/trace.partial.csv"));
}

// A field of summary.json's text as it stands, for comparing two summaries.
std::string json_field(const std::string& json, const std::string& name)
{
    const auto at = json.find("\"" + name + "\": ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << name << " in " << json;
        return {};
    }
    return json.substr(at, json.find_first_of(",\n", at) - at);
}

// The summary-only loop keeps both guards: a write outside the vectors stops it at that
// step, and a library's rounding (set when loaded, in the first call, or the x87 unit's alone)
// leaves the summary as a library's that keeps simhost's, while the library sees its own in
// every call (else its out7 is NaN, which the summary counts).
TEST_F(HostileTest, SummaryOnlyRunsKeepTheCallGuards)
{
    const std::vector<std::string> bare{"--set", "output.csv=false", "--set", "output.vcd=false"};
    const Ran overrun = run(HOSTILE + "/overrun_in.so", bare);
    EXPECT_EQ(overrun.status, 3) << overrun.err;
    EXPECT_NE(overrun.err.find("the library wrote where it must not at step 100 (t = 0.0624 s): in[3]/out["),
              std::string::npos) << overrun.err;
    EXPECT_EQ(json_int(read_file(dir / "out/summary.partial.json"), "steps"), 100);
    std::vector<std::string> rlc = bare;
    rlc.insert(rlc.end(), {"--set", "plant.kind=\"rlc\"", "--set", "plant.c=1e-4"});
    ASSERT_EQ(run(HOSTILE + "/ordinary.so", rlc, "ordinary").status, 0);
    const std::string ordinary = read_file(dir / "ordinary/summary.json");
    for (const char* library : {"round_on_load.so", "round_in_call.so", "x87_in_call.so"}) {
        SCOPED_TRACE(library);
        ASSERT_EQ(run(HOSTILE + "/" + library, rlc, "rounding").status, 0);
        const std::string rounding = read_file(dir / "rounding/summary.json");
        for (const char* field : {"measured_mean", "measured_ripple", "error_mean", "samples"}) {
            EXPECT_EQ(json_field(rounding, field), json_field(ordinary, field));
        }
        EXPECT_EQ(json_int(rounding, "nonfinite_output_steps"), 0);
    }
}

// A library that sets flush-to-zero and denormals-are-zero alone in its first call, which no
// rounding shows: the whole control, looked at every FULL_CHECK_CALLS calls, finds it, after
// which simhost's own numbers are an ordinary library's. The plant decays with no voltage
// (vdc = 0) from a current near the smallest normal double into subnormal ones, which simhost
// would flush to 0 under the library's control; the library keeps seeing its own (out7 = 1).
TEST_F(HostileTest, TheLibrarysFlushToZeroIsNotSimhosts)
{
    const std::vector<std::string> decay{"--set", "plant.vdc=0", "--set", "plant.i0=1e-306", "--set", "output.vcd=false"};
    for (const char* output : {"output.csv=true", "output.csv=false"}) {  // traced, and summary only
        SCOPED_TRACE(output);
        std::vector<std::string> args = decay;
        args.insert(args.end(), {"--set", output});
        ASSERT_EQ(run(HOSTILE + "/ordinary.so", args, "ordinary").status, 0);
        const Ran r = run(HOSTILE + "/ftz_in_call.so", args, "flush");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string ordinary = read_file(dir / "ordinary/summary.json");
        const std::string flush = read_file(dir / "flush/summary.json");
        for (const char* field : {"measured_mean", "measured_ripple", "error_mean", "samples"}) {
            EXPECT_EQ(json_field(flush, field), json_field(ordinary, field));
        }
        EXPECT_EQ(json_int(flush, "nonfinite_output_steps"), 0);
        // The last tenth is subnormal, as the plant's own arithmetic gives it.
        const std::string mean = json_field(flush, "measured_mean");
        const double tail = std::strtod(mean.substr(mean.find(": ") + 2).c_str(), nullptr);  // stod refuses subnormals
        EXPECT_GT(tail, 0.0);
        EXPECT_LT(tail, std::numeric_limits<double>::min());
        fs::remove_all(dir / "ordinary");
        fs::remove_all(dir / "flush");
    }
}

TEST_F(HostileTest, UnwrittenOutputsKeepTheValueOfTheCallBefore)
{
    // silent.so writes its outputs on the first call only: from then on every row, the
    // summary with or without a trace, and a replay see the vector as that call left it.
    ASSERT_EQ(run(HOSTILE + "/silent.so", {"--set", "output.inputs=true"}, "traced").status, 0);
    const Table t = read_table(dir / "traced/trace.csv");
    ASSERT_EQ(t.rows.size(), STEPS);
    const char* outputs[] = {"out0", "out1", "out2", "out3", "out4", "out5", "out6", "out7"};
    for (std::size_t k = 1; k < t.rows.size(); ++k) {
        for (const char* c : outputs) {
            ASSERT_EQ(t.at(k, c), t.at(0, c)) << "step " << k << ", " << c;
        }
    }
    ASSERT_EQ(run(HOSTILE + "/silent.so", {"--set", "output.csv=false", "--set", "output.vcd=false"}, "bare").status, 0);
    const std::string traced = read_file(dir / "traced/summary.json");
    const std::string bare = read_file(dir / "bare/summary.json");
    for (const char* field : {"measured_mean", "pwm1_duty", "pwm2_duty", "samples"}) {
        EXPECT_EQ(json_field(bare, field), json_field(traced, field));
    }
    const std::string replayed = (dir / "replayed.csv").string();
    ASSERT_EQ(simhost({"replay", HOSTILE + "/silent.so", (dir / "traced/inputs.csv").string(), "-o", replayed}).status, 0);
    const Table r = read_table(replayed);
    ASSERT_EQ(r.rows.size(), STEPS);
    for (std::size_t k = 0; k < r.rows.size(); ++k) {
        for (const char* c : outputs) {
            ASSERT_EQ(r.at(k, c), t.at(0, c)) << "replayed row " << k << ", " << c;
        }
    }
}

struct Unloadable {
    std::string name;
    std::string file;  // made by make_file
    std::string report;
};
void PrintTo(const Unloadable& c, std::ostream* os)
{
    print_case(c, os);
}
class LoadErrors : public HostileTest, public ::testing::WithParamInterface<Unloadable> {
protected:
    // The file for a case: a fixture, or a damaged copy of the controller made here.
    fs::path make_file(const std::string& what)
    {
        const std::string lib = read_file(library_path());
        if (what == "text") {
            return write("notes.so", "not a library at all\n");
        }
        if (what == "truncated") {
            return write("truncated.so", lib.substr(0, lib.size() / 2));
        }
        if (what == "aarch64") {
            std::string patched = lib;
            patched[18] = static_cast<char>(183);  // e_machine: AArch64
            patched[19] = 0;
            return write("aarch64.so", patched);
        }
        if (what == "elf32") {
            // A 32-bit i386 ELF shared object header, nothing after it.
            std::string header(52, '\0');
            header.replace(0, 4, "\x7f" "ELF");
            header[4] = 1;  // 32-bit
            header[5] = 1;  // little-endian
            header[6] = 1;
            header[16] = 3;  // ET_DYN
            header[18] = 3;  // i386
            return write("i386.so", header);
        }
        return what.find('/') == std::string::npos ? fs::path(HOSTILE) / what : fs::path(what);
    }
};

TEST_P(LoadErrors, OneLineNamingTheFileExitTwoNothingWritten)
{
    const Unloadable& c = GetParam();
    if (c.file.find(".dll") != std::string::npos && !INSPECT_HAVE_DLLS) {
        GTEST_SKIP() << "no MinGW cross compiler for the DLL fixture";
    }
    const fs::path file = make_file(c.file);
    for (const bool replay : {false, true}) {
        SCOPED_TRACE(replay ? "replay" : "run");
        const Ran r = replay ? simhost({"replay", file.string(), write("in.csv", "t,dt,in0,in1,in2\n0,1e-6,1,0,1e6\n").string(),
                                        "-o", (dir / "out/o.csv").string()})
                             : run(file.string());
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(file.string() + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, LoadErrors,
    ::testing::Values(Unloadable{"text_file", "text", "not a library: neither an ELF shared object nor a DLL"},
                      Unloadable{"truncated", "truncated", "truncated or damaged ELF file"},
                      Unloadable{"other_architecture", "aarch64", "another system or architecture (ELF 64-bit little-endian, AArch64)"},
                      Unloadable{"elf_32_bit", "elf32", "another system or architecture (ELF 32-bit little-endian, i386)"},
                      Unloadable{"windows_dll", INSPECT_FIXTURE_DIR "/good.dll", "another system or architecture (PE32 DLL, i386): this simhost loads 64-bit x86-64 ELF shared objects; a 32-bit Windows DLL runs in simhost.exe (build-win32/host/simhost.exe), under Wine on Linux"},
                      Unloadable{"missing_dependency", "needs_absent.so", "libsimhost_absent.so: cannot open shared object file"},
                      Unloadable{"simuser_is_data", "data_symbol.so", "simuser is a data object, not a function"}),
    [](const auto& info) { return info.param.name; });

// "open files A -> B" and the like from the repeat line.
std::pair<long, long> before_after(const std::string& text, const std::string& what)
{
    const std::regex pattern(what + " (\\d+) -> (\\d+)");
    std::smatch m;
    if (!std::regex_search(text, m, pattern)) {
        ADD_FAILURE() << "no '" << what << "' in " << text;
        return {0, 0};
    }
    return {std::stol(m[1]), std::stol(m[2])};
}

TEST_F(HostileTest, RepeatedRunsLeaveNothingBehind)
{
    // What a process holds after 20 runs and after 200: an allocator may settle in over the
    // first runs, but anything a run leaves behind grows with the number of runs.
    const fs::path file = write("s.toml", small_scenario(library_path()));
    auto after = [&](int runs) {
        const Ran r = simhost({"run", file.string(), "-o", (dir / "out").string(), "--repeat", std::to_string(runs)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::to_string(runs) + " runs, every run's steps identical to the first"), std::string::npos)
            << r.out;
        return r.out;
    };
    const std::string few = after(20);
    const std::string many = after(200);
    for (const char* what : {"open files", "mapped files"}) {
        EXPECT_EQ(before_after(many, what).first, before_after(many, what).second) << what << ": " << many;
    }
    for (const char* what : {"open files", "mapped files"}) {
        EXPECT_EQ(before_after(few, what).second, before_after(many, what).second) << what << ": " << few << many;
    }
    // Anonymous mappings come and go with the allocator and threads' stacks (by up to five
    // under AddressSanitizer on a loaded machine); one left behind per run would be 180 more,
    // one every ten runs 18.
    EXPECT_LE(std::abs(before_after(many, "mappings").second - before_after(few, "mappings").second), 12)
        << few << many;
    // A leak of 10 KiB a run would be 1.8 MiB more after 200 runs than after 20.
    EXPECT_LT(before_after(many, "RSS").second - before_after(few, "RSS").second, 1024) << few << many;
    const std::vector<std::string> expected{"summary.json", "trace.bin", "trace.csv", "trace.vcd"};
    EXPECT_EQ(files_in("out"), expected);
}

TEST_F(HostileTest, RepeatCatchesRunsThatDiffer)
{
    const fs::path file = write("s.toml", small_scenario(HOSTILE + "/unsteady.so"));
    const Ran r = simhost({"run", file.string(), "-o", (dir / "out").string(), "--repeat", "3", "-q"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("run 2 of 3: its steps differ from run 1's"), std::string::npos) << r.err;
}

}  // namespace
