// module.plot: the outputs plot.png draws below the gate signals, the first alone in panel
// 3, the second on panel 4's left axis, the third on its right axis. Fewer outputs draw
// fewer panels; none leaves panels 1 and 2 (the reference and measured value, the gates).
#pragma once

#include "scenario/library_description.h"

#include <cstddef>
#include <string>
#include <vector>

class ScenarioReader;

inline constexpr std::size_t MAX_PLOT_OUTPUTS = 3;

// The plant's signals module.plot may name beside the outputs, numbered after every output
// slot: the inductor current, the bridge voltage, and the plant's other state (vC of rlc,
// the speed of dcmotor).
inline constexpr int PLOT_IL = 100;
inline constexpr int PLOT_VAB = 101;
inline constexpr int PLOT_VC = 102;
inline constexpr int PLOT_SPEED = 103;
// An input, PLOT_INPUT + its slot: what the library was given, as the trace's inN column.
inline constexpr int PLOT_INPUT = 200;
// A netlist's probe: PLOT_PROBE + its place in spice.probes (library.plot_probes names it).
inline constexpr int PLOT_PROBE = 110;
// An entry that is none of the others, read before the plant is known: entry i is
// PLOT_NAMED + i until load_scenario finds it among a netlist's probes or refuses it.
inline constexpr int PLOT_NAMED = 300;

// "out3", "in2" for an input, or "iL", "vab", "vC", "speed" for a plant signal.
std::string plot_signal_name(int signal);

// The plant signal's unit: "A", "V", "rad/s"; empty for an output or an input.
std::string plot_signal_unit(int signal);

// The same, a netlist's probe by the name module.plot gives it and its unit.
std::string plot_signal_name(int signal, const LibraryDescription& library);
std::string plot_signal_unit(int signal, const LibraryDescription& library);

// Our controller: out6, out2 and out7 (its counter; uk and uc). Any other library: the
// outputs its scenario describes but the two gates, in slot order, at most three; out6,
// out2 and out7 when it describes none.
std::vector<int> default_plot_outputs(const LibraryDescription& library);

// module.plot when the scenario gives it, else the default for the library as described so
// far. Anything but an array of at most three different output names ("out0".."out7"), input
// names ("in0".."in2") or plant signals ("iL", "vab", "vC", "speed") fails, naming the key's
// file and line or its --set.
std::vector<int> read_plot_outputs(const ScenarioReader& s, const LibraryDescription& library);
