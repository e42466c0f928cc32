// simhost run end to end on a small scenario: the CSV columns and what each row means, the
// summary, the value-change dump, thinning, fresh controller state per run, and the
// command line of the built program.
#include "host_test.h"
#include "simhost_program.h"
#include "commands/run_command.h"
#include "os/folder_lock.h"

#include <algorithm>
#include <cmath>

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

class RunTest : public TempDirTest {
protected:
    int run(const std::vector<std::string>& overrides, const std::string& out_name = "out", bool quiet = false)
    {
        RunOptions options;
        options.scenario = write("small.toml", scenario.empty() ? small_scenario(library_path()) : scenario).string();
        options.output_dir = (dir / out_name).string();
        options.overrides = overrides;
        options.quiet = quiet;
        options.window = window;
        stdout_.str("");
        stderr_.str("");
        return run_command(options, stdout_, stderr_);
    }
    std::ostringstream stdout_, stderr_;
    std::string window;
    std::string scenario;  // the small scenario when empty
};

TEST_F(RunTest, TraceRowsMeanWhatTheyShould)
{
    ASSERT_EQ(run({}), 0) << stderr_.str();
    const Table t = read_table(dir / "out/trace.csv");
    const std::vector<std::string> expected{"t",    "in0",  "in1",  "in2",  "out0", "out1", "out2",
                                            "out3", "out4", "out5", "out6", "out7", "vab",  "iL"};
    EXPECT_EQ(t.columns, expected);
    const double dt = 6.24e-4;
    const std::size_t steps = static_cast<std::size_t>(std::floor(0.1 / dt));
    ASSERT_EQ(t.rows.size(), steps);
    const double a = std::exp(-0.1 * dt / 1e-3);
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(t.at(k, "t"), static_cast<double>(k) * dt);            // k dt, not a running sum
        EXPECT_EQ(t.at(k, "in0"), t.at(k, "t") < 0.01 ? 0.0 : 1.0);     // reference at t
        EXPECT_EQ(t.at(k, "in1"), 0.2 * t.at(k, "iL"));                 // measured value at t
        EXPECT_EQ(t.at(k, "in2"), 1e6);
        EXPECT_EQ(t.at(k, "vab"), 10.0 * (t.at(k, "out0") - t.at(k, "out1")));
        if (k + 1 < t.rows.size()) {
            // iL at t+dt: the exact solution for vab held over [t, t+dt).
            const double held = t.at(k, "vab") / 0.1;
            EXPECT_NEAR(t.at(k + 1, "iL"), held + (t.at(k, "iL") - held) * a, 1e-12);
        }
    }
    EXPECT_EQ(t.at(0, "iL"), 0.5);
    // The controller's first call after loading: outputs 0 and 1 are 0, the counter is 1,
    // and the sample is that call's input.
    EXPECT_EQ(t.at(0, "out0"), 0.0);
    EXPECT_EQ(t.at(0, "out6"), 1.0);
    EXPECT_EQ(t.at(0, "out4"), t.at(0, "in1"));
    // The loop closes: after the step the current has risen well above where it started.
    EXPECT_GT(t.rows.back()[t.index("iL")], 1.0);
}

TEST_F(RunTest, SummaryAgreesWithTheTrace)
{
    ASSERT_EQ(run({}), 0) << stderr_.str();
    const Table t = read_table(dir / "out/trace.csv");
    const std::size_t n = t.rows.size();
    const std::size_t tail = n - (n + 9) / 10;
    double measured = 0, lo = INFINITY, hi = -INFINITY, error = 0, d1 = 0, d2 = 0;
    for (std::size_t k = tail; k < n; ++k) {
        measured += t.at(k, "in1");
        lo = std::min(lo, t.at(k, "in1"));
        hi = std::max(hi, t.at(k, "in1"));
        error += t.at(k, "in0") - t.at(k, "in1");
        d1 += t.at(k, "out0");
        d2 += t.at(k, "out1");
    }
    std::size_t samples = 0;
    for (std::size_t k = 0; k < n; ++k) {
        samples += (k == 0 || t.at(k - 1, "out6") == 0.0) ? 1 : 0;
    }
    const double count = static_cast<double>(n - tail);
    const std::string json = read_file(dir / "out/summary.json");
    auto field = [&](const std::string& name) {
        const auto at = json.find("\"" + name + "\": ");
        EXPECT_NE(at, std::string::npos) << name;
        return std::stod(json.substr(at + name.size() + 4));
    };
    EXPECT_EQ(field("steps"), static_cast<double>(n));
    EXPECT_EQ(field("samples"), static_cast<double>(samples));
    EXPECT_GT(samples, 10u);
    EXPECT_NEAR(field("measured_mean"), measured / count, 1e-12);
    EXPECT_NEAR(field("measured_ripple"), hi - lo, 1e-12);
    EXPECT_NEAR(field("error_mean"), error / count, 1e-12);
    EXPECT_NEAR(field("pwm1_duty"), d1 / count, 1e-12);
    EXPECT_NEAR(field("pwm2_duty"), d2 / count, 1e-12);
    EXPECT_EQ(field("ncont"), 8.0);
    // The same summary for a person on stdout.
    EXPECT_NE(stdout_.str().find("samples       " + std::to_string(samples)), std::string::npos) << stdout_.str();
    EXPECT_NE(stdout_.str().find("trace.csv"), std::string::npos);
}

