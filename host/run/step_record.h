// The record of one step of a closed-loop run: what call k of simuser was given and wrote,
// and the power stage around it. The loop fills it, the summary and the traces read it.
#pragma once

#include "simuser.h"

#include <cstdint>

// One call and the plant around it.
struct StepRecord {
    std::int64_t k = 0;
    double t = 0.0;
    double in[SIMUSER_INPUTS] = {};    // reference, measured value, fcpu: what call k was given
    double out[SIMUSER_OUTPUTS] = {};  // what call k wrote: PWM1, PWM2, uk, ref, y, evk, contador, uc
    double vab = 0.0;    // vdc (out0 - out1), held over [t, t+dt); 0 when that is not finite
    double il = 0.0;     // inductor current at t
    double vc = 0.0;     // capacitor voltage at t (rlc)
};

// Where a record belongs in the ring that carries the steps to the host side: the step's
// number, which the host side checks against the record's place (library/step_ring.h).
inline std::int64_t ring_position(const StepRecord& s)
{
    return s.k;
}
