// The ring of step records between the library side and the host side of a run.
//
// The library side (side/side_process.h: a child process, on Windows a thread) loads the
// library and calls simuser step after step; it publishes one record per step into a ring
// in the memory both sides share. The host side (this process) takes the records in order
// and writes the files. One producer, one consumer: the producer stores a record, then the
// count of records written (every step, relaxed: only read once the producer is gone) and,
// every RING_BATCH records, the count the consumer may read (release). So a step whose
// record was written is kept even when the library side dies right after, and the step that
// was running when it died is exactly the count of records written.
//
// The library runs in the producer's process and can write anything into the shared memory,
// counters included, so the host side trusts none of it: a count is capped at the planned
// steps and at what the ring can hold, every record must carry its own position (its
// ring_position(), found by argument-dependent lookup, e.g. a step's k), the deadline is
// checked on every pass, and "finished" counts only with every planned step delivered.
#pragma once

#include "side/side_channel.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::int64_t RING_BATCH = 64;  // records per publication
static_assert((RING_BATCH & (RING_BATCH - 1)) == 0, "the batch test masks with RING_BATCH - 1");

// The shared memory's layout: the channel first, then the ring's slots from the next cache
// line on, then whatever the caller asked for beyond them.
inline constexpr std::size_t ring_slots_offset() { return (sizeof(SideChannel) + 63) / 64 * 64; }
inline SideChannel& ring_channel(void* shared) { return *static_cast<SideChannel*>(shared); }
template <class Record>
Record* ring_slots(void* shared)
{
    return reinterpret_cast<Record*>(static_cast<char*>(shared) + ring_slots_offset());
}
