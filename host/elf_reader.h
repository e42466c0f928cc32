// ELF shared objects read from their bytes, never loaded.
#pragma once

#include "inspect_bytes.h"

#include <vector>

// The facts inspect needs from an ELF file (data starts with "\x7fELF"). Throws
// InspectDamaged when a header or table lies outside the file.
LibraryFacts read_elf(const std::vector<unsigned char>& data);
