// The start of the memory the two sides of a run share (side/step_ring.h lays out the rest):
// the ring's counters, the library side's state and message, the host side's request to stop,
// and what the library side's body returns.
#pragma once

#include <atomic>
#include <cstdint>

// The host side's request that the library side stop, in memory both sides see.
struct StopRequest {
    std::atomic<int> requested{0};
};

// The start of the shared memory: the ring's counters, each on a cache line of its own, the
// library side's state and message, and the host side's request to stop.
struct SideChannel {
    static constexpr int starting = 0;
    static constexpr int ready = 1;     // the library is loaded; records follow
    static constexpr int failed = 2;    // message says why
    static constexpr int finished = 3;  // every record published
    static constexpr int wrote_where_it_must_not = 4;  // message says where

    // Written by the host side when it makes the block, and by nothing else: a block that no
    // longer holds it was overwritten by the library (zeroed, or filled with its own data).
    static constexpr std::uint64_t host_tag = 0x73696d686f737421;
    std::atomic<std::uint64_t> tag;
    alignas(64) std::atomic<std::int64_t> published;  // records the consumer may read
    alignas(64) std::atomic<std::int64_t> consumed;   // records the consumer is done with
    alignas(64) std::atomic<std::int64_t> written;    // records stored (relaxed, read post mortem)
    std::atomic<std::uint64_t> running_time_bits;     // time of the step being called, if set
    std::atomic<int> running_time_set;
    alignas(64) std::atomic<int> state;
    std::atomic<int> loaded;  // set with ready and never cleared: the library got as far as stepping
    char message[1024];
    alignas(64) StopRequest stop;
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free || sizeof(void*) == 4,
              "the ring's counters must be lock-free to live in memory shared between processes");

// Thrown on the library side when it sees the request: the side ends like one that failed,
// and the host side, which asked, reports the interruption.
struct StopRequested {};

// The exit statuses of a library side's body.
inline constexpr int SIDE_FINISHED = 0;  // every record published
inline constexpr int SIDE_FAILED = 2;    // failed, with a message
// The body ended, but the block it reported into was no longer the one shared with the
// host side: the library unmapped it or put memory of its own in its place.
inline constexpr int SIDE_RING_LOST = 123;
