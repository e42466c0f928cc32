// ELF shared objects read from their bytes, never loaded.
#pragma once

#include "library/file_bytes.h"

#include <string>
#include <vector>

// The facts inspect needs from an ELF file (data starts with "\x7fELF"). Throws
// InspectDamaged when a header or table lies outside the file.
LibraryFacts read_elf(const std::vector<unsigned char>& data);

// The name of an ELF machine number (e_machine): "x86-64", "i386", ..., or "machine N".
std::string elf_machine_name(unsigned machine);
