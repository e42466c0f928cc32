// simhost run and replay --in-process: the same steps as with the library in a process of
// its own, bit for bit; Ctrl-C still stops the run; --timeout is refused; and a library that
// crashes is seen by a debugger started on simhost, at the faulting call.
#include "host_test.h"
#include "simhost_program.h"

namespace {

const std::string HOSTILE = HOSTILE_DIR;

struct Said {
    int status = -1;   // exit status, or 128 + the signal that ended it
    std::string text;  // stdout and stderr
};

// The built simhost with args, under a program that runs it when one is given.
Said simhost(const std::vector<std::string>& args, const std::vector<std::string>& under = {})
{
    const ProgramResult r = run_simhost(args, {.under = under});
    return {exit_status(r), r.out + r.err};
}

class InProcessTest : public TempDirTest {
protected:
    std::string scenario(const std::string& library) const
    {
        return write("s.toml", small_scenario(library)).string();
    }
};

// The run's files with the library here and there: trace.csv and trace.vcd the same bytes,
// the summary the same but for the wall time. For our controller and for a library that
// writes NaN and infinities.
TEST_F(InProcessTest, RunGivesTheIsolatedRunsSteps)
{
    for (const std::string& library : {std::string(CONTROLLER_LIBRARY), HOSTILE + "/nonfinite.so"}) {
        SCOPED_TRACE(library);
        const std::string file = scenario(library);
        const fs::path isolated = dir / "isolated", here = dir / "here";
        ASSERT_EQ(simhost({"run", file, "-q", "-o", isolated.string()}).status, 0);
        const Said said = simhost({"run", file, "-q", "--in-process", "-o", here.string()});
        ASSERT_EQ(said.status, 0) << said.text;
        EXPECT_EQ(said.text, "");
        for (const char* name : {"trace.csv", "trace.vcd"}) {
            const std::string bytes = read_file(isolated / name);
            EXPECT_GT(bytes.size(), 1000u) << name;
            EXPECT_EQ(read_file(here / name), bytes) << name;
        }
        auto without_times = [](std::string json) {
            for (const char* key : {"\"wall_time_s\"", "\"steps_per_second\"", "\"output_dir\""}) {
                const auto at = json.find(key);
                json.erase(at, json.find('\n', at) - at);
            }
            return json;
        };
        EXPECT_EQ(without_times(read_file(here / "summary.json")), without_times(read_file(isolated / "summary.json")));
    }
    // Each of several runs in the process starts from a fresh copy of the library.
    const Said repeated = simhost({"run", scenario(CONTROLLER_LIBRARY), "-q", "--in-process", "--repeat", "3", "-o",
                                     (dir / "repeated").string()});
    EXPECT_EQ(repeated.status, 0) << repeated.text;
}

TEST_F(InProcessTest, ReplayGivesTheIsolatedReplaysRows)
{
    const fs::path run = dir / "run";
    ASSERT_EQ(simhost({"run", scenario(CONTROLLER_LIBRARY), "-q", "--set", "output.inputs=true", "-o", run.string()}).status,
              0);
    const std::string inputs = (run / "inputs.csv").string();
    const fs::path isolated = dir / "isolated.csv", here = dir / "here.csv";
    ASSERT_EQ(simhost({"replay", CONTROLLER_LIBRARY, inputs, "-o", isolated.string()}).status, 0);
    const Said said = simhost({"replay", "--in-process", CONTROLLER_LIBRARY, inputs, "-o", here.string()});
    ASSERT_EQ(said.status, 0) << said.text;
    EXPECT_EQ(read_file(here), read_file(isolated));
    EXPECT_EQ(read_table(here).rows.size(), read_table(run / "trace.csv").rows.size());
}

TEST_F(InProcessTest, TimeoutIsRefused)
{
    const std::string refusal = "--timeout needs the library in a process of its own";
    Said said = simhost({"run", scenario(CONTROLLER_LIBRARY), "--in-process", "--timeout", "5", "-o", (dir / "out").string()});
    EXPECT_EQ(said.status, 2);
    EXPECT_NE(said.text.find(refusal), std::string::npos) << said.text;
    EXPECT_FALSE(fs::exists(dir / "out"));
    said = simhost({"replay", "--in-process", "--timeout", "5", CONTROLLER_LIBRARY,
                   write("in.csv", "t,dt,in0,in1,in2\n0,1e-6,1,0,1e6\n").string(), "-o", (dir / "o.csv").string()});
    EXPECT_EQ(said.status, 2);
    EXPECT_NE(said.text.find(refusal), std::string::npos) << said.text;
    EXPECT_FALSE(fs::exists(dir / "o.csv"));
}

// Ctrl-C is seen between ticks of the loop, as on the library side: the steps before it are
// kept as *.partial.*, exit 130.
TEST_F(InProcessTest, InterruptKeepsThePartialFiles)
{
    const std::string file = scenario(CONTROLLER_LIBRARY);
    const fs::path out = dir / "out";
    // About 1.6e9 steps: far longer than the half second before the interrupt.
    const Said said = simhost({"run", file, "-q", "--in-process", "--set", "run.stop=1e6", "--set", "output.csv=false", "--set",
                                "output.vcd=false", "-o", out.string()},
                               {"timeout", "--preserve-status", "-s", "INT", "0.5"});
    EXPECT_EQ(said.status, 130) << said.text;
    EXPECT_NE(said.text.find("simhost run: interrupted at step "), std::string::npos) << said.text;
    const std::string json = read_file(out / "summary.partial.json");
    EXPECT_NE(json.find("\"complete\": false"), std::string::npos) << json;
    EXPECT_FALSE(fs::exists(out / "summary.json"));
}

// The debugging session of docs/user-guide.md: gdb started on simhost stops at the crash, inside the
// library's simuser, with simhost's own frames below it.
TEST_F(InProcessTest, GdbStopsAtTheCrashInTheLibrary)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "not under AddressSanitizer, whose own handling of the fault would be debugged";
#endif
    if (!program_on_path("gdb")) {
        GTEST_SKIP() << "gdb not installed";
    }
    const Said said = simhost({"run", scenario(HOSTILE + "/segv.so"), "-q", "--in-process", "-o", (dir / "out").string()},
                               {"gdb", "-q", "-batch", "-ex", "run", "-ex", "bt", "--args"});
    if (said.text.find("ptrace") != std::string::npos && said.text.find("not permitted") != std::string::npos) {
        GTEST_SKIP() << "this machine does not let gdb trace a process: " << said.text;
    }
    EXPECT_NE(said.text.find("Program received signal SIGSEGV"), std::string::npos) << said.text;
    const auto frame0 = said.text.find("#0 ");
    ASSERT_NE(frame0, std::string::npos) << said.text;
    EXPECT_NE(said.text.find("in simuser", frame0), std::string::npos) << said.text;
    EXPECT_NE(said.text.find("segv.so", frame0), std::string::npos) << said.text;
    EXPECT_NE(said.text.find("run_command", frame0), std::string::npos) << said.text;
}

}  // namespace
