#include "run/state_space.h"

#include <array>
#include <cmath>
#include <stdexcept>

namespace {

template <std::size_t N>
using Matrix = std::array<std::array<double, N>, N>;

template <std::size_t N>
constexpr int SIZE = static_cast<int>(N);

template <std::size_t N>
Matrix<N> multiply(const Matrix<N>& x, const Matrix<N>& y)
{
    Matrix<N> z{};
    for (int i = 0; i < SIZE<N>; ++i) {
        for (int j = 0; j < SIZE<N>; ++j) {
            double sum = 0.0;
            for (int k = 0; k < SIZE<N>; ++k) {
                sum += x[i][k] * y[k][j];
            }
            z[i][j] = sum;
        }
    }
    return z;
}

// The largest absolute row sum.
template <std::size_t N>
double norm_of(const Matrix<N>& m)
{
    double norm = 0.0;
    for (const auto& row : m) {
        double sum = std::fabs(row[0]);
        for (int j = 1; j < SIZE<N>; ++j) {
            sum += std::fabs(row[j]);
        }
        norm = std::fmax(norm, sum);
    }
    return norm;
}

// How often m must be halved until its norm is at most 1/2.
int squarings_for(double norm)
{
    int squarings = 0;
    if (norm > 0.5) {
        std::frexp(norm / 0.5, &squarings);
    }
    return squarings;
}

[[noreturn]] void overflow()
{
    throw std::domain_error("plant constants overflow over one time step");
}

// exp(m) by scaling and squaring: m / 2^s has a norm at most 1/2, where a Taylor series of
// 24 terms is exact to double precision; squaring s times undoes the scaling.
template <std::size_t N>
Matrix<N> taylor_exponential(Matrix<N> m, int squarings)
{
    const double scale = std::ldexp(1.0, -squarings);
    for (auto& row : m) {
        for (auto& v : row) {
            v *= scale;
        }
    }
    Matrix<N> result{};
    Matrix<N> term{};
    for (int i = 0; i < SIZE<N>; ++i) {
        result[i][i] = 1.0;
        term[i][i] = 1.0;
    }
    for (int n = 1; n <= 24; ++n) {
        term = multiply(term, m);
        for (auto& row : term) {
            for (auto& v : row) {
                v /= n;
            }
        }
        for (int i = 0; i < SIZE<N>; ++i) {
            for (int j = 0; j < SIZE<N>; ++j) {
                result[i][j] += term[i][j];
            }
        }
    }
    for (int i = 0; i < squarings; ++i) {
        result = multiply(result, result);
    }
    return result;
}

// The held input joins the state: exp of [[M dt, B dt], [0, 0]] carries A in its top left
// block and, in its last columns, the response to each held input.
template <std::size_t N>
Matrix<N> augmented(const double (&m)[2][2], const double (&b)[2][MAX_HELD_INPUTS])
{
    Matrix<N> x{};
    for (int i = 0; i < 2; ++i) {
        x[i][0] = m[i][0];
        x[i][1] = m[i][1];
        for (int k = 0; k + 2 < SIZE<N>; ++k) {
            x[i][2 + k] = b[i][k];
        }
    }
    return x;
}

// An exact similarity by powers of two, D = diag(1, d, c_0, c_1): the state's second
// component scaled so that the off-diagonal entries of M have one size, each input column
// scaled to about 1/16. exp(D^-1 X D) = D^-1 exp(X) D, so the scaling is undone exactly.
struct Balance {
    double d = 1.0;
    double c[MAX_HELD_INPUTS] = {1.0, 1.0};
};

Balance balance_for(const double (&m)[2][2], const double (&b)[2][MAX_HELD_INPUTS], int inputs)
{
    Balance s;
    if (m[0][1] != 0.0 && m[1][0] != 0.0) {
        const int k = (std::ilogb(std::fabs(m[1][0])) - std::ilogb(std::fabs(m[0][1]))) / 2;
        s.d = std::ldexp(1.0, k);
    }
    for (int k = 0; k < inputs; ++k) {
        const double size = std::fmax(std::fabs(b[0][k]), std::fabs(b[1][k]) / s.d);
        if (size > 0.0) {
            s.c[k] = std::ldexp(1.0, -4 - std::ilogb(size));
        }
    }
    return s;
}

template <std::size_t N>
Matrix<N> balanced(const double (&m)[2][2], const double (&b)[2][MAX_HELD_INPUTS], const Balance& s)
{
    double bm[2][2] = {{m[0][0], m[0][1] * s.d}, {m[1][0] / s.d, m[1][1]}};
    double bb[2][MAX_HELD_INPUTS] = {};
    for (int k = 0; k + 2 < SIZE<N>; ++k) {
        bb[0][k] = b[0][k] * s.c[k];
        bb[1][k] = b[1][k] * s.c[k] / s.d;
    }
    return augmented<N>(bm, bb);
}

template <std::size_t N>
TwoStateStep from_exponential(const Matrix<N>& e)
{
    TwoStateStep step;
    for (int i = 0; i < 2; ++i) {
        step.a[i][0] = e[i][0];
        step.a[i][1] = e[i][1];
        for (int k = 0; k + 2 < SIZE<N>; ++k) {
            step.g[i][k] = e[i][2 + k];
        }
    }
    return step;
}

TwoStateStep unbalanced(TwoStateStep step, const Balance& s)
{
    step.a[0][1] /= s.d;
    step.a[1][0] *= s.d;
    for (int k = 0; k < MAX_HELD_INPUTS; ++k) {
        step.g[0][k] /= s.c[k];
        step.g[1][k] = step.g[1][k] * s.d / s.c[k];
    }
    return step;
}

// ------------------------------------------------------------------ the closed form
//
// With mu = (m00 + m11)/2, h = (m00 - m11)/2 and N = M - mu I = [[h, m01], [m10, -h]],
// N^2 = Delta I with Delta = h^2 + m01 m10, and every function of M is
//
//   f(M) = f0 I + f1 N,   f0 = (f(l1) + f(l2))/2,   f1 = (f(l1) - f(l2))/(l1 - l2),
//
// for the eigenvalues l1,2 = mu +- sqrt(Delta), real or complex. The two functions needed
// are exp (for A) and phi1(z) = (e^z - 1)/z = integral over [0, 1] of e^(z s) ds (for G,
// in units of the step). Each is formed so that nothing cancels: for real eigenvalues far
// apart (a stiff plant), by Sylvester's formula with the differences lambda - m_ii taken
// from the characteristic equation (lambda - m00)(lambda - m11) = m01 m10.

double phi1(double x)
{
    return x == 0.0 ? 1.0 : std::expm1(x) / x;
}

struct Eigen {
    bool real = true;
    double mu = 0.0, h = 0.0;
    double delta = 0.0;        // sqrt(Delta) for real eigenvalues, else sqrt(-Delta)
    double small = 0.0;        // real: the eigenvalue nearer to 0
    double large = 0.0;        // real: the other one, mu - delta
};

Eigen eigenvalues(const double (&m)[2][2])
{
    Eigen e;
    e.mu = 0.5 * m[0][0] + 0.5 * m[1][1];
    e.h = 0.5 * m[0][0] - 0.5 * m[1][1];
    // Delta / s^2 with s the size of its terms, so that no square overflows.
    const double s = std::fmax(std::fabs(e.h), std::sqrt(std::fabs(m[0][1])) * std::sqrt(std::fabs(m[1][0])));
    if (s == 0.0) {
        return e;  // M = mu I
    }
    const double scaled = (e.h / s) * (e.h / s) + (m[0][1] / s) * (m[1][0] / s);
    e.real = scaled >= 0.0;
    e.delta = s * std::sqrt(std::fabs(scaled));
    if (!e.real) {
        return e;
    }
    e.large = e.mu - e.delta;
    // det M / large, as two terms of one sign; the nearer eigenvalue without cancellation.
    e.small = e.large == 0.0 ? 0.0 : m[0][0] * (m[1][1] / e.large) - m[0][1] * (m[1][0] / e.large);
    return e;
}

// f(M) for a real 2x2 matrix from the Newton form f0 I + f1 N.
struct Newton {
    double f0, f1;
};

void newton_entries(const double (&m)[2][2], const Eigen& e, Newton f, double (&out)[2][2])
{
    out[0][0] = f.f0 + f.f1 * e.h;
    out[0][1] = f.f1 * m[0][1];
    out[1][0] = f.f1 * m[1][0];
    out[1][1] = f.f0 - f.f1 * e.h;
}

// lambda - m00 and lambda - m11 for an eigenvalue: the larger directly, the smaller from
// their product m01 m10.
void differences(const double (&m)[2][2], double lambda, double& minus_m00, double& minus_m11)
{
    minus_m00 = lambda - m[0][0];
    minus_m11 = lambda - m[1][1];
    if (std::fabs(minus_m00) >= std::fabs(minus_m11)) {
        minus_m11 = minus_m00 == 0.0 ? 0.0 : m[0][1] * (m[1][0] / minus_m00);
    } else {
        minus_m00 = m[0][1] * (m[1][0] / minus_m11);
    }
}

// Sylvester's formula, f(M) = [f(s)(M - l I) - f(l)(M - s I)] / (s - l), for eigenvalues
// s (small) and l (large) with s - l = 2 delta.
void sylvester_entries(const double (&m)[2][2], const Eigen& e, double f_small, double f_large, double divided,
                       double (&out)[2][2])
{
    double s00, s11, l00, l11;
    differences(m, e.small, s00, s11);
    differences(m, e.large, l00, l11);
    const double gap = 2.0 * e.delta;
    out[0][0] = (f_small * s11 - f_large * l11) / gap;
    out[1][1] = (f_small * s00 - f_large * l00) / gap;
    out[0][1] = divided * m[0][1];
    out[1][0] = divided * m[1][0];
}

// Real eigenvalues. Sylvester's formula weighs f(small) against f(large): for exp the two
// terms cannot cancel once 2 delta >= 1 (e^large / e^small <= e^-1); for phi1 they can while
// the eigenvalues are near each other against their size, 2 delta < |mu|. Where they could,
// the symmetric form, with both eigenvalues from mu and delta. Each divided difference of exp
// is formed from the eigenvalue nearer to 0, e^upper (1 - e^(-2 delta)) / (2 delta), so that
// no factor overflows (from the other one, e^large underflows to 0 while phi1(2 delta)
// overflows once 2 delta passes about 709: a damped plant over a long step).
void real_closed_form(const double (&m)[2][2], const Eigen& e, double (&a)[2][2], double (&f)[2][2])
{
    const double exp_small = std::exp(e.small);
    const double exp_large = std::exp(e.large);
    const double phi_small = phi1(e.small);
    const double phi_large = phi1(e.large);
    // exp[small, large]; phi1's divided difference as the second divided difference of exp
    // on 0, small, large.
    const double exp_divided = exp_small * phi1(-2.0 * e.delta);
    const double phi_divided = (exp_divided - phi_small) / e.large;
    const bool far_apart = 2.0 * e.delta >= std::fabs(e.mu);
    const double upper = e.mu + e.delta;
    const double exp_near = std::exp(upper) * phi1(-2.0 * e.delta);
    if (far_apart || 2.0 * e.delta >= 1.0) {
        sylvester_entries(m, e, exp_small, exp_large, exp_divided, a);
    } else {
        newton_entries(m, e, {0.5 * std::exp(upper) + 0.5 * exp_large, exp_near}, a);
    }
    if (far_apart) {
        sylvester_entries(m, e, phi_small, phi_large, phi_divided, f);
    } else {
        const double phi_near = (exp_near - phi1(upper)) / e.large;
        newton_entries(m, e, {0.5 * phi1(upper) + 0.5 * phi_large, phi_near}, f);
    }
}

void closed_form(const double (&m)[2][2], double (&a)[2][2], double (&f)[2][2])
{
    const Eigen e = eigenvalues(m);
    if (e.real) {
        real_closed_form(m, e, a, f);
        return;
    }
    // Complex eigenvalues mu +- i beta: exp gives e^mu (cos beta, sin beta / beta); phi1(z)
    // = w / z with w = e^z - 1, over |z|^2 = mu^2 + beta^2 scaled so as not to overflow.
    const double beta = e.delta;
    const double em = std::exp(e.mu);
    const double cosine = std::cos(beta);
    const double sinc = std::sin(beta) / beta;
    const double half = std::sin(0.5 * beta);
    const double w_re = std::expm1(e.mu) * cosine - 2.0 * half * half;
    const double w_im = em * std::sin(beta);
    const double r = std::fmax(std::fabs(e.mu), beta);
    const double mu_r = e.mu / r;
    const double beta_r = beta / r;
    const double size = mu_r * mu_r + beta_r * beta_r;  // |z|^2 / r^2
    newton_entries(m, e, {em * cosine, em * sinc}, a);
    newton_entries(m, e,
                   {((w_re * mu_r + w_im * beta_r) / size) / r, ((em * sinc * mu_r - w_re / r) / size) / r}, f);
}

TwoStateStep closed_form_step(const double (&m)[2][2], const double (&b)[2][MAX_HELD_INPUTS], int inputs)
{
    TwoStateStep step;
    double f[2][2];
    closed_form(m, step.a, f);
    for (int k = 0; k < inputs; ++k) {
        step.g[0][k] = f[0][0] * b[0][k] + f[0][1] * b[1][k];
        step.g[1][k] = f[1][0] * b[0][k] + f[1][1] * b[1][k];
    }
    return step;
}

template <std::size_t N>
StepMethod method(const double (&m)[2][2], const double (&b)[2][MAX_HELD_INPUTS], int inputs)
{
    const double norm = norm_of(augmented<N>(m, b));
    if (!std::isfinite(norm)) {
        overflow();
    }
    if (squarings_for(norm) <= MAX_SQUARINGS) {
        return StepMethod::taylor;
    }
    const Matrix<N> x = balanced<N>(m, b, balance_for(m, b, inputs));
    return squarings_for(norm_of(x)) <= MAX_SQUARINGS ? StepMethod::balanced_taylor : StepMethod::closed_form;
}

template <std::size_t N>
TwoStateStep step_of(const double (&m)[2][2], const double (&b)[2][MAX_HELD_INPUTS], int inputs)
{
    switch (method<N>(m, b, inputs)) {
    case StepMethod::taylor: {
        const Matrix<N> x = augmented<N>(m, b);
        return from_exponential(taylor_exponential(x, squarings_for(norm_of(x))));
    }
    case StepMethod::balanced_taylor: {
        const Balance s = balance_for(m, b, inputs);
        const Matrix<N> x = balanced<N>(m, b, s);
        return unbalanced(from_exponential(taylor_exponential(x, squarings_for(norm_of(x)))), s);
    }
    case StepMethod::closed_form: return closed_form_step(m, b, inputs);
    }
    return closed_form_step(m, b, inputs);
}

bool finite(const TwoStateStep& step)
{
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            if (!std::isfinite(step.a[i][j]) || !std::isfinite(step.g[i][j])) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

StepMethod two_state_step_method(const double (&m)[2][2], const double (&b)[2][MAX_HELD_INPUTS], int inputs)
{
    return inputs == 1 ? method<3>(m, b, inputs) : method<4>(m, b, inputs);
}

TwoStateStep exact_two_state_step(const double (&m)[2][2], const double (&b)[2][MAX_HELD_INPUTS], int inputs)
{
    if (inputs < 1 || inputs > MAX_HELD_INPUTS) {
        throw std::invalid_argument("exact_two_state_step: 1 or 2 held inputs");
    }
    const TwoStateStep step = inputs == 1 ? step_of<3>(m, b, inputs) : step_of<4>(m, b, inputs);
    if (!finite(step)) {
        overflow();
    }
    return step;
}
