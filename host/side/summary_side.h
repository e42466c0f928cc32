// A summary-only run: the summary is kept on the library side, and the steps never cross to
// the host side. The host side still gets the summary exact up to the last step written,
// however the library side ends (finished, crashed, hung and killed, exited):
//
//   - before the last tenth, the summary changes only at a sample, a non-finite output or
//     a bridge switched off (a voltage not finite, or one that would overflow the plant); at
//     each such step the library side writes a whole copy of it
//     into shared memory, before the step count moves on;
//   - in the last tenth every step adds to the statistics: each step's four values go into
//     a small ring, and a copy is written every TAIL_COPY_STEPS steps and at any change of
//     a count.
//
// The response metrics are accumulated on every step too; a run reports them only when it
// is complete, from the last copy, which covers every step.
//
// Two copies are written in turn, each stamped with the steps it covers (-1 while it is
// being written). After the library side has ended, the host side takes the newest copy at
// or below the count of steps written: no count changed after it, and the ring holds the
// statistics' values of the steps after it.
#pragma once

#include "side/library_side.h"
#include "run/closed_loop.h"
#include "run/step_record.h"
#include "run/summary_accumulator.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

struct SummarySnapshots {
    static constexpr std::int64_t TAIL_RING = 256;       // steps of the last tenth kept
    static constexpr std::int64_t TAIL_COPY_STEPS = 64;  // at most this many steps between copies there
    static_assert((TAIL_RING & (TAIL_RING - 1)) == 0 && TAIL_COPY_STEPS < TAIL_RING);

    struct Copy {
        std::atomic<std::int64_t> steps;  // the steps it covers; 0 before the first, -1 while written
        SummaryAccumulator summary;
    };
    struct TailStep {
        double reference, measured, pwm1, pwm2;
    };

    Copy copies[2];
    TailStep tail[TAIL_RING];  // step k's values at k % TAIL_RING
};
static_assert(std::is_trivially_copyable_v<SummaryAccumulator>);

// Library side: writes the copies of the summary, the older one each time.
struct SummaryCopier {
    SummarySnapshots& shared;
    std::int64_t copies_written = 0;
    std::int64_t last_copy = 0;  // the steps the newest copy covers

