// The scenario's sections: every bad value is one line naming the file and line (or the
// --set argument) and the key, exit status 2, and no output files; and the time step rules.
// The reading of the file and of --set itself is in test_scenario_reader.cpp.
#include "scenario_test.h"
#include "scenario/scenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace {

// Feeds small scenarios to the loader and checks what comes back: the message for a bad value, or
// the settings, step counts, events and warnings for a good one. Nearly every scenario is GOOD
// with a line replaced or lines added at its end, so expected line numbers and values follow from
// its twelve lines and its 624 us step. Bad input goes through run_command, which gives the exit
// status and the message, while accepted input goes straight to load_scenario and the Scenario it
// returns is inspected. The arithmetic of time steps is also tested by itself, without a scenario.
// The tests share constants and helpers but no state, so they can run in any order.
class ScenarioErrors : public ScenarioErrorTest {};

TEST_P(ScenarioErrors, OneLineExitTwoNoFiles)
{
    // Before the run, the helper puts ref.csv, ref.fifo and not_a_library.so beside the scenario,
    // so a case can name them without making them. The third line of ref.csv holds an x where a
    // number belongs, which is why bad_reference_file expects "ref.csv:3".
    expect_one_line_error();
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, ScenarioErrors,
    ::testing::Values(
        ErrorCase{"unknown_plant", replace(GOOD, "\"rl\"", "\"rc\""), {}, "FILE:12: plant.kind: unknown plant kind \"rc\""},
        ErrorCase{"unknown_reference", replace(GOOD, "\"constant\"", "\"ramp\""), {}, "FILE:9: reference.kind: unknown reference kind"},
        ErrorCase{"dt_zero", replace(GOOD, "steps_per_period = 8", "dt = 0.0"), {}, "FILE:6: run.dt: must be a finite time step > 0"},
        ErrorCase{"dt_negative", replace(GOOD, "steps_per_period = 8", "dt = -1e-6"), {}, "FILE:6: run.dt: must be"},
        ErrorCase{"dt_nan", replace(GOOD, "steps_per_period = 8", "dt = nan"), {}, "FILE:6: run.dt: must be"},
        ErrorCase{"dt_inf", replace(GOOD, "steps_per_period = 8", "dt = inf"), {}, "FILE:6: run.dt: must be"},
        ErrorCase{"dt_and_steps", replace(GOOD, "stop = 1e-3", "stop = 1e-3\ndt = 1e-6"), {}, "run.dt: give run.dt or run.steps_per_period, not both"},
        ErrorCase{"stop_negative", replace(GOOD, "stop = 1e-3", "stop = -1.0"), {}, "FILE:7: run.stop: must be >= 0"},
        ErrorCase{"stop_missing", replace(GOOD, "stop = 1e-3", ""), {}, "run.stop: missing"},
        ErrorCase{"fcpu_zero", replace(GOOD, "fcpu = 1e6", "fcpu = 0"), {}, "FILE:4: clock.fcpu: must be > 0"},
        ErrorCase{"l_zero", GOOD + "l = 0\n", {}, "FILE:13: plant.l: must be > 0"},
        ErrorCase{"r_negative", GOOD + "r = -1\n", {}, "FILE:13: plant.r: must be >= 0"},
        ErrorCase{"l_too_small_for_dt", GOOD + "l = 4.9e-324\n", {}, "plant: plant constants overflow over one time step"},
        ErrorCase{"every_zero", GOOD + "[output]\nevery = 0\n", {}, "FILE:14: output.every: must be >= 1"},
        ErrorCase{"step_needs_after", replace(GOOD, "kind = \"constant\"\nvalue = 1.0", "kind = \"step\"\nat = 1e-4"), {},
                  "reference.after: missing"},
        ErrorCase{"missing_library", replace(GOOD, "LIB", "nowhere.so"), {}, "FILE:2: module.library: "},
        ErrorCase{"not_a_library", replace(GOOD, "LIB", "not_a_library.so"), {}, "FILE:2: module.library: "},
        // Another library's time step is run.dt (run.steps_per_period would warn of our period).
        ErrorCase{"no_simuser", replace(replace(GOOD, "LIB", NO_SIMUSER_LIBRARY), "steps_per_period = 8", "dt = 0.000624"),
                  {}, "exports no function named simuser"},
        ErrorCase{"reference_file_is_a_folder",
                  replace(GOOD, "kind = \"constant\"\nvalue = 1.0", "kind = \"csv\"\nfile = \".\"\ncolumn = \"value\""), {},
                  ": is a folder, not a CSV file"},
        ErrorCase{"reference_file_is_a_fifo",
                  replace(GOOD, "kind = \"constant\"\nvalue = 1.0", "kind = \"csv\"\nfile = \"ref.fifo\"\ncolumn = \"value\""), {},
                  "ref.fifo: is a fifo, not a CSV file"},
        // Values quoted in a message are escaped: the message stays one line.
        ErrorCase{"newline_in_kind", replace(GOOD, "\"rl\"", "\"r\\nl\""), {}, "unknown plant kind \"r\\nl\""},
        ErrorCase{"control_bytes_in_set_value", GOOD, {"plant.kind=\x1b[2J\r\x7f"},
                  "--set plant.kind=\\x1b[2J\\r\\x7f: plant.kind: unknown plant kind \"\\x1b[2J\\r\\x7f\""},
        ErrorCase{"missing_reference_file",
                  replace(GOOD, "kind = \"constant\"\nvalue = 1.0", "kind = \"csv\"\nfile = \"none.csv\"\ncolumn = \"value\""), {},
                  "FILE:10: reference.file: "},
        ErrorCase{"bad_reference_file",
                  replace(GOOD, "kind = \"constant\"\nvalue = 1.0", "kind = \"csv\"\nfile = \"ref.csv\"\ncolumn = \"value\""), {},
                  "ref.csv:3"},
        ErrorCase{"reference_column_missing",
                  replace(GOOD, "kind = \"constant\"\nvalue = 1.0", "kind = \"csv\"\nfile = \"ref.csv\"\ncolumn = \"current\""), {},
                  "no column 'current'"},
        ErrorCase{"set_bad_value", GOOD, {"run.stop=-2"}, "--set run.stop=-2: run.stop: must be >= 0"},
        ErrorCase{"stop_zero", replace(GOOD, "stop = 1e-3", "stop = 0"), {},
                  "FILE:7: run.stop: 0 s is shorter than one step (dt = 624 us)"},
        ErrorCase{"set_stop_below_dt", GOOD, {"run.stop=1e-8"},
                  "--set run.stop=1e-8: run.stop: 1e-08 s is shorter than one step (dt = 624 us)"},
        ErrorCase{"slow_clock_dt_beyond_stop", GOOD, {"clock.fcpu=1e3"},
                  "FILE:7: run.stop: 0.001 s is shorter than one step (dt = 624 ms)"},
        ErrorCase{"signal_name_empty", replace(GOOD, "library = \"LIB\"", "library = \"LIB\"\nout2.name = \"\""), {},
                  "FILE:3: module.out2.name: must not be empty"},
        ErrorCase{"signal_name_control", replace(GOOD, "library = \"LIB\"", "library = \"LIB\"\nin0.name = \"a\\nb\""), {},
                  "FILE:3: module.in0.name: holds a control character"},
        ErrorCase{"signal_name_long", GOOD, {"module.out3.name=" + std::string(65, 'x')},
                  "module.out3.name: is 65 bytes long; at most 64 are allowed"},
        ErrorCase{"signal_name_twice", replace(GOOD, "library = \"LIB\"", "library = \"LIB\"\nout2.name = \"ref\""), {},
                  "FILE:3: module.out2.name: the name \"ref\" is taken by both out2 and out3"},
        ErrorCase{"gate_not_an_output", replace(GOOD, "library = \"LIB\"", "library = \"LIB\"\ngate_a = \"in0\""), {},
                  "FILE:3: module.gate_a: expected an output, out0 to out7, got \"in0\""},
        ErrorCase{"gates_same", GOOD, {"module.gate_b=out0"},
                  "--set module.gate_b=out0: module.gate_b: the two gates must be different outputs"},
        ErrorCase{"pwm_period_negative", replace(GOOD, "library = \"LIB\"", "library = \"LIB\"\npwm_period = -1e-5"), {},
                  "FILE:3: module.pwm_period: must be > 0 s, got -1e-05"},
        // The power stage's keys: dead time, sensor, motor, events.
        ErrorCase{"dead_time_negative", GOOD + "dead_time = -1e-6\n", {}, "FILE:13: plant.dead_time: must be >= 0 s, got -1e-06"},
        ErrorCase{"dead_time_not_whole_steps", GOOD + "dead_time = 1e-3\n", {},
                  "FILE:13: plant.dead_time: 0.001 s is not a whole number of steps (dt = 624 us): 1 steps = 0.000624 s, "
                  "2 steps = 0.001248 s"},
        ErrorCase{"bits_zero", GOOD + "[sensor]\nbits = 0\nrange = [0, 1]\n", {}, "FILE:14: sensor.bits: must be between 1 and 32, got 0"},
        ErrorCase{"bits_33", GOOD + "[sensor]\nbits = 33\nrange = [0, 1]\n", {}, "FILE:14: sensor.bits: must be between 1 and 32, got 33"},
        ErrorCase{"range_empty", GOOD + "[sensor]\nbits = 12\nrange = [1, 1]\n", {}, "FILE:15: sensor.range: [1, 1] is empty or reversed"},
        ErrorCase{"range_reversed", GOOD + "[sensor]\nbits = 12\nrange = [1.5, -1]\n", {},
                  "FILE:15: sensor.range: [1.5, -1] is empty or reversed: expected lo < hi"},
        ErrorCase{"range_missing", GOOD + "[sensor]\nbits = 12\n", {}, "sensor.range: missing (needed by sensor.bits"},
        ErrorCase{"range_width_overflows", GOOD + "[sensor]\nbits = 12\nrange = [-1e308, 1e308]\n", {},
                  "FILE:15: sensor.range: [-1e+308, 1e+308] is too wide: hi - lo overflows a double"},
        ErrorCase{"range_too_wide", GOOD + "[sensor]\nbits = 32\nrange = [-1e300, 1e300]\n", {},
                  "FILE:15: sensor.range: [-1e+300, 1e+300] is too wide for 32 bits"},
        ErrorCase{"range_not_two_numbers", GOOD + "[sensor]\nbits = 12\nrange = [0, \"x\"]\n", {},
                  "FILE:15: sensor.range: expected [lo, hi], two finite numbers"},
        ErrorCase{"range_without_bits", GOOD + "[sensor]\nrange = [0, 1]\n", {}, "FILE:14: sensor.range: needs sensor.bits"},
        ErrorCase{"noise_negative", GOOD + "[sensor]\nnoise = -0.1\n", {}, "FILE:14: sensor.noise: must be a standard deviation >= 0"},
        ErrorCase{"delay_not_whole_steps", GOOD + "[sensor]\ndelay = 1e-4\n", {}, "FILE:14: sensor.delay: 1e-04 s is not a whole number of steps (dt = 624 us): 0 steps = 0 s, 1 steps = 0.000624 s"},
        ErrorCase{"delay_longer_than_a_sensor_holds", GOOD + "[sensor]\ndelay = 10608\n", {"run.stop=2e4"},
                  "sensor.delay: 17000000 steps is longer than the 16777216 steps of delay a sensor can hold"},
        ErrorCase{"both_gains", GOOD + "sensor_gain = 0.1\n[sensor]\ngain = 0.2\n", {},
                  "FILE:15: sensor.gain: give sensor.gain or plant.sensor_gain, not both"},
        ErrorCase{"measure_of_another_plant", GOOD + "measure = \"vC\"\n", {},
                  "FILE:13: plant.measure: \"vC\" is no state of plant.kind = \"rl\" (\"iL\")"},
        // [response] measured: a slot the library has or a signal of the plant.
        ErrorCase{"response_measured_of_another_plant", GOOD + "[response]\nmeasured = \"speed\"\n", {},
                  "FILE:14: response.measured: must be an input or output slot (\"in1\", \"out2\") or a signal of "
                  "the rl plant, \"iL\", \"vab\", got \"speed\""},
        ErrorCase{"response_measured_unknown", GOOD, {"response.measured=il"},
                  "--set response.measured=il: response.measured: must be an input or output slot"},
        ErrorCase{"response_measured_past_the_inputs", GOOD, {"response.measured=in3"},
                  "--set response.measured=in3: response.measured: "},
        ErrorCase{"response_measured_past_the_outputs", GOOD, {"response.measured=out8"},
                  "--set response.measured=out8: response.measured: "},
        ErrorCase{"motor_without_inertia", replace(GOOD, "\"rl\"", "\"dcmotor\"") + "j = 0\n", {}, "FILE:13: plant.j: must be > 0"},
        ErrorCase{"event_before_zero", GOOD + "[[event]]\nat = -1\nset = { \"plant.r\" = 2.0 }\n", {},
                  "FILE:14: event.at: must be a time >= 0 s, got -1"},
        ErrorCase{"event_key_twice", GOOD + "[[event]]\nat = 0\nset = { \"plant.r\" = 2.0, plant = { r = 3.0 } }\n", {},
                  "event.set: plant.r is given twice (once dotted, once in a table): give it once"},
        ErrorCase{"event_unknown_key", GOOD + "[[event]]\nat = 0\nset = { \"plant.vdd\" = 2.0 }\n", {},
                  "FILE:15: event.set: unknown key 'plant.vdd'; did you mean 'vdc'?"},
        ErrorCase{"event_key_fixed_during_a_run", GOOD + "[[event]]\nat = 0\nset = { run.stop = 2.0 }\n", {},
                  "FILE:15: event.set: 'run.stop' cannot change during a run (an event may set: plant.b,"},
        ErrorCase{"event_key_of_another_plant", GOOD + "[[event]]\nat = 0\nset = { \"plant.c\" = 1e-6 }\n", {},
                  "FILE:15: event.set: 'plant.c' is no value of plant.kind = \"rl\""},
        ErrorCase{"event_key_of_another_reference", GOOD + "[[event]]\nat = 0\nset = { \"reference.after\" = 2 }\n", {},
                  "FILE:15: event.set: 'reference.after' is no value of this reference.kind"},
        ErrorCase{"event_bad_value", GOOD + "[[event]]\nat = 0\nset = { \"plant.r\" = -1.0 }\n", {},
                  "FILE:15 (event at 0 s): plant.r: must be >= 0 ohm, got -1"},
        ErrorCase{"event_not_a_number", GOOD + "[[event]]\nat = 0\nset = { \"plant.r\" = \"x\" }\n", {},
                  "FILE:15: event.set: plant.r: expected a number, got a string"},
        ErrorCase{"event_without_set", GOOD + "[[event]]\nat = 0\n", {}, "FILE:13: event: set missing"},
        ErrorCase{"event_constants_overflow", GOOD + "[[event]]\nat = 0\nset = { \"plant.l\" = 4.9e-324 }\n", {},
                  "FILE:15 (event at 0 s): plant: plant constants overflow over one time step"}),
    [](const auto& info) { return info.param.name; });

