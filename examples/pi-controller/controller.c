/* A PI current controller for an H-bridge, as a simuser library.
 *
 * The host calls simuser once per time step. Every PERIOD_STEPS calls the controller
 * samples the reference and the measured current, runs the PI law and sets the duty of the
 * next PWM period. The bridge switches bipolarly: gate A (out0) connects +vdc, gate B (out1)
 * -vdc, so over a period the bridge averages vdc * (2 duty - 1).
 *
 * Gate A's pulse is centred in the period. The sample, taken at the start of a period, then
 * falls midway through gate B's time, where the current passes through its average over
 * the period, so the loop regulates the average current rather than a ripple peak.
 */
#include "simuser.h"

/* Design values for the rl stage of scenario.toml: 48 V, 1 ohm, 1 mH. */
#define PERIOD_STEPS 200 /* host steps per PWM period; one sample per period */
#define VDC 48.0         /* bridge supply, V: the largest voltage the bridge can give */
#define KP 5.0           /* V per A of error */
#define KI 5000.0        /* V per A per s; KI / KP = R / L cancels the load's pole */

/* What the controller shows the host. simhost drives the bridge from out0 and out1. */
enum {
    OUT_GATE_A,    /* 1: the bridge gives +vdc */
    OUT_GATE_B,    /* 1: the bridge gives -vdc */
    OUT_VOLTAGE,   /* the PI law's voltage, V */
    OUT_REFERENCE, /* the sampled reference, A */
    OUT_MEASURED,  /* the sampled current, A */
    OUT_ERROR,     /* reference - measured, A */
    OUT_CARRIER,   /* step within the PWM period, 0 at each sample */
    OUT_DUTY       /* share of the period gate A is on */
};

/* The state lives as long as the host keeps the library loaded. */
static int carrier;     /* step within the PWM period, 0 .. PERIOD_STEPS - 1 */
static double integral; /* the integral term, V */
static double reference, measured, error, voltage, duty;

/* The PI law, once per period of length period_s: the voltage to apply, limited to what
 * the bridge can give. The integral only grows while the voltage is within the limits, so
 * that it does not wind up during a long saturation. */
static double pi_step(double e, double period_s)
{
    double v = KP * e + integral;
    if (v > VDC) {
        v = VDC;
    } else if (v < -VDC) {
        v = -VDC;
    } else {
        integral += KI * period_s * e;
    }
    return v;
}

void simuser(double time, double dt, double *in, double *out)
{
    (void)time; /* the controller keeps its own time: one step per call */

    if (carrier == 0) {
        reference = in[SIMUSER_IN_REFERENCE];
        measured = in[SIMUSER_IN_MEASURED];
        error = reference - measured;
        voltage = pi_step(error, PERIOD_STEPS * dt);
        duty = 0.5 * (1.0 + voltage / VDC);
    }

    /* Gate A for the middle duty * PERIOD_STEPS steps of the period, gate B for the rest. */
    const double off_edge = 0.5 * (1.0 - duty) * PERIOD_STEPS;
    const int gate_a = carrier >= off_edge && carrier < PERIOD_STEPS - off_edge;

    out[OUT_GATE_A] = gate_a;
    out[OUT_GATE_B] = !gate_a;
    out[OUT_VOLTAGE] = voltage;
    out[OUT_REFERENCE] = reference;
    out[OUT_MEASURED] = measured;
    out[OUT_ERROR] = error;
    out[OUT_CARRIER] = carrier;
    out[OUT_DUTY] = duty;

    carrier = (carrier + 1) % PERIOD_STEPS;
}
