// PWM timer.
//
//   contador  += direccion                          (32-bit wrap-around)
//   bottom (contador == 0):        direccion = +1, request a sample
//   top    (contador == Ncont/2):  direccion = -1, cancel the request,
//                                  ComparReg1 = trunc32(Ncont/4 + uc)
//                                  ComparReg2 = trunc32(Ncont/4 - uc)
//   PWMn = contador < ComparRegn
//
// Turn-around needs exact equality: a counter left above a shrunken top keeps counting up
// until it wraps. When the top is 0 both tests hold at 0 and the top's settings win, since
// the top is tested second.
#include "pwm.h"

#include "integer_rules.h"
#include "state.h"

void pwm_count()
{
    contador = add_wrap(contador, direccion);
    if (contador == 0) {
        direccion = +1;
        FLAG_muestreo = 1;
    }
    if (contador == counter_top(Ncont)) {
        direccion = -1;
        FLAG_muestreo = 0;
        const double mid = static_cast<double>(compare_midpoint(Ncont));
        ComparReg1 = to_int32(mid + uc);
        ComparReg2 = to_int32(mid - uc);
    }
}

void pwm_compare()
{
    PWM1 = contador < ComparReg1 ? 1 : 0;
    PWM2 = contador < ComparReg2 ? 1 : 0;
}
