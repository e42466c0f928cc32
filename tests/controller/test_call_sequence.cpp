/*
 * Drives whole calls of simuser from the load-time state and checks the output vector against
 * values worked out beforehand, reading the state directly where the outputs do not show enough.
 * At Ncont 8 a period is 8 calls: the counter runs 1 2 3 4 3 2 1 0, samples fall on calls 1, 9 and
 * 17, and the compare registers reload at the tops, calls 4, 12 and 20. State carries over from
 * call to call, so a call's position in the sequence decides what it does, and a loop that starts
 * a new run restores the state first.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "controller_fixture.h"

namespace {

using CallSequence = ControllerTest;

constexpr double dt8 = 6.24e-4;  // with Fcpu 1e6: Ncont 8, top 4, mid-point 2
constexpr double f8 = 1e6;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Compares representations, because == is false for two NaNs and true for 0.0 against -0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(CallSequence, FirstCallAfterLoadSamplesAndStepsTheCounter)
{
    struct Case { double ref, meas, fcpu, dt; };
    const Case cases[] = {
        {1.0, 0.5, 1e6, 6.24e-4}, {-3.0, 2.0, 150e6, 1.664e-7}, {0.0, 0.0, 0.0, 0.0}, {5.0, nan, 1e6, 1.0},
    };
    for (const Case& c : cases) {
        restore_initial_state();
        const Outputs out = call(c.dt, c.ref, c.meas, c.fcpu);
        // Both PWM outputs stay 0 here: the counter is already 1, while the compare registers hold
        // 0 until a top reloads them.
        EXPECT_EQ(out[0], 0.0);
        EXPECT_EQ(out[1], 0.0);
        EXPECT_EQ(out[6], 1.0);
        EXPECT_TRUE(same_bits(out[3], c.ref));
        EXPECT_TRUE(same_bits(out[4], c.meas));
        EXPECT_TRUE(same_bits(out[5], c.ref - c.meas));
        // After a load e(k-1) is 0, so only the first term is left: 1.0 - 0.5 gives uk = 5.3265
        // and, with Ncont 8, uc = 2 * 5.3265 = 10.653.
        EXPECT_TRUE(same_bits(out[2], 10.653 * (c.ref - c.meas)));
        EXPECT_TRUE(same_bits(out[7], static_cast<double>(state.Ncont / 4) * out[2]));
    }
}

TEST_F(CallSequence, EveryCallWritesAllEightOutputs)
{
    call(dt8, 1.0, 0.5, f8);
    // Calls 2 to 11 take in a top (4), a bottom (8) and a sample (9), so an output skipped on one
    // of those paths would keep the marker.
    for (int k = 0; k < 10; ++k) {
        double in[SIMUSER_INPUTS] = {1.0, 0.5, f8};
        double out[8];
        for (double& o : out) o = -12345.0;
        simuser(0.0, dt8, in, out);
        for (int i = 0; i < 8; ++i) {
            EXPECT_NE(out[i], -12345.0) << "output " << i << " on call " << k + 2;
        }
    }
}

TEST_F(CallSequence, WorkedPeriodInSteadyRunning)
{
    // Run into steady operation, then follow one period call by call.
    for (int k = 0; k < 16; ++k) call(dt8, 1.0, 0.9, f8);
    ASSERT_EQ(state.contador, 0);
    ASSERT_EQ(state.FLAG_muestreo, 1);
    // The next sample uses this error as e(k-1) and overwrites evk, so it has to be read before
    // that call.
    const double held_evk = state.evk;

    const Outputs first = call(dt8, 2.0, 0.5, f8);  // the call after a bottom samples
    EXPECT_EQ(first[6], 1.0);
    EXPECT_EQ(first[3], 2.0);
    EXPECT_EQ(first[4], 0.5);
    EXPECT_EQ(first[5], 1.5);
    // With a held error of about 0.1, uk is about 15.98 - 1.0 = 14.98 and uc about 29.96.
    EXPECT_EQ(first[2], 10.653 * 1.5 - 10.0 * held_evk);
    EXPECT_EQ(first[7], 2.0 * first[2]);
    EXPECT_EQ(state.Ncont, 8);
    const std::int32_t reg1_before = state.ComparReg1, reg2_before = state.ComparReg2;

    // If one of these calls sampled, inputs of 7.0 and 7.0 would show as a reference of 7.0 and an
    // error of 0.
    for (double expected : {2.0, 3.0}) {  // only outputs 0, 1 and 6 can change
        const Outputs o = call(dt8, 7.0, 7.0, f8);
        EXPECT_EQ(o[6], expected);
        for (int i : {2, 3, 4, 5, 7}) EXPECT_EQ(o[i], first[i]);
    }
    EXPECT_EQ(state.ComparReg1, reg1_before);
    EXPECT_EQ(state.ComparReg2, reg2_before);

    const Outputs top = call(dt8, 7.0, 7.0, f8);  // the fourth call reaches the top and reloads
    EXPECT_EQ(top[6], 4.0);
    EXPECT_EQ(state.direccion, -1);
    // 2 + 29.96 truncates to 31 and 2 - 29.96 to -27, so at counter 4 PWM1 is on and PWM2 is off.
    EXPECT_EQ(state.ComparReg1, static_cast<std::int32_t>(std::trunc(2.0 + first[7])));
    EXPECT_EQ(state.ComparReg2, static_cast<std::int32_t>(std::trunc(2.0 - first[7])));
    EXPECT_EQ(top[0], 4 < state.ComparReg1 ? 1.0 : 0.0) << "the same call already compares with the new values";
    EXPECT_EQ(top[1], 4 < state.ComparReg2 ? 1.0 : 0.0);

    for (double expected : {3.0, 2.0, 1.0}) EXPECT_EQ(call(dt8, 7.0, 7.0, f8)[6], expected);
    EXPECT_EQ(call(dt8, 7.0, 7.0, f8)[6], 0.0);  // the eighth call: bottom
    EXPECT_EQ(state.direccion, +1);
    EXPECT_EQ(state.FLAG_muestreo, 1);
    EXPECT_EQ(call(dt8, 7.0, 7.0, f8)[3], 7.0) << "the following call starts the next period";
}

TEST_F(CallSequence, ReferenceOneMeasuredHalf)
{
    std::vector<Outputs> out(1);  // out[k] is call k, counted from 1
    for (int k = 1; k <= 40; ++k) out.push_back(call(dt8, 1.0, 0.5, f8));

    EXPECT_EQ(out[1][2], 10.653 * 0.5);
    EXPECT_EQ(out[1][7], 2.0 * (10.653 * 0.5));
    EXPECT_EQ(out[4][6], 4.0);
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(out[k][0] + out[k][1], 0.0) << "call " << k;
    // uc = 10.653 gives 12.653 and -8.653 before truncation; a counter between 0 and 4 is below 12
    // on each call and never below -8.
    for (int k = 4; k <= 11; ++k) {  // the first top reloads 12 and -8
        EXPECT_EQ(out[k][0], 1.0) << "call " << k;
        EXPECT_EQ(out[k][1], 0.0) << "call " << k;
    }
    EXPECT_EQ(out[8][6], 0.0);
    // The second sample has a previous error: uk = 5.3265 - 5.0 = 0.3265 and uc = 0.653, so the
    // top at call 12 loads 2 (from 2.653) and 1 (from 1.347).
    EXPECT_EQ(out[9][2], 10.653 * 0.5 - 10.0 * 0.5);
    EXPECT_EQ(out[9][7], 2.0 * (10.653 * 0.5 - 10.0 * 0.5));
    EXPECT_EQ(state.ComparReg1, 2);  // reloaded at call 12 and every top since with the same uc
    EXPECT_EQ(state.ComparReg2, 1);
    for (int start : {12, 20, 28}) {  // each period, top to top: 3 calls of PWM1, 1 of PWM2
        int on1 = 0, on2 = 0;
        for (int k = start; k < start + 8; ++k) {
            on1 += static_cast<int>(out[k][0]);
            on2 += static_cast<int>(out[k][1]);
            EXPECT_EQ(out[k][0], out[k][6] <= 1.0 ? 1.0 : 0.0) << "call " << k;
            EXPECT_EQ(out[k][1], out[k][6] == 0.0 ? 1.0 : 0.0) << "call " << k;
        }
        EXPECT_EQ(on1, 3);
        EXPECT_EQ(on2, 1);
    }
}

TEST_F(CallSequence, InputsBetweenSamplesChangeNothing)
{
    std::vector<Outputs> steady, disturbed;
    for (int k = 0; k < 24; ++k) steady.push_back(call(dt8, 1.0, 0.5, f8));
    restore_initial_state();
    for (int k = 0; k < 24; ++k) {
        // The other calls keep dt and Fcpu as they are, because Fcpu is taken on every call and
        // not only with a sample.
        const bool sampling = (k % 8 == 0);
        disturbed.push_back(sampling ? call(dt8, 1.0, 0.5, f8) : call(dt8, -50.0 * k, 3.0 * k, f8));
    }
    EXPECT_EQ(steady, disturbed);
}

TEST_F(CallSequence, NaNSampleHoldsOutputsAtZeroUntilTheTopAfterTwoCleanSamples)
{
    // Samples on calls 1, 9, 17, 25; tops on 4, 12, 20, 28.
    std::vector<Outputs> out(1);
    for (int k = 1; k <= 40; ++k) out.push_back(call(dt8, 1.0, k == 9 ? nan : 0.5, f8));
    // The NaN reaches uc and converts to INT32_MIN in both registers at call 12, and no counter
    // value is below that. Call 17 still uses the NaN as e(k-1), so the reload at 20 changes
    // nothing; call 25 gives the first finite uk, which takes effect at 28.
    for (int k = 12; k <= 27; ++k) {
        EXPECT_EQ(out[k][0], 0.0) << "call " << k;
        EXPECT_EQ(out[k][1], 0.0) << "call " << k;
    }
    EXPECT_TRUE(std::isnan(out[17][2])) << "the bad error is still in e(k-1)";
    EXPECT_FALSE(std::isnan(out[25][2]));
    int on = 0;
    for (int k = 28; k < 36; ++k) on += static_cast<int>(out[k][0] + out[k][1]);
    EXPECT_EQ(on, 4) << "recovered at the top after the second clean sample";
}

TEST_F(CallSequence, TimeHasNoEffect)
{
    // Each row repeats every four calls: rising, constant, falling and extreme times. Fcpu changes
    // at k = 20 and dt at k = 30, so the runs are compared across timing changes too.
    const double times[][4] = {{0, 1, 2, 3}, {5, 5, 5, 5}, {3, 2, 1, 0}, {nan, -1e300, 1e300, nan}};
    std::vector<std::vector<Outputs>> runs;
    for (const auto& t : times) {
        restore_initial_state();
        std::vector<Outputs> run;
        for (int k = 0; k < 40; ++k) {
            double in[SIMUSER_INPUTS] = {std::sin(k * 0.3), 0.1 * k, k < 20 ? 1e6 : 8e6};
            Outputs o{};
            simuser(t[k % 4], k < 30 ? dt8 : 6.24e-6, in, o.data());
            run.push_back(o);
        }
        runs.push_back(run);
    }
    for (const auto& run : runs) EXPECT_EQ(run, runs[0]);
}

TEST_F(CallSequence, TopOfZeroTakesNoSecondSample)
{
    // With the top at 0 the counter steps to 1 before it is tested and then meets neither end, so
    // no bottom raises a new sampling request.
    call(1.0, 1.0, 0.0, f8);  // Ncont 0
    for (int k = 2; k <= 50; ++k) {
        const Outputs o = call(1.0, 2.0, 3.0, f8);
        EXPECT_EQ(o[6], k);
        EXPECT_EQ(o[3], 1.0);
        EXPECT_EQ(o[0] + o[1], 0.0);
    }
}

}  // namespace