// --window chooses the plot's span: without a plot it does nothing, and says so.
TEST_F(RunTest, WindowWithoutAPlotIsAWarning)
{
    window = "0.01:0.02";
    ASSERT_EQ(run({}), 0) << stderr_.str();  // the small scenario has output.plot = false
    EXPECT_NE(stderr_.str().find("warning: --window 0.01:0.02 chooses the span of plot.png"), std::string::npos)
        << stderr_.str();
    EXPECT_FALSE(fs::exists(dir / "out/plot.png"));
}

// Without gnuplot on PATH (simhost.exe under Wine, a machine without it) the plot, one of the
// default outputs, is left out with a warning that says so and why, and the other outputs
// are written: exit 0. A plot the command line asks for is refused before the first step:
// exit 2, nothing written. The scenario restates plot = true, as scenarios/demo.toml does.
TEST_F(RunTest, PlotWithoutGnuplotIsLeftOutUnlessAskedFor)
{
    scenario = small_scenario(library_path());
    scenario.replace(scenario.find("plot = false"), 12, "plot = true");
    const char* const path = std::getenv("PATH");
    const std::string saved = path != nullptr ? path : "";
    fs::create_directory(dir / "no-programs");
    setenv("PATH", (dir / "no-programs").string().c_str(), 1);
    struct Case {
        const char* name;
        std::vector<std::string> overrides;
        const char* window;
        int status;
        const char* words;  // on stderr
    };
    const Case cases[] = {
        {"default", {}, "", 0, "warning: plot.png is not drawn: gnuplot was not found on PATH ("},
        {"asked by --set", {"output.plot=true"}, "", 2, "--set output.plot=true asks for plot.png, but gnuplot was not found on PATH"},
        {"asked by --window", {}, "0.01:0.02", 2, "--window 0.01:0.02 asks for plot.png, but gnuplot was not found on PATH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window = c.window;
        const int status = run(c.overrides, c.name);
        EXPECT_EQ(status, c.status) << stderr_.str();
        EXPECT_NE(stderr_.str().find(c.words), std::string::npos) << stderr_.str();
        EXPECT_FALSE(fs::exists(dir / c.name / "plot.png"));
        if (c.status == 0) {
            EXPECT_TRUE(fs::exists(dir / c.name / "trace.csv") && fs::exists(dir / c.name / "trace.vcd"));
            const std::string summary = read_file(dir / c.name / "summary.json");
            EXPECT_NE(summary.find("\"files\": [\"trace.csv\", \"trace.bin\", \"trace.vcd\", \"summary.json\"]"), std::string::npos)
                << summary;
        } else {
            EXPECT_FALSE(fs::exists(dir / c.name));
        }
    }
    setenv("PATH", saved.c_str(), 1);
}

TEST_F(RunTest, TwoRunsInOneProcessStartFromTheSameState)
{
    ASSERT_EQ(run({}, "first"), 0) << stderr_.str();
    ASSERT_EQ(run({}, "second"), 0) << stderr_.str();
    const std::string first = read_file(dir / "first/trace.csv");
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, read_file(dir / "second/trace.csv"));
}

TEST_F(RunTest, EveryKeepsEveryNthStep)
{
    ASSERT_EQ(run({"output.every=7"}, "full"), 0) << stderr_.str();
    ASSERT_EQ(run({}, "all"), 0) << stderr_.str();
    const Table thin = read_table(dir / "full/trace.csv");
    const Table all = read_table(dir / "all/trace.csv");
    ASSERT_EQ(thin.rows.size(), (all.rows.size() + 6) / 7);
    for (std::size_t i = 0; i < thin.rows.size(); ++i) {
        EXPECT_EQ(thin.rows[i], all.rows[7 * i]) << i;
    }
}

