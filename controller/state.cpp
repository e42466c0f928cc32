// The controller state's storage. Initialised at load time from INITIAL_STATE, a constant,
// so loading runs no code of the library's.
#include "state.h"

constinit ControllerState state = INITIAL_STATE;
