// How the library side of a run ended, as the host side reports it (side/library_side.h
// works it out from the process's end and the state it left in the channel).
#pragma once

#include "side/side_process.h"

#include <cstdint>
#include <optional>
#include <string>

// How long the library side may take to end once every step is done (unloading the library
// runs its destructors): a library that never ends then cannot hold up a run whose results
// are all in.
inline constexpr double SIDE_END_GRACE_S = 2.0;

// How long a library side may stay in one call (or in loading the library) before the host
// side says so, once: a run that seems to do nothing is told apart from one that is busy.
inline constexpr double SIDE_QUIET_S = 3.0;

// How the library side of a run ended.
enum class SideEnd {
    finished,   // every step done
    failed,     // it reported an error before or while stepping (cannot load, bad input row)
    crashed,    // killed by a signal or a fatal exception
    exited,     // the process ended on its own before the last step (exit() in the library)
    timed_out,  // still running when the wall-clock limit passed; killed
    wrote_where_it_must_not,  // outside its vectors, or over the ring's records; killed
    lingered,   // still running SIDE_END_GRACE_S after its last step (only after_last_step); killed
};

struct SideOutcome {
    SideEnd end = SideEnd::finished;
    ProcessEnd process;               // what the system said of the process (or thread)
    std::int64_t steps = 0;           // records delivered; when not finished, the step that was running
    std::string message;              // failed, wrote_where_it_must_not: what happened
    std::optional<double> step_time;  // the time the running step was called with, when the producer said
    // False when the step that was running is not known: the library overwrote what tells it.
    bool step_known = true;
    // finished: how the side ended once every planned step was done, when that was not the
    // ordinary way (a crash in a destructor, an exit, a hang past the deadline); the
    // process field says what the system saw.
    std::optional<SideEnd> after_last_step;
};

// Why the side ended, in words: the library side's message when it failed, else what the
// system said ("signal SIGSEGV (segmentation fault)", "exit status 5").
inline std::string describe_cause(const SideOutcome& how)
{
    return how.end == SideEnd::failed || how.end == SideEnd::wrote_where_it_must_not ? how.message
                                                                                       : describe(how.process);
}