// A signal's keys from the file's table and from --set, which sets one key of the table and
// leaves the others; a signal the scenario does not describe keeps what simhost knows of it.
TEST_F(TempDirTest, SignalKeysFromTheFileAndTheCommandLine)
{
    // The table gives out6 a name and a unit in the file, so that the override of the unit below
    // can show whether the name beside it survives.
    const fs::path file = write("s.toml", with_library(replace(GOOD, "library = \"LIB\"",
                                                               "library = \"LIB\"\nout6 = { name = \"carrier\", unit = \"steps\" }")));
    // Each override tests a different mix: out6.unit replaces one key of a signal in the file,
    // out3.name describes a signal the file leaves out, and gate_a moves a gate without describing
    // the output it moves to.
    const Scenario sc = load_scenario(file, {"module.out6.unit=ticks", "module.out3.name=x", "module.gate_a=out2"});
    const LibraryDescription& d = sc.library_info;
    EXPECT_TRUE(d.ours);
    EXPECT_EQ(d.out[6].name, "carrier");
    EXPECT_EQ(d.out[6].unit, "ticks");
    EXPECT_TRUE(d.out[6].integer);  // our counter still holds whole numbers
    EXPECT_EQ(d.out[3].name, "x");
    EXPECT_EQ(d.out[2].name, "uk");
    EXPECT_EQ(d.out[2].unit, "unit of the error");
    // Gate A follows its override to out2, while gate B stays on out1, which nothing here sets.
    EXPECT_EQ(d.gates[0], 2);
    EXPECT_EQ(d.gates[1], 1);
    // Being chosen as a gate does not count as a description: out2 stays undescribed although
    // gate_a names it. The default choice of plot outputs depends on this flag.
    EXPECT_TRUE(d.out[6].described && d.out[3].described && !d.out[2].described);
}

