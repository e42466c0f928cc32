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
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

    void step_written(std::int64_t k) const
    {
        slots[k & mask].k = k;
        written.store(k + 1, std::memory_order_release);  // after the step's columns and copy
    }
};
// The steps whose marks lie in order in the ring: a stretch of steps run at once (summary_steps)
// lies within one, and a block of the columns (run_summary_loop) is a whole number of them.
inline constexpr std::int64_t RING_STRETCH = LibrarySide<StepRecord>::HISTORY;
static_assert(StepColumns::STEPS % RING_STRETCH == 0, "a block of the columns is a whole number of stretches");

// Step k's place in the columns (StepColumns): a pointer into the reference column, the
// others lying StepColumns::STEPS apart, moved on one step at a time within a stretch (which
// lies within a block, so that it never wraps), rather than formed again from k and the
// columns' address after each call.
struct ColumnCursor {
    static constexpr std::ptrdiff_t reference = 0;
    static constexpr std::ptrdiff_t measured = offsetof(StepColumns, measured) / sizeof(double);
    static constexpr std::ptrdiff_t gate_a = offsetof(StepColumns, gate_a) / sizeof(double);
    static constexpr std::ptrdiff_t gate_b = offsetof(StepColumns, gate_b) / sizeof(double);
    static constexpr std::ptrdiff_t counter = offsetof(StepColumns, counter) / sizeof(double);
    double* at;
    [[gnu::always_inline]] void put(std::ptrdiff_t which, double value) const { at[which] = value; }
};

// The eight outputs of a call: the gates (out0, out1) and the counter (out6) for the bridge
// and the columns, read once, and whether every output is finite (their sum is finite when
// each is, and NaN or infinite when one is not; a finite sum that overflows only sends the
// step to SummaryAccumulator::add_counts, which looks at each).
struct PlainOutputs {
#if defined(__SSE2__)
    const double* out;
    __m128d gates;    // out0, out1
    __m128d counter_pair;  // out6, out7

    // out: 16-byte aligned (the end of the vectors' page), so that the pairs that only the
    // sum reads (out2 to out5) are read by the additions themselves.
    [[gnu::always_inline]] explicit PlainOutputs(const double* o)
        : out(o), gates(_mm_load_pd(o)), counter_pair(_mm_load_pd(o + 6))
    {
    }
    [[gnu::always_inline]] double gate_a() const { return _mm_cvtsd_f64(gates); }
    [[gnu::always_inline]] double gate_b() const { return _mm_cvtsd_f64(high(gates)); }
    [[gnu::always_inline]] double counter() const { return _mm_cvtsd_f64(counter_pair); }
    // The sum of the eight: finite only when each is (whichever the order: only that is
    // looked at).
    [[gnu::always_inline]] double sum() const
    {
        const __m128d pair = _mm_add_pd(_mm_add_pd(_mm_load_pd(out + 2), gates),
                                        _mm_add_pd(_mm_load_pd(out + 4), counter_pair));
        return _mm_cvtsd_f64(_mm_add_sd(pair, high(pair)));
    }
    // For a step whose sum is not finite: the gates and the counter as read, the others read
    // again (only the sum has read them, and these are what the exact rules then look at).
    void store(double* to) const
    {
        _mm_storeu_pd(to, gates);
        std::memcpy(to + 2, out + 2, 4 * sizeof(double));
        _mm_storeu_pd(to + 6, counter_pair);
    }

private:
    // The pair's second value in the low lane, in one instruction (MOVHLPS into a register
    // of the compiler's choosing, whose other lane is not looked at: the intrinsics would
    // first copy a register to keep that lane).
    [[gnu::always_inline]] static __m128d high(__m128d pair)
    {
        __m128d low;
        __asm__("movhlps %1, %0" : "=x"(low) : "x"(pair));
        return low;
    }
#else
    double o[SIMUSER_OUTPUTS];
    [[gnu::always_inline]] explicit PlainOutputs(const double* out) { std::memcpy(o, out, sizeof o); }
    [[gnu::always_inline]] double gate_a() const { return o[0]; }
    [[gnu::always_inline]] double gate_b() const { return o[1]; }
    [[gnu::always_inline]] double counter() const { return o[6]; }
    [[gnu::always_inline]] double sum() const { return ((o[0] + o[1]) + (o[2] + o[3])) + ((o[4] + o[5]) + (o[6] + o[7])); }
    void store(double* out) const { std::memcpy(out, o, sizeof o); }
#endif
};

