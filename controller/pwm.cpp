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
    ControllerState& s = state;
    s.contador = add_wrap(s.contador, s.direccion);
    if (s.contador == 0) {
        s.direccion = +1;
        s.FLAG_muestreo = 1;
    }
    if (s.contador == counter_top(s.Ncont)) {
        s.direccion = -1;
        s.FLAG_muestreo = 0;
        const double mid = static_cast<double>(compare_midpoint(s.Ncont));
        s.ComparReg1 = to_int32(mid + s.uc);
        s.ComparReg2 = to_int32(mid - s.uc);
    }
}

void pwm_compare()
{
    ControllerState& s = state;
    s.PWM1 = s.contador < s.ComparReg1 ? 1 : 0;
    s.PWM2 = s.contador < s.ComparReg2 ? 1 : 0;
}
