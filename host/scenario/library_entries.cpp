/*
 * Turns a library description back into module.* entries, appended to the caller's list in a fixed
 * order: timing rule, gates, PWM period, plot, then signals by slot. A separate function lists the
 * possible keys without looking at any description, so a key added to one must be added to the
 * other.
 */
#include "scenario/library_entries.h"

void append_library_entries(const LibraryDescription& library, std::vector<ScenarioEntry>& entries)
{
    if (library.ncont_timing) {
        entries.push_back({"module.ncont_timing", true});  // false, the default of any other library, goes unsaid
    }
    entries.push_back({"module.gate_a", output_slot_name(library.gates[0])});
    entries.push_back({"module.gate_b", output_slot_name(library.gates[1])});
    if (library.pwm_period > 0.0) {
        entries.push_back({"module.pwm_period", library.pwm_period});
    }
    std::vector<std::string> plot;
    for (const int slot : library.plot) {
        plot.push_back(output_slot_name(slot));
    }
    entries.push_back({"module.plot", plot});
    auto signal = [&](const std::string& slot, const SignalInfo& info, bool output) {
        if (!info.described) {
            return;
        }
        // One key given in the scenario is enough to write them all: with only module.out3.unit
        // set on a plain library, the name goes out as "out3" and integer as false.
        entries.push_back({"module." + slot + ".name", info.name});
        entries.push_back({"module." + slot + ".unit", info.unit});
        if (output) {
            entries.push_back({"module." + slot + ".integer", info.integer});
        }
    };
    for (int i = 0; i < SIMUSER_INPUTS; ++i) {
        signal(input_slot_name(i), library.in[static_cast<std::size_t>(i)], false);
    }
    for (int i = 0; i < SIMUSER_OUTPUTS; ++i) {
        signal(output_slot_name(i), library.out[static_cast<std::size_t>(i)], true);
    }
}

std::vector<std::string> library_entry_keys()
{
    std::vector<std::string> keys{"module.ncont_timing", "module.gate_a", "module.gate_b", "module.pwm_period",
                                  "module.plot"};
    for (const std::string& key : signal_keys()) {
        keys.push_back("module." + key);
    }
    return keys;
}
