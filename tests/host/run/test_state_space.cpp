// The step constants of the two-state plants against high-precision references: A = exp(M dt)
// and the held inputs' response G, computed at 100 digits and more by mpmath from the same
// parameters (tests/host/run/reference/step_reference.py prints the tables below). The cases
// take each of the three ways of forming the constants: small norms, norms large from units
// alone, and stiff or fast-ringing plants, including R = 0, b = 0 and ke = 0.
#include "run/plant.h"
#include "run/state_space.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// Entries compared in units that make the two states comparable: the second state scaled by
// sqrt(|m10 / m01|), so that the off-diagonal entries of M have one size. Each entry must be
// within 1e-13 of the reference, relative, or 1e-15 of the largest entry of its column in
// those units (an entry far below the others of its column matters to nothing).
constexpr double RELATIVE = 1e-13;
constexpr double OF_COLUMN = 1e-15;

void expect_columns_close(const std::string& name, const double (&got)[2][4], const double (&want)[2][4], int columns,
                          double second_scale)
{
    for (int j = 0; j < columns; ++j) {
        // In scaled units: the state rows divide by their scale; the columns of A multiply by
        // the scale of the state they start from; a held input's column is as it is.
        const double from = j < 2 ? (j == 0 ? 1.0 : second_scale) : 1.0;
        double size = 0.0;
        for (int i = 0; i < 2; ++i) {
            size = std::fmax(size, std::fabs(want[i][j]) * from / (i == 0 ? 1.0 : second_scale));
        }
        for (int i = 0; i < 2; ++i) {
            const double scale = from / (i == 0 ? 1.0 : second_scale);
            const double error = std::fabs(got[i][j] - want[i][j]) * scale;
            EXPECT_LE(error, RELATIVE * std::fabs(want[i][j]) * scale + OF_COLUMN * size)
                << name << ": entry " << i << "," << j << " is " << got[i][j] << ", expected " << want[i][j];
        }
    }
}

struct RlcCase {
    const char* name;
    double p[5];      // R, L, C, r_load, dt
    double ref[6];    // a11 a12 a21 a22 b1 b2
};
constexpr RlcCase RLC_CASES[] = {
    {"ordinary", {1, 0.001, 0.0001, 10, 1e-06}, {9.9899550483503833e-1, -9.9899883483337437e-4, 9.9899883483337434e-3, 9.9899550483503833e-1, 9.9949850120867438e-4, 4.9966637530000678e-6}},
    {"coarse_step", {1, 0.001, 0.0001, 10, 0.000624}, {-2.0986497661890125e-1, -1.5589582144318357e-1, 1.5589582144318356, -2.0986497661890124e-1, 2.5171119918643063e-1, 9.5815377743247062e-1}},
    {"stiff_small_l", {1, 1e-15, 0.001, 10, 0.001}, {-3.328710836987786e-13, -3.3287108369841242e-1, 3.3287108369841244e-13, 3.3287108369804627e-1, 3.9351916699858701e-1, 6.0648083300174586e-1}},
    {"l_1e_300", {1, 1e-300, 0.0001, 10, 0.000624}, {-1.0447266570315031e-299, -1.0447266570315032e-3, 1.0447266570315031e-299, 1.0447266570315032e-3, 9.1858842415483185e-2, 9.0814115758451682e-1}},
    {"stiff_in_taylor_range", {1, 1e-06, 0.001, 10, 0.0001}, {-8.9861184100096448e-4, -8.9762237742158248e-1, 8.9762237742158242e-4, 8.9663400334283936e-1, 9.0701112600516598e-1, 9.3887485835834986e-2}},
    {"fast_ringing_lossless", {0, 1e-09, 1e-09, INFINITY, 1e-06}, {5.6237907629079191e-1, -8.2687954053194209e-1, 8.2687954053194209e-1, 5.6237907629079191e-1, 8.2687954053194209e-1, 4.3762092370920809e-1}},
    {"critically_damped_large", {1, 2.5e-06, 1e-05, INFINITY, 0.001}, {-2.7539540882061411e-85, -5.5355861069470173e-85, 1.3838965267367543e-85, 2.7816320187408762e-85, 5.5355861069470173e-85, 1.0}},
    {"units_far_apart", {0, 1000.0, 1e-15, INFINITY, 1e-06}, {5.4030230586813979e-1, -8.4147098480789649e-10, 8.4147098480789643e+8, 5.4030230586813979e-1, 8.4147098480789649e-10, 4.5969769413186021e-1}},
    {"heavy_damping", {1000, 0.001, 1e-06, 10, 1e-05}, {-4.0485322787571447e-4, -4.0518347545545523e-4, 4.0518347545545526e-1, 3.6426027468203399e-1, 9.9451157225983195e-4, 5.8932809680437672e-3}},
    {"stiff_small_c", {1, 0.001, 1e-12, 10, 1e-05}, {8.9583421502579195e-1, -8.9583431356757626e-9, 8.958343135675763, -8.9583441210937145e-8, 9.4696249597854004e-3, 9.4696160014422647e-2}},
    {"damped_long_step", {3865, 2.64e-07, 2.3e-09, 0.0115, 4e-08}, {4.7128726996670256e-255, -7.7057110395451871e-259, 8.8448161497388231e-257, -1.4461582519002761e-260, 2.5873144232559205e-4, 2.9754115867443085e-6}},
    {"damped_longer_step", {3865, 2.64e-07, 2.3e-09, 0.0115, 1e-07}, {0.0, 0.0, 0.0, 0.0, 2.5873144232559205e-4, 2.9754115867443085e-6}},
};