TEST_F(RunTest, RlcTraceHasTheCapacitorVoltage)
{
    ASSERT_EQ(run({"plant.kind=rlc", "plant.c=100e-6", "plant.r_load=5", "plant.v0=2"}), 0) << stderr_.str();
    const Table t = read_table(dir / "out/trace.csv");
    ASSERT_EQ(t.columns.back(), "vC");
    EXPECT_EQ(t.at(0, "vC"), 2.0);
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        EXPECT_EQ(t.at(k, "in1"), 0.2 * t.at(k, "vC")) << k;
    }
}

TEST_F(RunTest, VcdHoldsExactlyTheChanges)
{
    ASSERT_EQ(run({}), 0) << stderr_.str();
    const Table t = read_table(dir / "out/trace.csv");
    std::size_t changes = 3;  // the initial values
    for (std::size_t k = 1; k < t.rows.size(); ++k) {
        for (const char* c : {"out0", "out1", "out6"}) {
            changes += t.at(k, c) != t.at(k - 1, c) ? 1 : 0;
        }
    }
    const std::string vcd = read_file(dir / "out/trace.vcd");
    EXPECT_NE(vcd.find("$var wire 1 ! PWM1 $end"), std::string::npos);
    EXPECT_NE(vcd.find("$var integer 32 # contador $end"), std::string::npos);
    std::istringstream lines(vcd.substr(vcd.find("$enddefinitions")));
    std::size_t values = 0;
    std::string line;
    while (std::getline(lines, line)) {
        values += (line.size() >= 2 && (line[0] == '0' || line[0] == '1' || line[0] == 'b')) ? 1 : 0;
    }
    EXPECT_EQ(values, changes);
    EXPECT_LT(vcd.size(), read_file(dir / "out/trace.csv").size() / 2);
}

TEST_F(RunTest, InputsRecordEveryCall)
{
    ASSERT_EQ(run({"output.inputs=true", "output.every=5"}), 0) << stderr_.str();
    const Table in = read_table(dir / "out/inputs.csv");
    const std::vector<std::string> expected{"t", "dt", "in0", "in1", "in2"};
    EXPECT_EQ(in.columns, expected);
    EXPECT_EQ(in.rows.size(), static_cast<std::size_t>(std::floor(0.1 / 6.24e-4)));
    EXPECT_EQ(in.at(3, "dt"), 6.24e-4);
    EXPECT_EQ(in.at(3, "t"), 3 * 6.24e-4);
}

