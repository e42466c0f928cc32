// Sampling-period timing: how many host time steps make one sampling period.
#pragma once

// Fcpu := in[2];  Ts := sampling_period(Fcpu);  Ncont := steps_per_sample(Ts, dt)
// (the rule: sampling_period.h)
void timing_update(double dt, const double* in);