// The power stage of step k of a plain summary-only step (summary_step) by the exact rules,
// the plant not yet advanced: for a step whose outputs' sum or plant's next state is not
// finite, its outputs in changed.out. False when the step changes a count other than the samples (an output not finite,
// the bridge off): then changed holds its record. Apart from the loop, so that what it reads
// (k, the step's time and position in the columns) is formed here again, not kept across
// the call.
template <class Plant>
[[gnu::noinline, gnu::cold]] bool exact_plain_step(PowerStage<Plant>& stage, const LoopSettings& settings,
                                                   const StepColumns& columns, std::int64_t k, StepRecord& changed)
{
    const std::int64_t at = k & (StepColumns::STEPS - 1);
    const bool outputs_finite = SummaryAccumulator::all_finite(changed.out);
    changed.il = stage.plant.current();
    changed.second_state = stage.plant.second_state();
    const BridgeVoltage bridge = ideal_bridge_voltage(stage.bridge.supply(), changed.out[0], changed.out[1]);
    const AppliedVoltage done = stage.plant.advance(bridge.vab);
    if (!bridge.nonfinite && !done.overflow && outputs_finite) {
        return true;  // a finite sum that overflowed: no count changed
    }
    changed.k = k;
    changed.t = static_cast<double>(k) * settings.dt;
    changed.in[0] = columns.reference[at];
    changed.in[1] = columns.measured[at];
    changed.in[2] = settings.fcpu;
    changed.vab = done.vab;
    changed.flags = (bridge.nonfinite ? BRIDGE_NONFINITE : 0) | (done.overflow ? PLANT_OVERFLOW : 0);
    return false;
}

// A reference of a kind held between known steps (Reference::ConstantAt, StepAt): the plain
// steps of a stretch that no change crosses read it once.
template <class ReferenceAt>
inline constexpr bool REFERENCE_HELD = std::is_same_v<ReferenceAt, Reference::ConstantAt> ||
                                       std::is_same_v<ReferenceAt, Reference::StepAt>;

// The first of steps 1 .. steps-1 whose reference (at t = k dt, as the loop forms it) differs
// from step 0's, or steps: for a step, the first whose time is not before it, found by
// halving (k dt never decreases with k); for any other kind steps (the loop does not hold it).
template <class ReferenceAt>
std::int64_t first_reference_change(const ReferenceAt& reference_at, double dt, std::int64_t steps)
{
    if constexpr (std::is_same_v<ReferenceAt, Reference::StepAt>) {
        const auto before = [&](std::int64_t k) { return static_cast<double>(k) * dt < reference_at.at; };
        if (steps <= 0 || !before(0)) {
            return steps;
        }
        std::int64_t low = 0, high = steps;  // before(low); the first step not before in (low, high]
        while (high - low > 1) {
            const std::int64_t middle = low + (high - low) / 2;
            (before(middle) ? low : high) = middle;
        }
        return high;
    } else {
        return steps;
    }
}

// The kinds of call in a stretch (stretch_steps): sweep, after which the whole page of the
// vectors is checked (PageVectors::after_call); whole_fp, after which the floating-point
// control is looked at whole (FloatingPointSwitch::FULL_CHECK_CALLS); plain, neither. The
// stretch knows which is which, so that a step tests no call number of its own.
enum class StretchCall { plain, whole_fp, sweep };

// What a plain step (plain_step) reads that does not change within a stretch, the stretch's
// own copy: the run's step and clock, the supply, the sensor's gain, the reference and the
// plant (whose state goes back to the power stage after the stretch, and around the exact
// rules of a step that changes a count). No pointer that escapes reaches it, so that the
// compiler reads it from the loop's own frame, and keeps the registers that a call keeps for
// what moves from step to step (k, the places in the columns and the ring, the page).
template <class Plant, class ReferenceAt>
struct PlainOwn {
    double dt;
    double fcpu;
    double supply;
    double gain;
    ReferenceAt reference_at;
    double reference;  // at the stretch's first step, where REFERENCE_HELD
    Plant plant;
};

