// The controller state: everything the emulated controller remembers between calls.
// One set of variables with static storage duration, private to the library; the host sees
// them only through the output vector.
#pragma once

#include <cstdint>

extern std::uint8_t FLAG_muestreo;  // sampling request: set at the bottom, cleared at the top and when served
extern std::uint8_t FLAG_calcu;     // calculation request: raised and consumed within one call
extern std::int32_t direccion;      // counting direction, +1 or -1
extern std::int32_t contador;       // up/down counter, in counter steps

extern double Fcpu;                 // processor clock frequency, from input 2 on every call
extern double Ts;                   // sampling period, 4992 clock periods
extern std::int32_t Ncont;          // host time steps per sampling period

extern double y;                    // sampled measured value
extern double ref;                  // sampled reference
extern double evk;                  // e(k) = ref - y
extern double evkm1;                // e(k-1)
extern double uk;                   // u(k), output of the control law
extern double uc;                   // u(k) in counter steps

extern std::int32_t ComparReg1;     // compare register of PWM1
extern std::int32_t ComparReg2;     // compare register of PWM2
extern std::int32_t PWM1;           // first PWM output, 0 or 1
extern std::int32_t PWM2;           // second PWM output, 0 or 1
