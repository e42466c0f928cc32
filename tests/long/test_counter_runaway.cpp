// The counter's run-away on the built library, all the way round: with a top the counter
// never reaches (Ncont 0, top 0) it counts up on every call to 2147483647, wraps to
// -2147483648, climbs back to 0 (2^32 calls in all), and there acts as a bottom. With the
// top at 4 by then, the next call samples and the controller is back in normal running.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include <gtest/gtest.h>

#include "simuser.h"

namespace {

using Simuser = simuser_function*;

constexpr double fcpu = 1e6;
constexpr double dt_without_top = 1.0;  // Ts / dt = 0.004992: Ncont 0, top 0
constexpr double dt_top_4 = 6.24e-4;    // Ncont 8: top 4, mid-point 2

class Stopwatch {
public:
    double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

TEST(CounterRunaway, WrapsClimbsToZeroActsAsBottomAndReturnsToNormalRunning)
{
    ASSERT_EQ(dlopen(CONTROLLER_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the run needs a fresh load";
    void* handle = dlopen(CONTROLLER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto simuser = reinterpret_cast<Simuser>(dlsym(handle, "simuser"));
    ASSERT_NE(simuser, nullptr) << dlerror();

    double in[3] = {1.0, 0.5, fcpu};
    double out[8];
    const Stopwatch clock;

    // Call 1 samples reference 1 and measured value 0.5. The reference then moves to 7, which
    // only the next sample, a whole run-away later, can pick up.
    simuser(0.0, dt_without_top, in, out);
    ASSERT_EQ(out[6], 1.0);
    ASSERT_EQ(out[3], 1.0);
    in[0] = 7.0;

    // Up to the largest counter value: no turn, no sample, compare registers still 0, so
    // both outputs 0.
    for (std::int64_t k = 2; k <= INT32_MAX; ++k) {
        simuser(static_cast<double>(k), dt_without_top, in, out);
        if (out[6] != static_cast<double>(k) || out[0] != 0.0 || out[1] != 0.0 || out[3] != 1.0) {
            FAIL() << "call " << k << ": counter " << out[6] << ", PWM " << out[0] << " " << out[1] << ", ref " << out[3];
        }
    }
    std::printf("counter at 2147483647 after %.1f s\n", clock.seconds());

    // One step more wraps. Below the compare registers (0), both outputs are 1.
    simuser(0.0, dt_without_top, in, out);
    ASSERT_EQ(out[6], -2147483648.0);
    ASSERT_EQ(out[0], 1.0);
    ASSERT_EQ(out[1], 1.0);

    // Climbing back with a top of 4 now in force: negative counters never meet it.
    for (std::int64_t c = INT32_MIN + 1; c < 0; ++c) {
        simuser(static_cast<double>(c), dt_top_4, in, out);
        if (out[6] != static_cast<double>(c) || out[0] != 1.0 || out[1] != 1.0 || out[3] != 1.0) {
            FAIL() << "counter " << c << ": got counter " << out[6] << ", PWM " << out[0] << " " << out[1] << ", ref " << out[3];
        }
    }
    std::printf("counter back at -1 after %.1f s\n", clock.seconds());

    // 0 is a bottom: the counter turns up and requests a sample, which the next call takes.
    simuser(0.0, dt_top_4, in, out);
    ASSERT_EQ(out[6], 0.0);
    ASSERT_EQ(out[0], 0.0);  // 0 < 0 fails for both registers
    ASSERT_EQ(out[1], 0.0);
    ASSERT_EQ(out[3], 1.0) << "no sample on the bottom call itself";

    simuser(0.0, dt_top_4, in, out);
    ASSERT_EQ(out[6], 1.0);
    ASSERT_EQ(out[3], 7.0) << "the call after the bottom samples the new reference";
    ASSERT_EQ(out[4], 0.5);
    const double evk = 7.0 - 0.5, previous_evk = 1.0 - 0.5;
    const double uk = 10.653 * evk - 10.0 * previous_evk;
    EXPECT_EQ(out[2], uk);
    EXPECT_EQ(out[7], 2.0 * uk);

    // Normal running: 2, 3, 4 (top: the registers reload from uc), down to 0, and round again,
    // sampling on each call after a bottom. With mid-point 2 and uc far above the top, PWM1
    // is 1 and PWM2 is 0 from the first top on.
    const std::int32_t counters[] = {2, 3, 4, 3, 2, 1, 0, 1, 2, 3, 4, 3, 2, 1, 0, 1};
    const std::int32_t first_top = 4;
    bool after_top = false;
    for (const std::int32_t expected : counters) {
        simuser(0.0, dt_top_4, in, out);
        ASSERT_EQ(out[6], static_cast<double>(expected));
        after_top = after_top || expected == first_top;
        EXPECT_EQ(out[0], after_top ? 1.0 : 0.0) << "counter " << expected;
        EXPECT_EQ(out[1], 0.0) << "counter " << expected;
    }
    EXPECT_EQ(out[2], 10.653 * evk - 10.0 * evk) << "the second sample after the run-away";
    // 1 + (2^31 - 2) up, 1 to wrap, 2^31 - 1 back to -1, 2 to the sample, then the periods.
    const long long calls = 1 + (2147483648LL - 2) + 1 + (2147483648LL - 1) + 2 + static_cast<long long>(std::size(counters));
    std::printf("back in normal running after %.1f s, %lld calls\n", clock.seconds(), calls);

    EXPECT_EQ(dlclose(handle), 0);
}

}  // namespace