// Step k of a plain summary-only run: the default wiring (reference, the sensor's reading,
// the clock) at our controller's widths, no injection, the bridge on out0 and out1 without
// dead time, and no span of the loop gain or the harmonics at k. The call, the plant
// advanced, and what the summary reads of the step stored in its columns, the inputs and
// outputs held in registers. False when the step changes a count other than the samples (an
// output not finite, the bridge off): then changed holds its record, for
// SummaryAccumulator::add_counts. CALL: the call's kind (StretchCall). GAIN: the sensor's
// reading is its gain times the plant's current (Sensor::gain_of_current), formed here
// without the sensor's tests.
template <bool GAIN, StretchCall CALL, class Plant, class ReferenceAt, class Page>
[[gnu::always_inline]] inline bool plain_step(simuser_function* simuser, const LoopSettings& settings,
                                              PlainOwn<Plant, ReferenceAt>& own, PowerStage<Plant>& stage,
                                              const Page& page, FloatingPointSwitch::InLoop& fp,
                                              const StepColumns& columns, ColumnCursor column, std::int64_t k,
                                              StepRecord& changed)
{
    const double t = static_cast<double>(k) * own.dt;
    const double reference = REFERENCE_HELD<ReferenceAt> ? own.reference : own.reference_at(t);
    const double measured = GAIN ? own.gain * own.plant.current() : stage.sensor.read(own.plant);
    page.in()[0] = reference;
    page.in()[1] = measured;
    page.in()[2] = own.fcpu;
    if constexpr (!REFERENCE_HELD<ReferenceAt>) {
        column.put(column.reference, reference);  // else filled for the stretch (plain_summary_steps)
    }
    column.put(column.measured, measured);
    if constexpr (CALL == StretchCall::sweep) {
        guarded_call(simuser, t, own.dt, page.vectors, fp, static_cast<std::uint64_t>(k) + 1, k + 1 == settings.steps);
    } else {
        // The call's number as far as the floating-point guard looks at it, known here: a
        // multiple of FULL_CHECK_CALLS or not.
        constexpr std::uint64_t call = CALL == StretchCall::whole_fp ? FloatingPointSwitch::FULL_CHECK_CALLS : 1;
        guarded_call_between_sweeps(simuser, t, own.dt, page, fp, call);
    }
    // One copy of the outputs, taken once: the bridge and the summary both see it, whatever
    // a thread of the library writes into the vector after the call.
    const PlainOutputs out(page.out());
    column.put(column.gate_a, out.gate_a());
    column.put(column.gate_b, out.gate_b());
    column.put(column.counter, out.counter());
    // One test a step for what is rare: the outputs' sum and the plant's state after the
    // step all finite (an output not finite, a voltage not finite and an overflow each make
    // one of them not). Else exact_plain_step takes the step by the exact rules.
    const double asked = own.supply * (out.gate_a() - out.gate_b());
    if constexpr (requires { own.plant.advance_if_finite(asked, 0.0); }) {
        if (own.plant.advance_if_finite(asked, out.sum())) [[likely]] {
            return true;
        }
    }
    // The outputs stored here only, so that the loop keeps them in registers.
    out.store(changed.out);
    stage.plant = own.plant;
    const bool unchanged = exact_plain_step(stage, settings, columns, k, changed);
    own.plant = stage.plant;
    return unchanged;
}

// Step k of any other summary-only run, built in a record by run/closed_loop.h's steps; as
// plain_step otherwise.
template <class Plant, class ReferenceAt>
[[gnu::always_inline]] inline bool summary_step(simuser_function* simuser, const LoopSettings& settings,
                                                PowerStage<Plant>& stage, ReferenceAt& reference_at,
                                                CallVectors& vectors, FloatingPointSwitch::InLoop& fp,
                                                SummaryAccumulator& summary, StepColumns& columns, std::int64_t k,
                                                StepRecord& changed)
{
    const std::int64_t at = k & (StepColumns::STEPS - 1);
    // Built in changed, made once for the run: its slots past the library's widths stay 0.
    StepRecord& step = changed;
    closed_loop_call(simuser, settings, stage, reference_at, vectors, fp, step, k);
    copy_slots<SIMUSER_OUTPUTS>(step.out, vectors.out, settings.widths.outputs);
    closed_loop_advance(stage, step.out, step);
    if (k >= summary.spans_first()) [[unlikely]] {
        summary.add_spans(step, step.out);
    }
    columns.reference[at] = step.in[0];
    columns.measured[at] = summary.measured(step, step.out);
    columns.gate_a[at] = step.out[stage.bridge.gate_a()];
    columns.gate_b[at] = step.out[stage.bridge.gate_b()];
    columns.counter[at] = step.out[6];
    if (step.flags != 0 || !summary.outputs_finite(step.out)) [[unlikely]] {
        return false;
    }
    return true;
}

