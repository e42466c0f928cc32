// The controller state: everything the emulated controller remembers between calls, as one
// object with static storage duration, private to the library; the host sees it only
// through the output vector.
#pragma once

#include <cstdint>

struct ControllerState {
    std::uint8_t FLAG_muestreo;  // sampling request: set at the bottom, cleared at the top and when served
    std::uint8_t FLAG_calcu;     // calculation request: raised and consumed within one call
    std::int32_t direccion;      // counting direction, +1 or -1
    std::int32_t contador;       // up/down counter, in counter steps

    double Fcpu;                 // processor clock frequency, from input 2 on every call
    double Ts;                   // sampling period, in the reciprocal unit of Fcpu
    std::int32_t Ncont;          // host time steps per sampling period

    double y;                    // sampled measured value
    double ref;                  // sampled reference
    double evk;                  // e(k) = ref - y
    double evkm1;                // e(k-1)
    double uk;                   // u(k), output of the control law
    double uc;                   // u(k) in counter steps

    std::int32_t ComparReg1;     // compare register of PWM1
    std::int32_t ComparReg2;     // compare register of PWM2
    std::int32_t PWM1;           // first PWM output, 0 or 1
    std::int32_t PWM2;           // second PWM output, 0 or 1
};

// The values a fresh load of the library gives. Only two start away from zero:
// FLAG_muestreo, so that the first call samples, and direccion, so that the counter first
// counts up.
inline constexpr ControllerState INITIAL_STATE = {
    .FLAG_muestreo = 1,
    .FLAG_calcu = 0,
    .direccion = +1,
    .contador = 0,
    .Fcpu = 0.0,
    .Ts = 0.0,
    .Ncont = 0,
    .y = 0.0,
    .ref = 0.0,
    .evk = 0.0,
    .evkm1 = 0.0,
    .uk = 0.0,
    .uc = 0.0,
    .ComparReg1 = 0,
    .ComparReg2 = 0,
    .PWM1 = 0,
    .PWM2 = 0,
};

// The one state of this library, in place as soon as it is loaded (constant
// initialisation: no constructor runs) and kept until it is unloaded.
extern ControllerState state;
