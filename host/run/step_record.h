// The record of one step of a closed-loop run: what call k of simuser was given and wrote,
// and the power stage around it. The loop fills it, the summary and the traces read it.
//
// The vectors are held at the widest widths a library may declare, after the plant's
// values, so that the first cache line holds everything but the vectors' far slots. A run
// fills the slots of its own widths (LoopSettings::widths), and at least in[0..2] and
// out[0..7], which the summary reads whatever the widths (0 past the library's own).
#pragma once

#include "scenario/library_description.h"
#include "scenario/spice_settings.h"
#include "simuser.h"

#include <cstdint>

// Why the bridge was off (0 V) over a step.
inline constexpr std::uint32_t BRIDGE_NONFINITE = 1;  // the voltage asked for was not finite
inline constexpr std::uint32_t PLANT_OVERFLOW = 2;    // it would have carried the plant's state past the largest double

// One call and the plant around it.
struct StepRecord {
    std::int64_t k = 0;
    double t = 0.0;
    double vab = 0.0;           // the bridge voltage applied over [t, t+dt); 0 when off (flags)
    double il = 0.0;            // inductor current at t
    double second_state = 0.0;  // the plant's other state at t: vC (rlc) or w (dcmotor)
    std::uint32_t flags = 0;    // BRIDGE_NONFINITE, PLANT_OVERFLOW: why the bridge was off
    std::uint32_t events = 0;   // events applied up to and including this step
    // What call k was given (by default the reference, the measured value, fcpu) and what it
    // wrote (our controller: PWM1, PWM2, uk, ref, y, evk, contador, uc). A loop makes its
    // record once and fills it step after step: clearing 64 slots a step would cost more
    // than the rest of the record.
    double in[MAX_INPUTS] = {};
    double out[MAX_OUTPUTS] = {};
    // A netlist's probes past the first two (which il and second_state hold), in the order of
    // spice.probes; last, where the built-in plants' steps never reach.
    double more_probes[MAX_SPICE_PROBES - 2] = {};
};

// Where a record belongs in the ring that carries the steps to the host side: the step's
// number, which the host side checks against the record's place (side/step_ring.h).
inline std::int64_t ring_position(const StepRecord& s)
{
    return s.k;
}
