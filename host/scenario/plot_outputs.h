// module.plot: the outputs plot.png draws below the gate signals, the first alone in panel
// 3, the second on panel 4's left axis, the third on its right axis. Fewer outputs draw
// fewer panels; none leaves panels 1 and 2 (the reference and measured value, the gates).
#pragma once

#include "scenario/library_description.h"

#include <cstddef>
#include <vector>

class ScenarioReader;

inline constexpr std::size_t MAX_PLOT_OUTPUTS = 3;

// Our controller: out6, out2 and out7 (its counter; uk and uc). Any other library: the
// outputs its scenario describes but the two gates, in slot order, at most three; out6,
// out2 and out7 when it describes none.
std::vector<int> default_plot_outputs(const LibraryDescription& library);

// module.plot when the scenario gives it, else the default for the library as described so
// far. Anything but an array of at most three different output names ("out0".."out7")
// fails, naming the key's file and line or its --set.
std::vector<int> read_plot_outputs(const ScenarioReader& s, const LibraryDescription& library);
