// The host side of a run's library side: it starts the side, waits for the library to load,
// and takes the records from the ring in order (side/step_ring.h says how the two sides
// share it, and why the host side trusts none of the counts it reads).
#pragma once

#include "os/interrupt.h"
#include "side/side_channel.h"
#include "side/side_end.h"
#include "side/side_process.h"
#include "side/step_publisher.h"
#include "side/step_ring.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>

// Host side: the library side of a run whose records are Records, the ring they come
// through, and the loop that hands every record to the host.
template <class Record>
class LibrarySide {
public:
    static constexpr std::int64_t CAPACITY = 8192;  // records
    static constexpr std::int64_t HISTORY = 256;    // records kept in history_only mode
    static_assert((CAPACITY & (CAPACITY - 1)) == 0 && (HISTORY & (HISTORY - 1)) == 0,
                  "ring positions are masked with the capacity - 1");
    static constexpr std::int64_t UNPLANNED = std::numeric_limits<std::int64_t>::max();
    // After a first Ctrl-C, how long the library side may take to stop before it is ended.
    static constexpr double INTERRUPT_GRACE_S = 1.0;
    static constexpr double END_GRACE_S = SIDE_END_GRACE_S;
    static constexpr double QUIET_S = SIDE_QUIET_S;
    // How long the library side may make no progress before the host side looks whether
    // its process still shares the ring.
    static constexpr double RING_LOOK_S = 1.0;
    // history_only: how long the host side waits for the side's end between its looks at
    // the counts, the clock and the interrupts.
    static constexpr double HISTORY_LOOK_S = 0.005;
    static constexpr const char* BLOCK_OVERWRITTEN =
        "over the memory it shares with simhost (the ring), which no longer holds what simhost wrote at its start: "
        "its counts, its records and the step the library had reached are lost";
    static constexpr const char* RING_LOST =
        "over the memory it shares with simhost: its process no longer shares the ring (the library unmapped it or "
        "put memory of its own in its place), so that what it did after that never reached simhost";

    // history_only: the host side does not follow the records as they come, it reads the
    // last HISTORY of them only after the library side has ended. The ring is then a
    // history that the producer overwrites freely, and its lines stay in the producer's
    // cache. extra_bytes: shared memory for the caller, extra(). planned_steps: the records
    // a complete run delivers (UNPLANNED when the host side cannot know, as in a replay):
    // no count beyond it is believed, and the side has finished when it delivered them all.
    explicit LibrarySide(bool history_only = false, std::size_t extra_bytes = 0,
                         std::int64_t planned_steps = UNPLANNED)
        : history_only_(history_only), planned_(planned_steps),
          extra_offset_(ring_slots_offset() + sizeof(Record) * CAPACITY), process_(extra_offset_ + extra_bytes)
    {
        channel().tag.store(SideChannel::host_tag, std::memory_order_relaxed);  // before the side starts
    }

    StepPublisher<Record> publisher()
    {
        return StepPublisher<Record>(channel(), slots(), history_only_ ? HISTORY : CAPACITY, history_only_);
    }
    void* extra() const { return static_cast<char*>(process_.shared()) + extra_offset_; }
    // Set by the host side after a Ctrl-C; the library side looks between steps.
    StopRequest& stop_request() const { return channel().stop; }
    // Records written so far (relaxed: for progress), as far as a count can be believed.
    std::int64_t written() const
    {
        return std::clamp<std::int64_t>(channel().written.load(std::memory_order_relaxed), 0, planned_);
    }

    // say(step, time) is called once, on the host side, when the library side has not got
    // past the call of step for QUIET_S seconds (step -1: it is still loading the library);
    // time is the time the call was made with, when the producer said. Set before start().
    void when_quiet(std::function<void(std::int64_t, std::optional<double>)> say) { say_quiet_ = std::move(say); }

    // Starts the library side on entry, a SideEntry whose publisher came from publisher().
    template <class Body>
    void start(SideEntry<Record, Body>& entry)
    {
        process_.start(&SideEntry<Record, Body>::call, &entry);
    }

    // history_only, after run(): hands the records from .. to-1 to f, as far as the ring
    // still holds them (run() has checked that it holds them in place).
    template <class F>
    void history(std::int64_t from, std::int64_t to, F&& f) const
    {
        from = std::clamp<std::int64_t>(from, to - HISTORY, to);
        for (std::int64_t k = std::max<std::int64_t>(from, 0); k < to; ++k) {
            f(slots()[k & (HISTORY - 1)]);
        }
    }