    // The summary of the first `steps` steps (taken by value, so that the loop's own stays
    // in its registers and frame).
    [[gnu::noinline]] void write(const SummaryAccumulator summary, std::int64_t steps)
    {
        SummarySnapshots::Copy& copy = shared.copies[++copies_written & 1];
        copy.steps.store(-1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        std::memcpy(static_cast<void*>(&copy.summary), &summary, sizeof summary);
        copy.steps.store(steps, std::memory_order_release);
        last_copy = steps;
    }
};

// What each step leaves in the ring (a history that the host side checks after the end):
// the step's position in its slot, and the count of steps written.
struct StepMarks {
    StepRecord* slots;
    std::int64_t mask;
    std::atomic<std::int64_t>& written;
};

// Step k of a summary-only run, before the last tenth or in it.
template <bool IN_TAIL, class Plant, class ReferenceAt>
[[gnu::always_inline]] inline void summary_step(simuser_function* simuser, const LoopSettings& settings,
                                                PowerStage<Plant>& stage, ReferenceAt& reference_at,
                                                CallVectors& vectors, FloatingPointSwitch& fp,
                                                SummaryAccumulator& summary, SummaryCopier& copier,
                                                const StepMarks& marks, StepRecord& step, std::int64_t k)
{
    closed_loop_call(simuser, settings, stage, reference_at, vectors, fp, step, k);
    // One copy of the outputs, taken once: the bridge and the summary both see it, whatever a
    // thread of the library writes into the vector after the call.
    copy_slots<SIMUSER_OUTPUTS>(step.out, vectors.out, settings.widths.outputs);
    const double (&out)[MAX_OUTPUTS] = step.out;
    closed_loop_advance(stage, out, step);
    const bool counts_unchanged = summary.add_counts_if_unchanged(out, step.flags);
    summary.add_response(step, out);
    if (!counts_unchanged) [[unlikely]] {
        summary.add_counts(step);
    }
    if constexpr (IN_TAIL) {
        const double gate_a = out[stage.bridge.gate_a()];
        const double gate_b = out[stage.bridge.gate_b()];
        summary.add_tail(step.in[0], step.in[1], gate_a, gate_b);
        copier.shared.tail[k & (SummarySnapshots::TAIL_RING - 1)] = {step.in[0], step.in[1], gate_a, gate_b};
        if (!counts_unchanged || k + 1 - copier.last_copy >= SummarySnapshots::TAIL_COPY_STEPS) [[unlikely]] {
            copier.write(summary, k + 1);
        }
    } else if (!counts_unchanged) [[unlikely]] {
        copier.write(summary, k + 1);
    }
    marks.slots[k & marks.mask].k = k;                       // the ring's record of the step: its position
    marks.written.store(k + 1, std::memory_order_release);  // after the step's copy and values
}

// Library side: the closed loop of a summary-only run (run/closed_loop.h's steps), with the
// summary kept here. Everything the loop reads is its own copy, which no pointer that
// escapes reaches, so that the compiler keeps it in registers or in the loop's own frame
// across the calls (x86-64 keeps no floating-point register across a call); the stop
// request (the ring's, set by the host side after a Ctrl-C) is looked at once per TICK_STEPS
// steps. reference is what reference_at reads from, for the events that change it.
template <class Plant, class ReferenceAt>
[[gnu::noinline]] void run_summary_loop(simuser_function* simuser, const LoopSettings settings, PowerStage<Plant> stage,
                                        ReferenceAt reference_at, Reference& reference,
                                        StepPublisher<StepRecord>& publisher, SummarySnapshots& shared,
                                        SummaryAccumulator summary, const StopRequest& stop, FloatingPointSwitch& fp)
{
    SummaryCopier copier{shared};
    EventCursor events(settings.events);
    const StepMarks marks{publisher.slots(), publisher.mask(), publisher.written_counter()};
    CallVectors vectors(settings.widths.inputs, settings.widths.outputs);  // one pair for the whole run, as run_closed_loop keeps them
    StepRecord step;  // each step's, made once: its slots past the library's widths stay 0
    const std::int64_t steps = settings.steps;
    const std::int64_t tail_start = summary.tail_start();
    for (std::int64_t block = 0; block < steps; block += TICK_STEPS) {
        if (stop.requested.load(std::memory_order_relaxed) != 0) {
            publisher.counted(block);
            throw StopRequested{};
        }
        const std::int64_t end = std::min(steps, block + TICK_STEPS);
        // Events are looked for only at the step of the next one: the steps up to it run
        // without looking.
        for (std::int64_t k = block; k < end;) {
            events.at(k, settings.dt, stage, reference);
            const std::int64_t quiet_end = std::max(k + 1, std::min(end, events.next_step(end)));
            const std::int64_t split = std::clamp(tail_start, k, quiet_end);
            for (; k < split; ++k) {
                summary_step<false>(simuser, settings, stage, reference_at, vectors, fp, summary, copier, marks, step, k);
            }
            for (; k < quiet_end; ++k) {
                summary_step<true>(simuser, settings, stage, reference_at, vectors, fp, summary, copier, marks, step, k);
            }
        }
    }
    copier.write(summary, steps);
    publisher.counted(steps);
}

// Host side, once the library side has ended: the summary of its first `written` steps,
// from the newest copy at or below that count and the ring's steps after it. fresh is the
// summary of no step, for the run's length.
inline SummaryAccumulator collect_summary(const SummarySnapshots& shared, const SummaryAccumulator& fresh,
                                          std::int64_t written)
{
    SummaryAccumulator summary = fresh;
    std::int64_t from = 0;
    for (const SummarySnapshots::Copy& copy : shared.copies) {
        const std::int64_t steps = copy.steps.load(std::memory_order_acquire);
        if (steps > from && steps <= written) {
            std::memcpy(static_cast<void*>(&summary), &copy.summary, sizeof summary);
            from = steps;
        }
    }
    // The ring holds the last TAIL_RING steps written: no more are taken from it, whatever
    // the counts in shared memory say.
    const std::int64_t first = std::max({from, summary.tail_start(), written - SummarySnapshots::TAIL_RING});
    for (std::int64_t k = first; k < written; ++k) {
        const SummarySnapshots::TailStep& t = shared.tail[k & (SummarySnapshots::TAIL_RING - 1)];
        summary.add_tail(t.reference, t.measured, t.pwm1, t.pwm2);
    }
    return summary;
}
