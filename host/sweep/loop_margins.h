// The stability margins of a loop from its loop gain T measured at the frequencies of a
// sweep (the injection's, injection.frequency): the crossover frequency fc where |T| falls
// through 1 (0 dB), the phase margin 180 deg + angle T(fc), and the gain margin -|T| in dB at
// the frequency f180 where the phase falls through -180 deg. Between two measured points the
// gain in dB and the phase are taken as linear in log f. The phase is unwrapped along the
// sweep from the first point's angle, so that a phase that passes -180 deg on its way down is
// seen as crossing it once (the crossing of -180 + 360 n for any n is the phase crossover);
// the phase margin is brought into (-180, 180].
#pragma once

#include "run/response_metrics.h"

#include <vector>

struct LoopGainPoint {
    double frequency_hz = 0.0;
    double gain_db = 0.0;
    double phase_deg = 0.0;
};

struct LoopMargins {
    Metric crossover_hz;
    Metric phase_margin_deg;
    Metric phase_crossover_hz;  // f180
    Metric gain_margin_db;
};

// points in any order; those with a frequency or figure that is not finite are left out.
LoopMargins loop_margins(std::vector<LoopGainPoint> points);
