// The closed loop: call k of simuser happens at t = k dt, with the reference and the plant's
// measured value at t, and the bridge voltage from its outputs is held over [t, t+dt).
// The loop knows nothing of files: each step goes to a recorder, so that the same loop can
// feed the traces, a benchmark, or another process.
#pragma once

#include "run/reference.h"
#include "run/step_record.h"
#include "simuser.h"

#include <cmath>
#include <cstdint>
#include <cstring>

struct LoopSettings {
    double dt = 0.0;
    double fcpu = 0.0;
    double vdc = 0.0;
    std::int64_t steps = 0;
};

// The bridge voltage that outputs 0 and 1 ask for, vdc (out0 - out1). When that is not a
// finite number (a library that writes NaN or an infinity there) the bridge is switched
// off for the step: 0 V, so that the plant stays finite whatever the library writes.
inline double bridge_voltage(double vdc, double out0, double out1)
{
    const double v = vdc * (out0 - out1);
    return std::isfinite(v) ? v : 0.0;
}

// Steps between two calls of recorder.tick(k), which may draw progress.
inline constexpr std::int64_t TICK_STEPS = 4096;
static_assert((TICK_STEPS & (TICK_STEPS - 1)) == 0, "ticks are found by masking the step number");

// Where step k's record is built: in the recorder's own storage when it offers some
// (slot(), e.g. a slot of the ring the host side reads), so that simuser writes its outputs
// straight there and nothing is copied; else in the loop's local record.
template <class Recorder>
[[gnu::always_inline]] inline StepRecord& record_slot(Recorder& recorder, StepRecord& local)
{
    if constexpr (requires { recorder.slot(); }) {
        return recorder.slot();
    } else {
        return local;
    }
}

// The first half of step k of the closed loop: the inputs at t = k dt and the plant's state
// at t into step, and the call, which leaves the outputs in out (the caller copies them into
// step.out where it keeps the record). reference_at(t) gives the reference.
template <class Plant, class ReferenceAt>
[[gnu::always_inline]] inline void closed_loop_call(simuser_function* simuser, const LoopSettings& settings, Plant& plant,
                                                    ReferenceAt&& reference_at, double (&out)[SIMUSER_OUTPUTS],
                                                    StepRecord& step, std::int64_t k)
{
    step.k = k;
    step.t = static_cast<double>(k) * settings.dt;
    step.in[0] = reference_at(step.t);
    step.in[1] = plant.measured();
    step.in[2] = settings.fcpu;
    step.il = plant.current();
    step.vc = plant.capacitor_voltage();
    double in[SIMUSER_INPUTS] = {step.in[0], step.in[1], step.in[2]};  // the library sees a copy
    simuser(step.t, settings.dt, in, out);
}

// The bridge voltage the outputs ask for, vdc (out0 - out1), finite or not.
[[gnu::always_inline]] inline double requested_bridge_voltage(const LoopSettings& settings, const double* out)
{
    return settings.vdc * (out[0] - out[1]);
}

// The second half: the bridge voltage held over the step (bridge_voltage's rule: 0 V when
// the requested one is not finite), and the plant advanced under it.
template <class Plant>
[[gnu::always_inline]] inline void closed_loop_advance(Plant& plant, StepRecord& step, double requested)
{
    step.vab = std::isfinite(requested) ? requested : 0.0;
    plant.advance(step.vab);
}

// Step k of the closed loop, both halves; every loop steps through them, so that they all
// step alike. Returns the requested bridge voltage.
template <class Plant, class ReferenceAt>
[[gnu::always_inline]] inline double closed_loop_step(simuser_function* simuser, const LoopSettings& settings, Plant& plant,
                                                      ReferenceAt&& reference_at, double (&out)[SIMUSER_OUTPUTS],
                                                      StepRecord& step, std::int64_t k)
{
    closed_loop_call(simuser, settings, plant, reference_at, out, step, k);
    const double requested = requested_bridge_voltage(settings, out);
    closed_loop_advance(plant, step, requested);
    return requested;
}

// Recorder: record(const StepRecord&) for every step, tick(std::int64_t k) now and then,
// and optionally slot() (see record_slot).
template <class Plant, class Recorder>
void run_closed_loop(simuser_function* simuser, const LoopSettings& settings, Plant& plant, Reference& reference,
                     Recorder& recorder)
{
    StepRecord local;
    // The output vector, one for the whole run as a simulator keeps it: an output that the
    // library leaves unwritten holds what it had after the call before (0 before the first),
    // whichever record the step is built in.
    double out[SIMUSER_OUTPUTS] = {};
    for (std::int64_t k = 0; k < settings.steps; ++k) {
        StepRecord& step = record_slot(recorder, local);
        closed_loop_step(simuser, settings, plant, [&](double t) { return reference.at(t); }, out, step, k);
        std::memcpy(step.out, out, sizeof out);
        recorder.record(step);
        if ((k & (TICK_STEPS - 1)) == 0) {
            recorder.tick(k);
        }
    }
}