// A plot window given badly on the command line is bad input too.
TEST_F(TempDirTest, BadWindowIsBadInput)
{
    RunOptions options;
    options.scenario = write("s.toml", with_library(GOOD)).string();
    options.output_dir = (dir / "out").string();
    // One window for each way to go wrong: reversed, not a number, no colon, and two that start
    // after the run. The run stops at 1e-3 s, so 2:3 has nothing to show, and 1e300:2e300 is the
    // same with times far too large to be counted as steps in an integer.
    for (const std::string window : {"1:0", "x:1", "0.5", "2:3", "1e300:2e300"}) {
        options.window = window;
        std::ostringstream out, err;
        EXPECT_EQ(run_command(options, out, err), 2) << window;
        // The message must repeat the argument as it was typed, so the user can see which option
        // was refused.
        EXPECT_NE(err.str().find("--window " + window), std::string::npos) << err.str();
        // Checked after each window, as all of them share one output folder: the refusal has to
        // come before the folder is made.
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

TEST(Scenario, StepsPerPeriodGivesExactlyThatNcont)
{
    // Including clocks where the plain quotient lands just below the whole number.
    for (const double fcpu : {1e6, 8e6, 4e7, 150e6, 72e6, 3.3e6}) {
        for (const std::int64_t n : {4, 8, 99, 100, 200, 1000, 4096}) {
            // Set to zero for each pair, so that the limit below holds for a single call and not
            // for a sum over the loop.
            std::int64_t nudges = 0;
            const double dt = dt_for_steps_per_period(fcpu, n, nudges);
            // The round trip is the point: the controller derives its count by truncating, so a
            // step that is too long by one last bit would give n - 1. At 8 MHz, for example, a
            // step written as 6.24e-6 s gives 99 instead of 100, as a test further down shows.
            EXPECT_EQ(module_ncont(fcpu, dt), n) << fcpu << " " << n;
            EXPECT_LE(nudges, 4);
            // The step may move only by rounding-sized amounts from the exact quotient, 4992 clock
            // ticks divided by fcpu and n. For 1e6 and 8 that is 4992 / 1e6 / 8 = 6.24e-4 s. The
            // tolerance is relative, since the steps here range over several powers of ten.
            EXPECT_NEAR(dt, 4992.0 / fcpu / static_cast<double>(n), 1e-14 * dt);
        }
    }
}

TEST(Scenario, ModuleNcontTruncatesLikeTheModule)
{
    // The sampling period is 4992 / fcpu, here 4.992 ms, and 4.992e-3 / 6.24e-4 is 8.
    EXPECT_EQ(module_ncont(1e6, 6.24e-4), 8);
    // 4.992e-3 / 1e-4 is 49.92; rounding to the nearest would give 50, but the fraction is
    // dropped.
    EXPECT_EQ(module_ncont(1e6, 1e-4), 49);
    EXPECT_EQ(module_ncont(8e6, 6.24e-6), 99);
    // The quotient is about 4.99e9, beyond the largest 32-bit integer, 2147483647. The expected
    // result is the smallest one, which is what the x86 conversion instruction gives when a value
    // does not fit.
    EXPECT_EQ(module_ncont(1e6, 1e-12), std::numeric_limits<std::int32_t>::min());
}

TEST(Scenario, StepsCoverStopWithoutRoundingAway)
{
    // A step count is the whole steps that fit into stop, with a quotient just below a whole
    // number taken as that number.
    EXPECT_EQ(steps_for(1e-3, 1e-6), 1000);
    EXPECT_EQ(steps_for(0.3, 0.1), 3);  // 0.3/0.1 is 2.9999999999999996
    EXPECT_EQ(steps_for(1.05e-3, 1e-6), 1050);
    // Here the remainder is real: 10e-3 / 166.4e-9 is about 60096.15, and the part step at the end
    // is not run. The allowance for rounding must stay far smaller than such a fraction.
    EXPECT_EQ(steps_for(10e-3, 166.4e-9), 60096);
    EXPECT_EQ(steps_for(0.0, 1e-6), 0);
}

TEST_F(TempDirTest, HandPickedDtThatTruncatesIsReported)
{
    // The step is given directly, so it is used as written and not moved to reach a whole count,
    // as it would be with steps_per_period. The sampling period is 4992 / 8e6 = 6.24e-4 s, so 100
    // steps were meant.
    const fs::path file = write("s.toml", with_library(replace(replace(GOOD, "steps_per_period = 8", "dt = 6.24e-6"),
                                                               "fcpu = 1e6", "fcpu = 8e6")));
    const Scenario sc = load_scenario(file, {});
    EXPECT_EQ(sc.ncont, 99);
    // An ASSERT, because the lines below read the first warning and must not run when the list is
    // empty.
    ASSERT_EQ(sc.warnings.size(), 1u);
    EXPECT_NE(sc.warnings[0].find("Ncont = 99"), std::string::npos);
    // Numbers in their shortest round-trip form, not 17 digits.
    EXPECT_NE(sc.warnings[0].find("run.dt = 6.24e-06 s gives Ts/dt = 99.99999999999999,"), std::string::npos)
        << sc.warnings[0];
}

// The scenario's warnings with these --set, a line each.
std::string warnings_of(const fs::path& file, const std::vector<std::string>& overrides)
{
    // Stays empty when there are no warnings, so a comparison with "" means that none at all were
    // given. As each warning adds one newline, counting newlines counts the warnings.
    std::string all;
    for (const auto& w : load_scenario(file, overrides).warnings) {
        all += w + "\n";
    }
    return all;
}

// A run whose files would pass about 1 GB is warned of before it starts, with the options
// that shrink them; a smaller one, or one thinned enough, is not.
TEST_F(TempDirTest, HugeOutputsAreWarnedOf)
{
    const fs::path file = write("s.toml", with_library(GOOD));
    auto warnings = [&](const std::vector<std::string>& overrides) { return warnings_of(file, overrides); };
    // 20 s at dt = 1 us: 2e7 steps, some 3 GB of trace.csv (and 2.5 GB of trace.bin) and 440 MB of trace.vcd.
    const std::string huge = warnings({"run.dt=1e-6", "run.stop=20", "clock.fcpu=4.992e9"});
    // A run.dt from the command line takes the place of the file's steps_per_period, although both
    // in one file are refused. The clock of 4.992e9 Hz makes the sampling period 4992 / 4.992e9 =
    // 1 us, exactly one step, so no warning about a truncated count is mixed in. The steps are 20
    // / 1e-6 = 20000000.
    EXPECT_NE(huge.find("this run of 20000000 steps writes about"), std::string::npos) << huge;
    EXPECT_NE(huge.find("trace.csv 3 GB"), std::string::npos) << huge;
    EXPECT_NE(huge.find("trace.bin 2.5 GB"), std::string::npos) << huge;
    EXPECT_NE(huge.find("--set output.every="), std::string::npos) << huge;
    EXPECT_NE(huge.find("--set output.vcd=false"), std::string::npos) << huge;
    EXPECT_EQ(std::count(huge.begin(), huge.end(), '\n'), 1) << huge;
    // The same run with both remedies: every hundredth step brings 3 GB of trace.csv down to about
    // 30 MB, and the 440 MB of trace.vcd is not written.
    EXPECT_EQ(warnings({"run.dt=1e-6", "run.stop=20", "clock.fcpu=4.992e9", "output.every=100", "output.vcd=false"}), "");
    EXPECT_EQ(warnings({}), "");
}

// Our controller takes its sampling period from in2: a wiring that feeds it anything but the
// clock is warned of, naming the key; one that leaves in2 on the clock is not.
TEST_F(TempDirTest, OurControllersClockInputFedWithAnotherSignalIsWarnedOf)
{
    const fs::path file = write("s.toml", with_library(GOOD));
    auto warnings = [&](const std::vector<std::string>& overrides) { return warnings_of(file, overrides); };
    // The parameter gets a value as well, so the wiring refers to something that exists and the
    // load succeeds with a warning instead of ending in an error.
    const std::string fed = warnings({"wiring.in2=\"param.kp\"", "wiring.param.kp=0.5"});
    EXPECT_NE(fed.find("--set wiring.in2=\"param.kp\": wiring.in2 = \"param.kp\": our controller reads in2 as its clock"),
              std::string::npos)
        << fed;
    EXPECT_NE(warnings({"wiring.in2=\"time\""}).find("wiring.in2 = \"time\""), std::string::npos);
    // Wiring in2 to the clock explicitly must be as quiet as leaving the key out: the warning
    // depends on the signal, not on whether the key is present.
    EXPECT_EQ(warnings({"wiring.in2=\"clock\""}), "");
    // Other inputs may be rewired freely; only in2 carries the clock.
    EXPECT_EQ(warnings({"wiring.in1=\"iL\""}), "");
}

}  // namespace

namespace {

// dt = 624 us; events out of order, one in each way of writing its keys.
const std::string POWER_STAGE = GOOD + R"(dead_time = 1.248e-3
sensor_gain = 0.5
[sensor]
offset = 0.1
noise = 0.01
seed = -1
bits = 12
range = [-1, 1]
delay = 624e-6
[[event]]
at = 0.003
set = { plant = { r = 2.0, vdc = 24 } }
[[event]]
at = 0.0013
set = { "reference.value" = 0.5 }
[[event]]
at = 0.003
set = { "sensor.offset" = -0.2 }
)";

// Noisy sensors of one seed draw the same noise: warned of, naming the later sensor's line;
// sensors of their own seeds, or one without noise, are not.
TEST_F(TempDirTest, NoisySensorsOfOneSeedAreWarnedOf)
{
    const fs::path file = write("s.toml", with_library(GOOD));
    // Takes the overrides by value because it adds its own: two sensors, a and b, that measure the
    // same current and differ only in what the caller sets.
    auto shared = [&](std::vector<std::string> overrides) {
        for (const char* name : {"a", "b"}) {
            overrides.push_back(fmt::format("sensors.{}.measure=\"iL\"", name));
        }
        // The library itself has 3 inputs, in0 to in2, so the count is raised to 5 to make room
        // for in3 and in4, one for each sensor.
        overrides.insert(overrides.end(), {"module.inputs=5", "wiring.in3=\"sensor.a\"", "wiring.in4=\"sensor.b\""});
        std::string said;
        for (const auto& w : load_scenario(file, overrides).warnings) {
            // Keeps only the warnings about shared noise, so the exact comparisons below do not
            // depend on anything else the loader may say about this wiring.
            said += w.find("draws the same noise") != std::string::npos ? w + "\n" : "";
        }
        return said;
    };
    // Neither sensor is given a seed, so both have the default of 0 and clash. The place named is
    // the override that gave sensors.b its noise.
    EXPECT_EQ(shared({"sensors.a.noise=0.1", "sensors.b.noise=0.2"}),
              "--set sensors.b.noise=0.2: sensors.b draws the same noise as sensors.a (both seed 0): give each sensor a "
              "seed of its own\n");
    // The single [sensor] takes part in the comparison with the named ones, and a seed of 0
    // written out clashes with one left at its default. Sensor a has no noise here and is not
    // mentioned.
    EXPECT_NE(shared({"sensor.noise=0.1", "sensors.b.noise=0.2", "sensors.b.seed=0"}).find("sensors.b draws the same noise as [sensor]"),
              std::string::npos);
    EXPECT_EQ(shared({"sensors.a.noise=0.1", "sensors.b.noise=0.2", "sensors.b.seed=7"}), "");
    // The seeds are equal again, but a sensor with zero noise draws nothing that could match.
    EXPECT_EQ(shared({"sensors.a.noise=0.1", "sensors.b.noise=0"}), "");
}

}  // namespace

