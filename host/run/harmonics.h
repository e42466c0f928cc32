// The harmonic content of one signal over whole periods of a chosen fundamental f0 in the
// second half of the run, as the sine metrics take their span: for each order n = 1..N the
// DFT X_n = sum_k y_k e^(-j 2 pi n f0 t_k) over the span's M steps gives the amplitude
// A_n = 2 |X_n| / M and the phase arg X_n (degrees; y = A cos(2 pi n f0 t + phase)), and
//   THD = sqrt(A_2^2 + ... + A_N^2) / A_1   (in %).
// The phasor of the fundamental is evaluated exactly every PHASOR_ANCHOR_STEPS steps and
// advanced by one complex multiplication between; those of the harmonics are its powers.
// Trivially copyable, so that it crosses to the host side whole.
#pragma once

#include "run/response_metrics.h"
#include "scenario/scenario.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <cstdint>
#include <vector>

struct HarmonicPlan {
    std::string why_not;  // empty when the harmonics can be measured
    double fundamental_hz = 0.0;
    int orders = 0;
    double dt = 0.0;
    std::int64_t periods = 0;     // whole fundamental periods in the span
    std::int64_t span_first = 0;  // the span: steps span_first .. steps-1
    std::int64_t steps = 0;
};

// The span of whole periods of f0 that ends with the run, within its second half; orders
// above the Nyquist frequency 1 / (2 dt) are not measured (the plan keeps the orders below).
HarmonicPlan plan_harmonics(double fundamental_hz, int orders, double dt, std::int64_t steps);

// The DFT sums of orders 1 .. MaxOrders (the plan's orders, at most that).
template <int MaxOrders>
class HarmonicSums {
public:
    static constexpr std::int64_t PHASOR_ANCHOR_STEPS = 256;

    HarmonicSums() = default;
    explicit HarmonicSums(const HarmonicPlan& plan)
    {
        if (!plan.why_not.empty()) {
            return;
        }
        first_ = plan.span_first;
        orders_ = std::min(plan.orders, MaxOrders);
        dt_ = plan.dt;
        omega_ = 2.0 * std::numbers::pi * plan.fundamental_hz;
        w_re_ = std::cos(omega_ * plan.dt);
        w_im_ = -std::sin(omega_ * plan.dt);
    }

    [[gnu::always_inline]] void add(std::int64_t k, double y)
    {
        if (k < first_) {
            return;
        }
        if (((k - first_) & (PHASOR_ANCHOR_STEPS - 1)) == 0) {
            const double angle = omega_ * static_cast<double>(k) * dt_;
            z_re_ = std::cos(angle);
            z_im_ = -std::sin(angle);
        } else {
            const double re = z_re_ * w_re_ - z_im_ * w_im_;
            z_im_ = z_re_ * w_im_ + z_im_ * w_re_;
            z_re_ = re;
        }
        double zn_re = 1.0, zn_im = 0.0;
        for (int n = 0; n < orders_; ++n) {
            const double re = zn_re * z_re_ - zn_im * z_im_;
            zn_im = zn_re * z_im_ + zn_im * z_re_;
            zn_re = re;
            re_[n] += y * zn_re;
            im_[n] += y * zn_im;
        }
        ++count_;
    }

    std::int64_t count() const { return count_; }
    double re(int n) const { return re_[n - 1]; }
    double im(int n) const { return im_[n - 1]; }

private:
    std::int64_t first_ = std::numeric_limits<std::int64_t>::max();
    int orders_ = 0;
    double dt_ = 0.0;
    double omega_ = 0.0;
    double w_re_ = 1.0, w_im_ = 0.0;  // e^(-j omega dt)
    double z_re_ = 1.0, z_im_ = 0.0;  // e^(-j omega t_k)
    std::array<double, MaxOrders> re_{};
    std::array<double, MaxOrders> im_{};
    std::int64_t count_ = 0;
};

using HarmonicAccumulator = HarmonicSums<MAX_HARMONIC_ORDER>;

struct Harmonics {
    double fundamental_hz = 0.0;
    std::vector<double> amplitude;  // orders 1..N
    std::vector<double> phase_deg;
    Metric thd_pct;
    std::string why_null;  // empty when amplitude and phase are measured
};

Harmonics harmonics(const HarmonicPlan& plan, const HarmonicAccumulator& acc, bool complete);
