// The H-bridge: ideal without dead time; with it, each leg off for the dead time after a
// change of its gate and set by the current through the diodes; against voltages worked out
// by hand, and a dead time that spans a zero crossing of the current against the exact
// current of a pure inductor.
#include "run/bridge.h"
#include "run/plant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(Bridge, WithoutDeadTimeItIsVdcTimesTheDifference)
{
    Bridge bridge(48.0, 0);
    EXPECT_EQ(bridge.voltage(1.0, 0.0, 5.0, 0.0).vab, 48.0);
    EXPECT_EQ(bridge.voltage(0.0, 1.0, -5.0, 0.0).vab, -48.0);
    EXPECT_EQ(bridge.voltage(0.25, 0.75, 0.0, 0.0).vab, 48.0 * (0.25 - 0.75));
    const BridgeVoltage off = bridge.voltage(NAN, 0.0, 1.0, 0.0);
    EXPECT_EQ(off.vab, 0.0);
    EXPECT_TRUE(off.nonfinite);
    EXPECT_TRUE(bridge.voltage(1e308, -1e308, 1.0, 0.0).nonfinite);
}

// One step of a worked sequence: the gates, the current at the start of the step, the load's
// own voltage, and the voltage the bridge must apply.
struct Step {
    double out0, out1, il, load;
    double vab;
};

void expect_sequence(double vdc, std::int64_t dead_steps, const std::vector<Step>& steps)
{
    Bridge bridge(vdc, dead_steps);
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const Step& s = steps[k];
        EXPECT_EQ(bridge.voltage(s.out0, s.out1, s.il, s.load).vab, s.vab) << "step " << k;
    }
}

TEST(Bridge, DeadTimeFollowsTheCurrentsSign)
{
    // Two steps of dead time, vdc = 10. Leg A turns on at step 0: off for steps 0 and 1.
    expect_sequence(10.0, 2,
                    {
                        {1, 0, 2.0, 0, 0.0},    // iL > 0: off A at 0 V, B on at 0 V
                        {1, 0, -2.0, 0, 10.0},  // iL < 0: off A at vdc
                        {1, 0, -2.0, 0, 10.0},  // A on
                        {0, 0, 2.0, 0, 0.0},    // A turns off: off, iL > 0, A at 0
                        {0, 0, -2.0, 0, 10.0},  // iL < 0: A at vdc
                        {0, 0, -2.0, 0, 0.0},   // A on at 0
                        {0, 1, 2.0, 0, -10.0},  // B turns on: off B at vdc when iL > 0
                        {0, 1, -2.0, 0, 0.0},   // off B at 0 when iL < 0
                        {0, 1, -2.0, 0, -10.0}, // B on
                        {1, 0, 2.0, 0, -10.0},  // both change: both off; iL > 0: A 0, B vdc
                        {1, 0, -2.0, 0, 10.0},  // iL < 0: A vdc, B 0
                        {1, 0, -2.0, 0, 10.0},  // both on
                    });
}

TEST(Bridge, DeadTimeRestartsWithEveryChange)
{
    expect_sequence(10.0, 2,
                    {
                        {1, 0, 1.0, 0, 0.0},  // A changes: off
                        {0, 0, 1.0, 0, 0.0},  // changes back within the dead time: off again
                        {1, 0, 1.0, 0, 0.0},  // and again
                        {1, 0, 1.0, 0, 0.0},  // second step of the last dead time
                        {1, 0, 1.0, 0, 10.0}, // on
                    });
}

TEST(Bridge, ZeroCurrentTakesTheVoltageThatKeepsItZero)
{
    // iL = 0: an off leg follows the other leg plus the load's own voltage, within the rails.
    expect_sequence(10.0, 3,
                    {
                        {1, 0, 0.0, 0.0, 0.0},   // rl: A follows B (0 V): nothing starts
                        {1, 0, 0.0, 3.0, 3.0},   // vC = 3: A at 3 V, so vab = vC
                        {1, 0, 0.0, 12.0, 10.0}, // beyond the rail: A at vdc
                        {1, 0, 0.0, 3.0, 10.0},  // A on
                        {0, 1, 0.0, -4.0, -4.0}, // both off: vab = the load's voltage
                        {0, 1, 0.0, -40.0, -10.0},
                    });
}

// A pure inductor (R = 0, L = dt = 1, vdc = 1: every number exact) carrying +1.5 A when leg
// B turns on with three steps of dead time: B off at vdc drives the current down through
// zero; from the first step that starts negative, off B sits at 0 V and the current holds;
// B on after the dead time drives it down again.
TEST(Bridge, DeadTimeSpanningAZeroCrossing)
{
    PlantSettings p;
    p.r = 0.0;
    p.l = 1.0;
    p.i0 = 1.5;
    RlPlant plant = make_rl_plant(p, 1.0);
    Bridge bridge(1.0, 3);
    const double expected_il[] = {1.5, 0.5, -0.5, -0.5, -1.5};
    const double expected_vab[] = {-1.0, -1.0, 0.0, -1.0};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(plant.current(), expected_il[k]) << k;
        const BridgeVoltage v = bridge.voltage(0.0, 1.0, plant.current(), plant.back_voltage());
        EXPECT_EQ(v.vab, expected_vab[k]) << k;
        plant.advance(v.vab);
    }
    EXPECT_EQ(plant.current(), expected_il[4]);
}
