// What ngspice does wrong, or is not told, and what simhost makes of it: a clear error that
// names ngspice's own message and the netlist's line, never a crash, nothing half-written.
#include "spice_test.h"

#include <fstream>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The ideal bridge of the examples, into which a case adds its lines.
const std::string BRIDGE = R"(Ideal H-bridge
.param vdc=48 r=1 l=1m
eab a 0 gate_a gate_b {vdc}
r1 a x {r}
l1 x 0 {l}
)";

struct FailureCase {
    const char* name;
    const char* lines;              // after the bridge's; the first of them is line 6
    std::vector<std::string> sets;  // more --set
    int status;
    std::vector<std::string> said;  // in the message
    const char* scenario = "";      // after the scenario's lines (its last section is [spice])
};

const FailureCase CASES[] = {
    // ngspice returns 0 for a circuit it could not parse: its text says so.
    {"unknown_model", "d1 x 0 nomodel\n", {}, 2, {"circuit.cir:6", "could not find a valid modelname", "d1 x 0 nomodel"}},
    // An undefined .param makes ngspice call its exit callback.
    {"undefined_param", "r2 x 0 {rx}\n", {}, 2, {"circuit.cir:6", "Undefined parameter [rx]", "r2 x 0 {rx}"}},
    // A floating node: a singular matrix, and no step ngspice accepts; its return code is 0.
    {"singular_matrix", "r2 y z 1\n", {}, 2, {"circuit.cir:6", "singular matrix", "Timestep too small", "r2 y z 1"}},
    // 'dc 0 external' crashes ngspice 39 (SIGSEGV): refused before it is given to it.
    {"dc_external", "vx q 0 dc 0 external\nrq q 0 1\n", {}, 2, {"circuit.cir:6", "'dc ... external' crashes"}},
    {"own_external", "vx q 0 external\nrq q 0 1\n", {}, 2, {"circuit.cir:6", "simhost writes the external sources"}},
    {"own_tran", ".tran 1u 1m\n", {}, 2, {"circuit.cir:6", "simhost appends the transient itself"}},
    {"control_block", ".control\nrun\n.endc\n", {}, 2, {"circuit.cir:6", "no control block"}},
    {"unknown_param_key", "", {"spice.param.rx=2"}, 2, {"spice.param.rx", "has no .param rx"}},
    {"unknown_probe", "", {"plant.measure=v(nowhere)"}, 2, {"plant.measure", "has no node nowhere"}},
    {"unknown_gate_node", "", {"spice.gate_b=gb"}, 2, {"spice.gate_b", "has no node gb"}},
    // Any output may drive a source of its own, each output one source, between one or two
    // of the netlist's nodes, no two sources between the same nodes.
    {"output_mapped_twice", "", {"spice.source.out0=x"}, 2, {"spice.source.out0", "out0 already drives a source", "spice.gate_a"}},
    {"source_of_no_output", "", {"spice.source.out8=x"}, 2, {"spice.source.out8", "is no output"}},
    {"source_of_three_nodes", "", {"spice.source.out3=x a 0"}, 2, {"spice.source.out3", "expected the node the source drives"}},
    {"source_of_unknown_node", "", {"spice.source.out3=nowhere"}, 2, {"spice.source.out3", "has no node nowhere"}},
    {"sources_in_a_loop", "", {"spice.source.out3=gate_b gate_a"}, 2, {"spice.source.out3", "already have a voltage between them", "spice.gate"}},
    // A loop is reported at the source that closes it, naming every source that ties its nodes;
    // the file's sources are taken first, so one that --set adds is the one named at fault.
    {"loop_through_both_gates", "", {"spice.source.out3=gate_a gate_b"}, 2,
     {"spice.source.out3: the nodes \"gate_a gate_b\"", "spice.gate_a (\"gate_a 0\")", "spice.gate_b (\"gate_b 0\")"}},
    {"loop_closed_by_set", "", {"spice.source.out3=\"x 0\""}, 2,
     {"--set spice.source.out3=\"x 0\": spice.source.out3: the nodes \"x 0\"", "scenario.toml:31: spice.sources.out2"},
     "[spice.sources]\nout2 = \"x 0\"\n"},
    // --set spice.source.outN replaces outN of the file's [spice.sources]: "" leaves out0
    // driving nothing, as out0 = "" in the file does (gate_a floats: a singular matrix).
    {"source_emptied_by_set", "", {"spice.gate_a=\"\"", "spice.gate_b=\"\"", "spice.source.out0=\"\""}, 2,
     {"singular matrix", "check node gate_a"}, "[spice.sources]\nout0 = \"gate_a\"\nout1 = \"gate_b\"\n"},
    {"source_twice_by_set", "", {"spice.source.out2=x", "spice.sources.out2=x"}, 2,
     {"spice.sources.out2: --set spice.source.out2=x gives the output's source too",
      "give spice.sources.out2 or spice.source.out2, not both"}},
    // A .param takes a number in SI units: a netlist's suffix is not one.
    {"param_with_a_suffix", "", {"spice.param.l=10m"}, 2, {"spice.param.l: expected a number", "e.g. 10e-3 for 10m"}},
    // A probe's name given in both tables names both keys.
    {"probe_name_twice", "", {}, 2, {"spice.probes.va: the probe va is named twice", "spice.probe.va"},
     "probe.va = \"v(a)\"\n[spice.probes]\nva = \"v(a)\"\n"},
    {"difference_of_unknown_node", "", {"spice.probe.va=v(a,nowhere)"}, 2, {"spice.probe.va", "has no node nowhere"}},
    // A trace column's name holds no comma: a difference of two nodes is named.
    {"difference_unnamed", "", {"spice.trace=[\"l1#branch\", \"v(a,x)\"]"}, 2, {"spice.trace", "name it, e.g. [spice.probes]"}},
    {"probe_recorded_twice", "", {"spice.trace=[\"l1#branch\"]", "spice.probe.il=l1#branch"}, 2, {"spice.probe.il", "is recorded twice", "spice.trace"}},
    {"wired_to_no_probe", "", {"wiring.in1=nowhere"}, 2, {"wiring.in1", "\"nowhere\" is no feed", "l1#branch"}},
    // A named sensor measures a probe by its name or as it is written, a difference only as
    // the same difference.
    {"sensor_of_no_probe", "", {"spice.probe.vax=v(a,x)", "wiring.in1=sensor.s", "sensors.s.measure=v(a)"}, 2,
     {"sensors.s.measure: expected a signal of the spice plant", "\"vax\" (v(a,x))", "got \"v(a)\""}},
    // A netlist's signals are its probes, wherever a key names one: none of the built-in
    // plants' (before, harmonics.signal = "iL" measured the first probe under that name, "vab"
    // zeros), each refusal naming the key and the probes.
    {"harmonics_of_il", "", {"harmonics.signal=iL", "harmonics.fundamental=3000"}, 2,
     {"harmonics.signal: must be an input or output slot", "a probe the run records: \"l1#branch\"", "got \"iL\""}},
    {"harmonics_of_vab", "", {"harmonics.signal=vab", "harmonics.fundamental=3000"}, 2,
     {"harmonics.signal: must be an input or output slot", "a probe the run records: \"l1#branch\"", "got \"vab\""}},
    {"response_of_vab", "", {"response.measured=vab"}, 2,
     {"response.measured: must be an input or output slot", "a probe the run records: \"l1#branch\"", "got \"vab\""}},
    {"wired_to_il", "", {"wiring.in1=iL"}, 2, {"wiring.in1: \"iL\" is no feed", "a probe the run records: \"l1#branch\""}},
    {"wired_to_vab", "", {"wiring.in1=vab"}, 2, {"wiring.in1: \"vab\" is no feed", "a probe the run records: \"l1#branch\""}},
    {"plot_of_il", "", {"module.plot=[\"iL\"]"}, 2,
     {"module.plot: \"iL\" is no signal of the spice plant", "a probe the run records: \"l1#branch\""}},
    {"plot_of_no_probe", "", {"module.plot=[\"out2\", \"nowhere\"]"}, 2,
     {"module.plot: entry 2: expected an output, out0 to out7, got \"nowhere\"", "a probe the run records: \"l1#branch\""}},
    {"plot_of_a_probe_twice", "", {"spice.probe.il=l1#branch", "spice.trace=[\"v(a)\"]", "module.plot=[\"il\", \"l1#branch\"]"}, 2,
     {"module.plot: \"l1#branch\" is the probe of entry 1"}},
    {"sensor_of_il", "", {"wiring.in1=sensor.s", "sensors.s.measure=iL"}, 2,
     {"sensors.s.measure: expected a signal of the spice plant, a probe the run records: \"l1#branch\"", "got \"iL\""}},
    {"probe_named_as_a_column", "", {"spice.probe.out3=v(a)"}, 2, {"spice.probe.out3", "choose another name"}},
    // A transient that makes no step (an undamped tank ringing at 160 MHz, resolved over
    // steps of 1 ms) is halted by the watchdog; the steps before it are kept as partial.
    {"watchdog", "l2 t 0 1n ic=1\nc3 t 0 1n\n", {"spice.watchdog=0.5", "run.dt=1e-3", "run.stop=0.01"}, 3,
     {"ngspice made no step for the spice.watchdog of 0.5 s", "taken as hung"}},
};

