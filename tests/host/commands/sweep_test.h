// What the sweep command's end-to-end tests share: a base scenario of the demo's loop (2 ms,
// a step at 1 ms), a small grid over it, and the built simhost run as a program.
#pragma once

#include "host_test.h"
#include "simhost_program.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// The demo's loop (150 MHz, 48 V, 1 ohm, 1 mH, a 0.1 V/A sensor) for 2 ms, the reference
// stepping down from 1 to 0 at 1 ms; every output of a run.
inline const ScenarioChanges BASE = {{"clock.fcpu", ""},        {"run.steps_per_period", ""}, {"run.stop", "0.002"},
                                     {"reference.before", "1.0"}, {"reference.after", "0.0"}, {"reference.at", "0.001"},
                                     {"plant.vdc", ""},           {"plant.r", ""},              {"plant.l", ""},
                                     {"plant.i0", ""},            {"plant.sensor_gain", "0.1"}, {"output.plot", ""}};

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
        write("base.toml", small_scenario(library_path(), BASE));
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
