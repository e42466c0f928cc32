// Ctrl-C and termination requests (SIGINT, SIGTERM, and SIGHUP, SIGUSR1 and SIGALRM, which
// would otherwise end simhost with its temporary files left behind; on Windows SIGINT,
// SIGTERM and Ctrl-Break) while a run or a replay is going. The handler only counts them;
// the host side's loop looks at the count, asks the library side to stop, and ends it when
// a second request comes or the first has gone unheeded for a moment
// (side/step_ring.h); the run ends the way a run does whose library stopped early: the
// steps before it kept as *.partial.*, temporary files removed, exit status 130
// (commands/exit_status.h).
#pragma once

// Installs the handlers (simhost's main, before a run or a replay starts).
void catch_interrupts();

// Has a request to stop come since catch_interrupts()?
bool interrupt_requested();

// How many have come.
int interrupt_count();

// On the library side of a POSIX run (a child process): the default action again for every
// signal that catch_interrupts() caught, so that the library process ends on them as any
// process does. Nothing on Windows.
void library_side_takes_interrupts_as_default();
