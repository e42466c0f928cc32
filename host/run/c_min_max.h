// std::fmin and std::fmax written inline (the library's functions are calls, and the
// summary's accounting makes one on every step): a NaN operand gives the other operand, and
// of two equal values (-0 and +0 among them, where the C libraries differ) the first.
#pragma once

[[gnu::always_inline]] inline double c_fmin(double a, double b)
{
    return b < a || a != a ? b : a;
}

[[gnu::always_inline]] inline double c_fmax(double a, double b)
{
    return b > a || a != a ? b : a;
}
