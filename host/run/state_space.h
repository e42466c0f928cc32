// The exact step of a linear plant with two states and up to two inputs held over the step
// (zero-order hold): for dx/dt = M x + B u,
//
//   x(t + dt) = A x(t) + G u,   A = exp(M dt),   G = integral over [0, dt] of exp(M s) ds B.
//
// The plants that use it (rlc, dcmotor) are passive: M has m00, m11 <= 0 and m01 m10 <= 0,
// so that det M >= 0 is a sum of two terms of one sign and the eigenvalues have real parts
// <= 0. How A and G are formed depends on the size of M dt:
//
//   small:    the exponential of the augmented matrix [[M dt, B dt], [0, 0]] by scaling
//             and squaring of a Taylor series, with no more than MAX_SQUARINGS squarings,
//             where the rounding it adds stays near 2^MAX_SQUARINGS ulps;
//   large, from units alone (an entry huge against the eigenvalues): the same after an
//             exact diagonal scaling by powers of two that balances the matrix;
//   large, from the eigenvalues (a stiff plant, or one that rings many times per step):
//             a closed form in the eigenvalues, whose error does not grow with their size.
//
// Scaling and squaring uses only + - * /, so it gives the same bits on every IEEE machine;
// the closed form uses exp, expm1, sin and cos.
#pragma once

inline constexpr int MAX_HELD_INPUTS = 2;

struct TwoStateStep {
    double a[2][2] = {{1.0, 0.0}, {0.0, 1.0}};  // exp(M dt)
    double g[2][MAX_HELD_INPUTS] = {};          // column j: the response to input j held over the step
};

// Squarings up to which scaling and squaring is used as it is (see above).
inline constexpr int MAX_SQUARINGS = 10;

// m is M dt, b is B dt (its first `inputs` columns are used). Throws std::domain_error
// naming what overflows when the constants cannot be represented.
TwoStateStep exact_two_state_step(const double (&m)[2][2], const double (&b)[2][MAX_HELD_INPUTS], int inputs);

// Which of the three ways above exact_two_state_step takes for these arguments.
enum class StepMethod { taylor, balanced_taylor, closed_form };
StepMethod two_state_step_method(const double (&m)[2][2], const double (&b)[2][MAX_HELD_INPUTS], int inputs);
