/* A voltage-mode controller for a buck converter, as a simuser library.
 *
 * Every PERIOD_STEPS calls the controller samples the reference and the output voltage and
 * moves the duty by an integral law; the switch (out0) is on for the first duty *
 * PERIOD_STEPS steps of each period. An integral law alone keeps the loop's crossover well
 * below the output filter's resonance, in continuous and in discontinuous conduction. The
 * duty moves in steps of 1 / PERIOD_STEPS, 0.24 V of output at 24 V: in continuous
 * conduction, where the LC filter is barely damped, the output settles into a limit cycle
 * between two duty steps at the filter's resonance (about 5 kHz, some 0.9 V peak to peak at
 * 4 ohm); more steps a period (and a smaller run.dt) shrink it towards the switching ripple.
 */
#include "simuser.h"

#define PERIOD_STEPS 100 /* host steps per PWM period; one sample per period */
#define KI 50.0          /* duty per V of error per s */
#define DUTY_MAX 0.95

enum {
    OUT_GATE,      /* 1: the switch is on */
    OUT_UNUSED,    /* out1: no second gate */
    OUT_DUTY,      /* share of the period the switch is on */
    OUT_REFERENCE, /* the sampled reference, V */
    OUT_MEASURED,  /* the sampled output voltage, V */
    OUT_ERROR,     /* reference - measured, V */
    OUT_CARRIER    /* step within the PWM period, 0 at each sample */
};

static int carrier;
static double duty, reference, measured, error;

void simuser(double time, double dt, double *in, double *out)
{
    (void)time;
    if (carrier == 0) {
        reference = in[SIMUSER_IN_REFERENCE];
        measured = in[SIMUSER_IN_MEASURED];
        error = reference - measured;
        duty += KI * PERIOD_STEPS * dt * error;
        duty = duty < 0.0 ? 0.0 : duty > DUTY_MAX ? DUTY_MAX : duty;
    }
    out[OUT_GATE] = carrier < duty * PERIOD_STEPS;
    out[OUT_UNUSED] = 0.0;
    out[OUT_DUTY] = duty;
    out[OUT_REFERENCE] = reference;
    out[OUT_MEASURED] = measured;
    out[OUT_ERROR] = error;
    out[OUT_CARRIER] = carrier;
    carrier = (carrier + 1) % PERIOD_STEPS;
}
