// The plot's key entries and axis labels from the names and units the library's
// description gives its signals (scenario/library_description.h).
#pragma once

#include "scenario/library_description.h"
#include "traces/plot.h"

// Sets every key entry and the axes of panels 2 to 4 (the outputs library.plot names);
// panel 1's axis (the measured value) only when in1 has a unit, else it stays as the caller
// set it from the plant.
void label_signals(const LibraryDescription& library, PlotLabels& labels);
