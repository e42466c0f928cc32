// What simhost sweep refuses before its first case, as run refuses it before its first step:
// a sweep file that is not a regular file (a folder, a device, a fifo that would block the
// open), a command-line --set on a key the sweep gives each case, a --timeout that is not a
// finite number of seconds, -o - and output names that cannot be written, a Slurm sweep into
// a folder its logs cannot be named in. Each is exit 2, one line naming what is wrong, and no
// case run.
#include "commands/sweep_test.h"

#include <chrono>
#include <sstream>
#include <csignal>
#include <thread>

#include <sys/stat.h>

namespace {

struct Refusal {
    std::string name;
    std::vector<std::string> args;  // after "sweep"; FILE: the sweep file, DIR: the output folder
    std::string expected;           // part of the message; FILE and DIR stand for their paths
    std::string prepare;            // a fixture: "folder", "device", "fifo", "results.csv folder", "cases file", "output file",
                                    // "input fifo" (IN-FIFO), "reference csv" (DIR/results.csv holds a reference),
                                    // "copy FROM TO" (FROM LIB: the controller library; names in the test's folder)
    std::string sweep;              // the sweep file, when not TOLERANCE_AND_DRAW; LIB: the controller library
};

void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.name;
}

class SweepRefusals : public SweepCommandTest, public ::testing::WithParamInterface<Refusal> {
protected:
    std::string expand(std::string text, const fs::path& file, const fs::path& out) const
    {
        for (const auto& [word, path] : {std::pair<std::string, fs::path>{"FILE", file}, {"DIR", out},
                                         {"IN-FIFO", dir / "in-fifo"}, {"LIB", library_path()}}) {
            for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
                text.replace(at, word.size(), path.string());
            }
        }
        return text;
    }
};

const std::string TOLERANCE_AND_DRAW = GRID + "[montecarlo]\ncount = 2\nseed = 1\n"
                                              "vary = { \"plant.l\" = { tolerance = 0.1 }, \"plant.vdc\" = { uniform = [30, 40] } }\n";