TEST_F(RunTest, PlotIsAPngWhenGnuplotIsThere)
{
    if (!program_on_path("gnuplot")) {
        GTEST_SKIP() << "gnuplot not installed";
    }
    ASSERT_EQ(run({"output.plot=true"}, "whole"), 0) << stderr_.str();
    window = "0.02:0.025";
    ASSERT_EQ(run({"output.plot=true"}, "zoom"), 0) << stderr_.str();
    for (const char* folder : {"whole", "zoom"}) {
        const std::string png = read_file(dir / folder / "plot.png");
        ASSERT_GT(png.size(), 1000u) << folder;
        EXPECT_EQ(png.substr(1, 3), "PNG");
    }
    // Nothing temporary stays behind.
    for (const auto& entry : fs::directory_iterator(dir / "whole")) {
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
}

// Non-finite values are gaps in the plot, and a panel with nothing finite or a flat signal
// still draws: exit 0, a PNG, and not a word from gnuplot.
TEST_F(TempDirTest, PlotDrawsNonFiniteAndFlatSignalsQuietly)
{
    if (!program_on_path("gnuplot")) {
        GTEST_SKIP() << "gnuplot not installed";
    }
    // A constant reference of its own: the step's keys would be warned of.
    std::string constant = small_scenario(library_path());
    constant.replace(constant.find("kind = \"step\""), constant.find("[plant]") - constant.find("kind = \"step\""),
                     "kind = \"constant\"\nvalue = 0.0\n");
    const fs::path scenario = write("small.toml", constant);
    for (const std::string value : {"nan", "inf", "0.0"}) {
        for (const std::string window : {"", "0.02:0.025"}) {
            SCOPED_TRACE(value + " " + window);
            const fs::path out = dir / ("out-" + value + window.substr(0, 1));
            std::vector<std::string> args{"run", scenario.string(), "-q", "-o", out.string(), "--set", "output.plot=true",
                                          "--set", "reference.kind=constant", "--set", "reference.value=" + value,
                                          "--set", "plant.i0=0"};
            if (!window.empty()) {
                args.insert(args.end(), {"--window", window});
            }
            const ProgramResult r = run_simhost(args);
            EXPECT_EQ(r.end.code, 0) << r.err;
            EXPECT_EQ(r.out + r.err, "");
            EXPECT_EQ(read_file(out / "plot.png").substr(1, 3), "PNG");
        }
    }
}

TEST_F(RunTest, FailedWriteLeavesNoOutputs)
{
    // The output folder's name is taken by a file: nothing can be written, exit 2.
    write("blocked", "x");
    EXPECT_EQ(run({}, "blocked"), 2);
    EXPECT_NE(stderr_.str().find("not a folder"), std::string::npos) << stderr_.str();
}

// An output name that is a link is written through it: the link stays and its target
// gets the new file. One that is a fifo is refused, exit 2, and nothing is written.
TEST_F(RunTest, OutputLinksAreFollowedAndNonFilesRefused)
{
    fs::create_directories(dir / "linked");
    write("elsewhere.csv", "old");
    fs::create_symlink("../elsewhere.csv", dir / "linked/trace.csv");
    ASSERT_EQ(run({}, "linked"), 0) << stderr_.str();
    EXPECT_TRUE(fs::is_symlink(dir / "linked/trace.csv"));
    EXPECT_EQ(read_table(dir / "elsewhere.csv").rows.size(), static_cast<std::size_t>(std::floor(0.1 / 6.24e-4)));
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();  // nothing staged left over
    }

    fs::create_directories(dir / "fifo");
    ASSERT_EQ(mkfifo((dir / "fifo/trace.vcd").c_str(), 0600), 0);
    EXPECT_EQ(run({}, "fifo"), 2);
    const std::string err = stderr_.str();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(stderr_.str().find("trace.vcd: exists and is a fifo"), std::string::npos) << stderr_.str();
    EXPECT_TRUE(fs::is_fifo(dir / "fifo/trace.vcd"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "fifo")) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"trace.vcd"});
}

// Every name a run may write, the partial ones included, is checked before the first step:
// one that cannot be written is refused with one line naming it, exit 2, and the folder is
// left as it was.
struct BlockedName {
    const char* name;
    bool fifo;  // else a folder
    std::vector<std::string> overrides;
};

TEST_F(RunTest, OutputNamesAreCheckedBeforeTheFirstStep)
{
    const BlockedName cases[] = {
        {"plot.png", false, {"output.plot=true"}},
        {"summary.json", false, {}},
        {"summary.partial.json", false, {}},
        {"trace.partial.csv", true, {}},
        {"trace.partial.vcd", false, {}},
        {"inputs.partial.csv", true, {"output.inputs=true"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = std::string("blocked-") + c.name;
        fs::create_directories(dir / folder);
        if (c.fifo) {
            ASSERT_EQ(mkfifo((dir / folder / c.name).c_str(), 0600), 0);
        } else {
            fs::create_directories(dir / folder / c.name);
        }
        EXPECT_EQ(run(c.overrides, folder), 2);
        const std::string err = stderr_.str();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(std::string(c.name) + ": exists and is a " + (c.fifo ? "fifo" : "folder")), std::string::npos)
            << err;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir / folder)) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(left, std::vector<std::string>{c.name});
    }
    // A link whose target lies in no folder cannot be written either.
    fs::create_directories(dir / "dangling");
    fs::create_symlink(dir / "nowhere/summary.json", dir / "dangling/summary.json");
    EXPECT_EQ(run({}, "dangling"), 2);
    EXPECT_NE(stderr_.str().find("in no existing folder"), std::string::npos) << stderr_.str();
    EXPECT_FALSE(fs::exists(dir / "dangling/trace.csv"));
}

// A name the system resolves to something that is not a file is refused under the name
// given: /dev/stdout into a pipe is "/dev/stdout: ... a fifo", not a path under /proc.
TEST_F(TempDirTest, OutputThroughDevStdoutIntoAPipeIsRefusedByName)
{
    const fs::path scenario = write("small.toml", small_scenario(library_path()));
    ASSERT_EQ(
        run_simhost({"run", scenario.string(), "-q", "-o", (dir / "rec").string(), "--set", "output.inputs=true"}).end.code,
        0);
    // The helper's stdout is a pipe.
    const ProgramResult r = run_simhost({"replay", library_path(), (dir / "rec/inputs.csv").string(), "-o", "/dev/stdout"});
    EXPECT_EQ(r.out + r.err, "simhost replay: /dev/stdout: exists and is a fifo, not a regular file; nothing written\n");
}

