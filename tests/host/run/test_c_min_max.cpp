// The summary's inline minimum and maximum against the C library's fmin and fmax, bit for
// bit, over the values where they could differ.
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
    const double values[] = {0.0, -0.0, 1.0, -1.0, 0.5, 5e-324, -5e-324, 1.7976931348623157e308, inf, -inf, nan, -nan};
    for (const double a : values) {
        for (const double b : values) {
            const double fmin = std::fmin(a, b);
            const double fmax = std::fmax(a, b);
            const double smaller = c_fmin(a, b);
            const double larger = c_fmax(a, b);
            if (std::isnan(fmin)) {
                EXPECT_TRUE(std::isnan(smaller)) << a << ", " << b;
            } else {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(smaller), std::bit_cast<std::uint64_t>(fmin)) << a << ", " << b;
            }
            if (std::isnan(fmax)) {
                EXPECT_TRUE(std::isnan(larger)) << a << ", " << b;
            } else {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(larger), std::bit_cast<std::uint64_t>(fmax)) << a << ", " << b;
            }
        }
    }
}

}  // namespace
