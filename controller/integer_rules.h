// Integer rules of the emulated processor, shared by the timing, the control law and the
// PWM counter. Written so that every case is defined behaviour in C++, whatever the compiler
// would otherwise do with an out-of-range conversion or a signed overflow.
#pragma once

#include <cstdint>

// Double to 32-bit signed integer, as the processor's truncating conversion does it:
// toward zero; NaN, an infinity, or a value whose truncation does not fit in 32 bits
// gives -2147483648.
inline std::int32_t to_int32(double x)
{
    // Both bounds are exact doubles; every x strictly between them truncates into range.
    if (x > -2147483649.0 && x < 2147483648.0) {
        return static_cast<std::int32_t>(x);
    }
    return INT32_MIN;
}

// 32-bit two's-complement addition: 2147483647 + 1 gives -2147483648.
inline std::int32_t add_wrap(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// The counter's top and the compare mid-point: integer divisions truncating toward zero.
// Neither overflows for any Ncont (only a division by -1 could).
inline std::int32_t counter_top(std::int32_t Ncont) { return Ncont / 2; }
inline std::int32_t compare_midpoint(std::int32_t Ncont) { return Ncont / 4; }