    // Waits until the library side is ready to step. True when it is; otherwise how says
    // how it ended (failed to load, crashed or exited while loading, or timed out).
    bool wait_ready(double deadline, SideOutcome& how)
    {
        SideChannel& h = channel();
        // Loaded, whatever came after (it may have stepped, failed or finished already).
        const auto loaded = [&] { return h.loaded.load(std::memory_order_acquire) != 0; };
        for (unsigned round = 0;; ++round) {
            const int state = h.state.load(std::memory_order_acquire);
            if (loaded() || block_overwritten()) {
                return true;  // overwritten: whether it had loaded is not known; run() says what it did
            }
            const bool ended = process_.poll(how.process);
            if (state == SideChannel::failed || ended) {
                if (!ended) {
                    // It said why; wait for it to end, but no longer than the deadline.
                    if (!out_of_time(deadline, how)) {
                        wait_a_little(round);
                        continue;
                    }
                }
                if (loaded()) {
                    return true;  // ready, and already done: run() collects the records
                }
                finish_outcome(how, 0);
                if (how.end == SideEnd::finished) {
                    how.end = SideEnd::exited;
                }
                return false;
            }
            if (out_of_time(deadline, how) || interrupted_while_loading(how)) {
                finish_outcome(how, 0);
                return false;
            }
            // A side that loaded meanwhile and then spoiled the ring is the run's to report, at
            // its step: only a ring lost before loading ends the wait.
            if (ring_lost(how, true)) {
                finish_outcome(how, 0);
                return false;
            }
            watch_quiet();
            wait_a_little(round);
        }
    }

    // Hands every record to consume(const Record*), in order, until the library side has
    // ended (or deadline, a steady_seconds() time, 0 for none, has passed: then it is killed).
    // Every record written before the end is handed over. history_only: consume(nullptr)
    // now and then while waiting for the end instead, and no record.
    template <class Consumer>
    SideOutcome run(double deadline, Consumer&& consume)
    {
        SideOutcome how;
        if (history_only_) {
            while (true) {
                if (block_overwritten()) {
                    // Nothing in the block can be believed, the summary's copies included.
                    process_.kill_and_wait(how.process);
                    finish_outcome(how, 0);
                    return how;
                }
                if (counts_forged()) {
                    // No count the library side writes passes the plan: the library wrote it.
                    // The side is ended, and the steps whose marks lie in place are the run's.
                    process_.kill_and_wait(how.process);
                    const std::int64_t marked = history_in_place(marks_in_place(), how);
                    records_overwritten(how, marked);
                    finish_outcome(how, marked);
                    return how;
                }
                if (ended_or_out_of_time(deadline, how) || ended_on_interrupt(how)) {
                    break;
                }
                consume(nullptr);  // a moment to draw progress
                process_.wait_for_end(HISTORY_LOOK_S);  // nothing to do until the end
            }
            if (block_overwritten()) {
                finish_outcome(how, 0);
                return how;
            }
            finish_outcome(how, history_in_place(trusted_count(channel().written.load(std::memory_order_relaxed), 0), how));
            return how;
        }
        SideChannel& h = channel();
        std::int64_t done = 0;
        std::int64_t since_look = 0;
        const auto overwritten = [&] {
            process_.kill_and_wait(how.process);
            records_overwritten(how, done);
            block_overwritten_outcome(how);  // the whole block rather than a record, when it was
        };
        for (unsigned round = 0;;) {
            const std::int64_t available = trusted_count(h.published.load(std::memory_order_acquire), done);
            if (available > done && block_overwritten()) {
                process_.kill_and_wait(how.process);
                block_overwritten_outcome(how);
                break;
            }
            if (available > done) {
                since_look += available - done;
                if (!take_in_place(done, available, consume)) {
                    overwritten();
                    break;
                }
                round = 0;
                if (out_of_time(deadline, how) || ended_on_interrupt(how)) {
                    break;
                }
                if (since_look < (std::int64_t{1} << 16)) {
                    continue;
                }
            } else if (round < 256) {
                wait_a_little(round++);  // a short spin: the next batch is usually on its way
                continue;
            }
            // Now and then, and whenever the library side has gone quiet: has it ended,
            // has the time run out?
            since_look = 0;
            if (ended_or_out_of_time(deadline, how) || ended_on_interrupt(how)) {
                break;
            }
            if (available <= done) {
                wait_a_little(round++);
            }
        }
        // The library side is gone: what it wrote stays, and it wrote no slot the host had
        // not taken yet, so every record up to the count written is whole.
        block_overwritten_outcome(how);
        if ((how.end != SideEnd::wrote_where_it_must_not || ring_lost_) &&
            !take_in_place(done, trusted_count(h.written.load(std::memory_order_relaxed), done), consume)) {
            records_overwritten(how, done);
        }
        finish_outcome(how, done);
        return how;
    }

private:
    // A count the library side claims, as far as it can be believed: no fewer than the
    // records already taken, no more than the planned steps or than the ring holds beyond
    // them.
    std::int64_t trusted_count(std::int64_t claimed, std::int64_t done) const
    {
        const std::int64_t room = history_only_ ? planned_ : std::min(planned_, done + CAPACITY);
        return std::clamp(claimed, done, std::max(room, done));
    }

