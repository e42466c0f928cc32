// A library file as simhost looks at it before anything loads it: its bytes (read whole,
// up to a size no simuser library comes near), what kind of file its first bytes say it is,
// and which libraries this very simhost loads. Shared by the check before a run and by
// simhost inspect.
#pragma once

#include "library/file_bytes.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A simuser library is small; a file much larger is not read whole.
inline constexpr std::uintmax_t MAX_LIBRARY_BYTES = std::uintmax_t{1} << 30;

enum class FileKind { elf, pe, other };

// From the magic bytes: ELF starts with \x7fELF, PE (a DLL) with MZ.
FileKind file_kind(const std::vector<unsigned char>& data);

// The library files this simhost loads, as the readers describe them.
struct ThisHost {
    bool windows;
    const char* format_prefix;  // LibraryFacts::format starts with it
    const char* machine;
    const char* name;           // "64-bit x86-64 ELF shared objects"
};
ThisHost this_host();

// Is the library one this very simhost loads (its system, format and machine)?
bool this_host_loads(const LibraryFacts& facts);
