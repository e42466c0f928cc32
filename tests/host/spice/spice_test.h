// What the netlist plant's tests share: simhost run as a program on a scenario of the
// examples or of the test's own folder, its trace read back.
#pragma once

#include "host_test.h"
#include "simhost_program.h"

#include <string>
#include <vector>

class SpiceRunTest : public TempDirTest {
protected:
    ProgramResult simhost(const std::vector<std::string>& args, double timeout = 120)
    {
        return run_simhost(args, {.timeout_s = timeout});
    }
    // simhost run SCENARIO -o DIR/out --set ...; the trace when it succeeds.
    ProgramResult run(const fs::path& scenario, const std::string& out, std::vector<std::string> sets = {})
    {
        std::vector<std::string> args = {"run", scenario.string(), "-o", (dir / out).string(), "-q"};
        for (const std::string& s : sets) {
            args.push_back("--set");
            args.push_back(s);
        }
        return simhost(args);
    }
};

inline const fs::path EXAMPLES = EXAMPLES_DIR;
