// What a library prints on stdout (chatty.so: when loaded, in its first two calls, buffered
// and straight to the descriptor, and when unloaded) goes to simhost's stderr, whatever
// simhost's stdout carries: summary.json with -o -, the summary text, replay's result, a
// sweep's cases. With --in-process the library shares simhost's stdout, so -o - is refused.
#include "sweep_test.h"

namespace {

const std::string CHATTY = std::string(HOSTILE_DIR) + "/chatty.so";

// Every line the library prints, in the order it prints them.
const std::vector<std::string> LIBRARY_LINES = {"hello from lib: loaded", "hello from lib: t = 0",
                                                "hello from lib: straight to stdout",
                                                "hello from lib: unloaded after 160 calls"};

class LibraryOutputTest : public SweepCommandTest {
protected:
    // The library's lines on err, in order, once for each run.
    static void expect_library_lines(const std::string& err, int runs)
    {
        std::size_t at = 0;
        for (int run = 0; run < runs; ++run) {
            for (const std::string& line : LIBRARY_LINES) {
                const std::size_t found = err.find(line + "\n", at);
                ASSERT_NE(found, std::string::npos) << line << " in:\n" << err;
                at = found + line.size();
            }
        }
        EXPECT_EQ(err.find("hello from lib", at), std::string::npos) << err;
    }
};

struct Command {
    std::string name;
    std::vector<std::string> args;  // SCENARIO, OUT and INPUTS stand for paths in the test's folder
    bool json_on_stdout = false;    // stdout is summary.json and nothing else
    int runs = 1;
};

class LibraryOutputOfEachCommand : public LibraryOutputTest, public testing::WithParamInterface<Command> {};

TEST_P(LibraryOutputOfEachCommand, GoesToStderrAndNeverIntoStdout)
{
    const fs::path scenario = write("s.toml", small_scenario(CHATTY));
    write("inputs.csv", "t,dt,in0,in1,in2\n0,1e-6,1,0,1e6\n1e-6,1e-6,1,0,1e6\n");
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args) {
        for (const auto& [word, path] : {std::pair<std::string, fs::path>{"SCENARIO", scenario},
                                         {"OUT", dir / "out"},
                                         {"INPUTS", dir / "inputs.csv"}}) {
            if (arg == word) {
                arg = path.string();
            }
        }
    }
    const ProgramResult r = simhost(args);
    ASSERT_EQ(r.end.code, 0) << r.err;
    EXPECT_EQ(r.out.find("hello from lib"), std::string::npos) << r.out;
    if (GetParam().name == "replay") {
        // Two rows: the library is unloaded after 2 calls.
        EXPECT_NE(r.err.find("hello from lib: loaded\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("hello from lib: straight to stdout\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("hello from lib: unloaded after 2 calls\n"), std::string::npos) << r.err;
    } else {
        expect_library_lines(r.err, GetParam().runs);
    }
    if (GetParam().json_on_stdout) {
        const nlohmann::json summary = nlohmann::json::parse(r.out);  // throws on anything else
        EXPECT_EQ(summary["steps"], 160);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, LibraryOutputOfEachCommand,
    testing::Values(Command{"summary_on_stdout",
                            {"run", "SCENARIO", "-o", "-", "--set", "output.csv=false", "--set", "output.vcd=false"},
                            true},
                    Command{"traces_and_summary_text", {"run", "SCENARIO", "-o", "OUT"}},
                    Command{"repeated", {"run", "SCENARIO", "-o", "OUT", "-q", "--repeat", "2"}, false, 2},
                    Command{"replay", {"replay", CHATTY, "INPUTS", "-o", "OUT"}}),
    [](const testing::TestParamInfo<Command>& info) { return info.param.name; });

TEST_F(LibraryOutputTest, SummaryOnlySweepCasesReadTheirSummaries)
{
    write("chatty.toml", small_scenario(CHATTY, BASE));
    write("sweep.toml", "scenario = \"chatty.toml\"\n[[axis]]\nkey = \"plant.r\"\nvalues = [0.5, 1.0]\n");
    const ProgramResult r = sweep("out");
    ASSERT_EQ(r.end.code, 0) << r.err;
    const nlohmann::json rows = results("out")["rows"];
    ASSERT_EQ(rows.size(), 2u) << rows.dump(2);
    for (const auto& row : rows) {
        EXPECT_EQ(row["status"], "ok") << row.dump(2);
    }
}

TEST_F(LibraryOutputTest, InProcessRefusesSummaryOnStdout)
{
    const fs::path scenario = write("s.toml", small_scenario(CHATTY));
    const ProgramResult r = simhost({"run", scenario.string(), "--in-process", "-o", "-", "--set", "output.csv=false",
                                     "--set", "output.vcd=false"});
    EXPECT_EQ(r.end.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("-o - with --in-process"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hello from lib"), std::string::npos) << r.err;  // refused before loading it
}

}  // namespace
