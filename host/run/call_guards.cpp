/*
 * Builds the message for a failed guard check and resets each changed word to GUARD, so the same
 * overwrite is not reported twice.
 */
#include "run/call_guards.h"

#include "text/numbers.h"

#include <cstring>

namespace {

double as_double(std::uint64_t bits)
{
    double d = 0.0;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

}  // namespace

std::string GuardedVectors::overwritten()
{
    std::string text;
    auto note = [&](std::uint64_t& word, const std::string& where) {
        // Compared as integers: GUARD is a NaN, which as a double would equal nothing.
        if (word != GUARD) {
            text += (text.empty() ? "" : ", ") + where + " = " + shortest(as_double(word));
            word = GUARD;
        }
    };
    for (int i = 0; i < EDGE; ++i) {
        note(before[i], "in[" + std::to_string(i - EDGE) + "]");
    }
    for (int i = 0; i < BETWEEN; ++i) {
        // between[0] reads as in[3]/out[-16], between[15] as in[18]/out[-1].
        note(between[i], "in[" + std::to_string(SIMUSER_INPUTS + i) + "]/out[" + std::to_string(i - BETWEEN) + "]");
    }
    for (int i = 0; i < EDGE; ++i) {
        note(after[i], "out[" + std::to_string(SIMUSER_OUTPUTS + i) + "]");
    }
    return text + " (outside in[0.." + std::to_string(SIMUSER_INPUTS - 1) + "] and out[0.." +
           std::to_string(SIMUSER_OUTPUTS - 1) + "])";
}