TEST_F(TempDirTest, PowerStageKeysAreRead)
{
    // A longer stop is needed for the events: 1e-3 s holds one step of 624 us, while 1e-2 s holds
    // 16, which takes in the events at steps 3 and 5. Otherwise they would be warned of as lying
    // beyond the run, and the last check would fail.
    const fs::path file = write("s.toml", with_library(replace(POWER_STAGE, "stop = 1e-3", "stop = 1e-2")));
    const Scenario sc = load_scenario(file, {});
    // 1.248e-3 / 6.24e-4 is 2; times are kept as whole steps, and one that is not a multiple of
    // the step is refused.
    EXPECT_EQ(sc.plant.dead_time_steps, 2);
    EXPECT_EQ(sc.plant.measure, PlantState::il);
    // The file gives this as plant.sensor_gain; either spelling ends up in the sensor's gain.
    EXPECT_EQ(sc.sensor.gain, 0.5);
    EXPECT_TRUE(sc.sensor.offset_applies);
    EXPECT_EQ(sc.sensor.offset, 0.1);
    EXPECT_EQ(sc.sensor.noise, 0.01);
    // A seed of -1 wraps to the largest unsigned 64-bit value, 2^64 - 1, so negative seeds are
    // accepted and stay distinct.
    EXPECT_EQ(sc.sensor.seed, 18446744073709551615u);
    EXPECT_EQ(sc.sensor.bits, 12);
    EXPECT_EQ(sc.sensor.lo, -1.0);
    EXPECT_EQ(sc.sensor.hi, 1.0);
    EXPECT_EQ(sc.sensor.delay_steps, 1);
    ASSERT_EQ(sc.events.size(), 3u);
    // In the order of at, then as written; each on the first step with k dt >= at, with the
    // settings after it.
    EXPECT_EQ(sc.events[0].at, 0.0013);
    EXPECT_EQ(sc.events[0].step, 3);  // 2 dt = 0.001248 < 0.0013 <= 3 dt
    EXPECT_TRUE(sc.events[0].changes_reference);
    EXPECT_FALSE(sc.events[0].changes_plant);
    EXPECT_EQ(sc.events[0].reference.value, 0.5);
    // 4 dt = 0.002496 < 0.003 <= 5 dt = 0.00312.
    EXPECT_EQ(sc.events[1].step, 5);
    EXPECT_TRUE(sc.events[1].changes_plant);
    EXPECT_EQ(sc.events[1].plant.r, 2.0);
    EXPECT_EQ(sc.events[1].plant.vdc, 24.0);
    // Both events at 0.003 s fall on step 5, yet each keeps its own state: this one still has the
    // file's offset, and the next, written later, has -0.2. Swapping events with equal times would
    // change this.
    EXPECT_EQ(sc.events[1].sensor_offset, 0.1);
    EXPECT_EQ(sc.events[2].sensor_offset, -0.2);
    EXPECT_EQ(sc.events[2].plant.r, 2.0);  // earlier events carry over
    // Set by the event at 0.0013 s and carried through both later ones, since each event holds the
    // full settings and not just its own changes.
    EXPECT_EQ(sc.events[2].reference.value, 0.5);
    EXPECT_TRUE(sc.warnings.empty());
}

