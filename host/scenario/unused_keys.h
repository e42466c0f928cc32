// Keys of another kind than the scenario's: plant.c with plant.kind = "rl", reference.after
// with reference.kind = "constant". They are read and checked like any key and then play no
// part in the run, which a user who meant them to act should hear: a warning for each, not an
// error, so that a scenario kept for several kinds (and a sweep over the kind) still runs.
#pragma once

#include "scenario/scenario_reader.h"

#include <string>
#include <vector>

// One warning per key of the plant or reference section that the file or --set gives and the
// section's kind does not use: "FILE:LINE: plant.c is not used with plant.kind = "rl" (a key
// of "rlc"); it is ignored".
std::vector<std::string> keys_of_another_kind(const ScenarioReader& s);
