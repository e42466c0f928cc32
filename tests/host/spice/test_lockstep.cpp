// The lockstep of ngspice's transient with the steps (host/spice/lockstep.h), and the
// ngspice library's instance (host/spice/ngspice.h), in this process.
#include "host_test.h"
#include "spice/lockstep.h"
#include "spice/ngspice.h"

#include <cmath>
#include <vector>

namespace {

// A buck converter: the gate switches its switch, the diode takes the current when it is
// off; the diode's turning on and off makes the solver reject points, the more so with the
// tolerances tightened.
const char* const DIODE_NETLIST = R"(Buck with a diode, tight tolerances
.param vin=24
.options reltol=1e-7 abstol=1e-14 vntol=1e-10
vin in 0 {vin}
s1 in sw gate_a 0 swmod
d1 0 sw dmod
l1 sw c 100u
c1 c 0 10u
r2 c 0 10
.model swmod sw(vt=0.5 vh=0 ron=10m roff=1meg)
.model dmod d(is=1e-14 n=1 cjo=100p)
)";

class LockstepTest : public TempDirTest {
protected:
    SpiceSettings settings(const std::string& netlist, std::vector<std::string> probes = {"v(c)"})
    {
        SpiceSettings s;
        s.netlist = write("circuit.cir", netlist);
        s.netlist_origin = "test";
        s.sources.push_back({"vgate_a", "gate_a", "0", 0, "test gate_a"});
        for (const std::string& p : probes) {
            s.probes.push_back(spice_probe(p, "test probe"));
        }
        s.watchdog = 5.0;
        return s;
    }
};

// Every call, as the step saw it.
struct Calls {
    std::vector<std::int64_t> k;
    std::vector<double> t;
    std::vector<double> probe;
    static bool step(void* self, std::int64_t k, double t, const double* probes, double* held)
    {
        auto& c = *static_cast<Calls*>(self);
        c.k.push_back(k);
        c.t.push_back(t);
        c.probe.push_back(probes[0]);
        const double gate = (k / 7) % 2 == 0 ? 1.0 : 0.0;  // edges every 7 steps, the first at step 0
        const bool edge = gate != held[0];
        held[0] = gate;
        return edge;
    }
};

}  // namespace

// Step k runs once, in order, at t = k dt (to LANDING dt; step 0 at its first point, within
// FIRST_POINT dt of 0), although the solver rejects points: a rejected point never reaches a
// step. The gate's first edge is at step 0, right at the start.
TEST_F(LockstepTest, EveryStepOnceAtItsTimeUnderRejectedPoints)
{
    const SpiceSettings s = settings(DIODE_NETLIST);
    const double dt = 1e-6;
    const std::int64_t steps = 2000;
    Calls calls;
    const LockstepCounts counts = run_lockstep(make_circuit(s, dt, steps), s, dt, steps, {&calls, Calls::step});
    EXPECT_GT(counts.rejected, 10) << "the netlist no longer makes the solver reject points";
    ASSERT_EQ(calls.k.size(), static_cast<std::size_t>(steps));
    for (std::int64_t k = 0; k < steps; ++k) {
        ASSERT_EQ(calls.k[k], k);
        const double tk = static_cast<double>(k) * dt;
        ASSERT_LE(std::fabs(calls.t[k] - tk), k == 0 ? FIRST_POINT * dt : LANDING * dt) << "step " << k;
    }
    EXPECT_GT(counts.accepted, steps);  // the edges' sub-steps between the steps' points
    // The output charges while the gate is up: the run did drive the circuit.
    EXPECT_GT(*std::max_element(calls.probe.begin(), calls.probe.end()), 1.0);
}

namespace {

const char* const BRIDGE_NETLIST = R"(Ideal half bridge into R-L
.param vdc=48
e1 a 0 gate_a 0 {vdc}
r1 a x 1
l1 x 0 1m
)";

struct CountSteps {
    std::int64_t steps = 0;
    static bool step(void* self, std::int64_t, double, const double*, double* held)
    {
        ++static_cast<CountSteps*>(self)->steps;
        held[0] = 1.0;
        return false;
    }
};

}  // namespace

// An undefined .param makes ngspice call its exit callback, after which it runs nothing
// until it is unloaded and loaded again: the next circuit in the same process runs.
TEST_F(LockstepTest, RunsAgainAfterNgspiceExited)
{
    const SpiceSettings bad = settings(std::string(BRIDGE_NETLIST) + "r2 x 0 {undefined}\n", {"l1#branch"});
    CountSteps first;
    EXPECT_THROW(run_lockstep(make_circuit(bad, 1e-6, 10), bad, 1e-6, 10, {&first, CountSteps::step}), SpiceError);
    EXPECT_EQ(first.steps, 0);
    EXPECT_TRUE(Ngspice::process().must_reload());
    const SpiceSettings good = settings(BRIDGE_NETLIST, {"l1#branch"});
    CountSteps second;
    run_lockstep(make_circuit(good, 1e-6, 10), good, 1e-6, 10, {&second, CountSteps::step});
    EXPECT_EQ(second.steps, 10);
}

// One circuit at a time in a process: a second listener is refused while one holds ngspice.
TEST_F(LockstepTest, OneCircuitAtATimeInAProcess)
{
    struct Quiet : NgspiceListener {
        void text(const char*) override {}
        void vectors(const vecinfoall&) override {}
        void point(const vecvaluesall&) override {}
        double source(const char*, double) override { return 0.0; }
        void sync(double, double&, bool, int) override {}
        void exited(int) override {}
        void background_ended(bool) override {}
    } one, two;
    Ngspice& ng = Ngspice::process();
    ng.attach(one);
    EXPECT_THROW(ng.attach(two), NgspiceUnavailable);
    ng.detach(one);
    ng.attach(two);  // free again
    ng.detach(two);
}

// Without ngspice's library, the message names it and the Debian package to install.
TEST(NgspiceLibrary, MissingLibraryNamesThePackage)
{
    try {
        open_ngspice_library("libngspice-not-installed.so.0");
        FAIL() << "loaded a library that does not exist";
    } catch (const NgspiceUnavailable& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("libngspice-not-installed.so.0"), std::string::npos) << what;
        EXPECT_NE(what.find("apt-get install libngspice0"), std::string::npos) << what;
    }
}
