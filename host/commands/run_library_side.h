// The library side of a run: loads the library (only there, never in the host process) and
// runs the closed loop, publishing every step into the ring.
//
// With nothing but the summary to record, the steps need not cross to the host side one by
// one: the summary is accumulated here, and every SNAPSHOT_STEPS steps a copy of it goes to
// shared memory (two slots, so that one is always whole). The steps still go into the ring,
// which the host side reads only after the end: from the last copy and the steps after it
// the host side has the summary up to the last step written, whatever stopped the run.
#pragma once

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

struct SummarySnapshots {
    static constexpr std::int64_t SNAPSHOT_STEPS = 64;
    static_assert((SNAPSHOT_STEPS & (SNAPSHOT_STEPS - 1)) == 0, "snapshot steps are found by masking");
    std::atomic<std::int64_t> latest;  // the snapshot count: slot latest % 2 is whole
    std::int64_t steps[2];
    SummaryAccumulator summary[2];
    StopRequest stop;  // set by the host side after Ctrl-C; the library side looks now and then
};
static_assert(std::is_trivially_copyable_v<SummaryAccumulator>);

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
    // The summary is kept here and copied to the host side now and then.
    struct Summarizing {
        StepPublisher<StepRecord>& publisher;
        SummarySnapshots& shared;
        StopRequest& stop;
        SummaryAccumulator summary;
        std::int64_t count = 0;
        [[gnu::always_inline]] StepRecord& slot() { return publisher.slot(); }
        [[gnu::always_inline]] void record(const StepRecord& s)
        {
            summary.add(s);
            publisher.commit();
            if (((s.k + 1) & (SummarySnapshots::SNAPSHOT_STEPS - 1)) == 0) {
                snapshot(s.k + 1);
            }
        }
        void snapshot(std::int64_t steps)
        {
            const std::int64_t next = count + 1;
            std::memcpy(static_cast<void*>(&shared.summary[next & 1]), &summary, sizeof summary);
            shared.steps[next & 1] = steps;
            shared.latest.store(next, std::memory_order_release);
            count = next;
        }
        void tick(std::int64_t) { check_stop(stop); }
    };

    template <class Plant, class Recorder>
    void loop(simuser_function* simuser, Plant& plant, Recorder& recorder)
    {
        const LoopSettings settings{sc.dt, sc.fcpu, sc.plant.vdc, sc.steps};
        run_closed_loop(simuser, settings, plant, reference, recorder);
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
            Summarizing recorder{publisher, *snapshots, stop, SummaryAccumulator(sc.steps, sc.plant.vdc, plan_response(sc))};
            loop(library->simuser(), recorder);
            recorder.snapshot(sc.steps);
        } else {
            Publishing recorder{publisher, stop};
            loop(library->simuser(), recorder);
        }
        publisher.finish();
        return SIDE_FINISHED;
    }
};
