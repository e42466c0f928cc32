// The library description's part of the effective scenario (scenario/effective_scenario.h): the
// gates always, module.ncont_timing when the library follows our timing rule (so that the
// listing of another library's run says no word of it), the PWM period when given, the
// plot's outputs always, and the name, unit and integer keys of the signals the scenario
// describes.
#pragma once

#include "scenario/effective_scenario.h"
#include "scenario/library_description.h"

#include <string>
#include <vector>

void append_library_entries(const LibraryDescription& library, std::vector<ScenarioEntry>& entries);

// Every key of that part, whether it applies to a run or not.
std::vector<std::string> library_entry_keys();
