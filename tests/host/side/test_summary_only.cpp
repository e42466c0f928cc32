// A summary-only run keeps its summary on the library side (side/summary_side.h); a
// traced run accumulates it on the host side from every step. Both must give the same
// summary, field by field, however the run ends: complete, crashed, hung, ended by the
// library, with non-finite outputs; the end before the last tenth or inside it, and a last
// tenth longer than the ring of its steps.
#include "host_test.h"
#include "simhost_program.h"
#include "text/numbers.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace {

const std::string HOSTILE = HOSTILE_DIR;
const std::string WIDE = WIDE_LIBRARY;
constexpr double DT = 6.24e-4;  // the small scenario's step

struct Ending {
    std::string name;
    std::string library;  // in HOSTILE_DIR, a path from /, or "" for the controller
    long long steps;      // planned
    std::vector<std::string> extra;
    int status;           // simhost's exit status
    std::string tables = "";  // appended to the scenario: [sensor], [[event]]
    std::vector<std::pair<std::string, std::string>> env = {};  // simhost's, for the wide library
};
void PrintTo(const Ending& c, std::ostream* os)
{
    *os << c.name;
}

// simhost's exit status for args, its output thrown away.
int simhost(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env)
{
    return exit_status(run_simhost(args, {.env = env}));
}

// summary.json (or its partial name) in folder, less the lines that differ between any two
// runs (wall time, speed), name the run's folder and files, or give the output keys of the
// effective scenario (the two runs differ there by design).
std::vector<std::string> summary_fields(const fs::path& folder)
{
    const fs::path file = fs::exists(folder / "summary.json") ? folder / "summary.json" : folder / "summary.partial.json";
    std::istringstream in(read_file(file));
    std::vector<std::string> fields;
    for (std::string line; std::getline(in, line);) {
        bool varies = false;
        for (const char* name : {"\"wall_time_s\"", "\"steps_per_second\"", "\"output_dir\"", "\"files\"", "\"output."}) {
            varies = varies || line.find(name) != std::string::npos;
        }
        if (!varies) {
            fields.push_back(line);
        }
    }
    return fields;
}

class SummaryOnly : public TempDirTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(SummaryOnly, GivesTheTracedRunsSummary)
{
    const Ending& c = GetParam();
    const std::string library = c.library.empty()       ? library_path()
                                : c.library.front() == '/' ? c.library
                                                           : HOSTILE + "/" + c.library;
    const fs::path scenario = write("s.toml", small_scenario(library) + c.tables);
    // Half a step past the last planned call.
    std::vector<std::string> common{"run", scenario.string(), "-q", "--set", "run.stop=" + shortest((static_cast<double>(c.steps) - 0.5) * DT)};
    common.insert(common.end(), c.extra.begin(), c.extra.end());
    auto with = [&](const std::string& out, std::vector<std::string> sets) {
        std::vector<std::string> args = common;
        args.insert(args.end(), {"-o", (dir / out).string()});
        for (const auto& s : sets) {
            args.insert(args.end(), {"--set", s});
        }
        return args;
    };
    ASSERT_EQ(simhost(with("traced", {"output.csv=true", "output.vcd=false"}), c.env), c.status);
    ASSERT_EQ(simhost(with("bare", {"output.csv=false", "output.vcd=false", "output.inputs=false"}), c.env), c.status);
    EXPECT_TRUE(fs::exists(dir / "traced" / (c.status == 0 ? "trace.csv" : "trace.partial.csv")));
    const std::vector<std::string> traced = summary_fields(dir / "traced");
    const std::vector<std::string> bare = summary_fields(dir / "bare");
    ASSERT_EQ(bare.size(), traced.size());
    ASSERT_GT(bare.size(), 20u);
    for (std::size_t i = 0; i < bare.size(); ++i) {
        EXPECT_EQ(bare[i], traced[i]);
    }
}

