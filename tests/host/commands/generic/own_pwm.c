/* A controller that is not ours, written as a user would write one: a proportional current
 * loop with a PWM carrier of its own, PERIOD_STEPS host steps long (not our controller's
 * sampling period). Gate A is on for the first duty * PERIOD_STEPS steps of each period,
 * gate B for the rest; the duty is set from the error at the start of each period. */
#ifndef PERIOD_STEPS
#define PERIOD_STEPS 50
#endif

#define VDC 10.0 /* the bridge supply of the tests' scenario, V */
#define KP 2.0   /* V per unit of error */

static int carrier;  /* step within the period, 0 .. PERIOD_STEPS - 1 */
static double command, duty = 0.5;

__attribute__((visibility("default"))) void simuser(double time, double dt, double *in, double *out)
{
    (void)time;
    (void)dt;
    if (carrier == 0) {
        command = KP * (in[0] - in[1]);
        duty = 0.5 * (1.0 + command / VDC);
        duty = duty < 0.0 ? 0.0 : duty > 1.0 ? 1.0 : duty;
    }
    const int gate_a = carrier < duty * PERIOD_STEPS;
    out[0] = gate_a;
    out[1] = !gate_a;
    out[2] = command;
    out[3] = in[0];
    out[4] = in[1];
    out[5] = in[0] - in[1];
    out[6] = carrier;
    out[7] = duty;
    carrier = (carrier + 1) % PERIOD_STEPS;
}
