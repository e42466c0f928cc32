// A second, deliberately plain implementation of the controller, used by the fuzz targets as
// the expected behaviour of every call. It shares no code with module/ or controller/ and
// does its integer rules its own way (64-bit arithmetic, std::trunc, magnitude division),
// so that a slip in either implementation shows up as a difference in the outputs.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace reference {

using Outputs = std::array<double, 8>;

// Double to 32-bit signed integer: toward zero; NaN, infinities and anything whose
// truncation lies outside [-2^31, 2^31 - 1] give -2^31.
inline std::int32_t truncate_to_int32(double x)
{
    constexpr std::int32_t lowest = -2147483647 - 1;
    if (std::isnan(x) || std::isinf(x)) return lowest;
    const double whole = std::trunc(x);
    if (whole < -2147483648.0 || whole > 2147483647.0) return lowest;
    return static_cast<std::int32_t>(whole);
}

// 32-bit two's-complement sum, worked out in 64 bits and folded back into range.
inline std::int32_t wrapping_sum(std::int32_t a, std::int32_t b)
{
    std::int64_t s = static_cast<std::int64_t>(a) + static_cast<std::int64_t>(b);
    if (s > 2147483647LL) s -= 4294967296LL;
    if (s < -2147483648LL) s += 4294967296LL;
    return static_cast<std::int32_t>(s);
}

// n / d truncated toward zero, through the magnitude (64-bit, so -2^31 is no special case).
inline std::int32_t divide_toward_zero(std::int32_t n, std::int64_t d)
{
    const std::int64_t magnitude = n < 0 ? -static_cast<std::int64_t>(n) : n;
    const std::int64_t q = magnitude / d;
    return static_cast<std::int32_t>(n < 0 ? -q : q);
}

struct Controller {
    // Load-time values: only the sampling request and the direction start away from zero.
    int sample_request = 1;  // FLAG_muestreo
    int calc_request = 0;    // FLAG_calcu, 0 between calls
    std::int32_t direction = 1;
    std::int32_t counter = 0;
    std::int32_t calls_per_period = 0;  // Ncont of the last call
    double measured = 0.0, reference = 0.0, error = 0.0, previous_error = 0.0;
    double law_output = 0.0, counts_output = 0.0;  // uk and uc
    std::int32_t compare1 = 0, compare2 = 0;
    int pwm1 = 0, pwm2 = 0;

    Outputs step(double dt, const double* in)
    {
        // Timing: calls per sampling period of 4992 clock periods.
        const double clock_hz = in[2];
        const double period = 4992.0 / clock_hz;
        calls_per_period = truncate_to_int32(period / dt);
        const std::int32_t top = divide_toward_zero(calls_per_period, 2);
        const std::int32_t mid = divide_toward_zero(calls_per_period, 4);

        // Sampling, then the calculation it requests, in the same call.
        if (sample_request == 1) {
            sample_request = 0;
            measured = in[1];
            calc_request = 1;
        }
        if (calc_request == 1) {
            calc_request = 0;
            reference = in[0];
            error = reference - measured;
            const double on_current = 10.653 * error;
            const double on_previous = 10.0 * previous_error;
            law_output = on_current - on_previous;
            previous_error = error;
            counts_output = static_cast<double>(mid) * law_output;
        }

        // Counter: bottom first, then top, whose settings win when both hold.
        counter = wrapping_sum(counter, direction);
        if (counter == 0) {
            direction = 1;
            sample_request = 1;
        }
        if (counter == top) {
            direction = -1;
            sample_request = 0;
            compare1 = truncate_to_int32(static_cast<double>(mid) + counts_output);
            compare2 = truncate_to_int32(static_cast<double>(mid) - counts_output);
        }
        pwm1 = counter < compare1 ? 1 : 0;
        pwm2 = counter < compare2 ? 1 : 0;

        return {static_cast<double>(pwm1), static_cast<double>(pwm2), law_output, reference,
                measured, error, static_cast<double>(counter), counts_output};
    }
};

}  // namespace reference