// One run at a time in a folder: while one holds it, another says which process does and
// exits 2, writing nothing; once it is free, runs go ahead and leave no lock behind.
TEST_F(RunTest, SecondRunIntoAHeldFolderIsRefused)
{
    {
        const FolderLock held(dir / "out");
        EXPECT_EQ(run({}), 2);
        const std::string err = stderr_.str();
        EXPECT_NE(err.find("another simhost run is writing into this folder (process " +
                           std::to_string(current_process_id()) + ")"),
                  std::string::npos)
            << err;
        EXPECT_FALSE(fs::exists(dir / "out/trace.csv"));
        EXPECT_THROW(FolderLock(dir / "out"), FolderLock::Busy);
    }
    EXPECT_FALSE(fs::exists(dir / "out")) << "the lock made the folder and takes it away again";
    ASSERT_EQ(run({}), 0) << stderr_.str();
    EXPECT_FALSE(fs::exists(dir / "out" / FolderLock::FILE_NAME));
    // A folder the run did not make stays, however the run ends.
    EXPECT_EQ(run({"plant.r=-1"}), 2);
    EXPECT_TRUE(fs::exists(dir / "out/trace.csv"));
}

// A rerun into the same folder leaves only its own files: an earlier run's inputs.csv,
// trace.vcd and partial files go, anything else stays.
TEST_F(RunTest, RerunRemovesTheEarlierRunsOtherFiles)
{
    ASSERT_EQ(run({"output.inputs=true"}), 0) << stderr_.str();
    write("out/trace.partial.csv", "t\n0\n");
    write("out/notes.txt", "mine");
    ASSERT_EQ(run({"output.vcd=false"}), 0) << stderr_.str();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "out")) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "summary.json", "trace.bin", "trace.csv"}));
}

// The built program: exit statuses of the command line.
TEST_F(TempDirTest, CommandLineExitStatuses)
{
    const auto status = [](const std::vector<std::string>& args) { return exit_status(run_simhost(args)); };
    const fs::path scenario = write("small.toml", small_scenario(library_path()));
    const std::string out = (dir / "cli").string();
    EXPECT_EQ(status({"--help"}), 0);
    EXPECT_EQ(status({"run", "--help"}), 0);
    EXPECT_EQ(status({}), 2);
    EXPECT_EQ(status({"run"}), 2);
    EXPECT_EQ(status({"frobnicate"}), 2);
    EXPECT_EQ(status({"run", scenario.string(), "--bogus"}), 2);
    EXPECT_EQ(status({"run", scenario.string(), "-o", out, "--quiet", "--set", "plant.r=0.2"}), 0);
    EXPECT_TRUE(fs::exists(dir / "cli/trace.csv"));
    EXPECT_TRUE(fs::exists(dir / "cli/summary.json"));
    EXPECT_EQ(status({"run", scenario.string(), "-o", (dir / "bad").string(), "-q", "--set", "plant.r=-1"}), 2);
    EXPECT_FALSE(fs::exists(dir / "bad"));
}

// What the built program says: its status and everything it writes, stdout and stderr.
struct ProgramOutput {
    int status = -1;
    std::string text;
};

// arguments: words apart by spaces.
ProgramOutput program_output(const std::string& arguments)
{
    std::vector<std::string> args;
    std::istringstream words(arguments);
    for (std::string word; words >> word;) {
        args.push_back(word);
    }
    const ProgramResult r = run_simhost(args);
    return {exit_status(r), r.out + r.err};
}

// A bare simhost answers with the help and its subcommands (still a bad command line);
// --version gives the project's version.
TEST(CommandLine, BareCommandPrintsTheHelp)
{
    const ProgramOutput bare = program_output("");
    EXPECT_EQ(bare.status, 2);
    const ProgramOutput help = program_output("--help");
    EXPECT_EQ(bare.text, help.text);
    for (const char* subcommand : {"run", "replay", "compare", "inspect", "new", "sweep"}) {
        EXPECT_NE(bare.text.find("\n  " + std::string(subcommand) + " "), std::string::npos) << subcommand << "\n" << bare.text;
    }
    EXPECT_EQ(bare.text.find("A subcommand is required"), std::string::npos) << bare.text;
}

