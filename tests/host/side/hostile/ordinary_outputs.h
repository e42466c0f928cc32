/* The outputs of an ordinary call, shared by the misbehaving libraries before (and between)
 * their misbehaviour: a PWM that follows the sign of the error in0 - in1, the error, the
 * inputs, the counter given and the time. Plain C, also included by C++. */
#ifndef HOSTILE_ORDINARY_OUTPUTS_H
#define HOSTILE_ORDINARY_OUTPUTS_H

static inline void ordinary_outputs(double t, const double* in, double* out, double counter)
{
    const double e = in[0] - in[1];
    out[0] = e > 0 ? 1.0 : 0.0;
    out[1] = e > 0 ? 0.0 : 1.0;
    out[2] = e;
    out[3] = in[0];
    out[4] = in[1];
    out[5] = e;
    out[6] = counter;
    out[7] = t;
}

#endif
