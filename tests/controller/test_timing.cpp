/*
 * Drives timing_update with a clock frequency and a time step and checks what it leaves in the
 * shared state. Ncont must be Ts/dt cut toward zero, with Ts = 4992/Fcpu, and INT32_MIN when the
 * quotient is infinite, NaN or too large.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include "controller_fixture.h"
#include "timing.h"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using Timing = ControllerTest;

std::int32_t ncont_for(double fcpu, double dt)
{
    // The clock frequency is the third input; the other two stay zero.
    const double in[3] = {0.0, 0.0, fcpu};
    timing_update(dt, in);
    return state.Ncont;
}

TEST_F(Timing, CallsPerSamplingPeriodTruncate)
{
    struct Case { double fcpu, dt; std::int32_t expected; };
    // For example 1e6 gives Ts = 4.992e-3, and divided by 1e-4 that is 49.92, so 49. A positive
    // overflow also expects INT32_MIN, not INT32_MAX.
    const Case cases[] = {
        {1e6, 6.24e-4, 8},
        {1e6, 1e-4, 49},            // quotient a little under 50
        {8e6, 6.24e-6, 99},         // exact ratio 100, double quotient just below
        {4e7, 1e-9, 124799},        // exact ratio 124800, likewise one below
        {150e6, 1.664e-7, 200},
        {1e6, 1.0, 0},              // quotient between -1 and 1
        {1e6, -1.0, 0},
        {-1e6, 6.24e-4, -8},        // negative quotient truncates toward zero
        {1e6, -1e-4, -49},
        {0.0, 1e-6, INT32_MIN},     // Ts infinite
        {1e6, 0.0, INT32_MIN},      // division by a zero time step
        {1e6, 1e-300, INT32_MIN},   // quotient past 2^31
        {inf, 1e-6, 0},             // Ts = 0
        {nan, 1e-6, INT32_MIN},
        {1e6, nan, INT32_MIN},
        {inf, 0.0, INT32_MIN},      // 0 / 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ncont_for(c.fcpu, c.dt), c.expected) << "Fcpu = " << c.fcpu << ", dt = " << c.dt;
    }
}

TEST_F(Timing, SamplingPeriodIs4992ClockPeriods)
{
    ncont_for(1e6, 1e-6);
    EXPECT_EQ(state.Fcpu, 1e6);
    EXPECT_EQ(state.Ts, 4992.0 / 1e6);
    ncont_for(0.0, 1e-6);
    EXPECT_EQ(state.Ts, inf);
    ncont_for(inf, 1e-6);
    EXPECT_EQ(state.Ts, 0.0);
}

// The failing quotient comes first and the 8 is asked for twice, so a stale Ts or Ncont would
// show.
TEST_F(Timing, NothingOfThePreviousCallCarriesOver)
{
    EXPECT_EQ(ncont_for(1e6, 0.0), INT32_MIN);
    EXPECT_EQ(ncont_for(1e6, 6.24e-4), 8);
    EXPECT_EQ(ncont_for(8e6, 6.24e-6), 99);
    EXPECT_EQ(ncont_for(1e6, 6.24e-4), 8);
}

}  // namespace
