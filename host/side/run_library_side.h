// The library side of a run: loads the library (only there, never in the host process) and
// runs the closed loop, publishing every step into the ring.
//
// With nothing but the summary to record, the steps need not cross to the host side one by
// one: the summary is kept here (summary_side.h).
#pragma once

#include "side/summary_side.h"
#if !defined(_WIN32)
#include "library/preloaded_library.h"
#endif
#include "side/guard_trap.h"
#include "library/simuser_library.h"
#include "side/library_side.h"
#include "os/interrupt.h"
#include "run/closed_loop.h"
#include "run/plant.h"
#include "scenario/scenario.h"
#include "run/scenario_loop.h"
#include "run/summary_accumulator.h"
#ifdef SIMHOST_SPICE
#include "spice/spice_loop.h"
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <type_traits>

struct RunLibrarySide {
    const Scenario& sc;
    const Reference& reference;  // as it is before the first step: each run steps a copy of its own
    SummarySnapshots* snapshots;  // summary on this side, or nullptr: every step crosses
    StopRequest& stop;

    // Between two ticks of the loop: has the host side asked the run to stop?
    static void check_stop(const StopRequest& stop)
    {
        if (stop.requested.load(std::memory_order_relaxed) != 0) {
            throw StopRequested{};
        }
    }

    // Every step crosses to the host side.
    struct Publishing {
        StepPublisher<StepRecord>& publisher;
        StopRequest& stop;
        [[gnu::always_inline]] StepRecord& slot() { return publisher.slot(); }
        [[gnu::always_inline]] void record(const StepRecord&) { publisher.commit(); }
        void tick(std::int64_t) { check_stop(stop); }
    };

    LoopSettings loop_settings() const { return loop_settings_for(sc); }

    // The power stage at the start of the run, with its load.
    template <class Plant>
    PowerStage<Plant> power_stage(Plant plant) const
    {
        const auto& gates = sc.library_info.gates;
        return {plant, Bridge(sc.plant.vdc, sc.plant.dead_time_steps, gates[0], gates[1]),
                Sensor(sc.sensor, sc.plant.measure, sc.steps), named_sensors(sc)};
    }

    // f(plant) with the run's load, made for its kind.
    template <class F>
    void with_plant(F&& f) const
    {
        switch (sc.plant.kind) {
        case PlantKind::rl: f(make_rl_plant(sc.plant, sc.dt)); break;
        case PlantKind::rlc: f(make_rlc_plant(sc.plant, sc.dt)); break;
        case PlantKind::dcmotor: f(make_dcmotor_plant(sc.plant, sc.dt)); break;
        case PlantKind::spice: break;  // run by loop(), from ngspice's callbacks
        }
    }

    // Summary only: the loop of summary_side.h, for the plant and the reference's kind (the
    // kind looked up on every step when an event changes the reference's numbers).
    void summary_loop(simuser_function* simuser, StepPublisher<StepRecord>& publisher, Reference& reference,
                      FloatingPointSwitch& fp)
    {
        SummaryAccumulator summary = summary_accumulator(sc);
        auto run = [&](auto reference_at) {
            with_plant([&](auto plant) {
                run_summary_loop(simuser, loop_settings(), power_stage(plant), reference_at, reference, publisher,
                                 *snapshots, summary, stop, fp);
            });
        };
        const bool reference_changes =
            std::any_of(sc.events.begin(), sc.events.end(), [](const ScenarioEvent& e) { return e.changes_reference; });
        if (reference_changes) {
            run([&reference](double t) { return reference.at(t); });
        } else {
            reference.with_kind_fixed(run);
        }
    }

    // ready() before the first step: for a netlist, once ngspice has read it and made its
    // first point, so that a netlist ngspice cannot run is refused before anything is written.
    template <class Recorder, class Ready>
    void loop(simuser_function* simuser, Recorder& recorder, Reference& reference, FloatingPointSwitch& fp,
              Ready&& ready)
    {
        if (sc.plant.kind == PlantKind::spice) {
#ifdef SIMHOST_SPICE
            run_spice_loop(simuser, loop_settings(), sc, reference, recorder, fp, ready);
            return;
#else
            throw std::runtime_error("plant.kind = \"spice\": this simhost was built without ngspice (on Linux, "
                                     "with Debian's libngspice0-dev installed, it is)");
#endif
        }
        ready();
        loop(simuser, recorder, reference, fp);
    }

    template <class Recorder>
    void loop(simuser_function* simuser, Recorder& recorder, Reference& reference, FloatingPointSwitch& fp)
    {
        with_plant([&](auto plant) {
            PowerStage stage = power_stage(plant);
            run_closed_loop(simuser, loop_settings(), stage, reference, recorder, fp);
        });
    }

    int operator()(StepPublisher<StepRecord>& publisher)
    {
        library_side_takes_interrupts_as_default();
        FloatingPointSwitch fp;  // simhost's own control, before the library's constructor runs
        std::unique_ptr<SimuserLibrary> library;
        try {
#if !defined(_WIN32)
            library = take_preloaded_library(sc.library);  // a sweep's case forked from its template
#endif
            if (!library) {
                library = std::make_unique<SimuserLibrary>(sc.library);
            }
        } catch (const LibraryError& e) {
            // Named here: a failure after the library has loaded (a netlist's) is not the library's.
            publisher.fail(sc.library_origin + ": " + sc.library.string() + ": " + e.what());
            return SIDE_FAILED;
        }
        fp.leave_library();  // what the constructor set is the library's, not simhost's
        install_guard_trap(publisher.channel());  // after loading: in front of any handler the library set
        // Summary only on this side: not for a netlist, whose steps always cross.
        if (snapshots != nullptr) {
            publisher.ready();
        }
        // Events change the reference's numbers as the run goes: the run's own copy, so that
        // the next run (--repeat) starts from the reference as it was.
        Reference own = reference;
        try {
            if (snapshots != nullptr) {
                summary_loop(library->simuser(), publisher, own, fp);
            } else {
                Publishing recorder{publisher, stop};
                loop(library->simuser(), recorder, own, fp, [&] { publisher.ready(); });
            }
        } catch (const VectorsOverrun& e) {
            publisher.wrote_where_it_must_not(e.what());
            return SIDE_FAILED;
        } catch (const std::runtime_error& e) {
            // The netlist plant: ngspice missing, a netlist it cannot run, a hang (this
            // process then ends with ngspice in it).
            publisher.fail(e.what());
            return SIDE_FAILED;
        }
        publisher.finish();
        return SIDE_FINISHED;
    }
};
