// What simhost run and simhost replay say of their library side: starting it and waiting for
// the library to load (a library that cannot be loaded is bad input), the one-line reports of
// a side that stopped early, and the notice of one that seems to do nothing.
#pragma once

#include "side/library_side.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

// Bad input found before anything is written: one line, exit status 2.
class BadInput : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What happened to a library side that never got as far as the first step: "the library
// crashed while loading: signal SIGSEGV (segmentation fault)".
std::string describe_load_stop(const SideOutcome& how, double timeout);

// What happened to the library, for the one-line report, where names the step (left out
// when the step is not known: the library overwrote what tells it): "the
// library crashed at step 12 (t = 0.1 s): signal SIGSEGV (segmentation fault)".
std::string describe_stop(const SideOutcome& how, const std::string& where, double timeout);

// A finished side that did not end in the ordinary way after its last step (a crash in a
// destructor, an exit): "the library crashed after the last step: signal SIGSEGV
// (segmentation fault); every step was done", for a warning. Empty when it ended well.
std::string describe_after_last_step(const SideOutcome& how, double timeout);

// Starts the library side and waits until the library is loaded. True when it is ready to
// step; false when it crashed, ended or timed out while loading (how says which). A library
// that failed to load is bad input: throws BadInput naming it (library_name; empty when the
// side's message names what failed itself).
template <class Record, class Body>
bool start_library_side(LibrarySide<Record>& side, SideEntry<Record, Body>& entry, double deadline,
                        const std::string& library_name, SideOutcome& how)
{
    side.start(entry);
    if (side.wait_ready(deadline, how)) {
        return true;
    }
    if (how.end == SideEnd::failed) {
        throw BadInput(library_name.empty() ? how.message : library_name + ": " + how.message);
    }
    return false;
}

// What a person watching a run or a replay that seems to do nothing is told, once, when the
// library side has not got past a call for SIDE_QUIET_S seconds: "simhost run: the library
// has not returned from step 100 (t = 0.0624 s) yet, after 3 s; Ctrl-C ends it, ...";
// step -1: it is still loading the library (or what loading names: "the library or the
// netlist x.cir").
std::string quiet_library_notice(const std::string& command, std::int64_t step, std::optional<double> t,
                                 const std::string& loading = "the library");

// The notice on err for side's run (before it starts). dt: a step's time is step * dt; 0
// when the library side says the time of the call.
template <class Record>
void say_when_quiet(LibrarySide<Record>& side, const std::string& command, double dt, std::ostream& err,
                    const std::string& loading = "the library")
{
    side.when_quiet([command, dt, &err, loading](std::int64_t step, std::optional<double> t) {
        if (dt > 0.0) {
            t = static_cast<double>(step) * dt;
        }
        err << quiet_library_notice(command, step, t, loading) << std::flush;
    });
}
