// The library side and the host side of a run, and the ring of step records between them.
//
// The library side (library/side_process.h: a child process, on Windows a thread) loads the
// library and calls simuser step after step; it publishes one record per step into a ring
// in the memory both sides share. The host side (this process) takes the records in order
// and writes the files. One producer, one consumer: the producer stores a record, then the
// count of records written (every step, relaxed: only read once the producer is gone) and,
// every RING_BATCH records, the count the consumer may read (release). So a step whose
// record was written is kept even when the library side dies right after, and the step that
// was running when it died is exactly the count of records written.
#pragma once

#include "library/side_process.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

// How the library side of a run ended.
enum class SideEnd {
    finished,   // every step done
    failed,     // it reported an error before or while stepping (cannot load, bad input row)
    crashed,    // killed by a signal or a fatal exception
    exited,     // the process ended on its own before the last step (exit() in the library)
    timed_out,  // still running when the wall-clock limit passed; killed
};

struct SideOutcome {
    SideEnd end = SideEnd::finished;
    ProcessEnd process;               // what the system said of the process (or thread)
    std::int64_t steps = 0;           // records delivered; when not finished, the step that was running
    std::string message;              // failed: what the library side reported
    std::optional<double> step_time;  // the time the running step was called with, when the producer said
};

// Why the side ended, in words: the library side's message when it failed, else what the
// system said ("signal SIGSEGV (segmentation fault)", "exit status 5").
inline std::string describe_cause(const SideOutcome& how)
{
    return how.end == SideEnd::failed ? how.message : describe(how.process);
}

// The start of the shared memory: the ring's counters, each on a cache line of its own, and
// the library side's state and message.
struct SideChannel {
    static constexpr int starting = 0;
    static constexpr int ready = 1;     // the library is loaded; records follow
    static constexpr int failed = 2;    // message says why
    static constexpr int finished = 3;  // every record published

    alignas(64) std::atomic<std::int64_t> published;  // records the consumer may read
    alignas(64) std::atomic<std::int64_t> consumed;   // records the consumer is done with
    alignas(64) std::atomic<std::int64_t> written;    // records stored (relaxed, read post mortem)
    std::atomic<std::uint64_t> running_time_bits;     // time of the step being called, if set
    std::atomic<int> running_time_set;
    alignas(64) std::atomic<int> state;
    char message[1024];
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free || sizeof(void*) == 4,
              "the ring's counters must be lock-free to live in memory shared between processes");

// The host side's request that the library side stop, in memory both sides see.
struct StopRequest {
    std::atomic<int> requested{0};
};

// Thrown on the library side when it sees the request: the side ends like one that failed,
// and the host side, which asked, reports the interruption.
struct StopRequested {};

// The exit statuses of a library side's body.
inline constexpr int SIDE_FINISHED = 0;  // every record published
inline constexpr int SIDE_FAILED = 2;    // failed, with a message

inline constexpr std::int64_t RING_BATCH = 64;  // records per publication
static_assert((RING_BATCH & (RING_BATCH - 1)) == 0, "the batch test masks with RING_BATCH - 1");

// Library side: stores records and publishes them.
template <class Record>
class StepPublisher {
public:
    StepPublisher(SideChannel& channel, Record* slots, std::int64_t capacity, bool history_only)
        : channel_(channel), slots_(slots), mask_(capacity - 1),
          room_until_(history_only ? std::numeric_limits<std::int64_t>::max() : capacity)
    {
    }
    std::int64_t written() const { return next_; }

    void ready() { channel_.state.store(SideChannel::ready, std::memory_order_release); }
    // The time the next step is called with, for the report if it never returns.
    void running_at(double t)
    {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &t, sizeof bits);
        channel_.running_time_bits.store(bits, std::memory_order_relaxed);
        channel_.running_time_set.store(1, std::memory_order_relaxed);
    }
    // The slot for the next record, to be filled in place and then commit()ted.
    [[gnu::always_inline]] Record& slot()
    {
        if (next_ == room_until_) {
            wait_for_room();
        }
        return slots_[next_ & mask_];
    }
    [[gnu::always_inline]] void commit()
    {
        ++next_;
        channel_.written.store(next_, std::memory_order_relaxed);
        if ((next_ & (RING_BATCH - 1)) == 0) {
            channel_.published.store(next_, std::memory_order_release);
        }
    }
    [[gnu::always_inline]] void publish(const Record& r)
    {
        slot() = r;
        commit();
    }
    void finish()
    {
        channel_.published.store(next_, std::memory_order_release);
        channel_.state.store(SideChannel::finished, std::memory_order_release);
    }
    void fail(const std::string& message)
    {
        const std::size_t n = message.size() < sizeof channel_.message - 1 ? message.size() : sizeof channel_.message - 1;
        std::memcpy(channel_.message, message.data(), n);
        channel_.message[n] = '\0';
        channel_.published.store(next_, std::memory_order_release);
        channel_.state.store(SideChannel::failed, std::memory_order_release);
    }