TEST_F(TempDirTest, MeasuredStateDefaultsToTheLoadsOutput)
{
    const fs::path file = write("s.toml", with_library(GOOD));
    // With no plant.measure, the default depends on the kind: the capacitor voltage for rlc and
    // the speed for dcmotor. The last two lines show that an explicit iL wins over both.
    EXPECT_EQ(load_scenario(file, {"plant.kind=rlc"}).plant.measure, PlantState::vc);
    EXPECT_EQ(load_scenario(file, {"plant.kind=dcmotor"}).plant.measure, PlantState::w);
    EXPECT_EQ(load_scenario(file, {"plant.kind=dcmotor", "plant.measure=iL"}).plant.measure, PlantState::il);
    EXPECT_EQ(load_scenario(file, {"plant.kind=rlc", "plant.measure=iL"}).plant.measure, PlantState::il);
}

TEST_F(TempDirTest, SensorGainFromTheCommandLineReplacesTheFilesOtherKey)
{
    const fs::path file = write("s.toml", with_library(GOOD + "sensor_gain = 0.1\n"));
    EXPECT_EQ(load_scenario(file, {}).sensor.gain, 0.1);
    // Both keys in one file are an error, but here they come from different places, so the command
    // line wins instead of clashing.
    EXPECT_EQ(load_scenario(file, {"sensor.gain=0.3"}).sensor.gain, 0.3);
    // The same the other way round, with the file using sensor.gain and the override
    // plant.sensor_gain, so neither spelling has priority of its own.
    const fs::path other = write("t.toml", with_library(GOOD + "[sensor]\ngain = 0.2\n"));
    EXPECT_EQ(load_scenario(other, {"plant.sensor_gain=0.4"}).sensor.gain, 0.4);
}

