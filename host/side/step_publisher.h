// The library side's end of the ring: the publisher that stores each step's record and
// publishes the count, and the entry that runs the side's body with it.
#pragma once

#include "side/side_channel.h"
#include "side/side_process.h"
#include "side/step_ring.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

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

    void ready()
    {
        channel_.loaded.store(1, std::memory_order_relaxed);
        channel_.state.store(SideChannel::ready, std::memory_order_release);
    }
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
    // For a loop of a history_only ring that keeps what it needs of each step itself (a
    // summary-only run): it marks each step's slot of slots() (masked with mask()) with the
    // step's position and stores the count of steps written into written_counter() itself, a
    // few instructions a step, and hands the count back with counted() after.
    Record* slots() const { return slots_; }
    std::int64_t mask() const { return mask_; }
    std::atomic<std::int64_t>& written_counter() { return channel_.written; }
    // The channel itself, for the trap that reports a write into the guard pages.
    SideChannel& channel() { return channel_; }
    void counted(std::int64_t written) { next_ = written; }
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
    void fail(const std::string& message) { end_with(SideChannel::failed, message); }
    // The library wrote outside its vectors in the call of the next step (message: where).
    void wrote_where_it_must_not(const std::string& message) { end_with(SideChannel::wrote_where_it_must_not, message); }

private:
    void end_with(int state, const std::string& message)
    {
        const std::size_t n = message.size() < sizeof channel_.message - 1 ? message.size() : sizeof channel_.message - 1;
        std::memcpy(channel_.message, message.data(), n);
        channel_.message[n] = '\0';
        channel_.published.store(next_, std::memory_order_release);
        channel_.state.store(state, std::memory_order_release);
    }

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
