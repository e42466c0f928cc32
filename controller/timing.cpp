// Sampling-period timing.
//
//   Ts    = 4992 / Fcpu          (seconds when Fcpu is in hertz)
//   Ncont = trunc32(Ts / dt)     (calls per sampling period)
//
// Recomputed on every call from this call's inputs alone, so a change of clock or time
// step takes effect at once. Truncation, not rounding: a quotient that lands just below a
// whole number (8e6 Hz with dt = 6.24e-6 s gives 99.999...) counts one call short.
#include "timing.h"

#include "integer_rules.h"
#include "state.h"

namespace {
constexpr double CLOCKS_PER_SAMPLE = 4992.0;
}

void timing_update(double dt, const double* in)
{
    Fcpu = in[2];
    Ts = CLOCKS_PER_SAMPLE / Fcpu;
    Ncont = to_int32(Ts / dt);
}
