// A simhost process started by another simhost as the library side of its run (Windows:
// side/side_win32.cpp; a POSIX library side is a fork and never needs this). The parent
// starts its own executable with the hidden first argument
//   --library-side=MAPPING,BYTES
// followed by its own arguments, so that the child goes the same way up to the start of the
// library side: there it maps the shared block it was handed (an inherited file mapping of
// BYTES bytes) instead of starting a process, runs the library side and ends. On its way it
// writes nothing and takes no lock: main() gives it streams that go nowhere, and the output
// folder is the parent's.
#pragma once

#include <cstddef>
#include <cstdint>

struct LibrarySideStart {
    std::uintptr_t mapping = 0;  // the inherited mapping's handle
    std::size_t bytes = 0;       // its size, which the child's own block must have
};

// The hidden argument's name, "--library-side".
inline constexpr const char* LIBRARY_SIDE_ARGUMENT = "--library-side";

// When argument is the hidden argument, takes it (this process is then a library side) and
// returns true. A malformed one is taken too, and makes library_side_start() say so: the
// child then ends with SIDE_START_REFUSED.
bool take_library_side_argument(const char* argument);

// In a library side process, what the parent handed it; else nullptr.
const LibrarySideStart* library_side_start();

// The exit status of a child that was handed a block it cannot use.
inline constexpr int SIDE_START_REFUSED = 125;
