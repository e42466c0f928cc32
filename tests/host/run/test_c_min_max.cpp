// The summary's inline minimum and maximum against the C library's fmin and fmax, bit for
// bit, wherever those are defined to one answer; of two equal values, the first.
#include "run/c_min_max.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

TEST(CMinMax, AreTheCLibrarysBitForBit)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // volatile: the library's functions at run time, not the compiler's folding of them.
    volatile double values[] = {0.0, -0.0, 1.0, -1.0, 0.5, 5e-324, -5e-324, 1.7976931348623157e308, inf, -inf, nan, -nan};
    auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    for (const double a : values) {
        for (const double b : values) {
            const double smaller = c_fmin(a, b);
            const double larger = c_fmax(a, b);
            if (a == b) {
                EXPECT_EQ(bits(smaller), bits(a)) << a << ", " << b;
                EXPECT_EQ(bits(larger), bits(a)) << a << ", " << b;
                continue;
            }
            const double fmin = std::fmin(a, b);
            const double fmax = std::fmax(a, b);
            if (std::isnan(fmin)) {
                EXPECT_TRUE(std::isnan(smaller)) << a << ", " << b;
            } else {
                EXPECT_EQ(bits(smaller), bits(fmin)) << a << ", " << b;
            }
            if (std::isnan(fmax)) {
                EXPECT_TRUE(std::isnan(larger)) << a << ", " << b;
            } else {
                EXPECT_EQ(bits(larger), bits(fmax)) << a << ", " << b;
            }
        }
    }
}

}  // namespace
