// A summary-only run: the summary is kept on the library side, and the steps never cross to
// the host side. The host side still gets the summary exact up to the last step written,
// however the library side ends (finished, crashed, hung and killed, exited):
//
//   - each step stores what the summary reads of it (StepColumns: in0, in1, the gates, the
//     counter) in shared memory before the step count moves on, and the summary takes the
//     steps a block at a time from there: a block ends at the columns' end (every
//     StepColumns::STEPS steps) or after a step that changes a count other than the samples
//     (a non-finite output, the bridge off: a voltage not finite, or one that would overflow
//     the plant), which is added whole;
//   - after each block the library side writes a whole copy of the summary into shared
//     memory, before the step count of a step that changed a count moves on.
//
// Two copies are written in turn, each stamped with the steps it covers (-1 while it is
// being written). After the library side has ended, the host side takes the newest copy at
// or below the count of steps written, and adds the steps after it from the columns: no
// count but the samples changed in them. The loop gain's and the harmonics' spans are
// accumulated step by step (they need more than the columns hold) and a run reports them
// only when it is complete, from the last copy, which covers every step.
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
    struct Copy {
        std::atomic<std::int64_t> steps;  // the steps it covers; 0 before the first, -1 while written
        SummaryAccumulator summary;
    };

    Copy copies[2];
    StepColumns columns;  // step k's values at k % StepColumns::STEPS
};
static_assert(std::is_trivially_copyable_v<SummaryAccumulator>);

// Library side: writes the copies of the summary, the older one each time.
struct SummaryCopier {
    SummarySnapshots& shared;
    std::int64_t copies_written = 0;

    // The summary of the first `steps` steps.
    [[gnu::noinline]] void write(const SummaryAccumulator& summary, std::int64_t steps)
    {
        SummarySnapshots::Copy& copy = shared.copies[++copies_written & 1];
        copy.steps.store(-1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        std::memcpy(static_cast<void*>(&copy.summary), &summary, sizeof summary);
        copy.steps.store(steps, std::memory_order_release);
    }
};

// What each step leaves in the ring (a history that the host side checks after the end):
// the step's position in its slot, and the count of steps written.
struct StepMarks {
    StepRecord* slots;
    std::int64_t mask;
    std::atomic<std::int64_t>& written;