// Steps k .. end-1 of one stretch of the ring (RING_STRETCH), no event among them but at k,
// each made by step.operator()<StretchCall>(k, column), false for a step that changes a count
// other than the samples: the first such ends them, unmarked (its number is returned, its
// record in changed); else end. The calls after which the whole page of the vectors is
// checked (the first of every PageVectors::SWEEP_CALLS, the run's last) start and end a
// stretch, and those after which the floating-point control is looked at whole come every
// FULL_CHECK_CALLS steps between: each is made apart from the others.
template <class Step>
[[gnu::always_inline]] inline std::int64_t stretch_steps(std::int64_t steps, StepColumns& columns,
                                                         const StepMarks& marks, std::int64_t k, std::int64_t end,
                                                         Step&& step)
{
    static_assert(PageVectors::SWEEP_CALLS % RING_STRETCH == 0, "a sweep's call starts a stretch");
    if (k == end) {
        return end;
    }
    // The ring's slots of the stretch's steps and their places in the columns, in order.
    StepRecord* slot = marks.slots + (k & marks.mask);
    std::atomic<std::int64_t>& written = marks.written;
    ColumnCursor column{columns.reference + (k & (StepColumns::STEPS - 1))};
    auto one = [&]<StretchCall CALL>() __attribute__((always_inline)) {
        if (!step.template operator()<CALL>(k, column)) [[unlikely]] {
            return false;
        }
        ++column.at;
        (slot++)->k = k;
        written.store(k + 1, std::memory_order_release);  // after the step's columns
        ++k;
        return true;
    };
    if ((k & (PageVectors::SWEEP_CALLS - 1)) == 0 && !one.template operator()<StretchCall::sweep>()) {
        return k;
    }
    const std::int64_t between = end == steps ? end - 1 : end;
    constexpr std::int64_t WHOLE_FP = FloatingPointSwitch::FULL_CHECK_CALLS;
    while (k < between) {
        // Up to step k | (WHOLE_FP - 1), whose call (k + 1) is a multiple of WHOLE_FP.
        const std::int64_t whole_fp = std::min(between, k | (WHOLE_FP - 1));
        while (k < whole_fp) {
            if (!one.template operator()<StretchCall::plain>()) [[unlikely]] {
                return k;
            }
        }
        if (k < between && !one.template operator()<StretchCall::whole_fp>()) [[unlikely]] {
            return k;
        }
    }
    if (k < end && !one.template operator()<StretchCall::sweep>()) {
        return k;
    }
    return end;
}

// n places of a column from `at` set to value, eight a turn (a stretch's reference held,
// plain_summary_steps: the columns' stores then cost less than one instruction a step).
inline void fill_column(double* at, std::int64_t n, double value)
{
    std::int64_t i = 0;
#pragma GCC unroll 8
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) {
            at[i + j] = value;
        }
    }
    for (; i < n; ++i) {
        at[i] = value;
    }
}

