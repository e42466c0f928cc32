// The loads of the H-bridge. The bridge voltage vab is held over each step [t, t+dt), and
// each load advances by the exact solution of its linear equations for inputs held over the
// step (zero-order hold); the constants of that solution are computed once per run and again
// at each event that changes the plant, the state carrying over.
//
//   rl:      L diL/dt = vab - R iL
//   rlc:     L diL/dt = vab - R iL - vC
//            C dvC/dt = iL - vC / r_load
//   dcmotor: L diL/dt = vab - R iL - ke w
//            J dw/dt  = ke iL - b w - load_torque
//
// A step never leaves the state non-finite: when the voltage asked for would carry it past
// the largest double, the bridge is off for the step (0 V, counted as an overflow), and if
// even that would, the state holds.
#pragma once

#include "scenario/scenario.h"
#include "run/state_space.h"

#include <cmath>

// What a step applied to the plant.
struct AppliedVoltage {
    double vab;     // the bridge voltage held over the step
    bool overflow;  // the voltage asked for would have overflowed the state: 0 V instead
};

// Series R-L: iL(t+dt) = a iL(t) + b vab, with a = exp(-R dt/L) and b = (1 - a)/R, which
// tends to dt/L as R goes to 0 and is formed so that it never divides by R.
struct RlPlant {
    double a = 1.0;
    double b = 0.0;
    double il = 0.0;

    double current() const { return il; }
    double second_state() const { return 0.0; }
    // The voltage across the load that keeps the current where it is: none.
    double back_voltage() const { return 0.0; }
    [[gnu::always_inline]] AppliedVoltage advance(double vab)
    {
        const double next = a * il + b * vab;
        if (std::isfinite(next)) [[likely]] {
            il = next;
            return {vab, false};
        }
        return bridge_off();
    }
    // advance(vab) when the state after it and probe are all finite (their sum is, then):
    // true; else nothing changes (false), and advance() gives the step. One test a step, for a
    // loop to which a voltage not finite, an overflow or a probe not finite is rare; a
    // voltage not finite makes the state after it not finite.
    [[gnu::always_inline]] bool advance_if_finite(double vab, double probe)
    {
        const double next = a * il + b * vab;
        if (std::isfinite(next + probe)) [[likely]] {
            il = next;
            return true;
        }
        return false;
    }
    void retune(const PlantSettings& settings, double dt);

private:
    AppliedVoltage bridge_off();
};

// Series R-L into C with r_load across it: x(t+dt) = A x(t) + B vab for x = (iL, vC), with
// A = exp(M dt) and B = integral of exp(M s) ds over the step times (1/L, 0).
struct RlcPlant {
    double a11 = 1.0, a12 = 0.0, a21 = 0.0, a22 = 1.0;
    double b1 = 0.0, b2 = 0.0;
    double il = 0.0;
    double vc = 0.0;

    double current() const { return il; }
    double capacitor_voltage() const { return vc; }
    double second_state() const { return vc; }
    double back_voltage() const { return vc; }
    [[gnu::always_inline]] AppliedVoltage advance(double vab)
    {
        const double next_il = a11 * il + a12 * vc + b1 * vab;
        const double next_vc = a21 * il + a22 * vc + b2 * vab;
        if (std::isfinite(next_il) && std::isfinite(next_vc)) [[likely]] {
            il = next_il;
            vc = next_vc;
            return {vab, false};
        }
        return bridge_off();
    }
    // As RlPlant::advance_if_finite.
    [[gnu::always_inline]] bool advance_if_finite(double vab, double probe)
    {
        const double next_il = a11 * il + a12 * vc + b1 * vab;
        const double next_vc = a21 * il + a22 * vc + b2 * vab;
        if (std::isfinite((next_il + next_vc) + probe)) [[likely]] {
            il = next_il;
            vc = next_vc;
            return true;
        }
        return false;
    }
    void retune(const PlantSettings& settings, double dt);

private:
    AppliedVoltage bridge_off();
};

// A DC motor's armature and shaft: x(t+dt) = A x(t) + Bv vab + Bt load_torque for
// x = (iL, w), from the same exact step as rlc with two held inputs.
struct DcMotorPlant {
    double a11 = 1.0, a12 = 0.0, a21 = 0.0, a22 = 1.0;
    double b1 = 0.0, b2 = 0.0;            // response to vab
    double torque1 = 0.0, torque2 = 0.0;  // response to the load torque held over the step
    double ke = 0.0;
    double il = 0.0;
    double w = 0.0;

    double current() const { return il; }
    double second_state() const { return w; }
    double back_voltage() const { return ke * w; }
    [[gnu::always_inline]] AppliedVoltage advance(double vab)
    {
        const double next_il = a11 * il + a12 * w + b1 * vab + torque1;
        const double next_w = a21 * il + a22 * w + b2 * vab + torque2;
        if (std::isfinite(next_il) && std::isfinite(next_w)) [[likely]] {
            il = next_il;
            w = next_w;
            return {vab, false};
        }
        return bridge_off();
    }
    // As RlPlant::advance_if_finite.
    [[gnu::always_inline]] bool advance_if_finite(double vab, double probe)
    {
        const double next_il = a11 * il + a12 * w + b1 * vab + torque1;
        const double next_w = a21 * il + a22 * w + b2 * vab + torque2;
        if (std::isfinite((next_il + next_w) + probe)) [[likely]] {
            il = next_il;
            w = next_w;
            return true;
        }
        return false;
    }
    void retune(const PlantSettings& settings, double dt);

private:
    AppliedVoltage bridge_off();
};

// A plant of its kind with its initial state; throws std::domain_error when its constants
// cannot be formed for this step.
RlPlant make_rl_plant(const PlantSettings& settings, double dt);
RlcPlant make_rlc_plant(const PlantSettings& settings, double dt);
DcMotorPlant make_dcmotor_plant(const PlantSettings& settings, double dt);

// Forms the constants of the plant these settings describe, for the check before a run;
// throws std::domain_error as above.
void check_plant_constants(const PlantSettings& settings, double dt);

// The constants of the rlc and dcmotor steps, for the tests.
TwoStateStep rlc_step(const PlantSettings& settings, double dt);
TwoStateStep dcmotor_step(const PlantSettings& settings, double dt);
