// Test support: puts the controller state back to its load-time values, and runs calls.
#pragma once

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "state.h"

extern "C" void simuser(double time, double dt, const double* in, double* out);

using Outputs = std::array<double, 8>;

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

// Every test starts from the state a fresh load gives.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override { restore_initial_state(); }

    // One host call with the given inputs; returns the eight outputs.
    static Outputs call(double dt, double reference, double measured, double fcpu)
    {
        const double in[3] = {reference, measured, fcpu};
        Outputs out{};
        simuser(0.0, dt, in, out.data());
        return out;
    }
};