    [[gnu::always_inline]] void step_written(std::int64_t k) const
    {
        slots[k & mask].k = k;
        written.store(k + 1, std::memory_order_release);  // after the step's columns and copy
    }
};

// Step k of a summary-only run: the call, the power stage advanced, and what the summary
// reads of the step stored in its columns. False when the step changes a count other than
// the samples (an output not finite, the bridge off): then changed holds its record, for
// SummaryAccumulator::add_counts.
// PLAIN: the default wiring (reference, the sensor's reading, the clock) at our controller's
// widths, no injection, the bridge on out0 and out1, and no span of the loop gain or the harmonics at k: the inputs and
// outputs are then held in registers, and no step record is made but for a step that
// changes a count. Otherwise the step is built in a record by run/closed_loop.h's steps.
template <bool PLAIN, class Plant, class ReferenceAt>
[[gnu::always_inline]] inline bool summary_step(simuser_function* simuser, const LoopSettings& settings,
                                                PowerStage<Plant>& stage, ReferenceAt& reference_at,
                                                CallVectors& vectors, FloatingPointSwitch& fp,
                                                SummaryAccumulator& summary, StepColumns& columns, std::int64_t k,
                                                StepRecord& changed)
{
    const std::int64_t at = k & (StepColumns::STEPS - 1);
    if constexpr (PLAIN) {
        const double t = static_cast<double>(k) * settings.dt;
        const double reference = reference_at(t);
        const double measured = stage.sensor.read(stage.plant);
        const double il = stage.plant.current();
        const double second_state = stage.plant.second_state();
        vectors.in[0] = reference;
        vectors.in[1] = measured;
        vectors.in[2] = settings.fcpu;
        columns.reference[at] = reference;
        columns.measured[at] = measured;
        guarded_call(simuser, t, settings.dt, vectors, fp, static_cast<std::uint64_t>(k) + 1, k + 1 == settings.steps);
        // One copy of the outputs, taken once: the bridge and the summary both see it,
        // whatever a thread of the library writes into the vector after the call.
        double out[SIMUSER_OUTPUTS];
        std::memcpy(out, vectors.out, sizeof out);
        const BridgeVoltage asked = stage.bridge.voltage(out[0], out[1], il, stage.plant.back_voltage());
        const AppliedVoltage done = stage.plant.advance(asked.vab);
        columns.gate_a[at] = out[0];
        columns.gate_b[at] = out[1];
        columns.counter[at] = out[6];
        if (asked.nonfinite || done.overflow || !SummaryAccumulator::all_finite(out)) [[unlikely]] {
            changed.k = k;
            changed.t = t;
            changed.in[0] = reference;
            changed.in[1] = measured;
            changed.in[2] = settings.fcpu;
            std::memcpy(changed.out, out, sizeof out);
            changed.vab = done.vab;
            changed.il = il;
            changed.second_state = second_state;
            changed.flags = (asked.nonfinite ? BRIDGE_NONFINITE : 0) | (done.overflow ? PLANT_OVERFLOW : 0);
            return false;
        }
        return true;
    } else {
        // Built in changed, made once for the run: its slots past the library's widths stay 0.
        StepRecord& step = changed;
        closed_loop_call(simuser, settings, stage, reference_at, vectors, fp, step, k);
        copy_slots<SIMUSER_OUTPUTS>(step.out, vectors.out, settings.widths.outputs);
        closed_loop_advance(stage, step.out, step);
        if (k >= summary.spans_first()) [[unlikely]] {
            summary.add_spans(step, step.out);
        }
        columns.reference[at] = step.in[0];
        columns.measured[at] = step.in[1];
        columns.gate_a[at] = step.out[stage.bridge.gate_a()];
        columns.gate_b[at] = step.out[stage.bridge.gate_b()];
        columns.counter[at] = step.out[6];
        if (step.flags != 0 || !summary.outputs_finite(step.out)) [[unlikely]] {
            return false;
        }
        return true;
    }
}

// Steps k .. end-1, no event among them but at k: the first that changes a count other than
// the samples ends them, unmarked (its number is returned, its record in changed); else end.
template <bool PLAIN, class Plant, class ReferenceAt>
[[gnu::always_inline]] inline std::int64_t summary_steps(simuser_function* simuser, const LoopSettings& settings,
                                                         PowerStage<Plant>& stage, ReferenceAt& reference_at,
                                                         CallVectors& vectors, FloatingPointSwitch& fp,
                                                         SummaryAccumulator& summary, StepColumns& columns,
                                                         const StepMarks& marks, std::int64_t k, std::int64_t end,
                                                         StepRecord& changed)
{
    for (; k < end; ++k) {
        if (!summary_step<PLAIN>(simuser, settings, stage, reference_at, vectors, fp, summary, columns, k, changed))
            [[unlikely]] {
            return k;
        }
        marks.step_written(k);
    }
    return end;
}

// Library side: the closed loop of a summary-only run (run/closed_loop.h's steps), with the
// summary kept here, a block of steps at a time (the top of this file). Everything the
// loop reads is its own copy, which no pointer that escapes reaches, so that the compiler
// keeps it in registers or in the loop's own frame across the calls (x86-64 keeps no
// floating-point register across a call); the stop request (the ring's, set by the host
// side after a Ctrl-C) is looked at once per TICK_STEPS steps. reference is what
// reference_at reads from, for the events that change it.
template <class Plant, class ReferenceAt>
[[gnu::noinline]] void run_summary_loop(simuser_function* simuser, const LoopSettings settings, PowerStage<Plant> stage,
                                        ReferenceAt reference_at, Reference& reference,
                                        StepPublisher<StepRecord>& publisher, SummarySnapshots& shared,
                                        SummaryAccumulator& summary, const StopRequest& stop, FloatingPointSwitch& fp)
{
    static_assert(TICK_STEPS % StepColumns::STEPS == 0, "every tick starts a block");
    SummaryCopier copier{shared};
    EventCursor events(settings.events);
    const StepMarks marks{publisher.slots(), publisher.mask(), publisher.written_counter()};
    CallVectors vectors(settings.widths.inputs, settings.widths.outputs);  // one pair for the whole run, as run_closed_loop keeps them
    StepRecord changed;
    const std::int64_t steps = settings.steps;
    const bool plain = settings.wiring.empty() && settings.injection.input < 0 && stage.bridge.gate_a() == 0 &&
                       stage.bridge.gate_b() == 1 && settings.widths.inputs == SIMUSER_INPUTS &&
                       settings.widths.outputs == SIMUSER_OUTPUTS;
    const std::int64_t plain_end = plain ? std::min(steps, summary.spans_first()) : 0;
    for (std::int64_t first = 0; first < steps;) {
        if ((first & (TICK_STEPS - 1)) == 0 && stop.requested.load(std::memory_order_relaxed) != 0) {
            publisher.counted(first);
            throw StopRequested{};
        }
        // A block: up to the columns' end, or through the first step that changes a count.
        const std::int64_t block_end = std::min(steps, (first | (StepColumns::STEPS - 1)) + 1);
        std::int64_t k = first;
        bool counts_changed = false;
        while (k < block_end && !counts_changed) {
            // Events are looked for only at the step of the next one: the steps up to it run
            // without looking.
            events.at(k, settings.dt, stage, reference);
            const std::int64_t quiet_end = std::max(k + 1, std::min(block_end, events.next_step(block_end)));
            const std::int64_t split = std::clamp(plain_end, k, quiet_end);
            std::int64_t stopped = summary_steps<true>(simuser, settings, stage, reference_at, vectors, fp, summary,
                                                       shared.columns, marks, k, split, changed);
            if (stopped == split) {
                stopped = summary_steps<false>(simuser, settings, stage, reference_at, vectors, fp, summary,
                                               shared.columns, marks, split, quiet_end, changed);
            }
            counts_changed = stopped < quiet_end;
            k = counts_changed ? stopped + 1 : quiet_end;
        }
        if (counts_changed) {
            summary.add_steps(first, k - 1, shared.columns);
            summary.add_counts(changed);
            summary.add_steps(k - 1, k, shared.columns, false);
        } else {
            summary.add_steps(first, k, shared.columns);
        }
        copier.write(summary, k);
        if (counts_changed) {
            marks.step_written(k - 1);
        }
        first = k;
    }
    publisher.counted(steps);
}

// Host side, once the library side has ended: the summary of its first `written` steps,
// from the newest copy at or below that count and the columns' steps after it. fresh is the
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
    // The columns hold the last StepColumns::STEPS steps written: no more are taken from
    // them, whatever the counts in shared memory say.
    summary.add_steps(std::max(from, written - StepColumns::STEPS), written, shared.columns);
    return summary;
}
