// What the scenario tests share: a small scenario that loads, and the check of one bad input:
// exit status 2, one line naming the file and line (or the --set argument) and the key, and
// no output files.
#pragma once

#include "host_test.h"
#include "commands/run_command.h"
#include "text/words.h"

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>

const std::string GOOD = R"([module]
library = "LIB"
[clock]
fcpu = 1e6
[run]
steps_per_period = 8
stop = 1e-3
[reference]
kind = "constant"
value = 1.0
[plant]
kind = "rl"
)";

inline std::string with_library(std::string text)
{
    const auto at = text.find("LIB");
    if (at != std::string::npos) {
        text.replace(at, 3, library_path());
    }
    return text;
}

// text with the first from replaced by to (a test failure when text has no from).
inline std::string replace(std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

struct ErrorCase {
    std::string name;
    std::string scenario;                 // with LIB for the controller's path
    std::vector<std::string> overrides;
    std::string expected;                 // part of the message; FILE stands for the scenario path
};

// A fixture per table of cases: the bad input of each case run, and its message checked.
class ScenarioErrorTest : public TempDirTest, public ::testing::WithParamInterface<ErrorCase> {
protected:
    void expect_one_line_error()
    {
        const auto& c = GetParam();
        // MISSING: no scenario file; PATH:name: that name, not made; FOLDER:name: a folder.
        fs::path file;
        if (c.scenario == "MISSING") {
            file = dir / "none.toml";
        } else if (c.scenario.rfind("PATH:", 0) == 0) {
            file = c.scenario.substr(5)[0] == '/' ? fs::path(c.scenario.substr(5)) : dir / c.scenario.substr(5);
        } else if (c.scenario.rfind("FOLDER:", 0) == 0) {
            file = dir / c.scenario.substr(7);
            fs::create_directories(file);
        } else {
            file = write("s.toml", with_library(c.scenario));
        }
        write("ref.csv", "t,value\n0,1\n1,x\n");
        ASSERT_EQ(mkfifo((dir / "ref.fifo").c_str(), 0600), 0);
        write("not_a_library.so", "text, not a library\n");
        RunOptions options;
        options.scenario = file.string();
        options.output_dir = (dir / "out").string();
        options.overrides = c.overrides;
        std::ostringstream out, err;
        EXPECT_EQ(run_command(options, out, err), 2);
        std::string expected = c.expected;
        if (const auto at = expected.find("FILE"); at != std::string::npos) {
            expected.replace(at, 4, printable(file.string()));
        }
        const std::string message = err.str();
        EXPECT_NE(message.find(expected), std::string::npos) << "message: " << message << "expected: " << expected;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        EXPECT_FALSE(fs::exists(dir / "out")) << "output folder left behind";
        EXPECT_TRUE(out.str().empty());
    }
};
