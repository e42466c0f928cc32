// A file that run or replay reads (the scenario, the reference, the library, the recording)
// under a name it writes or removes in its output folder, complete or partial, or reached
// through a link of that name: refused with exit 2, naming both, before anything is
// written, the file untouched. The same files under names of their own run as usual.
#include "sweep_test.h"

#include "commands/command_failures.h"

#include <map>

namespace {

const std::string REFERENCE = "t,in0\n0,0.5\n0.2,0.5\n";

class OutputsOverInputsTest : public TempDirTest {
protected:
    ProgramResult simhost(const std::vector<std::string>& args) { return run_simhost(args, {.timeout_s = 60}); }
    // Every file below dir with its bytes, to show that nothing changed.
    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (!fs::is_directory(fs::symlink_status(e.path()))) {
                all[fs::relative(e.path(), dir).string()] =
                    fs::is_symlink(e.path()) ? "-> " + fs::read_symlink(e.path()).string() : read_file(e.path());
            }
        }
        return all;
    }
};

struct Clash {
    std::string name;
    std::string file;    // the input, in the output folder out/ (a link when link is set)
    std::string role;    // what the scenario makes of it: reference, library or scenario
    std::string link;    // out/FILE is a link to this file beside out/ (empty: out/FILE is the input)
};

class RunOverItsInput : public OutputsOverInputsTest, public testing::WithParamInterface<Clash> {};

TEST_P(RunOverItsInput, IsRefusedNamingBothAndNothingIsWritten)
{
    const Clash& c = GetParam();
    fs::create_directories(dir / "out");
    const fs::path input = c.link.empty() ? dir / "out" / c.file : dir / c.link;
    const std::string content = c.role == "library" ? read_file(library_path()) : REFERENCE;
    write(fs::relative(input, dir).string(), content);
    if (!c.link.empty()) {
        fs::create_symlink(fs::path("..") / c.link, dir / "out" / c.file);
    }
    std::string scenario = small_scenario(c.role == "library" ? input.string() : library_path());
    std::vector<std::string> args{"run", "", "-o", (dir / "out").string(), "-q"};
    if (c.role == "reference") {
        args.insert(args.end(), {"--set", "reference.kind=csv", "--set", "reference.file=" + input.string(), "--set",
                                 "reference.column=in0", "--set", "output.inputs=true"});
    }
    if (c.role == "scenario") {
        write(fs::relative(input, dir).string(), scenario);
        args[1] = input.string();
    } else {
        args[1] = write("s.toml", scenario).string();
    }
    const auto before = files();
    const ProgramResult r = simhost(args);
    EXPECT_EQ(r.end.code, 2) << r.err;
    EXPECT_NE(r.err.find((dir / "out" / c.file).string() + ": is "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("itself (" + input.string() + ")"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("give -o another folder"), std::string::npos) << r.err;
    EXPECT_EQ(files(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Names, RunOverItsInput,
    testing::Values(Clash{"reference_as_inputs_csv", "inputs.csv", "reference", ""},
                    Clash{"reference_as_trace_csv", "trace.csv", "reference", ""},
                    Clash{"reference_as_a_partial_name", "trace.partial.csv", "reference", ""},
                    Clash{"reference_through_a_link", "trace.csv", "reference", "data.csv"},
                    Clash{"library_as_a_file_the_run_does_not_write", "plot.png", "library", ""},
                    Clash{"scenario_as_a_partial_summary", "summary.partial.json", "scenario", ""}),
    [](const testing::TestParamInfo<Clash>& info) { return info.param.name; });

TEST_F(OutputsOverInputsTest, RunReadsItsInputsFromTheOutputFolderUnderOtherNames)
{
    fs::create_directories(dir / "out");
    write("out/reference.csv", REFERENCE);
    const fs::path scenario = write("out/s.toml", small_scenario(library_path()));
    const ProgramResult r =
        simhost({"run", scenario.string(), "-o", (dir / "out").string(), "-q", "--set", "reference.kind=csv", "--set",
                 "reference.file=" + (dir / "out" / "reference.csv").string(), "--set", "reference.column=in0"});
    ASSERT_EQ(r.end.code, 0) << r.err;
    EXPECT_EQ(read_file(dir / "out" / "reference.csv"), REFERENCE);
    EXPECT_TRUE(fs::exists(dir / "out" / "summary.json"));
}

struct ReplayClash {
    std::string name;
    std::string input;    // the recording's name
    std::string library;  // the library's name
    std::string output;   // -o
};

class ReplayOverItsInput : public OutputsOverInputsTest, public testing::WithParamInterface<ReplayClash> {};

TEST_P(ReplayOverItsInput, IsRefusedNamingBothAndNothingIsWritten)
{
    const ReplayClash& c = GetParam();
    write(c.input, "t,dt,in0,in1,in2\n0,1e-6,1,0,1e6\n");
    write(c.library, read_file(library_path()));
    const auto before = files();
    const ProgramResult r = simhost({"replay", (dir / c.library).string(), (dir / c.input).string(), "-o",
                                     (dir / c.output).string()});
    EXPECT_EQ(r.end.code, 2) << r.err;
    const bool library = c.output == c.library || partial_name(c.output) == c.library;
    const std::string what = library ? "the library" : "the input file";
    EXPECT_NE(r.err.find(": is " + what + " itself (" + (dir / (library ? c.library : c.input)).string() + ")"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("give the output another name"), std::string::npos) << r.err;
    EXPECT_EQ(files(), before);
}

INSTANTIATE_TEST_SUITE_P(Names, ReplayOverItsInput,
                         testing::Values(ReplayClash{"input_as_the_output", "rec.csv", "lib.so", "rec.csv"},
                                         ReplayClash{"input_as_the_partial_output", "rec.partial.csv", "lib.so", "rec.csv"},
                                         ReplayClash{"library_as_the_output", "rec.csv", "lib.so", "lib.so"},
                                         ReplayClash{"library_as_the_partial_output", "rec.csv", "out.partial.csv", "out.csv"}),
                         [](const testing::TestParamInfo<ReplayClash>& info) { return info.param.name; });

}  // namespace
