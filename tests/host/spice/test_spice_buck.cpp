// The buck example (examples/spice-buck): its controller on its netlist, in discontinuous
// conduction at light load and continuous at heavy load, against the averaged model of an
// ideal switch with the diode's drop.
#include "spice_test.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace {

constexpr double VIN = 24.0, L = 47e-6, PERIOD = 10e-6;  // buck.cir and controller.c
constexpr double IS = 1e-12;                                 // the diode's saturation current, n = 1
const double VT = 1.380649e-23 * 300.15 / 1.602176634e-19;  // kT/q at ngspice's 27 C

// The diode's drop at current i.
double diode_drop(double i) { return VT * std::log(i / IS + 1.0); }

// Continuous conduction: the inductor's volt-seconds balance over a period, vin over the
// duty d and -(vo + the diode's drop at the load current) over the rest.
double continuous_vo(double d, double current) { return d * VIN - (1.0 - d) * diode_drop(current); }

// Discontinuous conduction: the current rises to ipk over d T, falls to zero over d2 T,
// with d2 = d (vin - vo) / (vo + vd), and its mean ipk (d + d2) / 2 is the load's vo / r; vd
// is the diode's drop averaged over its linear ramp from ipk to 0, vt (ln(ipk / is) - 1).
// Solved for vo by bisection.
double discontinuous_vo(double d, double r)
{
    auto excess = [&](double vo) {
        const double ipk = (VIN - vo) * d * PERIOD / L;
        const double vd = VT * (std::log(ipk / IS) - 1.0);
        const double d2 = d * (VIN - vo) / (vo + vd);
        return ipk * (d + d2) / 2.0 - vo / r;
    };
    double lo = 1e-3, hi = VIN - 1e-3;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (excess(mid) > 0.0 ? lo : hi) = mid;
    }
    return lo;
}

struct Tail {
    double vo = 0.0, duty = 0.0, il = 0.0, il_min = 0.0;
    double near_zero = 0.0;  // share of the steps with |iL| below 1 uA
};

// The means over the last 2 ms (200 whole periods) and the current's least value over them.
Tail tail_of(const Table& t)
{
    const std::size_t from = t.rows.size() - 20000;
    Tail tail{0, 0, 0, 1e300, 0};
    for (std::size_t k = from; k < t.rows.size(); ++k) {
        tail.vo += t.at(k, "v(out)");
        tail.duty += t.at(k, "out0");
        const double il = t.at(k, "l1#branch");
        tail.il += il;
        tail.il_min = std::min(tail.il_min, il);
        tail.near_zero += std::fabs(il) < 1e-6 ? 1.0 : 0.0;
    }
    const double n = static_cast<double>(t.rows.size() - from);
    tail.vo /= n;
    tail.duty /= n;
    tail.il /= n;
    tail.near_zero /= n;
    return tail;
}

}  // namespace

class SpiceBuckTest : public SpiceRunTest {
protected:
    Tail run_buck(double r)
    {
        const ProgramResult p = run(EXAMPLES / "spice-buck" / "scenario.toml", "out",
                                    {"module.library=" + std::string(BUCK_CONTROLLER),
                                     "spice.param.rload=" + std::to_string(r), "output.vcd=false", "output.plot=false"});
        EXPECT_EQ(p.end.code, 0) << p.err;
        // The measured value is named by the probe the sensor reads, as the trace's column.
        EXPECT_EQ(nlohmann::json::parse(read_file(dir / "out" / "summary.json"))["last_tenth"]["measured"], "v(out)");
        return tail_of(read_table(dir / "out" / "trace.csv"));
    }
};

// At 100 ohm the current falls to zero in every period and stays there: never below zero
// (within 1 uA, the diode's own leakage and the solver's tolerance), and the output within 1 %
// of the discontinuous-conduction model at the duty the controller settled on.
TEST_F(SpiceBuckTest, LightLoadRunsInDiscontinuousConduction)
{
    const Tail t = run_buck(100.0);
    EXPECT_GT(t.il_min, -1e-6);
    EXPECT_GT(t.near_zero, 0.2) << "no discontinuous conduction";
    EXPECT_NEAR(t.vo, 12.0, 0.1);  // the loop regulates
    EXPECT_NEAR(t.vo, discontinuous_vo(t.duty, 100.0), 0.01 * t.vo) << "duty " << t.duty;
    // The ideal synchronous buck's vo = d vin would be far off: the diode matters.
    EXPECT_GT(std::fabs(t.vo - t.duty * VIN), 0.1 * t.vo);
}

// At 4 ohm the current never reaches zero, and the output is within 1 % of d vin less the
// diode's drop over the rest of the period.
TEST_F(SpiceBuckTest, HeavyLoadRunsInContinuousConduction)
{
    const Tail t = run_buck(4.0);
    EXPECT_GT(t.il_min, 0.5);
    EXPECT_NEAR(t.vo, 12.0, 0.1);
    EXPECT_NEAR(t.vo, continuous_vo(t.duty, t.il), 0.01 * t.vo) << "duty " << t.duty;
}

