/*
 * Pins down the integer arithmetic under the controller: conversion from double, wrapping
 * addition, and the counter's top and mid-point. The functions hold no state, so each table row
 * stands alone.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "integer_rules.h"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(IntegerRules, ConversionTruncatesTowardZeroAndMapsTheRestToTheLowestValue)
{
    struct Case { double x; std::int32_t expected; };
    // INT32_MIN is both a proper result, as for -2147483648.75, and the mark for NaN or out of
    // range, so a caller cannot tell them apart. A plain C++ cast would be undefined for the
    // latter.
    const Case cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {0.7, 0},
        {-0.7, 0},                    // toward zero, not toward minus infinity
        {3.999999, 3},
        {-3.999999, -3},
        {2147483647.0, 2147483647},
        {2147483647.75, 2147483647},  // truncates into range
        {2147483648.0, INT32_MIN},    // first value past the top
        {-2147483648.0, INT32_MIN},
        {-2147483648.75, INT32_MIN},
        {-2147483649.0, INT32_MIN},
        {1e300, INT32_MIN},
        {-1e300, INT32_MIN},
        {inf, INT32_MIN},
        {-inf, INT32_MIN},
        {nan, INT32_MIN},
        {-nan, INT32_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_int32(c.x), c.expected) << "x = " << c.x;
    }
}

TEST(IntegerRules, AdditionWrapsInTwosComplement)
{
    // Plain signed addition that overflows is undefined in C++, so the wrap has to be guaranteed
    // by the function.
    EXPECT_EQ(add_wrap(2147483647, 1), INT32_MIN);
    EXPECT_EQ(add_wrap(INT32_MIN, -1), 2147483647);
    EXPECT_EQ(add_wrap(-1, 1), 0);
    EXPECT_EQ(add_wrap(41, 1), 42);
}

TEST(IntegerRules, TopAndMidpointTruncateTowardZero)
{
    // For -7 the quotients -3.5 and -1.75 give -3 and -1; rounding down would give -4 and -2.
    struct Case { std::int32_t Ncont, top, mid; };
    const Case cases[] = {
        {8, 4, 2}, {9, 4, 2}, {99, 49, 24}, {3, 1, 0}, {1, 0, 0}, {0, 0, 0},
        {-3, -1, 0}, {-7, -3, -1}, {-8, -4, -2},
        {INT32_MIN, -1073741824, -536870912},
        {2147483647, 1073741823, 536870911},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(counter_top(c.Ncont), c.top) << "Ncont = " << c.Ncont;
        EXPECT_EQ(compare_midpoint(c.Ncont), c.mid) << "Ncont = " << c.Ncont;
    }
}

}  // namespace
