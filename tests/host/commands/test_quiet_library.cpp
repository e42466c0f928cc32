// A library that stays in one call (or in loading) for a few seconds is named once on stderr
// with the step it has not returned from and how to end it, when no --timeout would; and a
// replay that went well says so in one line on stdout (not with -q).
#include "sweep_test.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>

namespace {

// Starts the built simhost as a child process on a library slow to return and checks what it
// writes and how it ends. Each Quiet row gives one child: the test builds its command line, reads
// its output against a clock, sends Ctrl-C if the row asks for it, then compares exit status and
// stderr. The same recording also feeds the check of replay's success line.
const std::string HOSTILE = HOSTILE_DIR;

// The small scenario's 160 calls as a recording: t = k 6.24e-4.
std::string recording()
{
    std::string rows = "t,dt,in0,in1,in2\n";
    // The scenario's 0.1 s holds floor(0.1 / 6.24e-4) = floor(160.26) = 160 steps, the last at 159
    // * 6.24e-4 = 0.099216. Step 100 falls on the 0.0624 s quoted in the notices.
    for (int k = 0; k < 160; ++k) {
        rows += fmt::format("{},6.24e-4,1,0,1000000\n", k * 6.24e-4);
    }
    return rows;
}

struct Quiet {
    std::string name;
    std::string command;  // run or replay
    std::string library;  // in hostile/
    std::vector<std::string> extra;
    std::string notice;   // expected on stderr; empty: none
    bool interrupt = false;  // Ctrl-C once the notice is out (a library that never returns)
    int status = 0;
};

class QuietLibrary : public TempDirTest, public testing::WithParamInterface<Quiet> {};

TEST_P(QuietLibrary, IsNamedOnceWithTheStepAndHowToEndIt)
{
    const Quiet& c = GetParam();
    const std::string library = HOSTILE + "/" + c.library;
    std::vector<std::string> args{SIMHOST_PROGRAM, c.command};
    if (c.command == "run") {
        args.push_back(write("s.toml", small_scenario(library)).string());
        // Run rows are quiet and still expect their notice, so -q must not silence it.
        args.push_back("-q");
    } else {
        args.push_back(library);
        args.push_back(write("inputs.csv", recording()).string());
    }
    args.insert(args.end(), {"-o", (dir / "out").string()});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ChildProcess simhost(args);
    const auto start = std::chrono::steady_clock::now();
    bool interrupted = false;
    while (simhost.reading()) {
        poll_children({&simhost}, 100);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The 20 s fallback interrupts a child that never printed the notice, so the checks below
        // can report the missing text before the 30 s limit cuts the test short. The flag keeps it
        // to one SIGINT.
        if (c.interrupt && !interrupted && (simhost.err().find("Ctrl-C ends it") != std::string::npos || seconds > 20)) {
            simhost.kill(SIGINT);
            interrupted = true;
        }
        ASSERT_LT(seconds, 30) << simhost.err();
    }
    const ChildEnd end = simhost.wait();
    EXPECT_EQ(end.code, c.status) << simhost.err();
    const std::string& err = simhost.err();
    if (c.notice.empty()) {
        EXPECT_EQ(err.find("after 3 s, the library"), std::string::npos) << err;
    } else {
        const std::size_t at = err.find(c.notice);
        EXPECT_NE(at, std::string::npos) << err;
        // The search resumes just past the first match, with the prefix that stuck-call and
        // loading notices share.
        EXPECT_EQ(err.find("after 3 s, the library", at + c.notice.size()), std::string::npos) << "said more than once: " << err;
    }
}

// 130 is 128 + 2, the shell's number for an end by SIGINT. The timeout of 4 s lies past the 3 s
// mark, so that row's missing notice is due to the option and not to an early end.
INSTANTIATE_TEST_SUITE_P(
    Libraries, QuietLibrary,
    testing::Values(
        Quiet{"run_stuck_in_a_call", "run", "hang.so", {},
              "simhost run: after 3 s, the library has not returned from step 100 (t = 0.0624 s) yet; Ctrl-C ends it, "
              "and --timeout SECONDS ends a run that takes longer\n",
              true, 130},
        Quiet{"summary_only_run_stuck_in_a_call", "run", "hang.so",
              {"--set", "output.csv=false", "--set", "output.vcd=false"},
              "simhost run: after 3 s, the library has not returned from step 100 (t = 0.0624 s) yet", true, 130},
        Quiet{"replay_stuck_in_a_call", "replay", "hang.so", {},
              "simhost replay: after 3 s, the library has not returned from step 100 (t = 0.0624 s) yet; Ctrl-C ends it, "
              "and --timeout SECONDS ends a replay that takes longer\n",
              true, 130},
        Quiet{"run_loading_for_5_s", "run", "slow_load.so", {},
              "simhost run: after 3 s, the library has not finished loading; Ctrl-C ends it", false, 0},
        Quiet{"with_a_timeout_that_ends_it", "run", "hang.so", {"--timeout", "4"}, "", false, 3}),
    [](const testing::TestParamInfo<Quiet>& info) { return info.param.name; });

TEST_F(TempDirTest, ReplayThatWentWellSaysSoInOneLine)
{
    const fs::path input = write("inputs.csv", recording());
    const fs::path output = dir / "replayed.csv";
    ProgramResult r = run_simhost({"replay", library_path(), input.string(), "-o", output.string()});
    ASSERT_EQ(r.end.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("replayed 160 rows in ")) << r.out;
    EXPECT_TRUE(r.out.ends_with(" rows/s; wrote " + output.string() + "\n")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    r = run_simhost({"replay", library_path(), input.string(), "-o", output.string(), "-q"});
    ASSERT_EQ(r.end.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
