// Initial values of the controller state. They are in place as soon as the library is
// loaded (constant initialisation: no constructor runs) and live until it is unloaded.
// Only two start away from zero: FLAG_muestreo, so that the first call samples, and
// direccion, so that the counter first counts up.
#include "state.h"

std::uint8_t FLAG_muestreo = 1;
std::uint8_t FLAG_calcu = 0;
std::int32_t direccion = +1;
std::int32_t contador = 0;

double Fcpu = 0.0;
double Ts = 0.0;
std::int32_t Ncont = 0;

double y = 0.0;
double ref = 0.0;
double evk = 0.0;
double evkm1 = 0.0;
double uk = 0.0;
double uc = 0.0;

std::int32_t ComparReg1 = 0;
std::int32_t ComparReg2 = 0;
std::int32_t PWM1 = 0;
std::int32_t PWM2 = 0;
