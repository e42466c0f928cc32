/* The controller of module/ and controller/ as a plain C programmer would write it: one
 * function over file-scope state, with the same arithmetic and the same integer rules
 * (truncating conversions that give INT32_MIN out of range, 32-bit wrap-around). It is the
 * yardstick for the instructions a call of the module costs, and the benchmarks check that
 * it gives the module's outputs bit for bit before they compare the two. */
#include "simuser.h"

#include <stdint.h>

static uint8_t FLAG_muestreo = 1;
static uint8_t FLAG_calcu = 0;
static int32_t direccion = 1;
static int32_t contador = 0;
static double Fcpu = 0.0;
static double Ts = 0.0;
static int32_t Ncont = 0;
static double y = 0.0;
static double ref = 0.0;
static double evk = 0.0;
static double evkm1 = 0.0;
static double uk = 0.0;
static double uc = 0.0;
static int32_t ComparReg1 = 0;
static int32_t ComparReg2 = 0;
static int32_t PWM1 = 0;
static int32_t PWM2 = 0;

static int32_t to_int32(double x)
{
    if (x > -2147483649.0 && x < 2147483648.0) {
        return (int32_t)x;
    }
    return INT32_MIN;
}

void SIMUSER_CALL simuser(double time, double dt, double *in, double *out)
{
    (void)time;
    Fcpu = in[2];
    Ts = 4992.0 / Fcpu;
    Ncont = to_int32(Ts / dt);

    if (FLAG_muestreo == 1) {
        FLAG_muestreo = 0;
        y = in[1];
        FLAG_calcu = 1;
    }
    if (FLAG_calcu == 1) {
        FLAG_calcu = 0;
        ref = in[0];
        evk = ref - y;
        uk = 10.653 * evk - 10.0 * evkm1;
        evkm1 = evk;
        uc = (double)(Ncont / 4) * uk;
    }

    contador = (int32_t)((uint32_t)contador + (uint32_t)direccion);
    if (contador == 0) {
        direccion = 1;
        FLAG_muestreo = 1;
    }
    if (contador == Ncont / 2) {
        direccion = -1;
        FLAG_muestreo = 0;
        ComparReg1 = to_int32((double)(Ncont / 4) + uc);
        ComparReg2 = to_int32((double)(Ncont / 4) - uc);
    }
    PWM1 = contador < ComparReg1 ? 1 : 0;
    PWM2 = contador < ComparReg2 ? 1 : 0;

    out[0] = (double)PWM1;
    out[1] = (double)PWM2;
    out[2] = uk;
    out[3] = ref;
    out[4] = y;
    out[5] = evk;
    out[6] = (double)contador;
    out[7] = uc;
}
