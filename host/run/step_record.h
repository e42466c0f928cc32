// The record of one step of a closed-loop run: what call k of simuser was given and wrote,
// and the power stage around it. The loop fills it, the summary and the traces read it.
#pragma once

#include "simuser.h"

#include <cstdint>

// Why the bridge was off (0 V) over a step.
inline constexpr std::uint32_t BRIDGE_NONFINITE = 1;  // the voltage asked for was not finite
inline constexpr std::uint32_t PLANT_OVERFLOW = 2;    // it would have carried the plant's state past the largest double

// One call and the plant around it.
struct StepRecord {
    std::int64_t k = 0;
    double t = 0.0;
    double in[SIMUSER_INPUTS] = {};    // reference, measured value, fcpu: what call k was given
    double out[SIMUSER_OUTPUTS] = {};  // what call k wrote: PWM1, PWM2, uk, ref, y, evk, contador, uc
    double vab = 0.0;           // the bridge voltage applied over [t, t+dt); 0 when off (flags)
    double il = 0.0;            // inductor current at t
    double second_state = 0.0;  // the plant's other state at t: vC (rlc) or w (dcmotor)
    std::uint32_t flags = 0;    // BRIDGE_NONFINITE, PLANT_OVERFLOW: why the bridge was off
    std::uint32_t events = 0;   // events applied up to and including this step
};

// Where a record belongs in the ring that carries the steps to the host side: the step's
// number, which the host side checks against the record's place (side/step_ring.h).
inline std::int64_t ring_position(const StepRecord& s)
{
    return s.k;
}
