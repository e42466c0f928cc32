// Sampling handshake and the two-tap control law, once per sampling period.
#pragma once

// Stage A: if a sample was requested, take y from in[1] and request the calculation.
void sample_measurement(const double* in);

// Stage B: if a calculation was requested, take ref from in[0] and run the control law.
void control_law(const double* in);