class SpiceFailureTest : public SpiceRunTest, public ::testing::WithParamInterface<FailureCase> {};

}  // namespace

TEST_P(SpiceFailureTest, IsAClearErrorNamingNgspiceAndTheLine)
{
    const FailureCase& c = GetParam();
    write("circuit.cir", BRIDGE + c.lines);
    fs::copy_file(EXAMPLES / "spice-hbridge" / "scenario.toml", dir / "scenario.toml");
    std::ofstream(dir / "scenario.toml", std::ios::app) << c.scenario;
    std::vector<std::string> sets = {"spice.netlist=" + (dir / "circuit.cir").string(), "run.stop=1e-3"};
    sets.insert(sets.end(), c.sets.begin(), c.sets.end());
    const ProgramResult r = run(dir / "scenario.toml", "out", sets);
    ASSERT_FALSE(r.end.signaled) << r.err;
    EXPECT_EQ(r.end.code, c.status) << r.err;
    for (const std::string& s : c.said) {
        EXPECT_NE(r.err.find(s), std::string::npos) << "no '" << s << "' in: " << r.err;
    }
    // A netlist's failure starts at the netlist or the key at fault, never at the library
    // (the scenario's default one here).
    EXPECT_EQ(r.err.find("default library"), std::string::npos) << r.err;
    if (c.status == 2) {
        EXPECT_FALSE(fs::exists(dir / "out")) << "written although refused";
    } else {
        EXPECT_TRUE(fs::exists(dir / "out" / "trace.partial.csv"));
        EXPECT_FALSE(fs::exists(dir / "out" / "trace.csv"));
    }
}

