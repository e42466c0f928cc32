// Test support: every test starts from the load-time state, and runs calls.
#pragma once

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "initial_state.h"
#include "simuser.h"
#include "state.h"

using Outputs = std::array<double, 8>;

// Every test starts from the state a fresh load gives.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override { restore_initial_state(); }

    // One host call with the given inputs; returns the eight outputs.
    static Outputs call(double dt, double reference, double measured, double fcpu)
    {
        double in[SIMUSER_INPUTS] = {reference, measured, fcpu};
        Outputs out{};
        simuser(0.0, dt, in, out.data());
        return out;
    }
};