struct MotorCase {
    const char* name;
    double p[6];      // R, L, ke, J, b, dt
    double ref[8];    // a11 a12 a21 a22, response to vab (2), to the load torque (2)
};
constexpr MotorCase MOTOR_CASES[] = {
    {"ordinary", {1, 0.001, 0.05, 1e-05, 1e-05, 1e-05}, {9.9003741683817765e-1, -4.9750374792757039e-4, 4.9750374792757036e-2, 9.9997754172177051e-1, 9.9501247920305744e-3, 2.4916739583549748e-4, 2.4916739583549748e-4, -9.9999084377185062e-1}},
    {"r_zero", {0, 0.001, 0.05, 1e-05, 1e-05, 1e-05}, {9.999875000677081e-1, -4.9999541668802082e-4, 4.9999541668802079e-2, 9.9997750015937434e-1, 9.9999583334895835e-3, 2.4999864583793405e-4, 2.4999864583793405e-4, -9.9999083337604153e-1}},
    {"b_zero", {1, 0.001, 0.05, 1e-05, 0, 1e-05}, {9.900374167967189e-1, -4.9750623959634121e-4, 4.9750623959634118e-2, 9.9998754158864572e-1, 9.9501247919268237e-3, 2.4916822708550164e-4, 2.4916822708550164e-4, -9.9999584373439235e-1}},
    {"lossless", {0, 0.001, 0.05, 1e-05, 0, 1e-05}, {9.9998750002604164e-1, -4.9999791666927089e-4, 4.9999791666927086e-2, 9.9998750002604164e-1, 9.9999583333854172e-3, 2.4999947916710072e-4, 2.4999947916710072e-4, -9.9999583333854166e-1}},
    {"no_back_emf", {1, 0.001, 0, 1e-05, 1e-05, 1e-05}, {9.9004983374916805e-1, 0.0, 0.0, 9.9999000004999983e-1, 9.950166250831947e-3, 0.0, 0.0, -9.9999500001666662e-1}},
    {"stiff_small_l", {1, 1e-09, 0.05, 1e-05, 1e-05, 0.0001}, {-2.4380327828859455e-7, -4.8760643418791279e-2, 4.8760643418791278e-6, 9.7521262359733437e-1, 9.7531162285960024e-1, 4.9377241887356103e-1, 4.9377241887356103e-1, -9.8755458987580577}},
    {"long_step", {1, 0.001, 0.05, 1e-05, 1e-05, 0.01}, {-2.6672439375853957e-2, -3.324319569987351e-3, 3.3243195699873508e-1, 3.9747465632493313e-2, 7.0311833821962582e-2, 1.9127212111077826e+1, 1.9127212111077826e+1, -3.8919288136153121e+2}},
    {"tiny_inertia", {1, 0.001, 0.05, 1e-12, 1e-12, 0.0001}, {4.859642038859041e-1, -2.5852170470494197e-5, 2.5852170470494198e+4, 4.8648073025190458e-1, 5.1704361481738492e-4, 1.027037504998557e+1, 1.027037504998557e+1, -5.1724881691088365e+5}},
    {"damped_long_step", {1, 0.001, 0.001, 1e-05, 0.03, 0.5}, {6.9488393750344729e-218, -3.4745065523527211e-221, 3.4745065523527208e-219, -1.7372967096799674e-222, 9.9996666777774074e-1, 3.3332222259258027e-2, 3.3332222259258027e-2, -3.3332222259258026e+1}},
};

}  // namespace

