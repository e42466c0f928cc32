// Ctrl-C and termination requests (SIGINT, SIGTERM; on Windows also Ctrl-Break) while a run
// or a replay is going. The handler only records that one came; the host side's loop looks
// at the record, asks the library side to stop, and the run ends the way a run does whose
// library stopped early: the steps before it kept as *.partial.*, temporary files removed,
// exit status 130 (commands/exit_status.h).
#pragma once

// Installs the handlers (simhost's main, before a run or a replay starts).
void catch_interrupts();

// Has SIGINT or SIGTERM come since catch_interrupts()?
bool interrupt_requested();

// On the library side of a POSIX run (a child process): the default action again, so that
// a Ctrl-C at the terminal, which reaches the whole process group, ends it even in the
// middle of a call that never returns. Nothing on Windows, where the library side is a
// thread of simhost's own.
void library_side_takes_interrupts_as_default();