private:
    void wait_for_room()
    {
        // Let the consumer see what is there, then wait until it has made room.
        channel_.published.store(next_, std::memory_order_release);
        const std::int64_t capacity = mask_ + 1;
        for (unsigned round = 0;; ++round) {
            room_until_ = channel_.consumed.load(std::memory_order_acquire) + capacity;
            if (room_until_ > next_) {
                return;
            }
            wait_a_little(round);
        }
    }

    SideChannel& channel_;
    Record* slots_;
    std::int64_t mask_;
    std::int64_t next_ = 0;
    std::int64_t room_until_;
};

// Runs body(publisher) on the library side: body returns SIDE_FINISHED when every step was
// published, SIDE_FAILED after publisher.fail(message). An exception that leaves body
// fails the side with its message.
template <class Record, class Body>
struct SideEntry {
    Body& body;
    StepPublisher<Record> publisher;
    static int call(void* self)
    {
        auto* entry = static_cast<SideEntry*>(self);
        try {
            return entry->body(entry->publisher);
        } catch (const std::exception& e) {
            entry->publisher.fail(e.what());
        } catch (...) {
            entry->publisher.fail("stopped on the host side's request");
        }
        return SIDE_FAILED;
    }
};

// Host side: the library side of a run whose records are Records, the ring they come
// through, and the loop that hands every record to the host.
template <class Record>
class LibrarySide {
public:
    static constexpr std::int64_t CAPACITY = 8192;  // records
    static constexpr std::int64_t HISTORY = 256;    // records kept in history_only mode
    static_assert((CAPACITY & (CAPACITY - 1)) == 0 && (HISTORY & (HISTORY - 1)) == 0,
                  "ring positions are masked with the capacity - 1");

    // history_only: the host side does not follow the records as they come, it reads the
    // last HISTORY of them only after the library side has ended. The ring is then a
    // history that the producer overwrites freely, and its lines stay in the producer's
    // cache. extra_bytes: shared memory for the caller, extra().
    explicit LibrarySide(bool history_only = false, std::size_t extra_bytes = 0)
        : history_only_(history_only), extra_offset_(slots_offset() + sizeof(Record) * CAPACITY),
          process_(extra_offset_ + extra_bytes)
    {
    }

    StepPublisher<Record> publisher()
    {
        return StepPublisher<Record>(channel(), slots(), history_only_ ? HISTORY : CAPACITY, history_only_);
    }
    void* extra() const { return static_cast<char*>(process_.shared()) + extra_offset_; }
    // Records written so far (relaxed: for progress).
    std::int64_t written() const { return channel().written.load(std::memory_order_relaxed); }

    // Starts the library side on entry, a SideEntry whose publisher came from publisher().
    template <class Body>
    void start(SideEntry<Record, Body>& entry)
    {
        process_.start(&SideEntry<Record, Body>::call, &entry);
    }

    // history_only, after run(): hands the records from .. to-1 to f, as far as the ring
    // still holds them.
    template <class F>
    void history(std::int64_t from, std::int64_t to, F&& f) const
    {
        if (to - from > HISTORY) {
            from = to - HISTORY;
        }
        for (std::int64_t k = from; k < to; ++k) {
            f(slots()[k & (HISTORY - 1)]);
        }
    }

