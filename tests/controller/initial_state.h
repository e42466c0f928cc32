// Test support: puts the controller state back to the values a fresh load of the library
// gives. Shared by the unit tests and the fuzz target, which link the units directly.
#pragma once

#include "state.h"

inline void restore_initial_state()
{
    state = INITIAL_STATE;
}
