// Sampling handshake and control law.
//
//   e(k)  = ref - y
//   u(k)  = 10.653 e(k) - 10.0 e(k-1)
//   uc    = (Ncont/4) u(k)                 control output in counter steps
//
// The counter requests a sample at its bottom (FLAG_muestreo); the next call serves it:
// stage A samples y and raises FLAG_calcu, stage B consumes it in the same call. Each
// product and the difference are rounded to double on their own (the build forbids fused
// multiply-add and wider intermediates). No limit is put on u(k) or uc.
#include "control_law.h"

#include "integer_rules.h"
#include "state.h"

namespace {
constexpr double B0 = 10.653;  // gain on e(k)
constexpr double B1 = 10.0;    // gain on e(k-1), subtracted
}

void sample_measurement(const double* in)
{
    if (state.FLAG_muestreo == 1) {
        state.FLAG_muestreo = 0;
        state.y = in[1];
        state.FLAG_calcu = 1;
    }
}

void control_law(const double* in)
{
    ControllerState& s = state;
    if (s.FLAG_calcu != 1) {
        return;
    }
    s.FLAG_calcu = 0;
    s.ref = in[0];
    s.evk = s.ref - s.y;
    s.uk = B0 * s.evk - B1 * s.evkm1;
    s.evkm1 = s.evk;
    s.uc = static_cast<double>(compare_midpoint(s.Ncont)) * s.uk;
}
