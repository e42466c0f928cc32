// A signal of the step record by name: an input or output slot, or a plant signal. The
// harmonics are measured on one, and the response metrics take theirs as the measured value.
#pragma once

#include "run/step_record.h"

#include <cstdint>
#include <string>

struct StepSignal {
    enum class Kind : std::int32_t { in, out, il, vab, second_state, more_probe } kind = Kind::il;
    int slot = 0;  // in, out: the slot; more_probe: the place in more_probes

    [[gnu::always_inline]] double of(const StepRecord& s, const double* out) const
    {
        switch (kind) {
        case Kind::in: return s.in[slot];
        case Kind::out: return out[slot];
        case Kind::il: return s.il;
        case Kind::vab: return s.vab;
        case Kind::second_state: return s.second_state;
        case Kind::more_probe: return s.more_probes[slot];
        }
        return 0.0;
    }
};

// The measured value of the response metrics unless [response] measured names another: in1.
inline constexpr StepSignal DEFAULT_MEASURED = {StepSignal::Kind::in, 1};

// "in1", "out2", "iL", "vab", "vC", "speed" as harmonics.signal and response.measured name
// them; a netlist's first probe is iL's place, its second vC's, probe N past them "probeN".
StepSignal step_signal(const std::string& name);