TEST_P(SweepRefusals, AreExitTwoBeforeAnyCase)
{
    const Refusal& c = GetParam();
    fs::path file = dir / "sweep.toml";
    const fs::path out = dir / "out";
    write("sweep.toml", c.sweep.empty() ? TOLERANCE_AND_DRAW : expand(c.sweep, file, out));
    if (c.prepare == "folder") {
        file = dir / "a-folder";
        fs::create_directory(file);
    } else if (c.prepare == "device") {
        file = "/dev/zero";
    } else if (c.prepare == "fifo") {
        file = dir / "a-fifo";
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else if (c.prepare == "results.csv folder") {
        fs::create_directories(out / "results.csv");
    } else if (c.prepare == "cases file") {
        write("sweep.toml", "traces = true\n" + TOLERANCE_AND_DRAW);  // before the tables, a line down
        fs::create_directories(out);
        write("out/cases", "not a folder\n");
    } else if (c.prepare == "output file") {
        write("out", "a file\n");
    } else if (c.prepare == "input fifo") {
        ASSERT_EQ(::mkfifo((dir / "in-fifo").c_str(), 0600), 0);
    } else if (c.prepare == "reference csv") {
        fs::create_directories(out);
        write("out/results.csv", "t,v\n0,1\n1,1\n");
    } else if (c.prepare.rfind("copy ", 0) == 0) {
        std::istringstream words(c.prepare.substr(5));
        std::string from, to;
        words >> from >> to;
        fs::create_directories((dir / to).parent_path());
        fs::copy_file(from == "LIB" ? fs::path(library_path()) : dir / from, dir / to);
    }
    const std::string before = fs::exists(out / "results.csv") ? read_file(out / "results.csv") : "";
    std::vector<std::string> args = {"sweep"};
    for (const auto& a : c.args) {
        args.push_back(expand(a, file, out));
    }
    const auto r = simhost(args, 30);
    ASSERT_FALSE(r.timed_out) << "still running after 30 s";
    EXPECT_EQ(r.end.code, 2) << r.err;
    // One line (the command-line parser adds where the help is under its own).
    EXPECT_NE(r.err.substr(0, r.err.find('\n')).find(expand(c.expected, file, out)), std::string::npos) << r.err;
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_FALSE(fs::exists(out / "sweep-state")) << "a case ran";
    if (!before.empty()) {
        EXPECT_EQ(read_file(out / "results.csv"), before) << "an input was written over";
    }
    EXPECT_FALSE(fs::exists(dir / "-"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SweepRefusals,
    ::testing::Values(
        Refusal{"sweep_file_a_folder", {"FILE", "-o", "DIR"}, "FILE: is a folder, not a sweep file", "folder", ""},
        Refusal{"sweep_file_a_device", {"FILE", "-o", "DIR"}, "FILE: is a character device, not a sweep file", "device", ""},
        Refusal{"sweep_file_a_fifo", {"FILE", "-o", "DIR"}, "FILE: is a fifo, not a sweep file", "fifo", ""},
        Refusal{"set_on_an_axis_key", {"FILE", "-o", "DIR", "--set", "plant.r=3"},
                "--set plant.r=3: plant.r is given by an axis of the sweep file (FILE:4)", "", ""},
        Refusal{"set_on_a_drawn_key", {"FILE", "-o", "DIR", "--set", "plant.vdc=12"},
                "--set plant.vdc=12: plant.vdc is drawn by montecarlo.vary (FILE:13)", "", ""},
        Refusal{"timeout_nan", {"FILE", "-o", "DIR", "--timeout", "nan"}, "expected a finite number of seconds above 0, got nan", "", ""},
        Refusal{"timeout_inf", {"FILE", "-o", "DIR", "--timeout", "inf"}, "expected a finite number of seconds above 0, got inf", "", ""},
        Refusal{"timeout_zero", {"FILE", "-o", "DIR", "--timeout", "0"}, "expected a finite number of seconds above 0, got 0", "", ""},
        Refusal{"output_stdout", {"FILE", "-o", "-"}, "-o -: a sweep writes its results into a folder", "", ""},
        Refusal{"results_csv_a_folder", {"FILE", "-o", "DIR"}, "results.csv", "results.csv folder", ""},
        Refusal{"cases_a_file", {"FILE", "-o", "DIR"}, "DIR/cases: exists and is not a folder", "cases file", ""},
        Refusal{"output_a_file", {"FILE", "-o", "DIR"}, "DIR", "output file", ""},
        Refusal{"slurm_folder_with_a_backslash", {"FILE", "-o", "DIR\\x", "--engine", "slurm", "--dry-run"},
                "DIR\\x/slurm/logs: Slurm takes a backslash in a log's name to mean \"no patterns\"", "", ""},
        // A count in a line, not the range of a double.
        Refusal{"cases_per_task_zero", {"FILE", "-o", "DIR", "--engine", "slurm", "--dry-run", "--cases-per-task", "0"},
                "--cases-per-task: expected a whole number, 1 or more, got 0", "", ""},
        Refusal{"max_parallel_fraction", {"FILE", "-o", "DIR", "--engine", "slurm", "--dry-run", "--max-parallel", "2.5"},
                "--max-parallel: expected a whole number, 1 or more, got 2.5", "", ""},
        Refusal{"file_output_on_the_command_line_without_traces", {"FILE", "-o", "DIR", "--set", "output.plot=true"},
                "--set output.plot=true: a sweep without traces writes no file per case", "", ""},
        // An input that is a device or a fifo would be hashed without end, or block the open.
        Refusal{"library_a_fifo_in_set", {"FILE", "-o", "DIR"},
                "FILE:3: set module.library: IN-FIFO: is a fifo, not a library file", "input fifo",
                "scenario = \"base.toml\"\n[set]\n\"module.library\" = \"in-fifo\"\n"},
        Refusal{"library_a_device_on_an_axis", {"FILE", "-o", "DIR"},
                "FILE:2: axis module.library: /dev/zero: is a character device, not a library file", "",
                "scenario = \"base.toml\"\n[[axis]]\nkey = \"module.library\"\nvalues = [\"LIB\", \"/dev/zero\"]\n"},
        Refusal{"reference_a_device_in_set", {"FILE", "-o", "DIR", "--engine", "slurm", "--dry-run"},
                "FILE:5: set reference.file: /dev/zero: is a character device, not a CSV file", "",
                "scenario = \"base.toml\"\n[set]\n\"reference.kind\" = \"csv\"\n\"reference.column\" = \"v\"\n\"reference.file\" = \"/dev/zero\"\n"},
        Refusal{"reference_a_fifo_on_an_axis", {"FILE", "-o", "DIR"},
                "FILE:5: axis reference.file: IN-FIFO: is a fifo, not a CSV file", "input fifo",
                "scenario = \"base.toml\"\n[set]\n\"reference.kind\" = \"csv\"\n\"reference.column\" = \"v\"\n[[axis]]\nkey = \"reference.file\"\n"
                "values = [\"in-fifo\"]\n"},
        // An input under a name the sweep writes, or in a folder it keeps, would be replaced.
        Refusal{"reference_is_results_csv", {"FILE", "-o", "DIR"},
                "DIR/results.csv: is reference.file of the sweep itself", "reference csv",
                "scenario = \"base.toml\"\n[set]\n\"reference.kind\" = \"csv\"\n\"reference.column\" = \"v\"\n\"reference.file\" = \"out/results.csv\"\n"},
        // The base scenario's path once, by the sweep file's line that names it.
        Refusal{"scenario_missing", {"FILE", "-o", "DIR"}, "FILE:1: scenario: DIR/none.toml: no such file", "",
                "scenario = \"out/none.toml\"\n"},
        Refusal{"scenario_is_results_json", {"FILE", "-o", "DIR"}, "DIR/results.json: is the sweep's scenario itself", "copy base.toml out/results.json",
                "scenario = \"out/results.json\"\n"},
        Refusal{"library_is_timing_csv", {"FILE", "-o", "DIR"}, "DIR/timing.csv: is module.library of the sweep itself", "copy LIB out/timing.csv",
                "scenario = \"base.toml\"\n[set]\n\"module.library\" = \"out/timing.csv\"\n"},
        Refusal{"library_in_the_cases_folder", {"FILE", "-o", "DIR", "--restart"},
                "DIR/cases/lib.so: is module.library of the sweep (DIR/cases), in the folder cases that the sweep keeps",
                "copy LIB out/cases/lib.so", "scenario = \"base.toml\"\ntraces = true\n[set]\n\"module.library\" = \"out/cases/lib.so\"\n"}),
    [](const auto& info) { return info.param.name; });

// A termination request while the sweep sets itself up ends it at once, exit 130, before any
// case and with nothing written into the output folder: while it checks its values (a list
// of 100,000, each loaded with the scenario: seconds of it), and while it hashes its inputs
// (a reference file of 16 GB, sparse: seconds of reading).
struct SetupStep {
    std::string name;
    int signal = SIGINT;
};

void PrintTo(const SetupStep& s, std::ostream* os)
{
    *os << s.name;
}

class InterruptedSetup : public SweepCommandTest, public ::testing::WithParamInterface<SetupStep> {};

TEST_P(InterruptedSetup, IsExit130WithNothingRun)
{
    if (GetParam().name == "checking_values") {
        std::string values;
        for (int i = 1; i <= 100000; ++i) {
            values += (values.empty() ? "" : ", ") + std::to_string(i) + ".0";
        }
        write("sweep.toml", "scenario = \"base.toml\"\n[[axis]]\nkey = \"plant.r\"\nvalues = [" + values + "]\n");
    } else {
        write("sweep.toml", "scenario = \"base.toml\"\n[set]\n\"reference.kind\" = \"csv\"\n\"reference.column\" = "
                            "\"v\"\n\"reference.file\" = \"huge.csv\"\n");
        fs::resize_file(write("huge.csv", "t,v\n0,1\n"), std::uintmax_t{16} << 30);
    }
    ChildProcess sweeping({SIMHOST_PROGRAM, "sweep", (dir / "sweep.toml").string(), "-o", (dir / "out").string(), "-q"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sweeping.kill(GetParam().signal);
    while (sweeping.reading()) {
        poll_children({&sweeping}, 1000);
    }
    const ChildEnd end = sweeping.wait();
    EXPECT_FALSE(end.signaled);
    EXPECT_EQ(end.code, 130) << sweeping.err();
    EXPECT_NE(sweeping.err().find("simhost sweep: interrupted before the first case; nothing was run"), std::string::npos)
        << sweeping.err();
    EXPECT_FALSE(fs::exists(dir / "out")) << "the output folder was made";
}

INSTANTIATE_TEST_SUITE_P(Steps, InterruptedSetup,
                         ::testing::Values(SetupStep{"checking_values", SIGINT}, SetupStep{"hashing_inputs", SIGTERM}),
                         [](const auto& info) { return info.param.name; });

// Slurm reads %j, %A, %x... in a log's name: a % of the folder's own name reaches sbatch as %%,
// the patterns simhost means stay single.
TEST_F(SweepCommandTest, PercentInTheFolderReachesSlurmEscaped)
{
    write("sweep.toml", GRID);
    const auto r = sweep("p%j%%x", {"--engine", "slurm", "--dry-run"});
    ASSERT_EQ(r.end.code, 0) << r.err;
    const std::string logs = (dir / "p%%j%%%%x/slurm/logs").string();
    EXPECT_NE(r.out.find("'--output=" + logs + "/task-%A_%a.out'"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("'--output=" + logs + "/collect-%j.out'"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir / "p%j%%x/slurm/task.sh"));
}

// A --set on a key that a tolerance varies is the nominal value it varies, as [set] is in
// the file: every case's plant.l lies within 10 % of it.
TEST_F(SweepCommandTest, SetOnAToleranceKeyIsItsNominalValue)
{
    write("sweep.toml", TOLERANCE_AND_DRAW);
    const auto r = sweep("out", {"--set", "plant.l=2e-3"});
    ASSERT_EQ(r.end.code, 0) << r.err;
    const auto rows = results("out")["rows"];
    ASSERT_EQ(rows.size(), 12u);
    for (const auto& row : rows) {
        EXPECT_GE(row["plant.l"].get<double>(), 1.8e-3);
        EXPECT_LE(row["plant.l"].get<double>(), 2.2e-3);
    }
}

// A tolerance on a key that does not apply to some cases (the capacitor of an rl load): those
// cases fail, and their rows still have the axis values they were given.
TEST_F(SweepCommandTest, FailedToleranceCaseKeepsItsAxisValues)
{
    write("sweep.toml", "scenario = \"base.toml\"\n[[axis]]\nkey = \"plant.kind\"\nvalues = [\"rlc\", \"rl\"]\n"
                        "[montecarlo]\ncount = 1\nseed = 1\nvary = { \"plant.c\" = { tolerance = 0.1 } }\n");
    const auto r = sweep("out");
    EXPECT_EQ(r.end.code, 3) << r.err;
    const auto rows = results("out")["rows"];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["status"], "ok") << rows[0]["message"];
    EXPECT_EQ(rows[1]["status"], "failed");
    EXPECT_NE(rows[1]["message"].get<std::string>().find("a tolerance varies the key's value"), std::string::npos);
    EXPECT_EQ(rows[0]["plant.kind"], "rlc");
    EXPECT_EQ(rows[1]["plant.kind"], "rl");
    EXPECT_TRUE(rows[1]["plant.c"].is_null());
    EXPECT_TRUE(rows[0]["plant.c"].is_number());
}

// The exit statuses the sweep command can end with are all in its --help.
TEST_F(SweepCommandTest, HelpNamesEveryExitStatus)
{
    const auto r = simhost({"sweep", "--help"});
    ASSERT_EQ(r.end.code, 0);
    for (const char* status : {"0 every case ok", "1 a file could not be written", "2 bad sweep file", "3 one or more",
                               "130 interrupted"}) {
        EXPECT_NE(r.out.find(status), std::string::npos) << status << " in:\n" << r.out;
    }
}

}  // namespace