// The plain steps k .. end-1 of a stretch (stretch_steps, plain_step), in a function of its
// own, whose registers hold what moves from step to step; on a page of 4 KiB (Page:
// SmallPlainPage) the vectors and the words next to them are offsets from one address. A
// reference held (REFERENCE_HELD) is the same at every step of the stretch, which no change
// of it crosses (run_summary_loop).
template <bool GAIN, class Page, class Plant, class ReferenceAt>
[[gnu::noinline]] std::int64_t plain_summary_steps(simuser_function* simuser, const LoopSettings& settings,
                                                   PowerStage<Plant>& stage, const ReferenceAt& reference_at,
                                                   CallVectors& vectors, FloatingPointSwitch& fp,
                                                   StepColumns& columns, const StepMarks& marks, std::int64_t k,
                                                   std::int64_t end, StepRecord& changed)
{
    PlainOwn<Plant, ReferenceAt> own{settings.dt,  settings.fcpu,
                                     stage.bridge.supply(), stage.sensor.gain(),
                                     reference_at, reference_at(static_cast<double>(k) * settings.dt),
                                     stage.plant};
    FloatingPointSwitch::InLoop in_loop(fp);
    const Page page{vectors};
    if constexpr (REFERENCE_HELD<ReferenceAt>) {
        // The stretch's reference column at once (it lies within a block: no wrap). A
        // step's value is there before the count of steps moves past it, as a step's own
        // store would leave it; the places past a step that ends the stretch early are
        // those of steps not yet written, which their own steps write again.
        fill_column(columns.reference + (k & (StepColumns::STEPS - 1)), end - k, own.reference);
    }
    const std::int64_t stopped =
        stretch_steps(settings.steps, columns, marks, k, end,
                      [&]<StretchCall CALL>(std::int64_t at, ColumnCursor column) __attribute__((always_inline)) {
                          return plain_step<GAIN, CALL>(simuser, settings, own, stage, page, in_loop, columns,
                                                         column, at, changed);
                      });
    stage.plant = own.plant;
    return stopped;
}

// The other steps k .. end-1 of a stretch (stretch_steps, summary_step).
template <class Plant, class ReferenceAt>
[[gnu::always_inline]] inline std::int64_t summary_steps(simuser_function* simuser, const LoopSettings& settings,
                                                         PowerStage<Plant>& stage, ReferenceAt& reference_at,
                                                         CallVectors& vectors, FloatingPointSwitch& fp,
                                                         SummaryAccumulator& summary, StepColumns& columns,
                                                         const StepMarks& marks, std::int64_t k, std::int64_t end,
                                                         StepRecord& changed)
{
    FloatingPointSwitch::InLoop in_loop(fp);
    return stretch_steps(settings.steps, columns, marks, k, end,
                         [&]<StretchCall>(std::int64_t at, ColumnCursor) __attribute__((always_inline)) {
                             return summary_step(simuser, settings, stage, reference_at, vectors, in_loop, summary,
                                                 columns, at, changed);
                         });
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
                       stage.bridge.gate_b() == 1 && stage.bridge.ideal() && settings.widths.inputs == SIMUSER_INPUTS &&
                       settings.widths.outputs == SIMUSER_OUTPUTS && summary.measured_is_in1() &&
                       reinterpret_cast<std::uintptr_t>(vectors.out) % 16 == 0;
    const std::int64_t plain_end = plain ? std::min(steps, summary.spans_first()) : 0;
    const bool gain_only = stage.sensor.gain_of_current();
    const bool small_page = SmallPlainPage::holds(vectors);
    const std::int64_t reference_change = first_reference_change(reference_at, settings.dt, steps);  // REFERENCE_HELD
    // The plain steps from .. to-1 (plain_summary_steps), for the sensor's kind and the page's.
    auto plain_steps = [&](std::int64_t from, std::int64_t to) {
        auto on = [&]<bool GAIN, class Page>() {
            return plain_summary_steps<GAIN, Page>(simuser, settings, stage, reference_at, vectors, fp, shared.columns,
                                                   marks, from, to, changed);
        };
        if (small_page) {
            return gain_only ? on.template operator()<true, SmallPlainPage>()
                             : on.template operator()<false, SmallPlainPage>();
        }
        return gain_only ? on.template operator()<true, PlainPage>() : on.template operator()<false, PlainPage>();
    };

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
            // without looking. A held reference's change starts a stretch too.
            events.at(k, settings.dt, stage, reference);
            const std::int64_t stretch_end = std::min(block_end, (k | (RING_STRETCH - 1)) + 1);
            const std::int64_t held_end = k < reference_change ? reference_change : steps;
            const std::int64_t quiet_end =
                std::max(k + 1, std::min({stretch_end, events.next_step(stretch_end), held_end}));
            const std::int64_t split = std::clamp(plain_end, k, quiet_end);
            std::int64_t stopped = split == k ? k : plain_steps(k, split);
            if (stopped == split) {
                stopped = summary_steps(simuser, settings, stage, reference_at, vectors, fp, summary, shared.columns,
                                        marks, split, quiet_end, changed);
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