// spice.gate_b = "": one switch, so the summary gives gate A's duty alone and no second gate
// (before: "duty gate 0.22, out1 0", and "gates": ["gate", "out1"] with out1's duty).
TEST_F(SpiceBuckTest, OneSwitchReportsOneGate)
{
    const ProgramResult p = simhost({"run", (EXAMPLES / "spice-buck" / "scenario.toml").string(), "-o",
                                     (dir / "out").string(), "--set", "module.library=" + std::string(BUCK_CONTROLLER),
                                     "--set", "run.stop=1e-3", "--set", "output.plot=false"});
    ASSERT_EQ(p.end.code, 0) << p.err;
    // trace.vcd: gate A a wire, out1 a value like any other output (a real), no second gate.
    const std::string vcd = read_file(dir / "out" / "trace.vcd");
    EXPECT_NE(vcd.find("$var wire 1 "), std::string::npos) << vcd.substr(0, 600);
    EXPECT_EQ(vcd.find("$var wire 1 ", vcd.find("$var wire 1 ") + 1), std::string::npos) << vcd.substr(0, 600);
    const auto out1 = vcd.find(" out1 $end");
    ASSERT_NE(out1, std::string::npos) << vcd.substr(0, 600);
    const auto out1_line = vcd.rfind('\n', out1) + 1;
    EXPECT_EQ(vcd.compare(out1_line, 12, "$var real 64"), 0) << vcd.substr(out1_line, out1 - out1_line);
    const auto tail = nlohmann::json::parse(read_file(dir / "out" / "summary.json"))["last_tenth"];
    EXPECT_EQ(tail["gates"], nlohmann::json::array({"gate"}));
    EXPECT_TRUE(tail["pwm2_duty"].is_null());
    EXPECT_GT(tail["pwm1_duty"].get<double>(), 0.05);
    const auto duty = p.out.find("  duty ");
    ASSERT_NE(duty, std::string::npos) << p.out;
    const std::string line = p.out.substr(duty, p.out.find('\n', duty) - duty);
    EXPECT_NE(line.find("gate "), std::string::npos) << line;
    EXPECT_EQ(line.find("out1"), std::string::npos) << line;
    EXPECT_EQ(line.find(','), std::string::npos) << line;
}

namespace {

// A gate given "" drives nothing, gate A as gate B: the summary reports the duty of the gates
// that drive alone (summary.json: gates names them, the other duty null; no duty line when
// none drives), and trace.vcd has a wire for each of them only. Before, gate A's duty was
// reported and drawn whether or not it drove anything.
struct UndrivenGates {
    const char* name;
    std::vector<std::string> set;
    nlohmann::json gates;
    std::array<bool, 2> duty;  // pwm1_duty, pwm2_duty reported
};

void PrintTo(const UndrivenGates& c, std::ostream* os) { *os << c.name; }

class GatesThatDriveNothing : public SpiceBuckTest, public ::testing::WithParamInterface<UndrivenGates> {};

TEST_P(GatesThatDriveNothing, AreNotReported)
{
    const UndrivenGates& c = GetParam();
    std::vector<std::string> args = {"run", (EXAMPLES / "spice-buck" / "scenario.toml").string(), "-o", (dir / "out").string(),
                                     "--set", "module.library=" + std::string(BUCK_CONTROLLER), "--set", "run.stop=1e-3",
                                     "--set", "output.plot=false"};
    for (const auto& set : c.set) {
        args.insert(args.end(), {"--set", set});
    }
    const ProgramResult p = simhost(args);
    ASSERT_EQ(p.end.code, 0) << p.err;
    const auto tail = nlohmann::json::parse(read_file(dir / "out" / "summary.json"))["last_tenth"];
    EXPECT_EQ(tail["gates"], c.gates);
    for (std::size_t g = 0; g < 2; ++g) {
        const auto& duty = tail[g == 0 ? "pwm1_duty" : "pwm2_duty"];
        EXPECT_EQ(duty.is_number(), c.duty[g]) << tail;
        if (c.duty[g]) {
            EXPECT_GT(duty.get<double>(), 0.05) << tail;  // the switch of the buck, driven
        }
    }
    const auto duty = p.out.find("  duty ");
    EXPECT_EQ(duty != std::string::npos, !c.gates.empty()) << p.out;
    if (duty != std::string::npos) {
        const std::string line = p.out.substr(duty, p.out.find('\n', duty) - duty);
        EXPECT_NE(line.find("gate "), std::string::npos) << line;
        EXPECT_EQ(line.find("out1"), std::string::npos) << line;
        EXPECT_EQ(line.find(','), std::string::npos) << line;
    }
    const std::string vcd = read_file(dir / "out" / "trace.vcd");
    std::size_t wires = 0;
    for (auto at = vcd.find("$var wire 1 "); at != std::string::npos; at = vcd.find("$var wire 1 ", at + 1)) {
        ++wires;
    }
    EXPECT_EQ(wires, c.gates.size()) << vcd.substr(0, 600);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatesThatDriveNothing,
    ::testing::Values(
        // The switch driven by gate B, out0: gate A (out1) drives nothing.
        UndrivenGates{"gate_a_empty",
                      {"module.gate_a=\"out1\"", "module.gate_b=\"out0\"", "spice.gate_a=\"\"", "spice.gate_b=\"gate\""},
                      nlohmann::json::array({"gate"}), {false, true}},
        UndrivenGates{"both_empty", {"spice.gate_a=\"\""}, nlohmann::json::array(), {false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
