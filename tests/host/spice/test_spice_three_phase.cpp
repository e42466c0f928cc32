// The three-phase example (examples/spice-three-phase): its current controller on its
// inverter netlist in closed loop, six gates driving six switches, the controller reading the
// three phase currents, the time and its parameters. Over the last period of 50 Hz the
// currents' fundamentals are measured (a DFT over the period's steps) and checked against the
// reference and against the load's own phasor relation, I = (V - E) / (R + j w L), with V the
// fundamental of the phase's voltage to the star point, measured in the same run.
#include "spice_test.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace {

using Phasor = std::complex<double>;

constexpr double R = 2.0, L = 5e-3, F = 50.0, DT = 1e-6;  // three-phase.cir and scenario.toml
constexpr std::size_t PERIOD_ROWS = 20000;                 // one period of F in steps of DT
const double W = 2.0 * std::numbers::pi * F;

const char* const CURRENTS[3] = {"ia", "ib", "ic"};
const char* const VOLTAGES[3] = {"van", "vbn", "vcn"};

// The fundamental of column over the last period, as the phasor A e^{j phi} of A sin(w t +
// phi). at_middle: the column holds at t_k the value of the step before, held over
// [t_k-1, t_k] (a voltage that changes at the steps' edges): each sample stands for its step's
// middle.
Phasor fundamental(const Table& t, const char* column, bool at_middle)
{
    Phasor sum = 0.0;
    const std::size_t from = t.rows.size() - PERIOD_ROWS;
    for (std::size_t k = from; k < t.rows.size(); ++k) {
        const double time = t.at(k, "t") - (at_middle ? DT / 2.0 : 0.0);
        sum += t.at(k, column) * std::exp(Phasor(0.0, -W * time));
    }
    // x = A sin(w t + phi) = Im(A e^{j(w t + phi)}): its DFT is A e^{j phi} / (2j) per sample.
    return sum * Phasor(0.0, 2.0) / static_cast<double>(PERIOD_ROWS);
}

// The angle of b over a, in degrees, in (-180, 180].
double degrees(Phasor b, Phasor a)
{
    return std::arg(b / a) * 180.0 / std::numbers::pi;
}

struct Case {
    double iref;  // A
    double e;     // V, the EMF's amplitude
};

class SpiceThreePhaseTest : public SpiceRunTest, public ::testing::WithParamInterface<Case> {};

}  // namespace

// The currents' amplitudes are the reference's within 1 % (the controller's sampled PI law
// settles on the period's first step; the fundamental over the period differs by the ripple's
// share), in phase with their EMFs within 2 degrees and 120 degrees apart within 0.5; their sum
// is zero (the star point floats) within the solver's tolerance; and each phase's current is
// what its voltage drives through R + j w L against its EMF, within 0.5 %.
TEST_P(SpiceThreePhaseTest, PhaseCurrentsTrackTheReference)
{
    const Case c = GetParam();
    const ProgramResult p = run(EXAMPLES / "spice-three-phase" / "scenario.toml", "out",
                                {"module.library=" + std::string(THREE_PHASE_CONTROLLER),
                                 "wiring.param.iref=" + std::to_string(c.iref), "reference.amplitude=" + std::to_string(c.iref),
                                 "spice.param.e=" + std::to_string(c.e), "output.vcd=false", "output.plot=false"});
    ASSERT_EQ(p.end.code, 0) << p.err;
    const Table t = read_table(dir / "out" / "trace.csv");
    ASSERT_EQ(t.rows.size(), 80000u);  // run.stop / run.dt
    Phasor current[3];
    for (int phase = 0; phase < 3; ++phase) {
        SCOPED_TRACE(CURRENTS[phase]);
        current[phase] = fundamental(t, CURRENTS[phase], false);
        const Phasor v = fundamental(t, VOLTAGES[phase], true);
        const double shift = -phase * 2.0 * std::numbers::pi / 3.0;  // b 120 degrees behind a, c ahead
        const Phasor emf = std::polar(c.e, shift);
        const Phasor expected = (v - emf) / Phasor(R, W * L);
        EXPECT_NEAR(std::abs(current[phase]), c.iref, 0.01 * c.iref);
        EXPECT_LT(std::abs(current[phase] - expected), 0.005 * c.iref) << "expected " << expected << ", got " << current[phase];
        EXPECT_NEAR(degrees(current[phase], std::polar(1.0, shift)), 0.0, 2.0);
    }
    EXPECT_NEAR(degrees(current[1], current[0]), -120.0, 0.5);
    EXPECT_NEAR(degrees(current[2], current[0]), 120.0, 0.5);
    double worst_sum = 0.0;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        worst_sum = std::max(worst_sum, std::fabs(t.at(k, "ia") + t.at(k, "ib") + t.at(k, "ic")));
    }
    EXPECT_LT(worst_sum, 1e-6 * c.iref);
}

INSTANTIATE_TEST_SUITE_P(References, SpiceThreePhaseTest,
                         ::testing::Values(Case{10.0, 100.0}, Case{4.0, 150.0}, Case{15.0, 0.0}),
                         [](const auto& info) {
                             return "iref_" + std::to_string(static_cast<int>(info.param.iref)) + "_emf_" +
                                    std::to_string(static_cast<int>(info.param.e));
                         });
