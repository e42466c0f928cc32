// Windows PE files (DLLs) read from their bytes, never loaded.
#pragma once

#include "library/file_bytes.h"

#include <vector>

// The facts inspect needs from a PE file (data starts with "MZ"). Throws InspectDamaged
// when a header or table lies outside the file or the PE signature is missing.
LibraryFacts read_pe(const std::vector<unsigned char>& data);
