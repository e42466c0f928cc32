// Running a controller library where its crashes cannot take the host down.
//
// The library side (load the library, call simuser step after step) runs apart from the
// host side (record the steps into files):
//   - POSIX: in a child process forked for the run. The library is loaded only there, so
//     the host process never maps it; a crash, an abort or a trap kills the child alone,
//     and waitpid says which signal.
//   - Windows: on a thread of its own. A vectored exception handler catches the fatal
//     exceptions (access violation, divide by zero, floating-point traps, illegal
//     instruction, stack overflow) and a SIGABRT handler catches abort() on that thread;
//     either records what happened and ends the thread. A hung library is ended with
//     TerminateThread. The host process survives, but the library's thread may leave locks
//     or memory behind: the run that crashed is the last one of the process.
//
// The library side publishes one record per step into a ring in memory both sides see
// (mapped shared before the fork on POSIX). One producer, one consumer: the producer stores
// a record, then the count of records written (every step, relaxed: only read once the
// producer is gone) and, every BATCH records, the count the consumer may read (release).
// So a step whose record was written is kept even when the library side dies right after,
// and the step that was running when it died is exactly the count of records written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

// How the library side of a run ended.
enum class LibraryEnd {
    finished,   // every step done
    failed,     // it reported an error before or while stepping (cannot load, bad input row)
    crashed,    // killed by a signal or a fatal exception
    exited,     // the process ended on its own before the last step (exit() in the library)
    timed_out,  // still running when the wall-clock limit passed; killed
};

struct LibraryOutcome {
    LibraryEnd end = LibraryEnd::finished;
    std::int64_t steps = 0;  // records delivered; when not finished, the step that was running
    std::string cause;       // crashed: "signal SIGSEGV (segmentation fault)"; exited: "exit status 5"; failed: the message
    double step_time = 0.0;  // the time the running step was called with, when the producer said
    bool step_time_known = false;
};

// The start of the shared memory: the ring's counters, each on a cache line of its own, and
// the library side's state and message.
struct ChannelHeader {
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
    std::atomic<unsigned long> crash_code;  // Windows: the exception code, or 0
    char message[1024];
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free || sizeof(void*) == 4,
              "the ring's counters must be lock-free to live in memory shared between processes");

// The platform part: shared memory, starting the library side, watching and ending it.
class LibrarySide {
public:
    explicit LibrarySide(std::size_t shared_bytes);  // zeroed; throws std::runtime_error
    ~LibrarySide();                                   // kills a library side still running
    LibrarySide(const LibrarySide&) = delete;
    LibrarySide& operator=(const LibrarySide&) = delete;

    void* shared() const { return shared_; }
    ChannelHeader& header() const { return *static_cast<ChannelHeader*>(shared_); }

    // Runs body(context) on the library side; its return value is the side's exit status
    // (0 finished, 2 failed with a message). Throws std::runtime_error if it cannot start.
    void start(int (*body)(void*), void* context);

    // Has the library side ended? Fills how (without blocking) when it has.
    bool poll(LibraryOutcome& how);
    // Ends the library side now and waits for it.
    void kill_and_wait(LibraryOutcome& how);

private:
    void* shared_ = nullptr;
    std::size_t bytes_ = 0;
    bool running_ = false;
    bool ended_ = false;
    LibraryOutcome ending_;  // once ended
#ifdef _WIN32
    void* thread_ = nullptr;
    unsigned long thread_id_ = 0;
#else
    long pid_ = 0;
    std::string scratch_;  // the child's temporary folder
#endif
};

// A short pause while waiting on the other side; round counts the waits since the last
// progress, so that a long wait sleeps instead of spinning.
void wait_a_little(unsigned round);

// Seconds on a steady clock.
double steady_seconds();

inline constexpr std::int64_t RING_BATCH = 64;  // records per publication; a power of two
// Library side: stores records and publishes them.
template <class Record>
class StepPublisher {
public:
    // history_only: the host side does not follow the records as they come, it reads the
    // last ones only after the library side has ended. The ring is then a history that the
    // producer overwrites freely, and its lines stay in the producer's cache.
    StepPublisher(ChannelHeader& header, Record* slots, std::int64_t capacity, bool history_only)
        : header_(header), slots_(slots), mask_(capacity - 1),
          room_until_(history_only ? std::numeric_limits<std::int64_t>::max() : capacity), history_only_(history_only)
    {
    }
    std::int64_t written() const { return next_; }

