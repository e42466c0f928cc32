/*
 * Exercises the counter and compare stages alone, with Ncont, uc and, where needed, the counter
 * set directly in the state. Each tick steps the counter, then tests it for equality with the top
 * and with zero, then compares it with both registers. A top turns the count downward, clears the
 * sampling request and reloads the registers from the mid-point plus and minus uc; a bottom turns
 * it upward and raises the request. Besides normal periods, the tests fix what happens when a
 * changed Ncont leaves the counter outside its usual range.
 */
#include <cstdint>
#include <limits>
#include <vector>

#include "controller_fixture.h"
#include "pwm.h"

namespace {

using Pwm = ControllerTest;

struct Tick { std::int32_t counter, pwm1, pwm2; };

// Stages 4 and 5 of one call, with Ncont and uc as they stand in the state.
Tick tick()
{
    pwm_count();
    pwm_compare();
    return {state.contador, state.PWM1, state.PWM2};
}

// Advances the state by that many ticks, so tests also call it just to reach a given point and
// ignore the result.
std::vector<std::int32_t> counters(int calls)
{
    std::vector<std::int32_t> seen;
    for (int k = 0; k < calls; ++k) {
        seen.push_back(tick().counter);
    }
    return seen;
}

TEST_F(Pwm, EvenNcontCountsUpAndDownWithBothOutputsOnThreeOfEightCalls)
{
    state.Ncont = 8;
    state.uc = 0.0;
    // A braced list is evaluated from left to right, so the elements are in call order.
    const Tick first_top[] = {tick(), tick(), tick(), tick()};
    for (const Tick& t : first_top) {
        if (t.counter < 4) {
            EXPECT_EQ(t.pwm1 + t.pwm2, 0) << "compare registers hold 0 before the first top";
        }
    }
    EXPECT_EQ(first_top[3].counter, 4);
    EXPECT_EQ(state.ComparReg1, 2);
    EXPECT_EQ(state.ComparReg2, 2);

    // Two full periods, top to top. In each, the counter is below 2 at 1, 0 and 1, which gives the
    // three calls.
    const std::int32_t expected_counter[] = {3, 2, 1, 0, 1, 2, 3, 4, 3, 2, 1, 0, 1, 2, 3, 4};
    int on1 = 0, on2 = 0;
    for (std::int32_t expected : expected_counter) {
        const Tick t = tick();
        ASSERT_EQ(t.counter, expected);
        EXPECT_EQ(t.pwm1, t.counter < 2 ? 1 : 0);
        EXPECT_EQ(t.pwm2, t.counter < 2 ? 1 : 0);
        on1 += t.pwm1;
        on2 += t.pwm2;
    }
    EXPECT_EQ(on1, 6);  // 3 of every 8 calls
    EXPECT_EQ(on2, 6);
}

TEST_F(Pwm, OddNcontBehavesLikeTheEvenOneBelowIt)
{
    state.Ncont = 9;
    state.uc = 0.0;
    // 9 / 2 and 9 / 4 truncate to 4 and 2, the same top and mid-point as for 8.
    const std::vector<std::int32_t> nine = counters(24);
    const std::int32_t reg9 = state.ComparReg1;
    restore_initial_state();
    state.Ncont = 8;
    EXPECT_EQ(counters(24), nine);
    EXPECT_EQ(state.ComparReg1, reg9);
}

TEST_F(Pwm, TopOfOneAlternatesAndHoldsBothOutputsAtZero)
{
    // Both values give top 1 and mid-point 0, so with uc 0 the registers reload to 0, and neither
    // counter value, 1 or 0, is below that.
    for (std::int32_t n : {2, 3}) {
        restore_initial_state();
        state.Ncont = n;
        for (int k = 0; k < 10; ++k) {
            const Tick t = tick();
            EXPECT_EQ(t.counter, k % 2 == 0 ? 1 : 0) << "Ncont = " << n;
            EXPECT_EQ(t.pwm1 + t.pwm2, 0);
            EXPECT_EQ(state.FLAG_muestreo, k % 2 == 0 ? 0 : 1) << "the top clears the request, the bottom sets it";
        }
    }
}

TEST_F(Pwm, TopOfZeroIsNeverReachedFromZero)
{
    for (std::int32_t n : {0, 1}) {
        restore_initial_state();
        state.Ncont = n;
        // The load-time value is 1, so it is cleared first; otherwise a request raised by mistake
        // would not show.
        state.FLAG_muestreo = 0;
        for (int k = 1; k <= 20; ++k) {
            const Tick t = tick();
            EXPECT_EQ(t.counter, k);
            EXPECT_EQ(t.pwm1 + t.pwm2, 0);
        }
        EXPECT_EQ(state.FLAG_muestreo, 0);
        EXPECT_EQ(state.direccion, +1);
    }
}

TEST_F(Pwm, CounterAboveAShrunkenTopKeepsRising)
{
    state.Ncont = 20;
    state.contador = 5;
    state.direccion = +1;
    state.ComparReg1 = 7;
    state.ComparReg2 = 3;
    state.uc = 1.0;
    // The top is met only by equality, so a counter that goes from 5 to 6 with the top at 3 is not
    // turned round.
    state.Ncont = 6;  // new top 3, already passed
    EXPECT_EQ(counters(6), (std::vector<std::int32_t>{6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(state.direccion, +1);
    EXPECT_EQ(state.ComparReg1, 7) << "no reload without reaching the top";
    EXPECT_EQ(state.ComparReg2, 3);
}

TEST_F(Pwm, CounterFallingOntoAShrunkenTopReloadsMidFall)
{
    state.Ncont = 20;
    state.contador = 4;
    state.direccion = -1;
    state.uc = 1.5;
    state.ComparReg1 = 6;  // 5 + 1.5 and 5 - 1.5, from the last top with Ncont 20
    state.ComparReg2 = 3;
    state.Ncont = 6;
    // The step from 4 to 3 lands on the new top while falling, so all of a top's actions happen in
    // mid-fall, with the new mid-point of 1.
    const Tick at_top = tick();
    EXPECT_EQ(at_top.counter, 3);
    EXPECT_EQ(state.direccion, -1);
    EXPECT_EQ(state.FLAG_muestreo, 0);
    EXPECT_EQ(state.ComparReg1, 2);  // 1 + 1.5 truncated
    EXPECT_EQ(state.ComparReg2, 0);  // 1 - 1.5 = -0.5 truncated toward zero
    EXPECT_EQ(counters(3), (std::vector<std::int32_t>{2, 1, 0}));
    EXPECT_EQ(state.FLAG_muestreo, 1);
    // From here on, periods of 6 calls: 1 2 3 2 1 0.
    EXPECT_EQ(counters(12), (std::vector<std::int32_t>{1, 2, 3, 2, 1, 0, 1, 2, 3, 2, 1, 0}));
}

TEST_F(Pwm, TopOfZeroReachedFromAboveLetsTheTopWinAndRunsAwayDownward)
{
    state.Ncont = 8;
    state.contador = 1;
    state.direccion = -1;
    state.uc = 3.5;
    // Top and bottom are now both 0, so the step from 1 to 0 meets both tests in one tick.
    state.Ncont = 0;
    const Tick at_zero = tick();
    EXPECT_EQ(at_zero.counter, 0);
    EXPECT_EQ(state.direccion, -1) << "the top's settings stand when both tests hold";
    EXPECT_EQ(state.FLAG_muestreo, 0);
    EXPECT_EQ(state.ComparReg1, 3);
    EXPECT_EQ(state.ComparReg2, -3);
    // The count goes on downward and meets neither end again. Every value is below register 1's 3,
    // while register 2's -3 is passed only from -4 on.
    for (std::int32_t expected = -1; expected >= -6; --expected) {
        const Tick t = tick();
        ASSERT_EQ(t.counter, expected);
        EXPECT_EQ(t.pwm1, 1);
        EXPECT_EQ(t.pwm2, expected <= -4 ? 1 : 0) << "counter " << expected;
    }
}

TEST_F(Pwm, CounterRisingOntoZeroWithTopZeroAlsoLetsTheTopWin)
{
    state.Ncont = 1;
    state.contador = -1;
    state.direccion = +1;
    state.uc = -2.25;
    // The tick arrives at 0 from below; a bottom would leave the direction at +1, but the top
    // turns it to -1 and the counter would fall again.
    tick();
    EXPECT_EQ(state.contador, 0);
    EXPECT_EQ(state.direccion, -1);
    EXPECT_EQ(state.FLAG_muestreo, 0);
    EXPECT_EQ(state.ComparReg1, -2);
    EXPECT_EQ(state.ComparReg2, 2);
}

TEST_F(Pwm, CompareValuesTruncateTowardZeroAndAreNotLimited)
{
    struct Case { double uc; std::int32_t reg1, reg2; int on1, on2; };
    const Case cases[] = {
        {0.0, 2, 2, 3, 3},
        {0.5, 2, 1, 3, 1},     // the two need not move by the same count
        {2.7, 4, 0, 7, 0},     // 2 - 2.7 = -0.7 gives 0, not -1
        {3.0, 5, -1, 8, 0},    // beyond the top: always 1; below zero: always 0
        {-3.0, -1, 5, 0, 8},
        {1e12, INT32_MIN, INT32_MIN, 0, 0},  // out of range: both held at 0
        {std::numeric_limits<double>::quiet_NaN(), INT32_MIN, INT32_MIN, 0, 0},
    };
    for (const Case& c : cases) {
        restore_initial_state();
        state.Ncont = 8;
        state.uc = c.uc;
        counters(4);  // first top
        EXPECT_EQ(state.ComparReg1, c.reg1) << "uc = " << c.uc;
        EXPECT_EQ(state.ComparReg2, c.reg2) << "uc = " << c.uc;
        int on1 = 0, on2 = 0;
        // These calls go 3 2 1 0 1 2 3 4, one whole period. A register of 4 is therefore above the
        // counter on 7 of them, and one of 5 on all 8.
        for (int k = 0; k < 8; ++k) {
            const Tick t = tick();
            on1 += t.pwm1;
            on2 += t.pwm2;
        }
        EXPECT_EQ(on1, c.on1) << "uc = " << c.uc;
        EXPECT_EQ(on2, c.on2) << "uc = " << c.uc;
    }
}

TEST_F(Pwm, DutyIsTwoCMinusOneCallsOfTwoH)
{
    // Ncont 16: top H = 8, mid-point 4, period 16 calls.
    for (int c = 1; c <= 8; ++c) {
        restore_initial_state();
        state.Ncont = 16;
        // The mid-point is 4, so the register becomes 4 + (c - 4) = c.
        state.uc = c - 4;
        counters(8);
        int on = 0;
        for (int k = 0; k < 16; ++k) {
            on += tick().pwm1;
        }
        // The counter is 0 once per period and each of 1 to c - 1 twice: for c = 3 the calls at 0,
        // 1, 1, 2 and 2 make 5. Even c = 8 leaves PWM1 off for the one call at the top.
        EXPECT_EQ(on, 2 * c - 1) << "compare value " << c;
    }
}

TEST_F(Pwm, CounterWrapsAtTheTopOfTheRangeAndActsAsABottomAtZero)
{
    state.Ncont = 0;
    state.contador = 2147483647;
    state.direccion = +1;
    state.ComparReg1 = 2;
    state.ComparReg2 = INT32_MIN;
    state.FLAG_muestreo = 0;
    const Tick wrapped = tick();
    EXPECT_EQ(wrapped.counter, INT32_MIN);
    EXPECT_EQ(wrapped.pwm1, 1) << "a negative counter is below the compare register";
    EXPECT_EQ(wrapped.pwm2, 0) << "nothing is below -2147483648";

    state.Ncont = 8;
    // Placed just below zero to stand for the end of the long climb from INT32_MIN.
    state.contador = -2;
    EXPECT_EQ(tick().counter, -1);
    EXPECT_EQ(tick().counter, 0);
    EXPECT_EQ(state.direccion, +1);
    EXPECT_EQ(state.FLAG_muestreo, 1) << "zero acts as a bottom and requests a sample";
    EXPECT_EQ(counters(4), (std::vector<std::int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(state.direccion, -1) << "back to normal running";
}

TEST_F(Pwm, DownwardRunAwayWrapsTheOtherWay)
{
    state.Ncont = 0;
    state.contador = INT32_MIN;
    state.direccion = -1;
    // INT32_MIN - 1 wraps to the highest value, from which the counter keeps falling.
    EXPECT_EQ(tick().counter, 2147483647);
}

}  // namespace