TEST(CommandLine, VersionIsTheProjectsVersion)
{
    const ProgramOutput version = program_output("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.text, "simhost " SIMHOST_PROJECT_VERSION "\n");
}

// The help of --timeout names what it takes in words, not its check's name.
TEST(CommandLine, TimeoutHelpReadsWell)
{
    for (const char* subcommand : {"run", "replay", "sweep"}) {
        const ProgramOutput help = program_output(std::string(subcommand) + " --help");
        EXPECT_EQ(help.status, 0);
        const auto at = help.text.find("--timeout SECONDS");
        ASSERT_NE(at, std::string::npos) << help.text;
        const std::string option = help.text.substr(at, help.text.find("\n  -", at + 1) - at);
        EXPECT_EQ(option.find("SECONDS:"), std::string::npos) << option;
        EXPECT_NE(option.find("finite number of seconds above 0"), std::string::npos) << option;
    }
}

// A command line the parser refuses is named with the subcommand, as every other message is.
struct ParseErrorCase {
    const char* name;
    std::string arguments;
    std::string first_line;
    std::string second_line;
};

void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << c.name; }

class ParseErrors : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(ParseErrors, NamedWithTheSubcommand)
{
    const ProgramOutput o = program_output(GetParam().arguments);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.text, GetParam().first_line + "\n" + GetParam().second_line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, ParseErrors,
    ::testing::Values(
        ParseErrorCase{"run_without_scenario", "run", "simhost run: scenario is required",
                       "Run 'simhost run --help' for more information."},
        ParseErrorCase{"run_unknown_option", "run x.toml --bogus", "simhost run: the following argument was not expected: --bogus",
                       "Run 'simhost run --help' for more information."},
        ParseErrorCase{"run_bad_timeout", "run x.toml --timeout 0",
                       "simhost run: --timeout: expected a finite number of seconds above 0, got 0",
                       "Run 'simhost run --help' for more information."},
        ParseErrorCase{"replay_missing_output", "replay a.so b.csv", "simhost replay: --output is required",
                       "Run 'simhost replay --help' for more information."},
        ParseErrorCase{"compare_extra", "compare a.csv b.csv c.csv",
                       "simhost compare: the following argument was not expected: c.csv",
                       "Run 'simhost compare --help' for more information."},
        ParseErrorCase{"top_level_option", "--bogus", "simhost: the following argument was not expected: --bogus",
                       "Run 'simhost --help' for more information."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A file whose name starts with a dash reads as an option: the refusal says how to name it,
// and the two ways it gives are taken as the file.
class DashFile : public TempDirTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DashFile, IsNamedWithHowToGiveIt)
{
    const std::string subcommand = GetParam();
    write("-dash.toml", "not = \"read\"\n");
    const ProgramResult r = run_simhost({subcommand, "-dash.toml"}, {.working_dir = dir});
    EXPECT_EQ(exit_status(r), 2);
    const std::string what = subcommand == "run" ? "scenario" : "sweep_file";
    EXPECT_EQ(r.err, "simhost " + subcommand + ": " + what + " is required; -dash.toml is read as an option: name a file "
                         "whose name starts with a dash as ./-dash.toml, or after -- (simhost " + subcommand +
                         " [OPTIONS] -- -dash.toml)\nRun 'simhost " + subcommand + " --help' for more information.\n");
    // Either way the file is read: refused for what it holds, named as given.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{subcommand, "./-dash.toml", "-o", "out"}, {subcommand, "-o", "out", "--", "-dash.toml"}}) {
        const ProgramResult given = run_simhost(args, {.working_dir = dir});
        EXPECT_EQ(exit_status(given), 2);
        EXPECT_NE(given.err.find("-dash.toml:1"), std::string::npos) << given.err;
        EXPECT_EQ(given.err.find("is required"), std::string::npos) << given.err;
    }
    // Without a subcommand no file is taken: no advice on naming one.
    const ProgramResult bare = run_simhost({"-dash.toml"}, {.working_dir = dir});
    EXPECT_EQ(bare.err, "simhost: the following argument was not expected: -dash.toml\nRun 'simhost --help' for more "
                        "information.\n");
}

INSTANTIATE_TEST_SUITE_P(CommandLine, DashFile, ::testing::Values("run", "sweep"));

}  // namespace
