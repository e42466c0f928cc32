// A circuit run by ngspice in lockstep with the library's steps: ngspice's transient lands
// on every t_k = k dt, and step k runs there, once, at the accepted point, never at a point
// the solver rejects.
//
//   - The solver is steered from its synchronisation callback: a step that would end past
//     t_k is cut to end on it (and one that would leave a sliver before it, to half the way);
//     right after a gate edge the step is at most EDGE_STEP dt, and the edge is a breakpoint,
//     so that the solver restarts at first order after it.
//   - Step k runs from the accepted-point callback at t_k, with the probes' values there.
//     With uic (no operating point) the solver reports no point at t = 0: step 0 runs at its
//     first point, FIRST_POINT dt after 0 (a breakpoint set before the start), where the
//     initial conditions stand; its outputs hold from there. (A gate edge much closer to
//     the start leaves a switch or a diode no step the solver accepts.)
//   - The external sources return the values step k set, held until step k + 1 (zero-order
//     hold).
//   - ngspice's return codes say nothing of a failure (an unparsed circuit, a singular
//     matrix, a step too small): a failure is found in its text and in the steps it did not
//     reach. A transient that makes no step for spice.watchdog seconds is halted as hung.
#pragma once

#include "scenario/spice_settings.h"
#include "spice/netlist.h"

#include <cstdint>
#include <stdexcept>

inline constexpr double FIRST_POINT = 1e-4;  // of dt: where step 0 reads the initial state
inline constexpr double EDGE_STEP = 0.01;    // of dt: the first step after a gate edge, at most
inline constexpr double LANDING = 1e-6;      // of dt: a point this close to t_k is t_k

// The netlist is at fault, or ngspice failed on it: what() names ngspice's message and the
// netlist's line.
class SpiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ngspice did not come back from a hang even when halted: only ending its process ends it.
class SpiceHung : public SpiceError {
public:
    using SpiceError::SpiceError;
};

// What runs at each step: step(context, k, t, probes, held) with the accepted point's time t
// (t_k within LANDING dt) and the probes' values there (in the order of spice.probes); it writes the sources' values from t_k on into held (in the
// order of spice.sources) and returns whether one changed (an edge). What it throws ends
// the run and is thrown again by run_lockstep.
struct LockstepStep {
    void* context;
    bool (*step)(void* context, std::int64_t k, double t, const double* probes, double* held);
};

// How the solver went: its accepted points and the points it rejected and redid.
struct LockstepCounts {
    std::int64_t accepted = 0;
    std::int64_t rejected = 0;
};

// Runs the circuit for steps steps of dt. Throws SpiceError, NgspiceUnavailable (ngspice.h)
// or what the step threw.
LockstepCounts run_lockstep(const Circuit& circuit, const SpiceSettings& spice, double dt, std::int64_t steps, LockstepStep step);
