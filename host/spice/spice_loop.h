// The closed loop on a netlist: the steps of run/closed_loop.h (the inputs, the guarded
// call, the record) run from ngspice's accepted-point callback (lockstep.h) instead of a
// loop of simhost's own. The plant's values at t_k are the probes'; the gates' outputs
// drive the external sources over [t_k, t_k+1), 0 V while an output is not finite (the
// step's flags say so, as the bridge's do).
#pragma once

#include "run/closed_loop.h"
#include "spice/lockstep.h"
#include "spice/netlist.h"

#include <array>
#include <cmath>
#include <cstring>

// The circuit's values at t_k as a plant: the first probe, and the second when there is one;
// every probe by its place in spice.probes; the one plant.measure names, which the sensor
// reads.
struct SpicePoint {
    double first = 0.0;
    double second = 0.0;
    double measured = 0.0;
    const double* probes = nullptr;
    double current() const { return first; }
    double second_state() const { return second; }
    double sensed() const { return measured; }
    double probe(std::size_t i) const { return probes[i]; }
    double back_voltage() const { return 0.0; }
    void retune(const PlantSettings&, double) {}  // the scenario refuses events on a netlist's values
};

// What step k needs, kept for the callback.
template <class ReferenceAt, class Recorder>
struct SpiceLoop {
    simuser_function* simuser;
    const LoopSettings& settings;
    const SpiceSettings& spice;
    PowerStage<SpicePoint>& stage;
    ReferenceAt reference_at;
    Reference& reference;
    Recorder& recorder;
    FloatingPointSwitch& fp;
    CallVectors vectors;
    EventCursor events;
    StepRecord local;

    bool at(std::int64_t k, const double* probes, double* held)
    {
        stage.plant.first = probes[0];
        stage.plant.second = spice.probes.size() > 1 ? probes[1] : 0.0;
        stage.plant.probes = probes;
        stage.plant.measured = probes[spice.measured];
        events.at(k, settings.dt, stage, reference);
        StepRecord& step = record_slot(recorder, local);
        closed_loop_call(simuser, settings, stage, reference_at, vectors, fp, step, k);
        step.events = events.applied();
        copy_slots<SIMUSER_OUTPUTS>(step.out, vectors.out, settings.widths.outputs);
        if (spice.probes.size() > 2) {
            std::memcpy(step.more_probes, probes + 2, sizeof(double) * (spice.probes.size() - 2));
        }
        step.vab = 0.0;
        step.flags = 0;
        bool edge = false;
        for (std::size_t i = 0; i < spice.sources.size(); ++i) {
            double v = step.out[spice.sources[i].output];
            if (!std::isfinite(v)) [[unlikely]] {
                v = 0.0;
                step.flags |= BRIDGE_NONFINITE;
            }
            edge = edge || v != held[i];
            held[i] = v;
        }
        recorder.record(step);
        if ((k & (TICK_STEPS - 1)) == 0) {
            recorder.tick(k);
        }
        return edge;
    }
};

// The run's steps on the circuit of sc's netlist; ready() runs before step 0, once ngspice
// has read the circuit and reached its first point. The sensor reads the probe of
// plant.measure. Throws NetlistError, SpiceError, NgspiceUnavailable, VectorsOverrun and
// what the recorder throws.
template <class Recorder, class Ready>
void run_spice_loop(simuser_function* simuser, const LoopSettings& settings, const Scenario& sc, Reference& reference,
                    Recorder& recorder, FloatingPointSwitch& fp, Ready&& ready)
{
    const Circuit circuit = make_circuit(sc.spice, settings.dt, settings.steps);
    const PlantState measure = sc.spice.measured == 0 ? PlantState::il : PlantState::vc;
    PowerStage<SpicePoint> stage{SpicePoint{}, Bridge(0.0, 0), Sensor(sc.sensor, measure, settings.steps),
                                 named_sensors(sc)};
    auto reference_at = [&reference](double t) { return reference.at(t); };
    using Loop = SpiceLoop<decltype(reference_at), Recorder>;
    Loop loop{simuser,
              settings,
              sc.spice,
              stage,
              reference_at,
              reference,
              recorder,
              fp,
              {settings.widths.inputs, settings.widths.outputs},
              EventCursor(settings.events),
              {}};
    bool started = false;
    struct Start {
        Loop& loop;
        bool& started;
        Ready& ready;
    } start{loop, started, ready};
    auto step = [](void* context, std::int64_t k, double, const double* probes, double* held) {
        Start& s = *static_cast<Start*>(context);
        if (!s.started) {
            s.started = true;
            s.ready();
        }
        return s.loop.at(k, probes, held);
    };
    run_lockstep(circuit, sc.spice, settings.dt, settings.steps, LockstepStep{&start, step});
}