    // Waits until the library side is ready to step. True when it is; otherwise how says
    // how it ended (failed to load, crashed or exited while loading, or timed out).
    bool wait_ready(double deadline, SideOutcome& how)
    {
        SideChannel& h = channel();
        for (unsigned round = 0;; ++round) {
            const int state = h.state.load(std::memory_order_acquire);
            if (state == SideChannel::ready || state == SideChannel::finished) {
                return true;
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
                const int now = h.state.load(std::memory_order_acquire);
                if (now == SideChannel::ready || now == SideChannel::finished) {
                    return true;  // ready, and already done: run() collects the records
                }
                finish_outcome(how, 0);
                if (how.end == SideEnd::finished) {
                    how.end = SideEnd::exited;
                }
                return false;
            }
            if (out_of_time(deadline, how)) {
                finish_outcome(how, 0);
                return false;
            }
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
        SideChannel& h = channel();
        const Record* ring = slots();
        std::int64_t done = 0;
        std::int64_t since_clock = 0;
        SideOutcome how;
        auto take_until = [&](std::int64_t end) {
            for (; done < end; ++done) {
                consume(&ring[done & (CAPACITY - 1)]);
            }
            h.consumed.store(done, std::memory_order_release);
        };
        if (history_only_) {
            for (unsigned round = 0;; ++round) {
                if (ended_or_out_of_time(deadline, how)) {
                    break;
                }
                consume(nullptr);  // a moment to draw progress
                wait_a_little(2000 + round);  // sleeps long: nothing to do until the end
            }
            finish_outcome(how, h.written.load(std::memory_order_relaxed));
            return how;
        }
        for (unsigned round = 0;;) {
            const std::int64_t available = h.published.load(std::memory_order_acquire);
            if (available > done) {
                since_clock += available - done;
                take_until(available);
                round = 0;
                if (since_clock < (std::int64_t{1} << 16)) {
                    continue;
                }
            } else if (round < 256) {
                wait_a_little(round++);  // a short spin: the next batch is usually on its way
                continue;
            }
            // Now and then, and whenever the library side has gone quiet: has it ended,
            // has the time run out?
            since_clock = 0;
            if (ended_or_out_of_time(deadline, how)) {
                break;
            }
            if (available <= done) {
                wait_a_little(round++);
            }
        }
        // The library side is gone: what it wrote stays, and it wrote no slot the host had
        // not taken yet, so every record up to the count written is whole.
        std::int64_t written = h.written.load(std::memory_order_relaxed);
        if (written > done + CAPACITY) {
            written = done + CAPACITY;  // a count the ring cannot hold: trust only what it can
        }
        take_until(written);
        finish_outcome(how, done);
        return how;
    }

private:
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

    // Has the library side ended, or has it run out of time (and been ended)?
    bool ended_or_out_of_time(double deadline, SideOutcome& how)
    {
        if (process_.poll(how.process)) {
            return true;  // finish_outcome says what it means
        }
        return out_of_time(deadline, how);
    }

    static constexpr std::size_t slots_offset() { return (sizeof(SideChannel) + 63) / 64 * 64; }
    SideChannel& channel() const { return *static_cast<SideChannel*>(process_.shared()); }
    Record* slots() const { return reinterpret_cast<Record*>(static_cast<char*>(process_.shared()) + slots_offset()); }

    // From how the process ended and the state it left in the channel, what the run makes
    // of it.
    void finish_outcome(SideOutcome& how, std::int64_t steps)
    {
        SideChannel& h = channel();
        how.steps = steps;
        if (h.running_time_set.load(std::memory_order_relaxed) != 0) {
            const std::uint64_t bits = h.running_time_bits.load(std::memory_order_relaxed);
            double t = 0.0;
            std::memcpy(&t, &bits, sizeof bits);
            how.step_time = t;
        }
        if (how.end == SideEnd::timed_out) {
            return;
        }
        if (how.process.kind == ProcessEnd::signalled || how.process.kind == ProcessEnd::exception) {
            how.end = SideEnd::crashed;
            return;
        }
        if (how.process.kind != ProcessEnd::exited) {
            how.end = SideEnd::exited;  // lost track of it
            return;
        }
        const int state = h.state.load(std::memory_order_acquire);
        if (how.process.number == SIDE_FINISHED && state == SideChannel::finished) {
            how.end = SideEnd::finished;
            return;
        }
        if (how.process.number == SIDE_FAILED && state == SideChannel::failed) {
            how.end = SideEnd::failed;
            how.message = std::string(h.message, strnlen(h.message, sizeof h.message));
            return;
        }
        how.end = SideEnd::exited;  // exit() or _exit() from inside the library
    }

    bool history_only_;
    std::size_t extra_offset_;
    SideProcess process_;
};