    void ready() { header_.state.store(ChannelHeader::ready, std::memory_order_release); }
    // The time the next step is called with, for the report if it never returns.
    void running_at(double t)
    {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &t, sizeof bits);
        header_.running_time_bits.store(bits, std::memory_order_relaxed);
        header_.running_time_set.store(1, std::memory_order_relaxed);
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
        header_.written.store(next_, std::memory_order_relaxed);
        if ((next_ & (RING_BATCH - 1)) == 0) {
            header_.published.store(next_, std::memory_order_release);
        }
    }
    [[gnu::always_inline]] void publish(const Record& r)
    {
        if (next_ == room_until_) {
            wait_for_room();
        }
        slots_[next_ & mask_] = r;
        ++next_;
        header_.written.store(next_, std::memory_order_relaxed);
        if ((next_ & (RING_BATCH - 1)) == 0) {
            header_.published.store(next_, std::memory_order_release);
        }
    }
    void finish()
    {
        header_.published.store(next_, std::memory_order_release);
        header_.state.store(ChannelHeader::finished, std::memory_order_release);
    }
    void fail(const std::string& message)
    {
        const std::size_t n = message.size() < sizeof header_.message - 1 ? message.size() : sizeof header_.message - 1;
        std::memcpy(header_.message, message.data(), n);
        header_.message[n] = '\0';
        header_.published.store(next_, std::memory_order_release);
        header_.state.store(ChannelHeader::failed, std::memory_order_release);
    }

private:
    void wait_for_room()
    {
        // Let the consumer see what is there, then wait until it has made room.
        header_.published.store(next_, std::memory_order_release);
        const std::int64_t capacity = mask_ + 1;
        for (unsigned round = 0;; ++round) {
            room_until_ = header_.consumed.load(std::memory_order_acquire) + capacity;
            if (room_until_ > next_) {
                return;
            }
            wait_a_little(round);
        }
    }

    ChannelHeader& header_;
    Record* slots_;
    std::int64_t mask_;
    std::int64_t next_ = 0;
    std::int64_t room_until_;
    bool history_only_;
};

// Host side: the shared ring of a run whose records are Records, the library side started
// on it, and the loop that hands every record to the host.
template <class Record>
class IsolatedSteps {
public:
    static constexpr std::int64_t CAPACITY = 8192;  // records; a power of two
    static constexpr std::int64_t HISTORY = 256;    // records kept in history_only mode

    // history_only: see StepPublisher; extra_bytes: shared memory for the caller, extra().
    explicit IsolatedSteps(bool history_only = false, std::size_t extra_bytes = 0)
        : history_only_(history_only), extra_offset_(slots_offset() + sizeof(Record) * CAPACITY),
          side_(extra_offset_ + extra_bytes)
    {
    }

    StepPublisher<Record> publisher() { return StepPublisher<Record>(side_.header(), slots(), history_only_ ? HISTORY : CAPACITY, history_only_); }
    void* extra() const { return static_cast<char*>(side_.shared()) + extra_offset_; }
    // Records written so far (relaxed: for progress).
    std::int64_t written() const { return side_.header().written.load(std::memory_order_relaxed); }

    // history_only, after run(): hands the records from .. to-1 to f, as far as the ring
    // still holds them; returns the first step handed over.
    template <class F>
    std::int64_t history(std::int64_t from, std::int64_t to, F&& f) const
    {
        if (to - from > HISTORY) {
            from = to - HISTORY;
        }
        for (std::int64_t k = from; k < to; ++k) {
            f(slots()[k & (HISTORY - 1)]);
        }
        return from;
    }
    void start(int (*body)(void*), void* context) { side_.start(body, context); }

