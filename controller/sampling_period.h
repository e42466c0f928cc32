// The emulated processor's timing rule, shared by the controller and by hosts that need to
// know how the controller will count (simhost's steps_per_period and its warnings):
//
//   Ts    = 4992 / Fcpu          sampling period (seconds when Fcpu is in hertz)
//   Ncont = trunc32(Ts / dt)     host time steps per sampling period
//
// Truncation, not rounding: a quotient that lands just below a whole number (8e6 Hz with
// dt = 6.24e-6 s gives 99.999...) counts one step short.
#pragma once

#include "integer_rules.h"

#include <cstdint>

inline constexpr double CLOCKS_PER_SAMPLE = 4992.0;

inline double sampling_period(double Fcpu)
{
    return CLOCKS_PER_SAMPLE / Fcpu;
}

inline std::int32_t steps_per_sample(double Ts, double dt)
{
    return to_int32(Ts / dt);
}

// The words the controller's library file carries (module/timing_rule_mark.cpp) and
// simhost looks for, to tell our controller from other simuser libraries: only a library
// that follows this timing rule has an Ncont, samples and a truncation to report.
inline constexpr char TIMING_RULE_MARK[] =
    "simuser controller timing rule: Ncont = trunc((4992 / Fcpu) / dt) host steps per sampling period";
