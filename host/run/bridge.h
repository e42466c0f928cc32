// The H-bridge between the controller's gates and the load: leg A switched by gate A, leg B
// by gate B (out0 and out1, unless the scenario names two others), vab = vA - vB.
//
// Without dead time the bridge is ideal: vab = vdc (out0 - out1) for any output values.
// With a dead time of d steps, after each change of a leg's gate both switches of that leg
// are off for d steps (the step of the change and the d - 1 after it), and the leg's voltage
// is set by the inductor current at the start of the step through the freewheeling diodes:
// with iL > 0 (flowing out of leg A, through the load, into leg B) an off leg A sits at 0 V
// and an off leg B at vdc; with iL < 0 the other way round; with iL = 0 an off leg takes the
// voltage that keeps the current at zero, within the rails: the other leg's voltage plus the
// load's own (0 for rl, vC for rlc, ke w for the motor), so the current does not start. A
// leg that is on sits at vdc times its gate. The gates are 0 before the first step.
//
// When the voltage asked for is not a finite number (a library that writes NaN or an
// infinity on a gate) the bridge is off for the step: 0 V, so that the plant stays finite.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

struct BridgeVoltage {
    double vab;
    bool nonfinite;  // the voltage asked for was not finite: 0 V instead
};

// The bridge voltage vdc (out0 - out1), or 0 V when that is not finite.
inline BridgeVoltage ideal_bridge_voltage(double vdc, double out0, double out1)
{
    const double v = vdc * (out0 - out1);
    if (std::isfinite(v)) [[likely]] {
        return {v, false};
    }
    return {0.0, true};
}

class Bridge {
public:
    // gate_a, gate_b: the outputs that switch legs A and B.
    Bridge(double vdc, std::int64_t dead_steps, int gate_a = 0, int gate_b = 1)
        : vdc_(vdc), dead_steps_(dead_steps), gate_a_(gate_a), gate_b_(gate_b)
    {
    }

    // No dead time: every step's voltage is ideal_bridge_voltage's.
    bool ideal() const { return dead_steps_ == 0; }
    int gate_a() const { return gate_a_; }
    int gate_b() const { return gate_b_; }

    // From this step on (an event).
    void set_supply(double vdc) { vdc_ = vdc; }
    double supply() const { return vdc_; }

    // The voltage over this step for the gates out0, out1, the inductor current at its start
    // and the load's own voltage; called once per step, in order.
    [[gnu::always_inline]] BridgeVoltage voltage(double out0, double out1, double il, double load_voltage)
    {
        if (dead_steps_ == 0) [[likely]] {
            return ideal_bridge_voltage(vdc_, out0, out1);
        }
        return with_dead_time(out0, out1, il, load_voltage);
    }

private:
    struct Leg {
        double gate = 0.0;
        std::int64_t off_steps = 0;  // left of the dead time, this step included
        // Takes this step's gate; true when both switches are off over the step.
        bool off_after(double next, std::int64_t dead_steps)
        {
            const bool same = next == gate || (std::isnan(next) && std::isnan(gate));
            if (!same) {
                gate = next;
                off_steps = dead_steps;
            }
            if (off_steps > 0) {
                --off_steps;
                return true;
            }
            return false;
        }
    };

    BridgeVoltage with_dead_time(double out0, double out1, double il, double load_voltage)
    {
        const bool a_off = leg_a_.off_after(out0, dead_steps_);
        const bool b_off = leg_b_.off_after(out1, dead_steps_);
        if (!a_off && !b_off) {
            return ideal_bridge_voltage(vdc_, out0, out1);
        }
        const double low = std::fmin(0.0, vdc_);
        const double high = std::fmax(0.0, vdc_);
        double va = vdc_ * out0;
        double vb = vdc_ * out1;
        if (il > 0.0) {
            va = a_off ? 0.0 : va;
            vb = b_off ? vdc_ : vb;
        } else if (il < 0.0) {
            va = a_off ? vdc_ : va;
            vb = b_off ? 0.0 : vb;
        } else if (a_off && b_off) {
            return finite_or_off(std::clamp(load_voltage, low - high, high - low));
        } else if (a_off) {
            va = std::clamp(vb + load_voltage, low, high);
        } else {
            vb = std::clamp(va - load_voltage, low, high);
        }
        return finite_or_off(va - vb);
    }

    static BridgeVoltage finite_or_off(double v)
    {
        return std::isfinite(v) ? BridgeVoltage{v, false} : BridgeVoltage{0.0, true};
    }

    double vdc_;
    std::int64_t dead_steps_;
    int gate_a_;
    int gate_b_;
    Leg leg_a_;
    Leg leg_b_;
};