    // Waits until the library side is ready to step. Nothing when it is; otherwise how it
    // ended (failed to load, crashed or exited while loading, or timed out).
    bool wait_ready(double deadline, LibraryOutcome& how)
    {
        ChannelHeader& h = side_.header();
        for (unsigned round = 0;; ++round) {
            const int state = h.state.load(std::memory_order_acquire);
            if (state == ChannelHeader::ready || state == ChannelHeader::finished) {
                return true;
            }
            const bool ended = side_.poll(how);
            if (state == ChannelHeader::failed || ended) {
                if (!ended) {
                    // It said why; wait for it to end, but no longer than the deadline.
                    if (deadline > 0.0 && steady_seconds() > deadline) {
                        side_.kill_and_wait(how);
                        how.end = LibraryEnd::timed_out;
                    } else {
                        wait_a_little(round);
                        continue;
                    }
                }
                const int now = h.state.load(std::memory_order_acquire);
                if (now == ChannelHeader::ready || now == ChannelHeader::finished) {
                    return true;  // ready, and already done: run() collects the records
                }
                finish_outcome(how, 0);
                if (how.end == LibraryEnd::finished) {
                    how.end = LibraryEnd::exited;
                }
                return false;
            }
            if (deadline > 0.0 && steady_seconds() > deadline) {
                side_.kill_and_wait(how);
                how.end = LibraryEnd::timed_out;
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
    LibraryOutcome run(double deadline, Consumer&& consume)
    {
        ChannelHeader& h = side_.header();
        const Record* ring = slots();
        std::int64_t done = 0;
        std::int64_t since_clock = 0;
        LibraryOutcome how;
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
    // Has the library side ended? If not and the deadline (0: none) has passed, ends it
    // as timed out. Either way how says how it ended.
    bool ended_or_out_of_time(double deadline, LibraryOutcome& how)
    {
        if (side_.poll(how)) {
            return true;
        }
        if (deadline > 0.0 && steady_seconds() > deadline) {
            side_.kill_and_wait(how);
            how.end = LibraryEnd::timed_out;
            return true;
        }
        return false;
    }

    static constexpr std::size_t slots_offset() { return (sizeof(ChannelHeader) + 63) / 64 * 64; }
    Record* slots() const { return reinterpret_cast<Record*>(static_cast<char*>(side_.shared()) + slots_offset()); }

    // From how the side ended and its state, what the run makes of it.
    void finish_outcome(LibraryOutcome& how, std::int64_t steps)
    {
        ChannelHeader& h = side_.header();
        how.steps = steps;
        if (h.running_time_set.load(std::memory_order_relaxed) != 0) {
            const std::uint64_t bits = h.running_time_bits.load(std::memory_order_relaxed);
            std::memcpy(&how.step_time, &bits, sizeof bits);
            how.step_time_known = true;
        }
        if (how.end != LibraryEnd::finished) {
            return;  // crashed or timed out: the state says nothing more
        }
        const int state = h.state.load(std::memory_order_acquire);
        if (how.cause == "exit status 0" && state == ChannelHeader::finished) {
            how.cause.clear();
            return;
        }
        if (how.cause == "exit status 2" && state == ChannelHeader::failed) {
            how.end = LibraryEnd::failed;
            how.cause = std::string(h.message, strnlen(h.message, sizeof h.message));
            return;
        }
        how.end = LibraryEnd::exited;  // exit() or _exit() from inside the library
    }

    bool history_only_;
    std::size_t extra_offset_;
    LibrarySide side_;
};

// Runs f(publisher) as the body of the library side: f returns 0 when every step was
// published, 2 after publisher.fail(message).
template <class Record, class F>
struct LibraryBody {
    F& f;
    StepPublisher<Record> publisher;
    static int call(void* self)
    {
        auto* body = static_cast<LibraryBody*>(self);
        return body->f(body->publisher);
    }
};

// What resource use looks like from inside the process, to check that runs leave nothing
// behind. -1 where the platform does not say.
struct ResourceUse {
    long open_files = -1;     // file descriptors (Windows: handles)
    long mappings = -1;       // memory mappings
    long mapped_files = -1;   // distinct files mapped (libraries among them)
    long rss_kib = -1;        // resident memory
};
ResourceUse current_resource_use();

// "SIGSEGV (segmentation fault)" and the like.
std::string describe_signal(int signal);
