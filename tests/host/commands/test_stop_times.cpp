// Times in messages read as the summary's numbers do, six significant digits: at dt =
// 9.99e-6 s, step 100 is t = 0.000999 s, not the double's full 0.0009989999999999999. Files
// keep the exact values. And a run that stopped says how in its summary's outcome, which a
// sweep reads its case's status from.
#include "sweep_test.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <fmt/format.h>

namespace {

const std::string HOSTILE = HOSTILE_DIR;
// Messages about the step-100 stop are checked against the decimal form, while the summary's
// simulated_time_s is compared with the double 100 * DT, so the tests derive both from this one
// constant.
constexpr double DT = 9.99e-6;  // 100 dt = 0.0009989999999999999 as a double, 0.000999 in decimal

// The small scenario at dt = 9.99e-6 s for 160 steps.
std::string scenario(const std::string& library)
{
    // The step in this string must stay equal to DT, or the times the tests compute no longer
    // match the run's.
    std::string text = small_scenario(library, {{"run.steps_per_period", ""}, {"run.dt", "9.99e-6"}});
    // The 10 is the length of "stop = 0.1". If that text is missing, find gives npos and replace
    // throws std::out_of_range. 0.0016 / 9.99e-6 is about 160.2, so 160 whole steps fit and the
    // run covers 160 * 9.99e-6 = 0.0015984 s.
    text.replace(text.find("stop = 0.1"), 10, "stop = 0.0016");
    return text;
}

struct Said {
    std::string name;
    std::string command;  // run or replay
    std::string library;  // a fixture of hostile/
    std::vector<std::string> extra;
    std::string expected;      // in stderr
    // Appended after the scenario's text, so it has to open its own table; empty adds nothing, and
    // replay rows do not use it.
    std::string event;         // an [[event]] table for the scenario
};

class StopTimes : public TempDirTest, public testing::WithParamInterface<Said> {};

TEST_P(StopTimes, ReadAsTheSummaryDoes)
{
    const Said& c = GetParam();
    const std::string library = HOSTILE + "/" + c.library;
    std::vector<std::string> args{c.command};
    // run gets the library through the scenario file, replay takes it as an argument followed by a
    // CSV of inputs.
    if (c.command == "run") {
        args.push_back(write("s.toml", scenario(library) + c.event).string());
    } else {
        std::string rows = "t,dt,in0,in1,in2\n";
        // Row k = 100 has the time of step 100 and is the 101st data row, hence "input row 101" in
        // the replay's expected message.
        for (int k = 0; k < 160; ++k) {
            rows += fmt::format("{},{},1,0,1000000\n", k * DT, DT);  // fmt's shortest round trip
        }
        args.push_back(library);
        args.push_back(write("inputs.csv", rows).string());
    }
    args.insert(args.end(), {"-o", (dir / "out").string()});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProgramResult r = run_simhost(args);
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    // "{}" prints the shortest digits that give the double back, here 0.0009989999999999999, so
    // finding them means a message skipped the rounding to six digits.
    EXPECT_EQ(r.err.find(fmt::format("{}", 100 * DT)), std::string::npos) << r.err;
    // The same check for the end of the run, which the window and event messages name.
    EXPECT_EQ(r.err.find(fmt::format("{}", 160 * DT)), std::string::npos) << r.err;
}

// The window 5:6 and the event at 0.01 both lie past the end at 0.0015984 s, so their messages
// must name that end. The names become part of GoogleTest's test names: unique, and only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Messages, StopTimes,
    testing::Values(Said{"crash", "run", "segv.so", {"-q"}, "the library crashed at step 100 (t = 0.000999 s)", ""},
                    Said{"exit", "run", "exit.so", {"-q"}, "the library ended its process at step 100 (t = 0.000999 s)", ""},
                    Said{"replay_crash",
                         "replay",
                         "segv.so",
                         {},
                         "the library crashed at step 100 (input row 101, t = 0.000999 s)",
                         ""},
                    Said{"window_outside_the_run",
                         "run",
                         "ordinary.so",
                         {"-q", "--set", "output.plot=true", "--window", "5:6"},
                         "no step of the run lies in it (the run covers 0 to 0.0015984 s)",
                         ""},
                    Said{"event_after_the_end",
                         "run",
                         "ordinary.so",
                         {"-q"},
                         "the run ends at 0.0015984 s, before this event",
                         "[[event]]\nat = 0.01\nset = { \"plant.r\" = 2.0 }\n"}),
    [](const testing::TestParamInfo<Said>& info) { return info.param.name; });

