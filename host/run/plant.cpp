/*
 * Forms the constants that carry each load over one time step, and handles the steps on which the
 * bridge voltage has to be dropped. The make functions call retune for the constants and then set
 * the initial state. During a run advance() uses those constants and turns to bridge_off when the
 * next state would not be finite. The constants hold for one dt and one set of settings, so a
 * change to either needs another retune, which leaves the state alone.
 */
#include "run/plant.h"

#include <stdexcept>

void RlPlant::retune(const PlantSettings& settings, double dt)
{
    // b = (dt/L) (1 - exp(-x))/x with x = R dt/L; the factor tends to 1 as x goes to 0, and
    // expm1 keeps it exact for small x.
    const double x = settings.r * dt / settings.l;
    const double factor = x == 0.0 ? 1.0 : -std::expm1(-x) / x;
    const double next_a = std::exp(-x);
    const double next_b = dt / settings.l * factor;
    // Tested before anything is assigned, so a throw leaves the previous constants in place.
    if (!std::isfinite(next_a) || !std::isfinite(next_b)) {
        throw std::domain_error("plant constants overflow over one time step");
    }
    a = next_a;
    b = next_b;
}

// Repeats the step with vab = 0, which leaves only the decay of the present current. The overflow
// is reported even when the current has to hold.
AppliedVoltage RlPlant::bridge_off()
{
    const double next = a * il;
    if (std::isfinite(next)) {
        il = next;
    }
    return {0.0, true};
}

TwoStateStep rlc_step(const PlantSettings& settings, double dt)
{
    // 1/r_load is 0 for no load; nothing divides by R.
    const double g_load = 1.0 / settings.r_load;
    // Both matrices are already multiplied by dt. The rows are the equations for iL and vC; only
    // the first input column is used, and the voltage acts on iL alone.
    const double m[2][2] = {{-settings.r / settings.l * dt, -1.0 / settings.l * dt},
                            {1.0 / settings.c * dt, -g_load / settings.c * dt}};
    const double b[2][MAX_HELD_INPUTS] = {{1.0 / settings.l * dt, 0.0}, {0.0, 0.0}};
    return exact_two_state_step(m, b, 1);
}

void RlcPlant::retune(const PlantSettings& settings, double dt)
{
    const TwoStateStep step = rlc_step(settings, dt);
    a11 = step.a[0][0];
    a12 = step.a[0][1];
    a21 = step.a[1][0];
    a22 = step.a[1][1];
    b1 = step.g[0][0];
    b2 = step.g[1][0];
}

AppliedVoltage RlcPlant::bridge_off()
{
    // Both next values come from the old pair before either is stored, and they are stored
    // together or not at all.
    const double next_il = a11 * il + a12 * vc;
    const double next_vc = a21 * il + a22 * vc;
    if (std::isfinite(next_il) && std::isfinite(next_vc)) {
        il = next_il;
        vc = next_vc;
    }
    return {0.0, true};
}

TwoStateStep dcmotor_step(const PlantSettings& settings, double dt)
{
    // Inputs: vab into the armature, the load torque against the shaft.
    const double m[2][2] = {{-settings.r / settings.l * dt, -settings.ke / settings.l * dt},
                            {settings.ke / settings.j * dt, -settings.b / settings.j * dt}};
    // The second column is the load torque, negative because it brakes the shaft. The sign passes
    // into the step's constants, so advance() adds the torque terms.
    const double b[2][MAX_HELD_INPUTS] = {{1.0 / settings.l * dt, 0.0}, {0.0, -1.0 / settings.j * dt}};
    return exact_two_state_step(m, b, 2);
}

void DcMotorPlant::retune(const PlantSettings& settings, double dt)
{
    const TwoStateStep step = dcmotor_step(settings, dt);
    // The torque is constant between events, so its share of a step is multiplied out once here; a
    // new load_torque takes effect only through retune.
    const double next_torque1 = step.g[0][1] * settings.load_torque;
    const double next_torque2 = step.g[1][1] * settings.load_torque;
    // Finite constants can still overflow when multiplied by a large torque, hence a test of the
    // products before any member changes.
    if (!std::isfinite(next_torque1) || !std::isfinite(next_torque2)) {
        throw std::domain_error("the load torque's response overflows over one time step");
    }
    a11 = step.a[0][0];
    a12 = step.a[0][1];
    a21 = step.a[1][0];
    a22 = step.a[1][1];
    b1 = step.g[0][0];
    b2 = step.g[1][0];
    torque1 = next_torque1;
    torque2 = next_torque2;
    ke = settings.ke;
}

AppliedVoltage DcMotorPlant::bridge_off()
{
    // Only the voltage term is gone: the load torque still acts on the shaft while the bridge is
    // off.
    const double next_il = a11 * il + a12 * w + torque1;
    const double next_w = a21 * il + a22 * w + torque2;
    if (std::isfinite(next_il) && std::isfinite(next_w)) {
        il = next_il;
        w = next_w;
    }
    return {0.0, true};
}

RlPlant make_rl_plant(const PlantSettings& settings, double dt)
{
    RlPlant plant;
    plant.retune(settings, dt);
    // The initial current is set here and not in retune, so that retuning at an event does not
    // reset it.
    plant.il = settings.i0;
    return plant;
}

RlcPlant make_rlc_plant(const PlantSettings& settings, double dt)
{
    RlcPlant plant;
    plant.retune(settings, dt);
    plant.il = settings.i0;
    plant.vc = settings.v0;
    return plant;
}

DcMotorPlant make_dcmotor_plant(const PlantSettings& settings, double dt)
{
    DcMotorPlant plant;
    plant.retune(settings, dt);
    plant.il = settings.i0;
    plant.w = settings.w0;
    return plant;
}

void check_plant_constants(const PlantSettings& settings, double dt)
{
    // Builds the plant through the same functions as a run and discards it, so constants that
    // cannot be formed throw here.
    switch (settings.kind) {
    case PlantKind::rl: (void)make_rl_plant(settings, dt); break;
    case PlantKind::rlc: (void)make_rlc_plant(settings, dt); break;
    case PlantKind::dcmotor: (void)make_dcmotor_plant(settings, dt); break;
    case PlantKind::spice: break;  // the netlist's values are ngspice's
    }
}
