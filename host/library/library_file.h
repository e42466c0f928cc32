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

// A library file's bytes as read: data, or why there are none. Only a regular file is read
// (a device or a fifo could give bytes without end, or none ever), and at most limit + 1
// bytes of it, whatever size it claims.
struct LibraryBytes {
    std::vector<unsigned char> data;
    std::string problem;     // "no such file", "is a fifo", "cannot open: ...", "read error"
    bool too_large = false;  // more than limit bytes; data holds the first limit + 1
};
LibraryBytes read_library_file(const std::filesystem::path& file, std::uintmax_t limit = MAX_LIBRARY_BYTES);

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
