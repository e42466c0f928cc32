// std::fmin and std::fmax as the C library computes them on x86 (a NaN operand gives the
// other operand; of two equal values, -0 and +0 included, the second), written inline: the
// library's functions are calls, and the summary's accounting makes one on every step.
#pragma once

[[gnu::always_inline]] inline double c_fmin(double a, double b)
{
    return a < b || b != b ? a : b;
}

[[gnu::always_inline]] inline double c_fmax(double a, double b)
{
    return a > b || b != b ? a : b;
}
