// What the sweep command's end-to-end tests share: a base scenario of the demo's loop (2 ms,
// a step at 1 ms), a small grid over it, and the built simhost run as a program.
#pragma once

#include "host_test.h"
#include "simhost_program.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

inline const std::string BASE = R"([module]
library = "LIB"
[run]
stop = 0.002
[reference]
kind = "step"
before = 1.0
after = 0.0
at = 0.001
[plant]
sensor_gain = 0.1
)";

inline const std::string GRID = R"(scenario = "base.toml"
[set]
"plant.vdc" = 40.0
[[axis]]
key = "plant.r"
values = [0.5, 1.0]
[[axis]]
key = "plant.sensor_gain"
range = { from = 0.05, to = 0.15, count = 3 }
)";

class SweepCommandTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        std::string base = BASE;
        write("base.toml", base.replace(base.find("LIB"), 3, library_path()));
    }
    ProgramResult simhost(const std::vector<std::string>& args, double timeout = 120)
    {
        return run_simhost(args, {.timeout_s = timeout});
    }
    ProgramResult sweep(const std::string& out, std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"sweep", (dir / "sweep.toml").string(), "-o", (dir / out).string(), "-q"};
        args.insert(args.end(), more.begin(), more.end());
        return simhost(args);
    }
    nlohmann::json results(const std::string& out) const { return nlohmann::json::parse(read_file(dir / out / "results.json")); }
};
