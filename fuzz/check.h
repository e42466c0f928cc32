// What every fuzz target checks after a call, and how it stops when a check fails: a
// message naming the call and the value at fault on stderr, then abort(), which libFuzzer
// records as a crash together with the input that caused it.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "call_script.h"
#include "reference_controller.h"

namespace fuzz {

[[noreturn]] inline void fail(long call_number, const char* what)
{
    std::fprintf(stderr, "\nfuzz check failed on call %ld: %s\n", call_number, what);
    std::abort();
}

inline std::uint64_t bits_of(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline void describe_call(const Call& c)
{
    std::fprintf(stderr, "  time %a dt %a in {%a, %a, %a}\n", c.time, c.dt, c.in[0], c.in[1], c.in[2]);
}

// Invariants the host can see: the PWM outputs are 0 or 1 and the counter is a 32-bit
// integer; then the eight outputs, bit for bit, against the reference controller.
inline void check_outputs(long call_number, const Call& call, const double* out, const reference::Outputs& expected)
{
    static const char* const names[8] = {"PWM1", "PWM2", "uk", "ref", "y", "evk", "contador", "uc"};
    for (int i = 0; i < 2; ++i) {
        if (out[i] != 0.0 && out[i] != 1.0) {
            describe_call(call);
            std::fprintf(stderr, "  output %d (%s) = %a\n", i, names[i], out[i]);
            fail(call_number, "a PWM output is neither 0 nor 1");
        }
    }
    if (!(out[6] >= -2147483648.0 && out[6] <= 2147483647.0) || out[6] != static_cast<double>(static_cast<std::int32_t>(out[6]))) {
        describe_call(call);
        std::fprintf(stderr, "  output 6 (contador) = %a\n", out[6]);
        fail(call_number, "output 6 is not a 32-bit counter value");
    }
    for (int i = 0; i < 8; ++i) {
        if (bits_of(out[i]) != bits_of(expected[i])) {
            describe_call(call);
            std::fprintf(stderr, "  output %d (%s): got %a (0x%016" PRIx64 "), expected %a (0x%016" PRIx64 ")\n", i,
                         names[i], out[i], bits_of(out[i]), expected[i], bits_of(expected[i]));
            fail(call_number, "output differs from the reference controller");
        }
    }
}

}  // namespace fuzz
