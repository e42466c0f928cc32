// Sampling-period timing: how many host time steps make one sampling period.
#pragma once

// Fcpu := in[2];  Ts := 4992 / Fcpu;  Ncont := trunc32(Ts / dt)
void timing_update(double dt, const double* in);
