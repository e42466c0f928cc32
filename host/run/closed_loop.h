// The closed loop: call k of simuser happens at t = k dt, with the reference and the
// sensor's reading of the plant at t, and the bridge voltage from its outputs is held over
// [t, t+dt). Events change the plant, the supply, the reference or the sensor's offset from
// the first step whose t_k >= at on; the plant's state carries over.
// The loop knows nothing of files: each step goes to a recorder, so that the same loop can
// feed the traces, a benchmark, or another process.
#pragma once

#include "run/bridge.h"
#include "run/call_guards.h"
#include "run/loop_gain.h"
#include "run/plant.h"
#include "run/reference.h"
#include "scenario/scenario.h"
#include "run/sensor.h"
#include "run/step_record.h"
#include "simuser.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

struct LoopSettings {
    double dt = 0.0;
    double fcpu = 0.0;
    std::int64_t steps = 0;
    std::span<const ScenarioEvent> events;  // in the order they apply
    LoopInjection injection;                // added to its input on its way in (run/loop_gain.h)
    std::span<const InputWire> wiring;      // one wire per input; empty: reference, sensor, fcpu
    VectorWidths widths;                    // the library's: what the loop copies in and out
};

// The first n slots of a vector, from into to; our controller's widths as a copy of constant
// size, which the compiler makes a few moves.
template <int USUAL>
[[gnu::always_inline]] inline void copy_slots(double* to, const double* from, int n)
{
    if (n == USUAL) [[likely]] {
        std::memcpy(to, from, sizeof(double) * USUAL);
    } else {
        std::memcpy(to, from, sizeof(double) * static_cast<std::size_t>(n));
    }
}

// What stands between the controller and the load, and the load; the named sensors of
// [sensors.NAME] (none unless an input is wired to one), and the bridge voltage applied over
// the step before, which they and an input wired to "vab" read.
template <class Plant>
struct PowerStage {
    Plant plant;
    Bridge bridge;
    Sensor sensor;
    std::vector<Sensor::Named> named = {};
    double vab_before = 0.0;
};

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

// The events of a run, applied as their steps come.
class EventCursor {
public:
    explicit EventCursor(std::span<const ScenarioEvent> events)
        : events_(events), next_step_(events.empty() ? -1 : events[0].step)
    {
    }
    // Applies the events of step k, if any: what each changes, from this step on.
    template <class Plant>
    [[gnu::always_inline]] void at(std::int64_t k, double dt, PowerStage<Plant>& stage, Reference& reference)
    {
        if (k == next_step_) [[unlikely]] {
            apply(k, dt, stage, reference);
        }
    }
    // The events applied so far.
    std::uint32_t applied() const { return static_cast<std::uint32_t>(applied_); }
    // The step of the next event to apply, or `none` when every event is applied.
    std::int64_t next_step(std::int64_t none) const { return next_step_ < 0 ? none : next_step_; }

private:
    template <class Plant>
    void apply(std::int64_t k, double dt, PowerStage<Plant>& stage, Reference& reference)
    {
        for (; applied_ < events_.size() && events_[applied_].step == k; ++applied_) {
            const ScenarioEvent& event = events_[applied_];
            if (event.changes_plant) {
                stage.plant.retune(event.plant, dt);
            }
            stage.bridge.set_supply(event.plant.vdc);
            stage.sensor.set_offset(event.sensor_offset);
            for (std::size_t i = 0; i < stage.named.size(); ++i) {
                stage.named[i].sensor.set_offset(event.sensors_offsets[i]);
            }
            if (event.changes_reference) {
                reference.retune(event.reference);
            }
        }
        next_step_ = applied_ < events_.size() ? events_[applied_].step : -1;
    }

    std::span<const ScenarioEvent> events_;
    std::size_t applied_ = 0;
    std::int64_t next_step_;
};

// The value a named sensor measures at step k.
template <class Plant>
[[gnu::always_inline]] inline double sensed(const PowerStage<Plant>& stage, const Sensor::Named& named)
{
    switch (named.signal) {
    case SensedSignal::il: return stage.plant.current();
    case SensedSignal::second_state: return stage.plant.second_state();
    case SensedSignal::vab_before: return stage.vab_before;
    case SensedSignal::probe:
        if constexpr (requires { stage.plant.probe(named.probe); }) {
            return stage.plant.probe(named.probe);  // the scenario gives probes to a netlist's sensors only
        }
        break;
    }
    return 0.0;
}