TEST_F(TempDirTest, SummaryKeepsTheExactTimeOfAStoppedRun)
{
    const ProgramResult r = run_simhost(
        {"run", write("s.toml", scenario(HOSTILE + "/segv.so")).string(), "-o", (dir / "out").string(), "-q"});
    // Fatal on a mismatch, because the partial summary is parsed next.
    ASSERT_EQ(r.end.code, 3) << r.err;
    const nlohmann::json summary = nlohmann::json::parse(read_file(dir / "out" / "summary.partial.json"));
    // Exact equality on purpose: a summary that stored the rounded 0.000999 would fail here, while
    // the text in "stopped" must have the rounded form.
    EXPECT_EQ(summary["simulated_time_s"].get<double>(), 100 * DT);
    EXPECT_NE(summary["stopped"].get<std::string>().find("(t = 0.000999 s)"), std::string::npos) << summary["stopped"];
}

struct Ending {
    std::string name;
    std::string library;  // a fixture of hostile/
    std::vector<std::string> extra;
    int signal = 0;        // sent to simhost after a second, when not 0
    int status = 0;
    std::string outcome;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's bytes.
void PrintTo(const Ending& e, std::ostream* os)
{
    *os << e.name;
}

class Outcomes : public TempDirTest, public testing::WithParamInterface<Ending> {};

TEST_P(Outcomes, AreInTheSummary)
{
    const Ending& c = GetParam();
    std::vector<std::string> args{SIMHOST_PROGRAM, "run", write("s.toml", scenario(HOSTILE + "/" + c.library)).string(),
                                  "-o", (dir / "out").string(), "-q"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Started directly, so that the test can send a signal while simhost still runs.
    ChildProcess run(args);
    if (c.signal != 0) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        run.kill(c.signal);
    }
    // Output is read until it ends before the wait, so a child with much to write does not block
    // on a full pipe.
    while (run.reading()) {
        poll_children({&run}, 1000);
    }
    const ChildEnd end = run.wait();
    // Even when the library crashes or SIGINT arrives, simhost itself must exit with a code, not
    // die of a signal.
    ASSERT_FALSE(end.signaled);
    ASSERT_EQ(end.code, c.status) << run.err();
    // The exit code was asserted equal to c.status above, so it picks the right name: summary.json
    // for 0, summary.partial.json for the rest.
    const fs::path file = dir / "out" / (c.status == 0 ? "summary.json" : "summary.partial.json");
    const nlohmann::json summary = nlohmann::json::parse(read_file(file));
    EXPECT_EQ(summary["outcome"], c.outcome);
    EXPECT_EQ(summary["complete"], c.status == 0);
}

// Crash, exit and timeout all end with code 3, so only the outcome tells a timeout from a crash.
// 130 is 128 plus SIGINT's number, 2.
INSTANTIATE_TEST_SUITE_P(
    Runs, Outcomes,
    testing::Values(Ending{"complete", "ordinary.so", {}, 0, 0, "complete"},
                    Ending{"crash", "segv.so", {}, 0, 3, "crashed"},
                    Ending{"exit", "exit.so", {}, 0, 3, "crashed"},
                    Ending{"timeout", "hang.so", {"--timeout", "1"}, 0, 3, "timeout"},
                    Ending{"interrupted", "hang.so", {}, SIGINT, 130, "interrupted"}),
    [](const testing::TestParamInfo<Ending>& info) { return info.param.name; });

}  // namespace
