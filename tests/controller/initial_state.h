// Test support: puts the controller state back to the values a fresh load of the library
// gives. Shared by the unit tests and the fuzz target, which link the units directly.
#pragma once

#include "state.h"

inline void restore_initial_state()
{
    FLAG_muestreo = 1;
    FLAG_calcu = 0;
    direccion = +1;
    contador = 0;
    Fcpu = Ts = 0.0;
    Ncont = 0;
    y = ref = evk = evkm1 = uk = uc = 0.0;
    ComparReg1 = ComparReg2 = 0;
    PWM1 = PWM2 = 0;
}