    // Hands the records done .. end-1 to consume, each after checking that it carries its
    // own position; false (done at the first one that does not) when one does not: then the
    // library wrote over the ring.
    template <class Consumer>
    bool take_in_place(std::int64_t& done, std::int64_t end, Consumer& consume)
    {
        const Record* ring = slots();
        bool whole = true;
        for (; done < end; ++done) {
            const Record& r = ring[done & (CAPACITY - 1)];
            if (ring_position(r) != done) {
                whole = false;
                break;
            }
            consume(&r);
        }
        channel().consumed.store(done, std::memory_order_release);
        return whole;
    }

    // history_only: a count of steps written that no library side writes, beyond the plan.
    bool counts_forged()
    {
        const std::int64_t claimed = channel().written.load(std::memory_order_relaxed);
        return claimed < 0 || claimed > planned_;
    }

    // history_only: the count of steps up to the newest whose mark lies in its own slot.
    std::int64_t marks_in_place()
    {
        std::int64_t newest = -1;
        for (std::int64_t slot = 0; slot < HISTORY; ++slot) {
            const std::int64_t k = ring_position(slots()[slot]);
            if (k >= 0 && k < planned_ && (k & (HISTORY - 1)) == slot) {
                newest = std::max(newest, k);
            }
        }
        return newest + 1;
    }

    // history_only: the count of records that the ring's history holds in place, up to
    // written: every one of the last HISTORY must carry its position.
    std::int64_t history_in_place(std::int64_t written, SideOutcome& how)
    {
        for (std::int64_t k = std::max<std::int64_t>(0, written - HISTORY); k < written; ++k) {
            if (ring_position(slots()[k & (HISTORY - 1)]) != k) {
                records_overwritten(how, k);
                return k;
            }
        }
        return written;
    }

    // Has the library overwritten the block: its tag no longer there?
    bool block_overwritten() const
    {
        return channel().tag.load(std::memory_order_relaxed) != SideChannel::host_tag;
    }

    // When the block was overwritten, the outcome says so, and that the step is not known.
    void block_overwritten_outcome(SideOutcome& how)
    {
        if (block_overwritten()) {
            how.end = SideEnd::wrote_where_it_must_not;
            how.message = BLOCK_OVERWRITTEN;
            how.step_known = false;
            ring_lost_ = false;  // no record after the ones taken is believed
        }
    }

    void records_overwritten(SideOutcome& how, std::int64_t step)
    {
        how.end = SideEnd::wrote_where_it_must_not;
        how.message = "over simhost's record of step " + std::to_string(step) +
                      " in the memory it shares with the library's process";
    }

    // Past the deadline (0: none)? Then the side is ended as timed out.
    bool out_of_time(double deadline, SideOutcome& how)
    {
        if (deadline > 0.0 && steady_seconds() > deadline) {
            process_.kill_and_wait(how.process);
            how.end = SideEnd::timed_out;
            return true;
        }
        return false;
    }