TEST(StateSpace, RlcStepMatchesTheHighPrecisionReference)
{
    for (const RlcCase& c : RLC_CASES) {
        PlantSettings s;
        s.kind = PlantKind::rlc;
        s.r = c.p[0];
        s.l = c.p[1];
        s.c = c.p[2];
        s.r_load = c.p[3];
        const TwoStateStep step = rlc_step(s, c.p[4]);
        const double got[2][4] = {{step.a[0][0], step.a[0][1], step.g[0][0]}, {step.a[1][0], step.a[1][1], step.g[1][0]}};
        const double want[2][4] = {{c.ref[0], c.ref[1], c.ref[4]}, {c.ref[2], c.ref[3], c.ref[5]}};
        expect_columns_close(c.name, got, want, 3, std::sqrt(s.l / s.c));
    }
}

TEST(StateSpace, DcMotorStepMatchesTheHighPrecisionReference)
{
    for (const MotorCase& c : MOTOR_CASES) {
        PlantSettings s;
        s.kind = PlantKind::dcmotor;
        s.r = c.p[0];
        s.l = c.p[1];
        s.ke = c.p[2];
        s.j = c.p[3];
        s.b = c.p[4];
        const TwoStateStep step = dcmotor_step(s, c.p[5]);
        const double got[2][4] = {{step.a[0][0], step.a[0][1], step.g[0][0], step.g[0][1]},
                                  {step.a[1][0], step.a[1][1], step.g[1][0], step.g[1][1]}};
        const double want[2][4] = {{c.ref[0], c.ref[1], c.ref[4], c.ref[6]}, {c.ref[2], c.ref[3], c.ref[5], c.ref[7]}};
        expect_columns_close(c.name, got, want, 4, std::sqrt(s.l / s.j));
    }
}

// The table reaches each way of forming the constants.
TEST(StateSpace, TheCasesTakeEachMethod)
{
    bool seen[3] = {};
    for (const RlcCase& c : RLC_CASES) {
        const double dt = c.p[4];
        const double m[2][2] = {{-c.p[0] / c.p[1] * dt, -1.0 / c.p[1] * dt}, {1.0 / c.p[2] * dt, -(1.0 / c.p[3]) / c.p[2] * dt}};
        const double b[2][MAX_HELD_INPUTS] = {{1.0 / c.p[1] * dt, 0.0}, {0.0, 0.0}};
        seen[static_cast<int>(two_state_step_method(m, b, 1))] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
}

// A stiff load (L = 1e-300 H) driven hard for many steps stays within what the supply can
// give it: vC between -vdc and vdc, iL within vdc / R of zero.
TEST(StateSpace, StiffRlcStaysWithinTheSupply)
{
    PlantSettings s;
    s.kind = PlantKind::rlc;
    s.l = 1e-300;
    RlcPlant plant = make_rlc_plant(s, 6.24e-4);
    for (int k = 0; k < 10000; ++k) {
        plant.advance((k / 7) % 2 == 0 ? 10.0 : -10.0);
        ASSERT_LE(std::fabs(plant.vc), 10.0) << k;
        ASSERT_LE(std::fabs(plant.il), 20.0) << k;
    }
}

// Constants that cannot be represented are refused with a message, never used.
TEST(StateSpace, OverflowingConstantsAreRefused)
{
    PlantSettings s;
    s.kind = PlantKind::rlc;
    s.l = 4.9e-324;
    EXPECT_THROW(make_rlc_plant(s, 1e-6), std::domain_error);
    s.l = 1e-3;
    s.kind = PlantKind::dcmotor;
    s.j = 4.9e-324;
    EXPECT_THROW(make_dcmotor_plant(s, 1e-6), std::domain_error);
}
