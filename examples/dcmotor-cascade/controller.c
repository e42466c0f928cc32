/* A cascaded speed controller for a DC motor on an H-bridge, as a simuser library.
 *
 * Two PI loops, one inside the other. The outer loop samples the speed every SPEED_PERIODS
 * PWM periods and asks for the current that brings it to its reference; the inner loop
 * samples the armature current once a PWM period and sets the bridge's duty that brings the
 * current to what the outer loop asked for. The outer loop's output is limited to +-I_MAX,
 * which bounds the current, and so the torque, the motor is driven with: a large speed step
 * accelerates at that current instead of asking the bridge for more than it has.
 *
 * The inputs (the scenario's [wiring]):
 *   in0  the speed reference, rad/s
 *   in1  the speed sensor's reading, rad/s
 *   in2  the current sensor's reading, A
 *   in3  the speed loop's proportional gain, A per rad/s, a parameter the scenario gives
 *        (wiring.param.kp_speed), so that a sweep can vary it; its integral gain follows
 *        as kp_speed * SPEED_ZERO.
 *
 * The bridge switches bipolarly: gate A (out0) connects +vdc, gate B (out1) -vdc, so over a
 * period the bridge averages vdc * (2 duty - 1). Gate A's pulse is centred in the period, so
 * that the current sampled at the period's start is its average over the period.
 */
#include "simuser.h"

/* Design values for the motor of scenario.toml: 48 V, R = 1 ohm, L = 1 mH, ke = 0.05 V s/rad,
 * J = 1e-5 kg m^2. */
#define PERIOD_STEPS 200 /* host steps per PWM period; the current loop samples once a period */
#define SPEED_PERIODS 10 /* PWM periods per sample of the speed loop */
#define VDC 48.0         /* bridge supply, V: the largest voltage the bridge can give */
#define KP_I 5.0         /* V per A of current error */
#define KI_I 5000.0      /* V per A per s; KI_I / KP_I = R / L cancels the armature's pole */
#define SPEED_ZERO 125.0 /* rad/s: the speed PI's zero, a quarter of the crossover kp_speed = 0.1 gives */
#define I_MAX 5.0        /* A: the largest current the speed loop asks for */

enum { IN_SPEED_REF = 0, IN_SPEED = 1, IN_CURRENT = 2, IN_KP_SPEED = 3 };

/* What the controller shows the host. simhost drives the bridge from out0 and out1. */
enum {
    OUT_GATE_A,      /* 1: the bridge gives +vdc */
    OUT_GATE_B,      /* 1: the bridge gives -vdc */
    OUT_CURRENT_REF, /* the current the speed loop asks for, A */
    OUT_VOLTAGE,     /* the current loop's voltage, V */
    OUT_SPEED,       /* the sampled speed, rad/s */
    OUT_CURRENT,     /* the sampled current, A */
    OUT_CARRIER,     /* step within the PWM period, 0 at each sample */
    OUT_DUTY         /* share of the period gate A is on */
};

/* The state lives as long as the host keeps the library loaded. */
static int carrier;           /* step within the PWM period, 0 .. PERIOD_STEPS - 1 */
static int period;            /* PWM period within the speed loop's, 0 .. SPEED_PERIODS - 1 */
static double speed_integral; /* the speed loop's integral term, A */
static double current_integral; /* the current loop's integral term, V */
static double speed, current, current_ref, voltage, duty = 0.5;

/* A PI law: kp e + integral, limited to +-limit. The integral only grows while the result is
 * within the limits, so that it does not wind up during a long saturation. */
static double pi_step(double e, double kp, double ki_ts, double limit, double *integral)
{
    double u = kp * e + *integral;
    if (u > limit) {
        u = limit;
    } else if (u < -limit) {
        u = -limit;
    } else {
        *integral += ki_ts * e;
    }
    return u;
}

void simuser(double time, double dt, double *in, double *out)
{
    (void)time; /* the controller keeps its own time: one step per call */

    if (carrier == 0) {
        const double ts = PERIOD_STEPS * dt; /* the current loop's sampling period */
        if (period == 0) {
            const double kp = in[IN_KP_SPEED];
            speed = in[IN_SPEED];
            current_ref = pi_step(in[IN_SPEED_REF] - speed, kp, kp * SPEED_ZERO * SPEED_PERIODS * ts, I_MAX,
                                  &speed_integral);
        }
        period = (period + 1) % SPEED_PERIODS;
        current = in[IN_CURRENT];
        voltage = pi_step(current_ref - current, KP_I, KI_I * ts, VDC, &current_integral);
        duty = 0.5 * (1.0 + voltage / VDC);
    }

    /* Gate A for the middle duty * PERIOD_STEPS steps of the period, gate B for the rest. */
    const double off_edge = 0.5 * (1.0 - duty) * PERIOD_STEPS;
    const int gate_a = carrier >= off_edge && carrier < PERIOD_STEPS - off_edge;

    out[OUT_GATE_A] = gate_a;
    out[OUT_GATE_B] = !gate_a;
    out[OUT_CURRENT_REF] = current_ref;
    out[OUT_VOLTAGE] = voltage;
    out[OUT_SPEED] = speed;
    out[OUT_CURRENT] = current;
    out[OUT_CARRIER] = carrier;
    out[OUT_DUTY] = duty;

    carrier = (carrier + 1) % PERIOD_STEPS;
}