// The small scenario has 160 steps, its last tenth from step 144; 105 steps have it from 94,
// 5200 from 4680. The fixtures misbehave at call 100, the late ones at call 5000.
INSTANTIATE_TEST_SUITE_P(
    Endings, SummaryOnly,
    ::testing::Values(Ending{"complete", "", 160, {}, 0},
                      Ending{"complete_long_tail", "", 40000, {}, 0},
                      Ending{"unwritten_outputs", "silent.so", 160, {}, 0},
                      Ending{"crash_before_the_tail", "segv.so", 160, {}, 3},
                      Ending{"crash_in_the_tail", "segv.so", 105, {}, 3},
                      Ending{"crash_deep_in_the_tail", "segv_late.so", 5200, {}, 3},
                      Ending{"hang_before_the_tail", "hang.so", 160, {"--timeout", "2"}, 3},
                      Ending{"hang_in_the_tail", "hang.so", 105, {"--timeout", "2"}, 3},
                      Ending{"exit_in_the_tail", "exit.so", 105, {}, 3},
                      Ending{"nonfinite_into_the_tail", "nonfinite.so", 160, {}, 0},
                      Ending{"nonfinite_in_the_tail", "nonfinite.so", 105, {}, 0},
                      Ending{"nonfinite_deep_in_the_tail", "nonfinite_late.so", 5200, {}, 0},
                      // The power stage: the bridge off where the plant would overflow (each
                      // load), dead
                      // time, every stage of the sensor, the motor, and events of each kind.
                      Ending{"plant_overflow", "huge.so", 160, {}, 0},
                      Ending{"plant_overflow_rlc", "huge.so", 160, {"--set", "plant.kind=rlc", "--set", "plant.c=1e-4"}, 0},
                      Ending{"plant_overflow_dcmotor", "huge.so", 160, {"--set", "plant.kind=dcmotor", "--set", "plant.measure=iL"}, 0},
                      // Finite outputs whose sum is past the largest double: no count changes.
                      Ending{"outputs_summing_past_the_largest", "vast.so", 160, {}, 0},
                      Ending{"dead_time_and_sensor", "", 160, {"--set", "plant.dead_time=6.24e-4"}, 0,
                             "[sensor]\noffset = 0.01\nnoise = 0.02\nseed = 3\nbits = 8\nrange = [-1, 1]\ndelay = 1.248e-3\n"},
                      Ending{"dcmotor_with_events", "", 160, {"--set", "plant.kind=dcmotor", "--set", "plant.measure=iL"}, 0,
                             "[[event]]\nat = 0.02\nset = { \"plant.load_torque\" = 0.01, \"plant.vdc\" = 8 }\n"
                             "[[event]]\nat = 0.05\nset = { \"reference.after\" = 0.5, \"sensor.offset\" = 0.1 }\n"},
                      Ending{"events_at_the_first_step_and_in_the_tail", "", 160, {}, 0,
                             "[[event]]\nat = 0.0\nset = { \"plant.vdc\" = 9 }\n"
                             "[[event]]\nat = 0.095\nset = { \"sensor.offset\" = 0.05 }\n"},
                      // Each kind of reference, with the response metrics of a sine.
                      Ending{"sine_reference", "", 160, {"--set", "reference.kind=sine", "--set", "reference.amplitude=0.5",
                                                         "--set", "reference.frequency=60"}, 0},
                      Ending{"constant_reference", "", 160, {"--set", "reference.kind=constant", "--set", "reference.value=0.4"}, 0},
                      // The step read once a stretch where it is held: its change exactly at a
                      // step's time (ordinary.so has run.dt = DT), at the end of a stretch of
                      // 256 steps, inside a later one, and at the first step.
                      Ending{"step_at_a_steps_time", "ordinary.so", 160, {"--set", "reference.at=" + shortest(20 * DT)}, 0},
                      Ending{"step_at_a_stretchs_end", "ordinary.so", 1600, {"--set", "reference.at=" + shortest(256 * DT)}, 0},
                      Ending{"step_inside_a_later_stretch", "", 1600, {"--set", "reference.at=" + shortest(700.5 * DT)}, 0},
                      Ending{"step_at_the_first_step", "ordinary.so", 160, {"--set", "reference.at=0"}, 0},
                      // Every measurement: the loop gain and the harmonics (their spans step by
                      // step), the per-period mean's disturbances, a PWM period measured from
                      // the gate's edges, and the steps that leave the plain path: another
                      // wiring, other gates; a crash inside the spans.
                      Ending{"loop_gain_and_harmonics", "", 160, {}, 0,
                             "[injection]\ninput = \"in1\"\namplitude = 0.01\nfrequency = 100\n"
                             "[harmonics]\nsignal = \"iL\"\nfundamental = 50\norders = 5\n"},
                      Ending{"harmonics_of_an_output", "", 160, {}, 0,
                             "[harmonics]\nsignal = \"out2\"\nfundamental = 50\n"},
                      Ending{"crash_in_the_spans", "segv.so", 160, {}, 3,
                             "[harmonics]\nsignal = \"vab\"\nfundamental = 100\n"},
                      Ending{"disturbances", "", 1600, {}, 0,
                             "[[event]]\nat = 0.4\nset = { \"plant.vdc\" = 8 }\n"
                             "[[event]]\nat = 0.7\nset = { \"sensor.offset\" = 0.05 }\n"},
                      Ending{"measured_pwm_period", "ordinary.so", 160, {}, 0},
                      Ending{"wired_inputs", "", 160, {}, 0,
                             "[wiring]\nin0 = \"reference\"\nin1 = \"iL\"\nin2 = \"param.fcpu\"\nparam.fcpu = 1e6\n"},
                      Ending{"gates_swapped", "", 160, {"--set", "module.gate_a=out1", "--set", "module.gate_b=out0"}, 0},
                      // Widths other than our controller's (the wide library copies in[i] into
                      // out[i]): six and six with the gates on out4 and out5; two and five, the
                      // counter's slot past them (0, a sample at every call); five and thirteen,
                      // reading in[5] into out2 from call 100 on (the canary, not finite).
                      Ending{"six_by_six", WIDE, 160,
                             {"--set", "module.inputs=6", "--set", "module.outputs=6", "--set", "module.gate_a=out4",
                              "--set", "module.gate_b=out5"}, 0,
                             "[wiring]\nin3 = \"time\"\nin4 = \"param.a\"\nin5 = \"param.b\"\nparam.a = 0.75\nparam.b = 0.25\n"},
                      Ending{"two_by_five", WIDE, 160, {"--set", "module.inputs=2", "--set", "module.outputs=5"}, 0, "",
                             {{"WIDE_INPUTS", "2"}, {"WIDE_OUTPUTS", "5"}}},
                      Ending{"five_by_thirteen_read_past", WIDE, 160, {"--set", "module.inputs=5", "--set", "module.outputs=13"}, 0,
                             "[wiring]\nin3 = \"time\"\nin4 = \"clock\"\n",
                             {{"WIDE_INPUTS", "5"}, {"WIDE_OUTPUTS", "13"}, {"WIDE_STRAY", "in:5"}}},
                      // Another measured value: a plant state over a tail longer than its ring,
                      // the bridge voltage against a sine, an output up to a crash in the tail.
                      Ending{"measured_speed_long_tail", "", 40000, {"--set", "plant.kind=dcmotor", "--set", "plant.measure=iL",
                                                                     "--set", "response.measured=speed"}, 0},
                      Ending{"measured_vab_sine", "", 160, {"--set", "reference.kind=sine", "--set", "reference.amplitude=0.5",
                                                            "--set", "reference.frequency=60", "--set", "response.measured=vab"}, 0},
                      Ending{"measured_out2_crash_in_the_tail", "segv.so", 105, {"--set", "response.measured=out2"}, 3},
                      Ending{"measured_il_nonfinite_in_the_tail", "nonfinite.so", 105, {"--set", "response.measured=iL"}, 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
