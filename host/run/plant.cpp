#include "run/plant.h"

#include <array>
#include <cmath>
#include <stdexcept>

namespace {

using Matrix3 = std::array<std::array<double, 3>, 3>;

Matrix3 multiply(const Matrix3& x, const Matrix3& y)
{
    Matrix3 z{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) {
                sum += x[i][k] * y[k][j];
            }
            z[i][j] = sum;
        }
    }
    return z;
}

// exp(m) by scaling and squaring: m / 2^s has a norm at most 1/2, where a Taylor series of
// 24 terms is exact to double precision; squaring s times undoes the scaling.
Matrix3 matrix_exponential(Matrix3 m)
{
    double norm = 0.0;
    for (const auto& row : m) {
        norm = std::fmax(norm, std::fabs(row[0]) + std::fabs(row[1]) + std::fabs(row[2]));
    }
    if (!std::isfinite(norm)) {
        throw std::domain_error("plant constants overflow over one time step");
    }
    int squarings = 0;
    if (norm > 0.5) {
        std::frexp(norm / 0.5, &squarings);
    }
    const double scale = std::ldexp(1.0, -squarings);
    for (auto& row : m) {
        for (auto& v : row) {
            v *= scale;
        }
    }
    Matrix3 result{};
    Matrix3 term{};
    for (int i = 0; i < 3; ++i) {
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
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                result[i][j] += term[i][j];
            }
        }
    }
    for (int i = 0; i < squarings; ++i) {
        result = multiply(result, result);
    }
    return result;
}

}  // namespace

RlPlant make_rl_plant(const PlantSettings& settings, double dt)
{
    // b = (dt/L) (1 - exp(-x))/x with x = R dt/L; the factor tends to 1 as x goes to 0, and
    // expm1 keeps it exact for small x.
    const double x = settings.r * dt / settings.l;
    const double factor = x == 0.0 ? 1.0 : -std::expm1(-x) / x;
    RlPlant plant;
    plant.a = std::exp(-x);
    plant.b = dt / settings.l * factor;
    if (!std::isfinite(plant.a) || !std::isfinite(plant.b)) {
        throw std::domain_error("plant constants overflow over one time step");
    }
    plant.sensor_gain = settings.sensor_gain;
    plant.il = settings.i0;
    return plant;
}

RlcPlant make_rlc_plant(const PlantSettings& settings, double dt)
{
    // The held input joins the state: exp of [[M dt, B dt], [0, 0]] carries A in its top
    // left block and the held-input response in its last column. No division by R, and
    // 1/r_load is 0 for no load.
    const double g_load = 1.0 / settings.r_load;
    Matrix3 m{};
    m[0][0] = -settings.r / settings.l * dt;
    m[0][1] = -1.0 / settings.l * dt;
    m[0][2] = 1.0 / settings.l * dt;
    m[1][0] = 1.0 / settings.c * dt;
    m[1][1] = -g_load / settings.c * dt;
    const Matrix3 e = matrix_exponential(m);
    RlcPlant plant;
    plant.a11 = e[0][0];
    plant.a12 = e[0][1];
    plant.a21 = e[1][0];
    plant.a22 = e[1][1];
    plant.b1 = e[0][2];
    plant.b2 = e[1][2];
    plant.sensor_gain = settings.sensor_gain;
    plant.il = settings.i0;
    plant.vc = settings.v0;
    return plant;
}
