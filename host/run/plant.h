// The power stage: an H-bridge whose bridge voltage vab = vdc (out0 - out1) is held over
// each step [t, t+dt), into one of two loads. Each load advances by the exact solution of
// its linear equations for a voltage held over the step (zero-order hold); the constants of
// that solution are computed once per run.
//
//   rl:  L diL/dt = vab - R iL                          measured value: sensor_gain iL
//   rlc: L diL/dt = vab - R iL - vC
//        C dvC/dt = iL - vC / r_load                    measured value: sensor_gain vC
#pragma once

#include "run/scenario.h"

// Series R-L: iL(t+dt) = a iL(t) + b vab, with a = exp(-R dt/L) and b = (1 - a)/R, which
// tends to dt/L as R goes to 0 and is formed so that it never divides by R.
struct RlPlant {
    double a = 1.0;
    double b = 0.0;
    double sensor_gain = 1.0;
    double il = 0.0;

    double measured() const { return sensor_gain * il; }
    double current() const { return il; }
    double capacitor_voltage() const { return 0.0; }
    void advance(double vab) { il = a * il + b * vab; }
};

// Series R-L into C with r_load across it: x(t+dt) = A x(t) + B vab for x = (iL, vC), with
// A = exp(M dt) and B = integral of exp(M s) ds over the step times (1/L, 0).
struct RlcPlant {
    double a11 = 1.0, a12 = 0.0, a21 = 0.0, a22 = 1.0;
    double b1 = 0.0, b2 = 0.0;
    double sensor_gain = 1.0;
    double il = 0.0;
    double vc = 0.0;

    double measured() const { return sensor_gain * vc; }
    double current() const { return il; }
    double capacitor_voltage() const { return vc; }
    void advance(double vab)
    {
        const double next_il = a11 * il + a12 * vc + b1 * vab;
        const double next_vc = a21 * il + a22 * vc + b2 * vab;
        il = next_il;
        vc = next_vc;
    }
};

RlPlant make_rl_plant(const PlantSettings& settings, double dt);
RlcPlant make_rlc_plant(const PlantSettings& settings, double dt);
