/*
 * Runs only the sampling and control-law stages on a state that each test prepares. Since
 * timing_update is not called, Ncont is whatever the test stored, and the scaling of uc can be
 * checked without a clock or a time step. A sampling request leads to a calculation request, which
 * the control law consumes while it moves the current error into evkm1 for the next sample.
 */
#include <cstdint>

#include "control_law.h"
#include "controller_fixture.h"

namespace {

using ControlLaw = ControllerTest;

// Serves one sampling request with the given inputs, as stages A and B of a call do.
void take_sample(double reference, double measured)
{
    const double in[3] = {reference, measured, 0.0};
    // The counter stage, which raises this request at a bottom, does not run here.
    state.FLAG_muestreo = 1;
    sample_measurement(in);
    control_law(in);
}

TEST_F(ControlLaw, FirstSampleHasNoPreviousError)
{
    state.Ncont = 8;
    take_sample(1.0, 0.25);
    EXPECT_EQ(state.y, 0.25);
    EXPECT_EQ(state.ref, 1.0);
    EXPECT_EQ(state.evk, 0.75);
    EXPECT_EQ(state.uk, 10.653 * 0.75);
    EXPECT_EQ(state.evkm1, 0.75);
    EXPECT_EQ(state.uc, 2.0 * state.uk);
    EXPECT_EQ(state.FLAG_muestreo, 0);
    EXPECT_EQ(state.FLAG_calcu, 0);
}

TEST_F(ControlLaw, ConstantErrorAfterTheFirstSample)
{
    state.Ncont = 8;
    const double e = 0.3;
    take_sample(e, 0.0);
    EXPECT_EQ(state.uk, 10.653 * e);
    for (int k = 0; k < 3; ++k) {
        take_sample(e, 0.0);
        // With e = 0.3 this is 3.1959 - 3.0 = 0.1959; the expected value repeats the law's two
        // products so that rounding agrees exactly.
        EXPECT_EQ(state.uk, 10.653 * e - 10.0 * e);
    }
}

TEST_F(ControlLaw, ScalingFactorIsTheTruncatedQuarterOfNcont)
{
    struct Case { std::int32_t Ncont; double factor; };
    const Case cases[] = {
        {8, 2.0}, {9, 2.0}, {200, 50.0}, {3, 0.0}, {0, 0.0}, {-3, 0.0}, {-8, -2.0}, {INT32_MIN, -536870912.0},
    };
    for (const Case& c : cases) {
        // Without this, evkm1 would hold 1.0 from the previous case and uk would be 0.653 instead
        // of 10.653.
        restore_initial_state();
        state.Ncont = c.Ncont;
        take_sample(1.5, 0.5);
        EXPECT_EQ(state.uc, c.factor * (10.653 * 1.0)) << "Ncont = " << c.Ncont;
    }
}

TEST_F(ControlLaw, NothingHappensWithoutARequest)
{
    state.Ncont = 8;
    take_sample(1.0, 0.5);
    const double kept[] = {state.y, state.ref, state.evk, state.evkm1, state.uk, state.uc};
    const double other[3] = {7.0, -7.0, 1e6};
    // A recalculation from the held uk would show, as the factor would go from 2 to 10.
    state.Ncont = 40;  // a changed Ncont reaches uc only at the next sample
    for (int k = 0; k < 5; ++k) {
        sample_measurement(other);
        control_law(other);
    }
    const double now[] = {state.y, state.ref, state.evk, state.evkm1, state.uk, state.uc};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(now[i], kept[i]) << "state variable " << i;
    }
}

TEST_F(ControlLaw, CalculationRequestAloneTakesOnlyTheReference)
{
    // Stage B serves FLAG_calcu even when stage A did not run in this call: y stays held.
    state.Ncont = 8;
    take_sample(1.0, 0.5);
    state.FLAG_calcu = 1;
    const double in[3] = {2.0, 99.0, 0.0};
    control_law(in);
    EXPECT_EQ(state.y, 0.5);
    EXPECT_EQ(state.ref, 2.0);
    EXPECT_EQ(state.evk, 1.5);
    EXPECT_EQ(state.uk, 10.653 * 1.5 - 10.0 * 0.5);
}

}  // namespace
