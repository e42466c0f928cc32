/* A current controller for a three-phase two-level inverter, as a simuser library.
 *
 * Every PERIOD_STEPS calls (one PWM period) the controller samples the three phase currents,
 * turns them into their components along sin(theta) and cos(theta), theta = 2 pi f t, the
 * angle of phase a's EMF, and drives each component to its reference by a PI law: x to the
 * amplitude iref (a current in phase with the EMF), y to 0. The two voltages the laws give
 * become three phase voltages; the min-max zero sequence added to them (which a star point
 * that floats does not see) lets the legs reach vdc / sqrt(3) before they saturate. Each
 * leg's duty is centred in the period, its upper and lower switches complementary with
 * DEAD_STEPS steps with both off at each change (the diodes carry the current then).
 *
 * Inputs: in0 phase a's current as the host's reference gives it (A), which the controller
 * does not read (it makes its references from iref and the angle; the host compares in0 with
 * in1 in its summary and draws them together); in1, in2, in3 the phase currents ia, ib, ic
 * (A); in4 the time t (s); in5 iref, the amplitude of the phase currents (A); in6 vdc, the DC
 * link (V); in7 f, the EMF's frequency (Hz). Outputs: out0 .. out5 the gates of leg a (upper, lower), b and c; then what the
 * controller computed: the current components x and y (A), the voltages vx and vy (V), the
 * angle (rad) and the step within the period.
 */
#include "simuser.h"

#include <math.h>

#define PERIOD_STEPS 100 /* host steps per PWM period; one sample per period */
#define DEAD_STEPS 1     /* steps with both switches of a leg off at each change */
#define KP 15.7          /* V/A: about 500 Hz of bandwidth on 5 mH */
#define KI 6280.0        /* V/(A s): the zero on the load's pole, R / L = 400 /s */
#define DUTY_MIN 0.02
#define DUTY_MAX 0.98
#define TWO_PI 6.283185307179586
#define SQRT3 1.7320508075688772

enum { IN_REFERENCE, IN_IA, IN_IB, IN_IC, IN_TIME, IN_IREF, IN_VDC, IN_FREQUENCY };

enum {
    OUT_GATE_A_HIGH,
    OUT_GATE_A_LOW,
    OUT_GATE_B_HIGH,
    OUT_GATE_B_LOW,
    OUT_GATE_C_HIGH,
    OUT_GATE_C_LOW,
    OUT_X,       /* the current's component along sin(theta), A */
    OUT_Y,       /* along cos(theta), A */
    OUT_VX,      /* the voltage the x law asks for, V */
    OUT_VY,      /* the y law's, V */
    OUT_ANGLE,   /* theta, rad, 0 to 2 pi */
    OUT_CARRIER, /* step within the PWM period, 0 at each sample */
    OUT_COUNT
};

static int carrier;
static double integral_x, integral_y;
static double x, y, vx, vy, angle;
static int high_from[3], high_to[3]; /* each leg's upper switch: steps [from, to) of the period */

/* The PI laws on the two components. A voltage vector longer than limit is shortened to it,
 * its direction kept, and both integrals are then held (they would wind up otherwise). */
static void pi_laws(double error_x, double error_y, double limit, double dt)
{
    const double next_x = integral_x + KI * PERIOD_STEPS * dt * error_x;
    const double next_y = integral_y + KI * PERIOD_STEPS * dt * error_y;
    vx = KP * error_x + next_x;
    vy = KP * error_y + next_y;
    const double length = hypot(vx, vy);
    if (length > limit) {
        vx *= limit / length;
        vy *= limit / length;
        return;
    }
    integral_x = next_x;
    integral_y = next_y;
}

/* Sample, the two laws, and the three duties as the legs' intervals for this period. */
static void sample(double dt, const double *in)
{
    const double vdc = in[IN_VDC] > 1.0 ? in[IN_VDC] : 1.0;
    const double limit = 0.95 * vdc / SQRT3; /* the phase voltage's amplitude the legs reach, with a margin */
    const double alpha = (2.0 * in[IN_IA] - in[IN_IB] - in[IN_IC]) / 3.0;
    const double beta = (in[IN_IB] - in[IN_IC]) / SQRT3;
    angle = fmod(TWO_PI * in[IN_FREQUENCY] * in[IN_TIME], TWO_PI);
    const double s = sin(angle), c = cos(angle);
    x = alpha * s - beta * c;
    y = alpha * c + beta * s;
    pi_laws(in[IN_IREF] - x, 0.0 - y, limit, dt);
    double v[3];
    for (int leg = 0; leg < 3; ++leg) {
        const double shift = leg * TWO_PI / 3.0; /* b 120 degrees behind a, c 120 ahead */
        v[leg] = vx * sin(angle - shift) + vy * cos(angle - shift);
    }
    const double most = fmax(v[0], fmax(v[1], v[2]));
    const double least = fmin(v[0], fmin(v[1], v[2]));
    const double zero_sequence = -0.5 * (most + least);
    for (int leg = 0; leg < 3; ++leg) {
        double duty = 0.5 + (v[leg] + zero_sequence) / vdc;
        duty = duty < DUTY_MIN ? DUTY_MIN : duty > DUTY_MAX ? DUTY_MAX : duty;
        const int on = (int)lround(duty * PERIOD_STEPS);
        high_from[leg] = (PERIOD_STEPS - on) / 2;
        high_to[leg] = high_from[leg] + on;
    }
}

void simuser(double time, double dt, double *in, double *out)
{
    (void)time;
    if (carrier == 0) {
        sample(dt, in);
    }
    for (int leg = 0; leg < 3; ++leg) {
        const int from = high_from[leg], to = high_to[leg];
        out[2 * leg] = carrier >= from + DEAD_STEPS && carrier < to;
        out[2 * leg + 1] = carrier < from || carrier >= to + DEAD_STEPS;
    }
    out[OUT_X] = x;
    out[OUT_Y] = y;
    out[OUT_VX] = vx;
    out[OUT_VY] = vy;
    out[OUT_ANGLE] = angle;
    out[OUT_CARRIER] = carrier;
    carrier = (carrier + 1) % PERIOD_STEPS;
}