    // Ctrl-C (os/interrupt.h) while the library side steps: the first asks it to stop
    // between steps; a second, or the side still running INTERRUPT_GRACE_S later (stuck in a
    // call, or deaf to the request), ends it and everything it started. True once ended.
    bool ended_on_interrupt(SideOutcome& how)
    {
        const int requests = interrupt_count();
        if (requests == 0) {
            return false;
        }
        const double now = steady_seconds();
        if (interrupted_at_ < 0.0) {
            interrupted_at_ = now;
            channel().stop.requested.store(1, std::memory_order_relaxed);
        }
        if (requests < 2 && now < interrupted_at_ + INTERRUPT_GRACE_S) {
            return false;
        }
        process_.kill_and_wait(how.process);
        return true;
    }

    // A Ctrl-C while the library loads: there is nothing to keep, so it is ended at once.
    bool interrupted_while_loading(SideOutcome& how)
    {
        if (!interrupt_requested()) {
            return false;
        }
        process_.kill_and_wait(how.process);
        return true;
    }

    // Has the library side ended, or has it run out of time, or lingered past its last step
    // (and been ended)?
    bool ended_or_out_of_time(double deadline, SideOutcome& how)
    {
        if (process_.poll(how.process)) {
            return true;  // finish_outcome says what it means
        }
        watch_quiet();
        return out_of_time(deadline, how) || lingered_after_the_last_step(how) || ring_lost(how);
    }

    // Has the ring stopped making sense: a state the library side never writes, or, once the
    // side has made no progress for RING_LOOK_S, its process no longer sharing the block
    // (the library unmapped it or put memory of its own there, and the side's steps, its
    // end included, no longer reach this side)? Then the side is ended, as one that wrote
    // where it must not.
    // unless_loaded: not when the side has loaded (the state read, acquired, came after its
    // word that it had, so that word is seen).
    bool ring_lost(SideOutcome& how, bool unless_loaded = false)
    {
        if (!unless_loaded && block_overwritten()) {
            process_.kill_and_wait(how.process);
            block_overwritten_outcome(how);
            return true;
        }
        const SideChannel& h = channel();
        const int state = h.state.load(std::memory_order_acquire);
        const bool nonsense = state < SideChannel::starting || state > SideChannel::wrote_where_it_must_not;
        const std::int64_t seen = h.written.load(std::memory_order_relaxed);
        const double now = steady_seconds();
        if (seen != progress_seen_ || progress_since_ < 0.0) {
            progress_seen_ = seen;
            progress_since_ = now;
        }
        bool lost = false;
        if (!nonsense && now - progress_since_ >= RING_LOOK_S && now - looked_at_ >= RING_LOOK_S) {
            looked_at_ = now;
            lost = !process_.still_shares();
        }
        if (!nonsense && !lost) {
            return false;
        }
        if (unless_loaded && h.loaded.load(std::memory_order_acquire) != 0) {
            return false;
        }
        process_.kill_and_wait(how.process);
        ring_lost_ = true;  // the records written before are whole: they are taken
        how.end = SideEnd::wrote_where_it_must_not;
        how.message = nonsense ? "over the memory it shares with simhost: the ring's state reads " + std::to_string(state) +
                                     ", which the library side never writes"
                               : RING_LOST;
        return true;
    }

    // The time the running step was called with, when the producer said.
    std::optional<double> running_time() const
    {
        const SideChannel& h = channel();
        if (h.running_time_set.load(std::memory_order_relaxed) == 0) {
            return std::nullopt;
        }
        const std::uint64_t bits = h.running_time_bits.load(std::memory_order_relaxed);
        double t = 0.0;
        std::memcpy(&t, &bits, sizeof bits);
        return t;
    }

    // Has the library side stayed at the same step (or in loading) for QUIET_S seconds, with
    // room in the ring (a full ring has it waiting for the host side)? Then say_quiet_, once.
    void watch_quiet()
    {
        if (!say_quiet_) {
            return;
        }
        const SideChannel& h = channel();
        const std::int64_t step = h.loaded.load(std::memory_order_acquire) != 0 ? written() : -1;
        const double now = steady_seconds();
        const bool host_behind = !history_only_ && step - h.consumed.load(std::memory_order_relaxed) >= CAPACITY;
        if (step != quiet_step_ || quiet_since_ < 0.0 || host_behind) {
            quiet_step_ = step;
            quiet_since_ = now;
        } else if (now - quiet_since_ >= QUIET_S &&
                   h.state.load(std::memory_order_acquire) != SideChannel::finished) {
            const auto say = std::move(say_quiet_);
            say_quiet_ = nullptr;
            say(step, running_time());
        }
    }

