// The library side of a run: loads the library (only there, never in the host process) and
// runs the closed loop, publishing every step into the ring.
//
// With nothing but the summary to record, the steps need not cross to the host side one by
// one: the summary is kept here (summary_side.h).
#pragma once

#include "commands/summary_side.h"
#include "library/simuser_library.h"
#include "library/step_ring.h"
#include "os/interrupt.h"
#include "run/closed_loop.h"
#include "run/plant.h"
#include "run/scenario.h"
#include "run/summary_accumulator.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <type_traits>

struct RunLibrarySide {
    const Scenario& sc;
    Reference& reference;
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

    template <class Plant, class Recorder>
    void loop(simuser_function* simuser, Plant& plant, Recorder& recorder)
    {
        const LoopSettings settings{sc.dt, sc.fcpu, sc.plant.vdc, sc.steps};
        run_closed_loop(simuser, settings, plant, reference, recorder);
    }
    // Summary only: the loop of summary_side.h, for the plant and the reference's kind.
    void summary_loop(simuser_function* simuser, StepPublisher<StepRecord>& publisher)
    {
        const LoopSettings settings{sc.dt, sc.fcpu, sc.plant.vdc, sc.steps};
        const SummaryAccumulator summary(sc.steps, sc.plant.vdc, plan_response(sc));
        reference.with_kind_fixed([&](auto reference_at) {
            if (sc.plant.kind == PlantKind::rl) {
                run_summary_loop(simuser, settings, make_rl_plant(sc.plant, sc.dt), reference_at, publisher, *snapshots, summary);
            } else {
                run_summary_loop(simuser, settings, make_rlc_plant(sc.plant, sc.dt), reference_at, publisher, *snapshots, summary);
            }
        });
    }

    template <class Recorder>
    void loop(simuser_function* simuser, Recorder& recorder)
    {
        if (sc.plant.kind == PlantKind::rl) {
            RlPlant plant = make_rl_plant(sc.plant, sc.dt);
            loop(simuser, plant, recorder);
        } else {
            RlcPlant plant = make_rlc_plant(sc.plant, sc.dt);
            loop(simuser, plant, recorder);
        }
    }

    int operator()(StepPublisher<StepRecord>& publisher)
    {
        library_side_takes_interrupts_as_default();
        std::unique_ptr<SimuserLibrary> library;
        try {
            library = std::make_unique<SimuserLibrary>(sc.library);
        } catch (const LibraryError& e) {
            publisher.fail(e.what());
            return SIDE_FAILED;
        }
        publisher.ready();
        if (snapshots != nullptr) {
            summary_loop(library->simuser(), publisher);
        } else {
            Publishing recorder{publisher, stop};
            loop(library->simuser(), recorder);
        }
        publisher.finish();
        return SIDE_FINISHED;
    }
};