TEST_F(TempDirTest, EventBeyondTheRunIsWarnedOf)
{
    const fs::path file = write("s.toml", with_library(GOOD + "[[event]]\nat = 5\nset = { \"plant.r\" = 2.0 }\n"));
    const Scenario sc = load_scenario(file, {});
    ASSERT_EQ(sc.warnings.size(), 1u);
    EXPECT_NE(sc.warnings[0].find("s.toml:15 (event at 5 s): the run ends at 0.000624 s, before this event"),
              std::string::npos)
        << sc.warnings[0];
}

// The shipped scenarios read without an error or a warning, each with the effect it shows.
TEST(ShippedScenarios, ReadCleanly)
{
    for (const char* name : {"demo", "dead_time", "adc_delay", "load_step", "dc_motor"}) {
        SCOPED_TRACE(name);
        const Scenario sc = load_scenario(fs::path(SCENARIOS_DIR) / (std::string(name) + ".toml"), {});
        // The text after << is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(sc.warnings.empty()) << sc.warnings.front();
    }
    const fs::path dir = SCENARIOS_DIR;
    EXPECT_EQ(load_scenario(dir / "dead_time.toml", {}).plant.dead_time_steps, 6);
    const Scenario adc = load_scenario(dir / "adc_delay.toml", {});
    EXPECT_EQ(adc.sensor.bits, 12);
    EXPECT_EQ(adc.sensor.delay_steps, 200);  // one sampling period
    const Scenario load = load_scenario(dir / "load_step.toml", {});
    // Stops the test here if the count differs, because the next line reads the first event.
    ASSERT_EQ(load.events.size(), 2u);
    EXPECT_EQ(load.events[0].plant.r_load, 2.5);
    const Scenario motor = load_scenario(dir / "dc_motor.toml", {});
    EXPECT_EQ(motor.plant.kind, PlantKind::dcmotor);
    // Differs from the motor's default, which is the speed, so the scenario has to ask for the
    // current itself.
    EXPECT_EQ(motor.plant.measure, PlantState::il);
}