INSTANTIATE_TEST_SUITE_P(Netlists, SpiceFailureTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A library that crashes in its call, which runs in ngspice's callback, ends as a crash at its
// step, as on the built-in plants: ngspice's own handlers of those signals are not in the way
// (a fault came back for ever under them, taken for a hang).
TEST_F(SpiceRunTest, LibraryThatCrashesIsACrashAtItsStep)
{
    for (const auto& [library, signal] : std::vector<std::pair<std::string, std::string>>{
             {"segv.so", "SIGSEGV"}, {"fpe.so", "SIGFPE"}, {"abort.so", "SIGABRT"}}) {
        SCOPED_TRACE(library);
        const std::string out = "out-" + library;
        const ProgramResult r =
            simhost({"run", (EXAMPLES / "spice-hbridge" / "scenario.toml").string(), "-o", (dir / out).string(), "-q",
                     "--timeout", "30", "--set", "module.library=" + (fs::path(HOSTILE_DIR) / library).string(),
                     "--set", "run.stop=1e-3"});
        EXPECT_EQ(r.end.code, 3) << r.err;
        EXPECT_NE(r.err.find("the library crashed at step 100"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(signal), std::string::npos) << r.err;
        EXPECT_TRUE(fs::exists(dir / out / "trace.partial.csv"));
    }
}

// [spice.sources] is the whole mapping: the gates' default sources are off with it, and a
// netlist still driven from gate_a and gate_b has a floating node; the message says why and
// how to keep them.
TEST_F(SpiceRunTest, GatesTurnedOffBySourcesTableAreNamedWhenTheirNodeFloats)
{
    write("circuit.cir", BRIDGE + "rm m 0 1k\n");
    std::string scenario = read_file(EXAMPLES / "spice-hbridge" / "scenario.toml");
    for (const char* key : {"gate_a = ", "gate_b = "}) {
        const auto at = scenario.find(key);
        ASSERT_NE(at, std::string::npos);
        scenario.erase(at, scenario.find('\n', at) + 1 - at);
    }
    write("scenario.toml", scenario + "[spice.sources]\nout2 = \"m\"\n");
    const ProgramResult r = run(dir / "scenario.toml", "out", {"spice.netlist=" + (dir / "circuit.cir").string(), "run.stop=1e-3"});
    EXPECT_EQ(r.end.code, 2) << r.err;
    EXPECT_NE(r.err.find("singular matrix"), std::string::npos) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("check node (gate_[ab])"))) << r.err;
    const std::string gate = m[1].str();
    const std::string out = gate == "gate_a" ? "out0" : "out1";
    EXPECT_NE(r.err.find("node " + gate + " is the default node of the source of spice." + gate +
                         ", which [spice.sources] turns off: map the output there (" + out + " = \"" + gate +
                         "\") or give spice." + gate + " = \"" + gate + "\" to keep it"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// An .include of a pipe would keep ngspice reading for ever: one in the netlist is refused
// naming its line; one in a file it includes is taken as hung after spice.watchdog while
// ngspice reads, the notice after 3 s naming the netlist, nothing written.
TEST_F(SpiceRunTest, IncludeOfAPipeIsRefusedOrTakenAsHung)
{
    ASSERT_EQ(::mkfifo((dir / "pipe.inc").c_str(), 0600), 0);
    write("direct.cir", "Bridge\n.include pipe.inc\n" + BRIDGE.substr(BRIDGE.find('\n') + 1));
    write("nested.cir", "Bridge\n.include inner.inc\n" + BRIDGE.substr(BRIDGE.find('\n') + 1));
    write("inner.inc", ".include pipe.inc\n");
    const ProgramResult direct = run(EXAMPLES / "spice-hbridge" / "scenario.toml", "out",
                                     {"spice.netlist=" + (dir / "direct.cir").string(), "run.stop=1e-3"});
    EXPECT_EQ(direct.end.code, 2) << direct.err;
    EXPECT_NE(direct.err.find("direct.cir:2: pipe.inc: is a fifo"), std::string::npos) << direct.err;
    const ProgramResult nested =
        simhost({"run", (EXAMPLES / "spice-hbridge" / "scenario.toml").string(), "-o", (dir / "out").string(), "--set",
                 "spice.netlist=" + (dir / "nested.cir").string(), "--set", "run.stop=1e-3", "--set", "spice.watchdog=4"});
    EXPECT_EQ(nested.end.code, 2) << nested.err;
    EXPECT_NE(nested.err.find("the library or the netlist " + (dir / "nested.cir").string() + " has not finished loading"),
              std::string::npos)
        << nested.err;
    EXPECT_NE(nested.err.find("nested.cir: ngspice did not finish reading the netlist within the spice.watchdog of 4 s"),
              std::string::npos)
        << nested.err;
    EXPECT_EQ(nested.err.find("default library"), std::string::npos) << nested.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// What a netlist may not hold, a file it includes may not hold either, however deep: a control
// block or an analysis of its own is refused naming the included file's line and where it is
// included, before ngspice runs anything. Before, the block ran (its shell command too) and
// the run said it was complete.
TEST_F(SpiceRunTest, IncludedFileHoldsNoControlBlockNorAnalysis)
{
    struct Included {
        std::string include;  // the card in the netlist (line 2)
        std::vector<std::pair<std::string, std::string>> files;
        std::string said;
    };
    const std::string mark = (dir / "ran").string();
    const Included cases[] = {
        {".include ctl.inc", {{"ctl.inc", ".control\nshell touch " + mark + "\n.endc\n"}},
         "ctl.inc:1: .control: a netlist for simhost holds no control block; simhost runs the transient itself "
         "(included at " + (dir / "circuit.cir").string() + ":2)"},
        {".INC \"tran.inc\"", {{"tran.inc", "* a comment\n.Tran 1u 1m\n"}},
         "tran.inc:2: .tran: simhost appends the transient itself"},
        {".lib models.lib fast", {{"models.lib", ".lib fast\n.op\n.endl\n"}}, "models.lib:2: .op: simhost appends"},
        // Nested, each relative to the file that includes it.
        {".include sub/outer.inc",
         {{"sub/outer.inc", "r9 x 0 1k\n.include inner.inc\n"}, {"sub/inner.inc", "r8 x 0 1k\n.endc\n"}},
         "inner.inc:2: .endc: a netlist for simhost holds no control block"},
    };
    for (const Included& c : cases) {
        SCOPED_TRACE(c.include);
        for (const auto& [name, text] : c.files) {
            fs::create_directories((dir / name).parent_path());
            write(name, text);
        }
        write("circuit.cir", "Bridge\n" + c.include + "\n" + BRIDGE.substr(BRIDGE.find('\n') + 1));
        const ProgramResult r = run(EXAMPLES / "spice-hbridge" / "scenario.toml", "out",
                                    {"spice.netlist=" + (dir / "circuit.cir").string(), "run.stop=1e-3"});
        EXPECT_EQ(r.end.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(mark)) << "the included control block ran";
        EXPECT_FALSE(fs::exists(dir / "out"));
        fs::remove_all(dir / "out");
    }
}

// The netlist itself is a file: a fifo, a device or a folder is refused at once, naming the
// key and what the path is, nothing written. Before, a fifo blocked the run in its open for
// ever (Ctrl-C unheard) and /dev/zero was read as one line without end.
TEST_F(SpiceRunTest, NetlistThatIsNoFileIsRefused)
{
    ASSERT_EQ(::mkfifo((dir / "pipe.cir").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.cir");
    const std::pair<fs::path, std::string> cases[] = {
        {dir / "pipe.cir", "is a fifo"}, {"/dev/zero", "is a character device"}, {dir / "folder.cir", "is a folder"}};
    for (const auto& [netlist, what] : cases) {
        SCOPED_TRACE(netlist.string());
        const ProgramResult r = simhost({"run", (EXAMPLES / "spice-hbridge" / "scenario.toml").string(), "-o",
                                         (dir / "out").string(), "-q", "--set", "spice.netlist=" + netlist.string()},
                                        30);
        ASSERT_FALSE(r.end.signaled) << "not refused: ended by signal " << r.end.code;
        EXPECT_EQ(r.end.code, 2) << r.err;
        EXPECT_NE(r.err.find("spice.netlist: " + netlist.string() + ": " + what + ", not a netlist file"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// The netlist under a name the run writes in its folder, or reached through a link of that
// name, is refused as the scenario's other files are, naming both, the netlist untouched
// (before, the run wrote its trace over it).
TEST_F(SpiceRunTest, RunOverItsNetlistIsRefused)
{
    fs::create_directories(dir / "out");
    fs::copy_file(EXAMPLES / "spice-hbridge" / "hbridge.cir", dir / "out" / "trace.csv");
    fs::copy_file(EXAMPLES / "spice-hbridge" / "hbridge.cir", dir / "bridge.cir");
    fs::create_symlink("../bridge.cir", dir / "out" / "trace.vcd");
    const std::string netlist = read_file(dir / "bridge.cir");
    for (const fs::path& input : {dir / "out" / "trace.csv", dir / "bridge.cir"}) {
        SCOPED_TRACE(input.string());
        const ProgramResult r = run(EXAMPLES / "spice-hbridge" / "scenario.toml", "out",
                                    {"spice.netlist=" + input.string(), "run.stop=1e-3"});
        EXPECT_EQ(r.end.code, 2) << r.err;
        EXPECT_NE(r.err.find("spice.netlist itself (" + input.string() + "), which the run would write over"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(read_file(input) == netlist) << "the netlist was written over";
    }
}

// A sweep holds its netlist as it holds its library: an axis value that is a fifo is refused
// before anything runs, and a netlist, or a file it includes, edited since a kept result read
// it makes the folder another sweep's. Before, the fifo's case blocked for ever and held the
// sweep with it, past SIGTERM, and an edited netlist or included file was resumed over with
// the results of the old one.
TEST_F(SpiceRunTest, SweepHoldsItsNetlistAsAnInput)
{
    fs::copy_file(EXAMPLES / "spice-hbridge" / "scenario.toml", dir / "scenario.toml");
    fs::copy_file(EXAMPLES / "spice-hbridge" / "hbridge.cir", dir / "bridge.cir");
    ASSERT_EQ(::mkfifo((dir / "pipe.cir").c_str(), 0600), 0);
    write("fifo.toml", "scenario = \"scenario.toml\"\n[set]\n\"run.stop\" = 1e-3\n[[axis]]\nkey = \"spice.netlist\"\n"
                       "values = [\"bridge.cir\", \"pipe.cir\"]\n");
    const ProgramResult fifo = simhost({"sweep", (dir / "fifo.toml").string(), "-o", (dir / "fifo").string(), "-q"}, 60);
    ASSERT_FALSE(fifo.end.signaled) << "not refused: ended by signal " << fifo.end.code;
    EXPECT_EQ(fifo.end.code, 2) << fifo.err;
    EXPECT_NE(fifo.err.find("axis spice.netlist: " + (dir / "pipe.cir").string() + ": is a fifo, not a netlist file"),
              std::string::npos)
        << fifo.err;
    EXPECT_FALSE(fs::exists(dir / "fifo"));

    // The netlist and a file it includes, each edited in turn.
    fs::create_directories(dir / "parts");
    write("parts/load.inc", "r1 a x {r}\nl1 x 0 {l}\n");
    write("included.cir", "Bridge, its load included\n.param vdc=48 r=1 l=1m\n.include parts/load.inc\n"
                          "eab a 0 gate_a gate_b {vdc}\n");
    struct Edit {
        std::string netlist, edited, key;
    };
    for (const Edit& e : {Edit{"bridge.cir", "bridge.cir", "spice.netlist"},
                          Edit{"included.cir", "parts/load.inc", "included by spice.netlist"}}) {
        SCOPED_TRACE(e.edited);
        write("edit.toml", "scenario = \"scenario.toml\"\n[set]\n\"spice.netlist\" = \"" + e.netlist +
                               "\"\n\"run.stop\" = 1e-3\n[[axis]]\nkey = \"spice.param.r\"\nvalues = [1.0, 2.0]\n");
        const std::vector<std::string> args{"sweep", (dir / "edit.toml").string(), "-o", (dir / "edit").string(), "-q",
                                            "--restart"};
        const ProgramResult first = simhost(args);
        ASSERT_EQ(first.end.code, 0) << first.err << read_file(dir / "edit" / "results.csv").substr(0, 2000);
        const std::string before = read_file(dir / e.edited);
        const std::string edited = std::regex_replace(before, std::regex("\\{l\\}"), "2m");
        ASSERT_NE(edited, before);
        write(e.edited, edited);
        const ProgramResult again = simhost({args.begin(), args.end() - 1});
        EXPECT_EQ(again.end.code, 2) << again.err;
        EXPECT_NE(again.err.find("holds the results of another sweep: " + (dir / e.edited).string() + " (" + e.key +
                                 ") changed since case 0 ran"),
                  std::string::npos)
            << again.err;
    }
}

// A netlist, or a file it includes, far larger than any netlist (a sparse file of 8 GB of
// zeros) is refused naming its size, read no further (before, its one line without end was
// read into memory whole, until the system ended the process).
TEST_F(SpiceRunTest, NetlistFarTooLargeIsRefusedUnread)
{
    const fs::path huge = dir / "huge.cir";
    std::ofstream(huge).close();
    fs::resize_file(huge, std::uintmax_t{8} << 30);
    write("includes.cir", "Bridge\n.include huge.cir\n" + BRIDGE.substr(BRIDGE.find('\n') + 1));
    for (const auto& [netlist, said] :
         {std::pair{huge, "spice.netlist: " + huge.string() + ": 8589934592 bytes, more than a netlist holds"},
          std::pair{dir / "includes.cir", huge.string() + ": 8589934592 bytes, more than a netlist holds"}}) {
        SCOPED_TRACE(netlist.string());
        const ProgramResult r = run(EXAMPLES / "spice-hbridge" / "scenario.toml", "out",
                                    {"spice.netlist=" + netlist.string(), "run.stop=1e-3"});
        ASSERT_FALSE(r.end.signaled) << "ended by signal " << r.end.code;
        EXPECT_EQ(r.end.code, 2) << r.err;
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// An event cannot change a netlist's values (ngspice reads them with the circuit): refused,
// naming the event's line and the sweep as the way to vary them.
TEST_F(SpiceRunTest, EventOnTheNetlistsValuesIsRefused)
{
    for (const std::string key : {"spice.param.l", "plant.r"}) {
        SCOPED_TRACE(key);
        fs::copy_file(EXAMPLES / "spice-hbridge" / "scenario.toml", dir / "scenario.toml", fs::copy_options::overwrite_existing);
        std::ofstream(dir / "scenario.toml", std::ios::app) << "\n[[event]]\nat = 0.5e-3\nset = { \"" << key << "\" = 2e-3 }\n";
        const ProgramResult r = run(dir / "scenario.toml", "out",
                                    {"spice.netlist=" + (EXAMPLES / "spice-hbridge" / "hbridge.cir").string()});
        EXPECT_EQ(r.end.code, 2) << r.err;
        EXPECT_NE(r.err.find("'" + key + "'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("needs the circuit read again; a sweep can vary it"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// A node reached only through capacitors hangs ngspice's transient with synchronisation on
// when it starts from an operating point; from the initial conditions (uic) it runs.
TEST_F(SpiceRunTest, NodeReachedOnlyThroughCapacitorsRuns)
{
    write("circuit.cir", BRIDGE + "c1 a n 1u\nc2 n 0 1u\n");
    const ProgramResult r = run(EXAMPLES / "spice-hbridge" / "scenario.toml", "out",
                                {"spice.netlist=" + (dir / "circuit.cir").string(), "run.stop=1e-3"});
    EXPECT_EQ(r.end.code, 0) << r.err;
    EXPECT_EQ(read_table(dir / "out" / "trace.csv").rows.size(), 6009u);  // 1 ms of steps of 166.4 ns
}

// ngspice reads .spiceinit from the current folder when it starts, a file that can run
// commands: one in the user's folder is not read (this one would end ngspice at once).
TEST_F(SpiceRunTest, SpiceinitInTheCurrentFolderIsNotRead)
{
    write(".spiceinit", "quit\n");
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    const ProgramResult r = run(EXAMPLES / "spice-hbridge" / "scenario.toml", "out", {"run.stop=1e-3"});
    fs::current_path(before);
    EXPECT_EQ(r.end.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "out" / "trace.csv"));
}
