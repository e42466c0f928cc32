// Sampling-period timing (the rule itself is in sampling_period.h).
//
//   Fcpu  = in[2]
//   Ts    = sampling_period(Fcpu)
//   Ncont = steps_per_sample(Ts, dt)
//
// Recomputed on every call from this call's inputs alone, so a change of clock or time
// step takes effect at once.
#include "timing.h"

#include "sampling_period.h"
#include "state.h"

void timing_update(double dt, const double* in)
{
    state.Fcpu = in[2];
    state.Ts = sampling_period(state.Fcpu);
    state.Ncont = steps_per_sample(state.Ts, dt);
}