// The inputs of step k as the scenario's [wiring] gives them, one wire per input of the
// library's widths: each sensor is read once a step whatever reads it, [sensor]'s and every named one an input reads, before any input is
// fed (their noise and delay advance as they do on the default wiring).
template <class Plant, class ReferenceAt>
[[gnu::noinline]] void wired_inputs(const LoopSettings& settings, PowerStage<Plant>& stage, ReferenceAt& reference_at,
                                    StepRecord& step)
{
    const double reference = reference_at(step.t);
    const double sensor_reading = stage.sensor.read(stage.plant);
    for (Sensor::Named& named : stage.named) {
        if (named.read) {
            named.reading = named.sensor.read_value(sensed(stage, named));
        }
    }
    for (std::size_t i = 0; i < settings.wiring.size(); ++i) {
        const InputWire& wire = settings.wiring[i];
        switch (wire.feed) {
        case InputFeed::reference: step.in[i] = reference; break;
        case InputFeed::sensor: step.in[i] = sensor_reading; break;
        case InputFeed::clock: step.in[i] = settings.fcpu; break;
        case InputFeed::time: step.in[i] = step.t; break;
        case InputFeed::parameter: step.in[i] = wire.value; break;
        case InputFeed::plant_current: step.in[i] = stage.plant.current(); break;
        case InputFeed::plant_second: step.in[i] = stage.plant.second_state(); break;
        case InputFeed::bridge_before: step.in[i] = stage.vab_before; break;
        case InputFeed::named_sensor: step.in[i] = stage.named[wire.sensor].reading; break;
        case InputFeed::plant_probe:
            if constexpr (requires { stage.plant.probe(wire.probe); }) {
                step.in[i] = stage.plant.probe(wire.probe);  // a netlist's probe; the scenario offers no other plant one
            }
            break;
        }
    }
}

// The first half of step k of the closed loop: the inputs at t = k dt (the reference and
// the sensor's reading) and the plant's state at t into step, and the call under the guards
// of run/call_guards.h, which leaves the outputs in v.out (the caller copies them into
// step.out where it keeps the record; the vectors are the run's, so that an output the
// library leaves unwritten holds its value). reference_at(t) gives the reference. Throws
// VectorsOverrun. fp: a FloatingPointSwitch or its InLoop.
template <class Plant, class ReferenceAt, class Fp>
[[gnu::always_inline]] inline void closed_loop_call(simuser_function* simuser, const LoopSettings& settings,
                                                    PowerStage<Plant>& stage, ReferenceAt&& reference_at,
                                                    CallVectors& v, Fp& fp, StepRecord& step,
                                                    std::int64_t k)
{
    step.k = k;
    step.t = static_cast<double>(k) * settings.dt;
    if (settings.wiring.empty()) [[likely]] {
        step.in[0] = reference_at(step.t);
        step.in[1] = stage.sensor.read(stage.plant);
        step.in[2] = settings.fcpu;
    } else {
        wired_inputs(settings, stage, reference_at, step);
    }
    if (settings.injection.input >= 0) [[unlikely]] {
        step.in[settings.injection.input] += settings.injection.at(step.t);
    }
    step.il = stage.plant.current();
    step.second_state = stage.plant.second_state();
    copy_slots<SIMUSER_INPUTS>(v.in, step.in, settings.widths.inputs);  // the library sees a copy
    guarded_call(simuser, step.t, settings.dt, v, fp, static_cast<std::uint64_t>(k) + 1, k + 1 == settings.steps);
}

// The second half: the bridge voltage the outputs ask for (bridge.h's rules: 0 V when it is
// not finite) applied over the step, and the plant advanced under it (0 V where it would
// overflow the state); the voltage applied and why the bridge was off into step.
template <class Plant>
[[gnu::always_inline]] inline void closed_loop_advance(PowerStage<Plant>& stage, const double* out, StepRecord& step)
{
    const BridgeVoltage asked =
        stage.bridge.voltage(out[stage.bridge.gate_a()], out[stage.bridge.gate_b()], step.il, stage.plant.back_voltage());
    const AppliedVoltage done = stage.plant.advance(asked.vab);
    step.vab = done.vab;
    stage.vab_before = done.vab;
    step.flags = 0;
    if (asked.nonfinite) [[unlikely]] {
        step.flags |= BRIDGE_NONFINITE;
    }
    if (done.overflow) [[unlikely]] {
        step.flags |= PLANT_OVERFLOW;
    }
}

// Recorder: record(const StepRecord&) for every step, tick(std::int64_t k) now and then,
// and optionally slot() (see record_slot). fp: simhost's floating-point control and the
// library's (run/call_guards.h). Throws VectorsOverrun when a call writes outside its
// vectors; that step is not recorded.
template <class Plant, class Recorder>
void run_closed_loop(simuser_function* simuser, const LoopSettings& settings, PowerStage<Plant>& stage,
                     Reference& reference, Recorder& recorder, FloatingPointSwitch& fp)
{
    StepRecord local;
    // The vectors, one pair for the whole run as a simulator keeps them: an output that the
    // library leaves unwritten holds what it had after the call before (0 before the first),
    // whichever record the step is built in.
    CallVectors vectors(settings.widths.inputs, settings.widths.outputs);
    EventCursor events(settings.events);
    for (std::int64_t k = 0; k < settings.steps; ++k) {
        events.at(k, settings.dt, stage, reference);
        StepRecord& step = record_slot(recorder, local);
        closed_loop_call(simuser, settings, stage, [&](double t) { return reference.at(t); }, vectors, fp, step, k);
        step.events = events.applied();
        // One copy of the outputs, taken once: the bridge, the trace and the summary all see
        // it, whatever a thread of the library writes into the vector after the call.
        copy_slots<SIMUSER_OUTPUTS>(step.out, vectors.out, settings.widths.outputs);
        closed_loop_advance(stage, step.out, step);
        recorder.record(step);
        if ((k & (TICK_STEPS - 1)) == 0) {
            recorder.tick(k);
        }
    }
}
