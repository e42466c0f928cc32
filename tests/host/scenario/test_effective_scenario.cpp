// The effective scenario: the listing holds the values used (defaults, the file, --set, the
// time step as moved); and each value, given back with --set in its TOML form, reads as the
// same value to the last bit.
#include "host_test.h"
#include "scenario/effective_scenario.h"
#include "scenario/scenario.h"
#include "text/numbers.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace {

std::string value_of(const std::vector<ScenarioEntry>& entries, const std::string& key)
{
    for (const auto& e : entries) {
        if (e.key == key) {
            return plain_text(e.value);
        }
    }
    return "(absent)";
}

TEST_F(TempDirTest, EffectiveScenarioHoldsTheValuesUsed)
{
    const fs::path file = write("s.toml", small_scenario(library_path()));
    const Scenario sc = load_scenario(file, {"plant.r=0.25", "clock.fcpu=2e6"});
    const auto entries = effective_scenario(sc);
    EXPECT_EQ(value_of(entries, "plant.r"), "0.25");                // --set
    EXPECT_EQ(value_of(entries, "clock.fcpu"), "2e+06");          // --set
    EXPECT_EQ(value_of(entries, "plant.vdc"), "10");                // the file
    EXPECT_EQ(value_of(entries, "output.every"), "1");              // default
    EXPECT_EQ(value_of(entries, "run.steps_per_period"), "8");
    EXPECT_EQ(value_of(entries, "run.dt"), shortest(sc.dt));        // the step used
    EXPECT_EQ(value_of(entries, "module.library"), library_path());
    EXPECT_EQ(value_of(entries, "reference.at"), "0.01");
    EXPECT_EQ(value_of(entries, "reference.amplitude"), "(absent)");  // a step's run has no sine keys
    EXPECT_EQ(value_of(entries, "plant.c"), "(absent)");              // nor an rl plant a capacitor
    const Scenario rlc = load_scenario(file, {"plant.kind=rlc", "reference.kind=sine", "reference.amplitude=1",
                                              "reference.frequency=50", "run.dt=1e-4"});
    const auto rlc_entries = effective_scenario(rlc);
    EXPECT_EQ(value_of(rlc_entries, "plant.c"), "1e-04");
    EXPECT_EQ(value_of(rlc_entries, "reference.phase"), "0");
    EXPECT_EQ(value_of(rlc_entries, "run.steps_per_period"), "(absent)");
    EXPECT_EQ(value_of(rlc_entries, "reference.before"), "(absent)");
}

// What a sweep does with a case's values: every entry given back as --set KEY=toml_text
// gives the same listing, bit for bit (numbers that would print alike but differ, -0, inf,
// the smallest subnormal, a path with a quote and a backslash).
TEST_F(TempDirTest, EveryValueReadsBackThroughSet)
{
    const fs::path odd = dir / "odd \"lib\\\".so";
    fs::copy_file(library_path(), odd);
    const fs::path file = write("s.toml", small_scenario(library_path()));
    const std::vector<std::string> tricky = {"plant.r=0.30000000000000004", "plant.i0=-0.0", "plant.v0=5e-324",
                                             "plant.kind=rlc", "plant.r_load=inf", "reference.before=1e-300",
                                             "module.library=" + odd.string()};
    const Scenario sc = load_scenario(file, tricky);
    const auto entries = effective_scenario(sc);
    std::vector<std::string> again;
    for (const auto& e : entries) {
        if (e.key != "run.dt") {  // the step that run.steps_per_period gave: both at once are refused
            again.push_back(e.key + "=" + toml_text(e.value));
        }
    }
    const auto entries_again = effective_scenario(load_scenario(file, again));
    ASSERT_EQ(entries.size(), entries_again.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].key);
        EXPECT_EQ(entries[i].key, entries_again[i].key);
        ASSERT_EQ(entries[i].value.index(), entries_again[i].value.index());
        if (const auto* d = std::get_if<double>(&entries[i].value)) {
            const double e = std::get<double>(entries_again[i].value);
            EXPECT_EQ(std::memcmp(d, &e, sizeof e), 0) << *d << " " << e;
        } else {
            EXPECT_EQ(entries[i].value, entries_again[i].value);
        }
    }
    EXPECT_EQ(value_of(entries, "plant.i0"), "-0");
    EXPECT_EQ(toml_text(ScenarioValue{2.0}), "2.0");
    EXPECT_EQ(toml_text(ScenarioValue{std::int64_t{2}}), "2");
}

// The power stage's keys read back the same way: a motor measured by its current, dead
// time, and a sensor with every stage, the ADC's range a list.
TEST_F(TempDirTest, PowerStageValuesReadBackThroughSet)
{
    const fs::path file = write("s.toml", small_scenario(library_path()));
    const Scenario sc = load_scenario(
        file, {"plant.kind=dcmotor", "plant.measure=iL", "plant.ke=0.03", "plant.load_torque=-0.001",
               "plant.dead_time=1.248e-3", "sensor.gain=0.25", "sensor.offset=0.1", "sensor.noise=1e-3",
               "sensor.seed=-5", "sensor.bits=12", "sensor.range=[-1.5, 2]", "sensor.delay=6.24e-4"});
    const auto entries = effective_scenario(sc);
    EXPECT_EQ(value_of(entries, "sensor.range"), "[-1.5, 2]");
    EXPECT_EQ(value_of(entries, "plant.measure"), "iL");
    EXPECT_EQ(value_of(entries, "plant.c"), "(absent)");
    EXPECT_EQ(value_of(entries, "plant.sensor_gain"), "(absent)");  // listed as sensor.gain
    EXPECT_EQ(value_of(entries, "sensor.gain"), "0.25");
    std::vector<std::string> again;
    for (const auto& e : entries) {
        if (e.key != "run.dt") {
            again.push_back(e.key + "=" + toml_text(e.value));
        }
    }
    const Scenario back = load_scenario(file, again);
    const auto entries_again = effective_scenario(back);
    ASSERT_EQ(entries.size(), entries_again.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].key, entries_again[i].key);
        EXPECT_EQ(entries[i].value, entries_again[i].value) << entries[i].key;
    }
    EXPECT_EQ(back.sensor.seed, sc.sensor.seed);
    EXPECT_EQ(back.plant.dead_time_steps, 2);
    EXPECT_EQ(back.sensor.delay_steps, 1);
}

}  // namespace