    // Every step done (the side said so and, with a plan, wrote them all), and the side still
    // running END_GRACE_S later: it is ended, and the run is complete with a warning.
    bool lingered_after_the_last_step(SideOutcome& how)
    {
        const SideChannel& h = channel();
        const bool done = h.state.load(std::memory_order_acquire) == SideChannel::finished &&
                          (planned_ == UNPLANNED || trusted_count(h.written.load(std::memory_order_relaxed), 0) == planned_);
        if (!done) {
            return false;
        }
        const double now = steady_seconds();
        if (finished_at_ < 0.0) {
            finished_at_ = now;
        }
        if (now < finished_at_ + END_GRACE_S) {
            return false;
        }
        process_.kill_and_wait(how.process);
        lingered_ = true;
        return true;
    }

    SideChannel& channel() const { return ring_channel(process_.shared()); }
    Record* slots() const { return ring_slots<Record>(process_.shared()); }

    // From how the process ended and the state it left in the channel, what the run makes
    // of it. Every planned step delivered is a finished run, whatever came after (kept in
    // after_last_step); without a plan, the side's own word that it finished stands for it.
    void finish_outcome(SideOutcome& how, std::int64_t steps)
    {
        SideChannel& h = channel();
        how.steps = steps;
        how.step_time = running_time();
        if (how.end != SideEnd::wrote_where_it_must_not) {
            block_overwritten_outcome(how);
        }
        if (!how.step_known) {
            how.step_time.reset();
        }
        if (how.end == SideEnd::wrote_where_it_must_not) {
            return;
        }
        const int state = h.state.load(std::memory_order_acquire);
        if (how.end != SideEnd::timed_out) {
            how.end = end_of_process(how, state);
        }
        const bool all_delivered = planned_ != UNPLANNED ? steps == planned_ : state == SideChannel::finished;
        if (how.end != SideEnd::finished && how.end != SideEnd::failed && all_delivered) {
            how.after_last_step = lingered_ ? SideEnd::lingered : how.end;
            how.end = SideEnd::finished;
        } else if (how.end == SideEnd::finished && !all_delivered) {
            how.end = SideEnd::exited;  // it said finished, with steps missing
        }
    }

    // How the process's end and the state it left read, the deadline aside.
    SideEnd end_of_process(SideOutcome& how, int state) const
    {
        const SideChannel& h = channel();
        if (how.process.kind == ProcessEnd::signalled || how.process.kind == ProcessEnd::exception) {
            return SideEnd::crashed;
        }
        if (how.process.kind != ProcessEnd::exited) {
            return SideEnd::exited;  // lost track of it, or ended by simhost
        }
        if (how.process.number == SIDE_FINISHED && state == SideChannel::finished) {
            return SideEnd::finished;
        }
        if (how.process.number == SIDE_RING_LOST && state != SideChannel::finished) {
            how.message = RING_LOST;
            return SideEnd::wrote_where_it_must_not;
        }
        if (how.process.number == SIDE_FAILED &&
            (state == SideChannel::failed || state == SideChannel::wrote_where_it_must_not)) {
            how.message = std::string(h.message, strnlen(h.message, sizeof h.message));
            return state == SideChannel::failed ? SideEnd::failed : SideEnd::wrote_where_it_must_not;
        }
        return SideEnd::exited;  // exit() or _exit() from inside the library
    }

    bool history_only_;
    std::int64_t planned_;
    double interrupted_at_ = -1.0;  // steady_seconds() of the first Ctrl-C seen
    double finished_at_ = -1.0;     // steady_seconds() when the side was first seen done
    bool lingered_ = false;         // ended by simhost after the last step
    std::function<void(std::int64_t, std::optional<double>)> say_quiet_;  // until said
    std::int64_t quiet_step_ = -2;  // the step the library side was last seen at (-1: loading)
    double quiet_since_ = -1.0;     // steady_seconds() since when
    std::int64_t progress_seen_ = -1;  // the count of records written last seen, for ring_lost()
    double progress_since_ = -1.0;     // steady_seconds() since when
    double looked_at_ = -1.0;          // the last look at whether the side still shares the ring
    bool ring_lost_ = false;           // ended by ring_lost()
    std::size_t extra_offset_;
    SideProcess process_;
};
