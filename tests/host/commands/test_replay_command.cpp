// simhost replay end to end: recorded inputs replayed through a freshly loaded library
// give back exactly the closed-loop outputs; special values pass through; bad input is
// exit 2 with no output file.
#include "host_test.h"
#include "simhost_program.h"
#include "commands/replay_command.h"
#include "commands/run_command.h"

#include <algorithm>
#include <cmath>

namespace {

// Replays small recordings through replay_command in the test's own process and judges the exit
// status, the messages and the CSV written. The fixture's replay() empties err_ before the call,
// so after it err_ holds the messages of that replay alone. A closed-loop run supplies the
// reference for the exact comparison; the other recordings are written by hand. ReplayErrors
// reuses the fixture to put a table of bad inputs through one body, and the last test starts the
// built program instead.
class ReplayTest : public TempDirTest {
protected:
    // Returns the command's exit status; its stdout text goes to a local stream and is dropped.
    // ReplayOptions takes the library first while this helper takes it last, and as all three are
    // strings a swap would still compile.
    int replay(const std::string& input, const std::string& output, const std::string& library = library_path())
    {
        err_.str("");
        std::ostringstream out;
        return replay_command(ReplayOptions{library, input, output}, out, err_);
    }
    std::ostringstream err_;
};

TEST_F(ReplayTest, RecordedRunReplaysToTheSameOutputs)
{
    // output.inputs makes the run record inputs.csv, which is replayed below. The sine keeps in0
    // moving: 1000 Hz over 2e-3 s is two periods, between 0 and 1, so a row shifted or repeated by
    // the replay would show.
    const std::string scenario = small_scenario(
        library_path(), {{"clock.fcpu", "150e6"},     {"run.steps_per_period", "200"}, {"run.stop", "2e-3"},
                         {"reference.kind", "\"sine\""}, {"reference.before", ""},       {"reference.after", ""},
                         {"reference.at", ""},           {"reference.amplitude", "0.5"},  {"reference.frequency", "1000"},
                         {"reference.offset", "0.5"},    {"plant.kind", "\"rlc\""},      {"plant.vdc", ""},
                         {"plant.r", ""},                {"plant.l", ""},                 {"plant.i0", ""},
                         {"plant.sensor_gain", "0.1"},   {"output.inputs", "true"},       {"output.vcd", "false"}});
    RunOptions run;
    run.scenario = write("rec.toml", scenario).string();
    run.output_dir = (dir / "rec").string();
    run.quiet = true;
    std::ostringstream out, err;
    ASSERT_EQ(run_command(run, out, err), 0) << err.str();

    ASSERT_EQ(replay((dir / "rec/inputs.csv").string(), (dir / "replayed.csv").string()), 0) << err_.str();
    const Table trace = read_table(dir / "rec/trace.csv");
    const Table replayed = read_table(dir / "replayed.csv");
    const std::vector<std::string> expected{"t",    "dt",   "in0",  "in1",  "in2",  "out0", "out1",
                                            "out2", "out3", "out4", "out5", "out6", "out7"};
    EXPECT_EQ(replayed.columns, expected);
    // Must hold before the loop, which reads replayed by the trace's row numbers.
    ASSERT_EQ(replayed.rows.size(), trace.rows.size());
    for (std::size_t k = 0; k < trace.rows.size(); ++k) {
        // dt is left out because the trace has no such column. Equality is exact, not within a
        // tolerance: the inputs must survive being written as text and read back without losing a
        // bit.
        for (const char* c : {"t", "in0", "in1", "in2", "out0", "out1", "out2", "out3", "out4", "out5", "out6", "out7"}) {
            ASSERT_EQ(replayed.at(k, c), trace.at(k, c)) << "row " << k << " column " << c;
        }
    }
    // A second replay in the same process starts from a fresh controller too.
    ASSERT_EQ(replay((dir / "rec/inputs.csv").string(), (dir / "again.csv").string()), 0) << err_.str();
    // Compared as bytes, so state left over from the first replay would show, and so would any
    // difference in number format.
    EXPECT_EQ(read_file(dir / "again.csv"), read_file(dir / "replayed.csv"));
}

// The columns are found by name, as note comes before t here, and nan and inf are read in either
// case and with a sign. dt and in2 change on the third row to show that each row's own values are
// used.
TEST_F(ReplayTest, SpecialValuesAndExtraColumnsPassThrough)
{
    // A bad reference on the first (sampling) call: the controller's outputs go NaN.
    const fs::path input = write("in.csv",
                                 "note,t,dt,in0,in1,in2\n"
                                 "7,0,6.24e-4,NaN,0.5,1e6\n"
                                 "7,6.24e-4,6.24e-4,-INF,inf,1e6\n"
                                 "7,1.248e-3,1e-4,1,0.5,2e6\n");
    ASSERT_EQ(replay(input.string(), (dir / "out.csv").string()), 0) << err_.str();
    const std::string text = read_file(dir / "out.csv");
    // The text between the first and the second newline: the row after the header.
    const auto first_row = text.substr(text.find('\n') + 1, text.find('\n', text.find('\n') + 1) - text.find('\n') - 1);
    // rfind from position 0 finds a match at the start or nowhere. 6.24e-4 comes out as 0.000624,
    // NaN in lower case, and the 7 of the note column is gone.
    EXPECT_EQ(first_row.rfind("0,0.000624,nan,0.5,", 0), 0u) << first_row;
    EXPECT_NE(first_row.find(",nan,"), std::string::npos);
    // A NaN can carry a sign bit that means nothing; it must not reach the text.
    EXPECT_EQ(text.find("-nan"), std::string::npos);
    const Table t = read_table(dir / "out.csv");
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_TRUE(std::isinf(t.at(1, "in1")));
    EXPECT_EQ(t.at(2, "dt"), 1e-4);
    EXPECT_EQ(t.at(2, "in2"), 2e6);
    EXPECT_TRUE(std::isnan(t.at(0, "out3")));  // ref sampled as NaN
    // The counter still reaches 1 on the first call, NaN reference or not.
    EXPECT_EQ(t.at(0, "out6"), 1.0);
}

// Columns other than t,dt,in0,in1,in2 are ignored whatever they hold: the output is the
// one of the same calls without them.
TEST_F(ReplayTest, TextInAnExtraColumnIsIgnored)
{
    const fs::path plain = write("plain.csv", "t,dt,in0,in1,in2\n0,6.24e-4,1,0.5,1e6\n6.24e-4,6.24e-4,1,0.6,1e6\n");
    // The same two calls with text between t and dt, an empty cell in the second row and a further
    // column at the end.
    const fs::path noted = write("noted.csv",
                                 "t,note,dt,in0,in1,in2,when\n"
                                 "0,start here,6.24e-4,1,0.5,1e6,today\n"
                                 "6.24e-4,,6.24e-4,1,0.6,1e6,x\n");
    ASSERT_EQ(replay(plain.string(), (dir / "plain_out.csv").string()), 0) << err_.str();
    ASSERT_EQ(replay(noted.string(), (dir / "noted_out.csv").string()), 0) << err_.str();
    EXPECT_EQ(read_file(dir / "noted_out.csv"), read_file(dir / "plain_out.csv"));
    // Equal files could both lack rows; this shows that both calls were written.
    EXPECT_EQ(read_table(dir / "noted_out.csv").rows.size(), 2u);
}

struct BadReplay {
    std::string name;
    std::string input;    // file contents, or MISSING
    std::string library;  // LIB for the controller
    // A part of the message, not the whole of it.
    std::string expected;
};
class ReplayErrors : public ReplayTest, public ::testing::WithParamInterface<BadReplay> {};

TEST_P(ReplayErrors, ExitTwoAndNoOutput)
{
    const auto& c = GetParam();
    const fs::path input = c.input == "MISSING" ? dir / "none.csv" : write("in.csv", c.input);
    // Any other name is taken inside the test's folder, which a case in the table cannot know.
    const std::string library = c.library == "LIB" ? library_path() : (dir / c.library).string();
    EXPECT_EQ(replay(input.string(), (dir / "out.csv").string(), library), 2);
    const std::string message = err_.str();
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    // One newline means one line of message, with no second error after it.
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_FALSE(fs::exists(dir / "out.csv"));
    // A leading dot would mark a staged output left behind by the failed replay.
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replay, ReplayErrors,
    ::testing::Values(BadReplay{"missing_input", "MISSING", "LIB", "none.csv: no such file"},
                      BadReplay{"missing_column", "t,dt,in0,in1\n0,1,2,3\n", "LIB", "no column 'in2'"},
                      BadReplay{"bad_number_late", "t,dt,in0,in1,in2\n0,1e-6,1,1,1e6\n1e-6,1e-6,x,1,1e6\n", "LIB", ":3"},
                      BadReplay{"short_row", "t,dt,in0,in1,in2\n0,1e-6,1,1\n", "LIB", ":2"},
                      BadReplay{"missing_library", "t,dt,in0,in1,in2\n0,1e-6,1,1,1e6\n", "nowhere.so", "nowhere.so: no such file"}),
    [](const auto& info) { return info.param.name; });

// An output named as the input (itself, or through a link) would replace the recording.
TEST_F(ReplayTest, OutputOverTheInputIsRefused)
{
    const std::string recording = "t,dt,in0,in1,in2\n0,6.24e-4,1,0.5,1e6\n";
    const fs::path input = write("in.csv", recording);
    fs::create_symlink(input, dir / "link.csv");
    // Three spellings of one file: the same path, a link to it, and a path with a dot in the
    // middle. Comparing the names as text would catch just the first.
    for (const fs::path& output : {input, dir / "link.csv", dir / "." / "in.csv"}) {
        SCOPED_TRACE(output.string());
        err_.str("");
        EXPECT_EQ(replay(input.string(), output.string(), library_path()), 2);
        EXPECT_NE(err_.str().find("is the input file itself"), std::string::npos) << err_.str();
        EXPECT_EQ(read_file(input), recording);
    }
}

// Covers the parsing of the arguments, which replay() bypasses by filling ReplayOptions itself.
TEST_F(TempDirTest, ReplayFromTheCommandLine)
{
    const fs::path input = write("in.csv", "t,dt,in0,in1,in2\n0,6.24e-4,1,0.5,1e6\n6.24e-4,6.24e-4,1,0.5,1e6\n");
    EXPECT_EQ(run_simhost({"replay", library_path(), input.string(), "-o", (dir / "o.csv").string()}).end.code, 0);
    EXPECT_EQ(read_table(dir / "o.csv").rows.size(), 2u);
    EXPECT_EQ(run_simhost({"replay", library_path(), input.string()}).end.code, 2);  // -o is required
}

}  // namespace
