// The library side's trap for a write into the inaccessible pages around the vectors
// (os/guard_pages.h): for a fault in those pages it says in the channel which slot the
// library wrote, at which step (the count of steps written when it trapped) and at which
// address (the value is not known: the write never happened), and ends the side as one that
// wrote where it must not. A library that sets a handler of its own, while loading or in a
// call, keeps it for its own faults: the trap is put back in front of it when the library
// has been loaded and at every check of the page (run/call_guards.h).
//   - POSIX: a SIGSEGV handler on a stack of its own. Any other fault goes to the library's
//     own handler when it set one, else ends the process by SIGSEGV, as without the trap.
//   - Windows: a vectored exception handler, first in the chain, for an
//     EXCEPTION_ACCESS_VIOLATION in those pages. Any other exception is passed on to the
//     handlers after it (the library's own, then the side's last one, which ends the process
//     with the exception's code), as without the trap.
#pragma once

#include "side/side_channel.h"

// Installs the trap for this process, reporting into channel.
void install_guard_trap(SideChannel& channel);
